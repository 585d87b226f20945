// ipc_report.h: how the interprocess classes write a failure that names its
// pipe or semaphore.
//
// Their failure lines are fixed texts with a name (or a number) inside.
// Building such a line takes memory, and the failure being reported may be
// that memory ran out; so the line is built here, and when that is not
// possible the failure of memory is reported in its place, without
// allocating: "WARN: <whatFailed>. Out of memory", ENOMEM.
#ifndef ZOLVI_SRC_IPC_IPC_REPORT_H
#define ZOLVI_SRC_IPC_IPC_REPORT_H

#include <new>
#include <string>

#include "core/report.h"

namespace zolvi {
namespace base {
namespace detail {

inline void appendLinePiece(std::string* line, const char* piece) { line->append(piece); }
inline void appendLinePiece(std::string* line, const std::string& piece) { line->append(piece); }
inline void appendLinePiece(std::string* line, unsigned int number) {
    line->append(std::to_string(number));
}

// Writes the WARN line made of `pieces` (the first begins with "WARN: ") and
// records it with `code` for Error.
template <class... Pieces>
void reportIpcFailure(int code, const char* whatFailed, const Pieces&... pieces) noexcept {
    try {
        std::string line;
        (appendLinePiece(&line, pieces), ...);
        reportFailure(WARN, code, line);
    } catch (const std::bad_alloc&) {
        reportOutOfMemory(whatFailed);
    }
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_IPC_IPC_REPORT_H
