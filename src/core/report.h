// report.h: the one report of a failure, and the calling thread's record of
// it (Error.h).
//
// Every subsystem reports a failed APR call or system call through
// reportPlatformFailure. The line is the severity's prefix ("WARN: ",
// "DEBUG: ", "FATAL: "), the message, one blank and the runtime's text for
// the status (at most 255 characters), ended with std::endl, written to
// notify(severity). APR statuses embed errno values unchanged, so an errno
// from a direct system call is passed as it is.
//
// Fixed lines (misuse, invalid input, a refused request) go through
// reportFailure, and failures that by rule write nothing through
// recordFailure; memory that runs out through reportOutOfMemory. Each of
// them records the code and the line for Error::LastCode/LastMessage, also
// when the level discards the line. None of them throws, and the record
// itself never allocates, so they are safe on every failure path.
#ifndef ZOLVI_SRC_CORE_REPORT_H
#define ZOLVI_SRC_CORE_REPORT_H

#include <string>

#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {
namespace detail {

void reportPlatformFailure(NotifySeverity severity, const std::string& message,
                           int status) noexcept;
// The same for a message that is already composed (in a fixed buffer, say):
// nothing on this path allocates.
void reportPlatformFailure(NotifySeverity severity, const char* message, int status) noexcept;

// Writes `line` (which carries its own prefix, "WARN: ...", and no end of
// line) to notify(severity), ends it with std::endl, and records it with
// `code`.
void reportFailure(NotifySeverity severity, int code, const std::string& line) noexcept;
void reportFailure(NotifySeverity severity, int code, const char* line) noexcept;

// Records a failure that writes no line: `message` is the sentence
// Error::LastMessage returns.
void recordFailure(int code, const std::string& message) noexcept;
void recordFailure(int code, const char* message) noexcept;

// Memory ran out while doing `what` (a sentence such as "Could not open the
// file"): writes "WARN: <what>. Out of memory" and records ENOMEM, without
// allocating.
void reportOutOfMemory(const char* what) noexcept;

// The runtime's text for `status`, cut to 255 characters.
std::string platformErrorText(int status);

// The abort function every pool of the library carries: the runtime calls
// it when a pool cannot get memory (and some of its parts call the pool's
// function unconditionally then). It records ENOMEM and returns, so the
// failed call gives its null result to the caller.
int poolAbort(int status);

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_CORE_REPORT_H
