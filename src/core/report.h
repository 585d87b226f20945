// report.h: the one report of a failed platform call.
//
// Every subsystem reports a failed APR call or system call through
// reportPlatformFailure and nothing else. The line is the severity's prefix
// ("WARN: ", "DEBUG: ", "FATAL: "), the message, one blank and the runtime's
// text for the status (at most 255 characters), ended with std::endl, written
// to notify(severity). APR statuses embed errno values unchanged, so an errno
// from a direct system call is passed as it is.
#ifndef ZOLVI_SRC_CORE_REPORT_H
#define ZOLVI_SRC_CORE_REPORT_H

#include <string>

#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {
namespace detail {

void reportPlatformFailure(NotifySeverity severity, const std::string& message, int status);

// The runtime's text for `status`, cut to 255 characters.
std::string platformErrorText(int status);

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_CORE_REPORT_H
