// ipc_report.h: how the interprocess classes write a failure that names its
// pipe or semaphore.
//
// Their failure lines are fixed texts with a name (or a number) inside,
// joined in the line builder of core/report.h, which neither allocates nor
// throws: the failure being reported may be that memory ran out.
#ifndef ZOLVI_SRC_IPC_IPC_REPORT_H
#define ZOLVI_SRC_IPC_IPC_REPORT_H

#include "core/report.h"

namespace zolvi {
namespace base {
namespace detail {

// Writes the WARN line made of `pieces` (the first begins with "WARN: ") and
// records it with `code` for Error.
template <class... Pieces>
void reportIpcFailure(int code, const Pieces&... pieces) noexcept {
    NamingLine line;
    (line << ... << pieces);
    line.report(WARN, code);
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_IPC_IPC_REPORT_H
