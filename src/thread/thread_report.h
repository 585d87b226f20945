// thread_report.h: how the thread classes report a failure and make their
// shared handles, with nothing on the way that can throw.
//
// Some of these failures come from memory running out, so a report must
// neither allocate nor throw. Lines are formatted into
// a buffer on the stack (cut at 1,023 characters, as Error keeps them) and
// handed to the one report of src/core/report.h, which records them for
// Error.
#ifndef ZOLVI_SRC_THREAD_THREAD_REPORT_H
#define ZOLVI_SRC_THREAD_THREAD_REPORT_H

#include <exception>
#include <memory>
#include <new>

#include "core/shared_handle.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {
namespace detail {

// Writes the fixed line `format` makes (it carries its own "WARN: " prefix
// and no end of line) and records it with `code`.
void reportLine(NotifySeverity severity, int code, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4), cold));

// Records a failure that by rule writes no line: the message is the line
// `format` makes.
void recordLine(int code, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3), cold));

// Records a failed platform call that by rule writes no line: the message is
// "WARN: ", `message`, one blank and the text for `status`, as the
// platform-failure report would have written it.
void recordPlatformFailure(const char* message, int status) noexcept __attribute__((cold));

// Inside a catch (...): whether what was caught is no C++ exception but the
// unwinding of a thread that ends (pthread_exit, cancellation), or another
// foreign exception, which must be thrown on. std::current_exception() has
// none to hand for them. (A catch of abi::__forced_unwind& would say the
// same, but binds a reference to no object, which the undefined-behaviour
// checks report.)
inline bool CaughtThreadEnd() noexcept { return !std::current_exception(); }

// A new holder shared by an object and its copies, or null when memory ran
// out (for the holder or for the shared pointer's own count).
template <class Holder>
SharedHandle<Holder> NewHandle() noexcept {
    try {
        return std::make_shared<Holder>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_THREAD_THREAD_REPORT_H
