/*
 * Words networking failures into fixed-size lines and hands them to the failure report. Text and
 * code take separate ways: the text is looked up from the status as it came, while a status handed
 * in for recording has its code mapped by NetCode. ENOMEM leaves the recording path early and goes
 * to reportOutOfMemory instead.
 */
#include "net/net_report.h"

#include <apr_errno.h>
#include <apr_network_io.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>

#include "core/report.h"
#include "zolvi/base/InetAddress.h"
#include "zolvi/base/Socket.h"

namespace zolvi {
namespace base {
namespace detail {

NetLine& NetLine::address(const InetAddress* address) noexcept {
    auto* record = address ? static_cast<apr_sockaddr_t*>(address->record()) : nullptr;
    if (!record) return *this;
    char text[64];
    // If the address cannot be turned into text, the line stays as it was.
    if (apr_sockaddr_ip_getbuf(text, sizeof text, record) == APR_SUCCESS) *this << text;
    return *this;
}

NetLine& NetLine::endpoint(const InetAddress* address) noexcept {
    auto* record = address ? static_cast<apr_sockaddr_t*>(address->record()) : nullptr;
    if (!record) return *this;
    // An IPv6 address in brackets, so that its colons stay apart from the
    // port's: "[::1]:80".
    const bool six = record->family == APR_INET6 &&
                     !IN6_IS_ADDR_V4MAPPED(static_cast<const in6_addr*>(record->ipaddr_ptr));
    if (six) *this << "[";
    this->address(address);
    if (six) *this << "]";
    return *this << ":" << static_cast<unsigned int>(record->port);
}

NetLine& NetLine::peer(Socket* socket) noexcept {
    return socket ? address(socket->getInetAddress()) : *this;
}

int NetCode(int status) noexcept {
    if (APR_STATUS_IS_TIMEUP(status)) return ETIMEDOUT;
    // The resolver's answers are folded into the runtime's statuses by their
    // magnitude (glibc's are negative).
    const int eaiMemory = EAI_MEMORY < 0 ? -EAI_MEMORY : EAI_MEMORY;
    // With glibc's EAI_MEMORY of -10, the status compared is APR_OS_START_EAIERR + 10.
    if (status == APR_OS_START_EAIERR + eaiMemory) return ENOMEM;
    return status;
}

void ReportNetPlatformFailure(NotifySeverity severity, const char* message, int status) noexcept {
    NetLine line;
    line << severityPrefix(severity) << message << " ";
    // Takes the status itself, not the mapped code, so the wording stays the runtime's own.
    line.errorText(status);
    line.report(severity, NetCode(status));
}

void RecordNetFailure(const NetLine& what, int status) noexcept {
    const int code = NetCode(status);
    // Tested on the mapped code, so the resolver's out-of-memory answer is caught as well as a
    // plain ENOMEM.
    if (code == ENOMEM) {
        reportOutOfMemory(what.c_str());
        return;
    }
    NetLine line;
    line << "WARN: " << what.c_str() << ". ";
    line.errorText(status);
    line.record(code);
}

void RecordNetFailure(const NetLine& what, int code, const char* reason) noexcept {
    // The code is the caller's choice and is used unmapped.
    if (code == ENOMEM) {
        reportOutOfMemory(what.c_str());
        return;
    }
    NetLine line;
    line << "WARN: " << what.c_str() << ". " << reason;
    line.record(code);
}

void ReportNetFailure(int code, const NetLine& line) noexcept { line.report(WARN, code); }

}  // namespace detail
}  // namespace base
}  // namespace zolvi
