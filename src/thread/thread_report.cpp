#include "thread/thread_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/report.h"

namespace zolvi {
namespace base {
namespace detail {
namespace {

constexpr size_t kLineCapacity = 1024;  // what Error keeps of a message

void formatLine(char (&line)[kLineCapacity], const char* format, va_list arguments) noexcept {
    if (std::vsnprintf(line, sizeof line, format, arguments) < 0) line[0] = '\0';
}

}  // namespace

void reportLine(NotifySeverity severity, int code, const char* format, ...) noexcept {
    char line[kLineCapacity];
    va_list arguments;
    va_start(arguments, format);
    formatLine(line, format, arguments);
    va_end(arguments);
    reportFailure(severity, code, static_cast<const char*>(line));
}

void recordLine(int code, const char* format, ...) noexcept {
    char line[kLineCapacity];
    va_list arguments;
    va_start(arguments, format);
    formatLine(line, format, arguments);
    va_end(arguments);
    recordFailure(code, static_cast<const char*>(line));
}

void recordPlatformFailure(const char* message, int status) noexcept {
    // The thread statuses are errno values, whose text the runtime takes
    // from strerror_r as well.
    char text[kLineCapacity];
    const char* described = strerror_r(status, text, sizeof text);
    char line[2 * kLineCapacity];
    std::snprintf(line, sizeof line, "WARN: %s %s", message, described);
    recordFailure(status, static_cast<const char*>(line));
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
