#include "thread/thread_report.h"

#include <cstdarg>
#include <cstring>

#include "core/report.h"

namespace zolvi {
namespace base {
namespace detail {
void reportLine(NotifySeverity severity, int code, const char* format, ...) noexcept {
    FailureLine line;
    va_list arguments;
    va_start(arguments, format);
    line.formatList(format, arguments);
    va_end(arguments);
    line.report(severity, code);
}

void recordLine(int code, const char* format, ...) noexcept {
    FailureLine line;
    va_list arguments;
    va_start(arguments, format);
    line.formatList(format, arguments);
    va_end(arguments);
    line.record(code);
}

void recordPlatformFailure(const char* message, int status) noexcept {
    // The thread statuses are errno values, whose text the runtime takes
    // from strerror_r as well.
    char text[kFailureLineCapacity];
    FailureLine line;
    line << "WARN: " << message << " " << strerror_r(status, text, sizeof text);
    line.record(status);
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
