// process_report.cpp: the failure lines that the parts of Process share.
#include <cerrno>
#include <new>

#include "core/report.h"
#include "process/process_internal.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {
namespace detail {

// Turns process failures into warnings: the status reports funnel through reportProcessFailure,
// while reportNoChild records its EINVAL directly.
const char kProcessTimedOut[] = "WARN: Process did not end within the time-out";

// Being noexcept, it catches std::bad_alloc and falls back to whatWithoutMemory; any other
// exception would terminate the program.
void reportProcessFailure(const char* message, int status, const char* whatWithoutMemory) noexcept {
    try {
        reportPlatformFailure(WARN, message, status);
    } catch (const std::bad_alloc&) {
        reportOutOfMemory(whatWithoutMemory);
    }
}

void reportStatusFailure(int status) noexcept {
    reportProcessFailure("Could not determine status of process.", status,
                         "Could not determine status of process");
}

// ECHILD is what waitid gives for a child already collected, so this reads like that system
// failure.
void reportEndSeen() noexcept { reportStatusFailure(ECHILD); }

void reportNoChild() noexcept {
    recordFailure(EINVAL, "WARN: Process not started. Could not determine status of process.");
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
