// file_report.h: the failure reports of the files subsystem.
//
// The messages of File, Path and Directory are built from pieces, paths
// among them, often while memory is short. These wrappers join the pieces
// in the line builder of core/report.h, which neither allocates nor throws;
// what is left here is the wording. Every one of them sets the calling
// thread's Error (Error.h).
#ifndef ZOLVI_SRC_FILE_FILE_REPORT_H
#define ZOLVI_SRC_FILE_FILE_REPORT_H

#include <initializer_list>

#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {
namespace detail {

using MessagePieces = std::initializer_list<const char*>;

// A failed call: the platform-failure report of the joined pieces with
// `status` ("<PREFIX>: <message> <error text>"). A call that ran out of
// memory (APR_ENOMEM, which is ENOMEM) gives the out-of-memory line below,
// at WARN whatever the severity asked.
void reportFileFailure(NotifySeverity severity, int status, MessagePieces message) noexcept;

// A fixed line that carries its own prefix ("WARN: ..."), recorded with
// `code`.
void reportFileLine(NotifySeverity severity, int code, MessagePieces line) noexcept;

// Memory ran out while doing what `message` says: "WARN: <message>. Out of
// memory" (a final "." or ". " of the message is dropped), ENOMEM. Written
// without allocating.
void reportFileOutOfMemory(MessagePieces message) noexcept;

// A failure that by rule writes nothing: records `code` with the sentence
// "WARN: <message> <reason>", where the reason is the runtime's text for
// `code` when `reason` is null. Records without allocating.
void recordFileFailure(int code, MessagePieces message, const char* reason = nullptr) noexcept;

// The reason of the silent failures of an object that is not open.
extern const char* const kNotOpen;

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_FILE_FILE_REPORT_H
