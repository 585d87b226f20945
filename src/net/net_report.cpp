/*
 * Composes failure lines in a fixed buffer and hands them, with a normalised code, to the failure
 * report. The text, number and address appenders all end in the `const char*` operator, which
 * alone advances the buffer and enforces its limit. The reporting functions build a line, add the
 * runtime's text or a given reason, and then either log or only record it. Out of memory leaves
 * the recording path early and is reported instead.
 */
#include "net/net_report.h"

#include <apr_errno.h>
#include <apr_network_io.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/report.h"
#include "zolvi/base/InetAddress.h"
#include "zolvi/base/Socket.h"

namespace zolvi {
namespace base {
namespace detail {

NetLine& NetLine::operator<<(const char* text) noexcept {
    if (!text) return *this;
    std::size_t length = std::strlen(text);
    // `_used` never exceeds 511, so the subtraction cannot wrap. With 500 characters in place, a
    // text of 20 adds its first 11, and later appends add nothing.
    if (length > kCapacity - 1 - _used) length = kCapacity - 1 - _used;
    std::memcpy(_text + _used, text, length);
    _used += length;
    _text[_used] = '\0';
    return *this;
}

// Goes through the C string, so text after an embedded zero character is dropped.
NetLine& NetLine::operator<<(const std::string& text) noexcept { return *this << text.c_str(); }

NetLine& NetLine::operator<<(long long value) noexcept {
    // The longest value, the lowest `long long`, takes 20 characters with its sign.
    char digits[32];
    std::snprintf(digits, sizeof digits, "%lld", value);
    return *this << digits;
}

NetLine& NetLine::operator<<(unsigned long long value) noexcept {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%llu", value);
    return *this << digits;
}

NetLine& NetLine::address(const InetAddress* address) noexcept {
    auto* record = address ? static_cast<apr_sockaddr_t*>(address->record()) : nullptr;
    if (!record) return *this;
    char text[64];
    // An address that cannot be formatted adds nothing, and the rest of the line is still usable.
    if (apr_sockaddr_ip_getbuf(text, sizeof text, record) == APR_SUCCESS) *this << text;
    return *this;
}

NetLine& NetLine::endpoint(const InetAddress* address) noexcept {
    auto* record = address ? static_cast<apr_sockaddr_t*>(address->record()) : nullptr;
    if (!record) return *this;
    // An IPv6 address in brackets, so that its colons stay apart from the
    // port's: "[::1]:80".
    const bool six = record->family == APR_INET6 && !IN6_IS_ADDR_V4MAPPED(
                                                         static_cast<const in6_addr*>(record->ipaddr_ptr));
    if (six) *this << "[";
    // `this->` is needed because the parameter hides the method of the same name.
    this->address(address);
    if (six) *this << "]";
    return *this << ":" << static_cast<unsigned int>(record->port);
}

NetLine& NetLine::peer(Socket* socket) noexcept {
    return socket ? address(socket->getInetAddress()) : *this;
}

NetLine& NetLine::errorText(int status) noexcept {
    char text[256];
    apr_strerror(status, text, sizeof text);
    text[255] = '\0';
    return *this << text;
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
    line << (severity == FATAL ? "FATAL: " : severity == DEBUG ? "DEBUG: " : "WARN: ") << message
         << " ";
    // The text comes from the original status, while the code passed on is the converted one.
    line.errorText(status);
    reportFailure(severity, NetCode(status), line.c_str());
}

void RecordNetFailure(const NetLine& what, int status) noexcept {
    const int code = NetCode(status);
    // Tests the converted code, so that the resolver's out-of-memory answer takes this branch as
    // well as a plain ENOMEM.
    if (code == ENOMEM) {
        reportOutOfMemory(what.c_str());
        return;
    }
    NetLine line;
    // The prefix takes 6 of the 511 characters, so a very long `what` can crowd out the reason.
    line << "WARN: " << what.c_str() << ". ";
    line.errorText(status);
    recordFailure(code, line.c_str());
}

void RecordNetFailure(const NetLine& what, int code, const char* reason) noexcept {
    // `code` is compared and recorded as given, without NetCode, so the caller must pass the final
    // value.
    if (code == ENOMEM) {
        reportOutOfMemory(what.c_str());
        return;
    }
    NetLine line;
    line << "WARN: " << what.c_str() << ". " << reason;
    recordFailure(code, line.c_str());
}

void ReportNetFailure(int code, const NetLine& line) noexcept {
    reportFailure(WARN, code, line.c_str());
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
