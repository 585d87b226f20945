#include "core/report.h"

#include <apr_errno.h>

namespace zolvi {
namespace base {
namespace detail {

std::string platformErrorText(int status) {
    char buffer[256];
    apr_strerror(status, buffer, sizeof buffer);
    buffer[255] = '\0';
    return std::string(buffer);
}

void reportPlatformFailure(NotifySeverity severity, const std::string& message, int status) {
    const char* prefix = severity == FATAL ? "FATAL: " : severity == DEBUG ? "DEBUG: " : "WARN: ";
    // Skip the error-text lookup when the line would be discarded anyway.
    if (severity > getNotifyLevel()) return;
    notify(severity) << prefix << message << " " << platformErrorText(status) << std::endl;
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
