// net_report.h: how the networking classes word and record their failures.
//
// A networking failure names what it concerns (an address, a port, a
// length), and many of them happen when memory has run out, so the lines
// are composed in a NetLine, the fixed line builder of core/report.h, and
// then handed to its failure report (reportFailure for a line
// that is logged, recordFailure for a failure that by rule logs nothing).
//
// Codes follow Error.h: the errno value of the call that failed, or the
// runtime's status. Two runtime statuses are given as the errno values a
// caller tests for: the runtime's time-out becomes ETIMEDOUT and the
// resolver's out-of-memory answer becomes ENOMEM (NetCode).
#ifndef ZOLVI_SRC_NET_NET_REPORT_H
#define ZOLVI_SRC_NET_NET_REPORT_H

#include "core/report.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

class InetAddress;
class Socket;

namespace detail {

// One line of text, cut at 511 characters: the line builder of
// core/report.h with the wording of addresses. Every operation is noexcept
// and allocates nothing.
class NetLine : public FixedLine<512> {
  public:
    template <class Piece>
    NetLine& operator<<(const Piece& piece) noexcept {
        LineBuilder::operator<<(piece);
        return *this;
    }

    // The text of `address` in its family's form (dotted IPv4, IPv6 as
    // "::1"; an IPv4 client of an IPv6 socket as its IPv4 text); nothing
    // when there is no address.
    NetLine& address(const InetAddress* address) noexcept;
    // "<text>:<port>" of `address` ("[<text>]:<port>" for IPv6); nothing
    // when there is no address.
    NetLine& endpoint(const InetAddress* address) noexcept;
    // The text of the socket's peer; nothing without one.
    NetLine& peer(Socket* socket) noexcept;
    // The runtime's text for `status` (the text of the platform-failure
    // report).
    NetLine& errorText(int status) noexcept {
        LineBuilder::errorText(status);
        return *this;
    }
};

// The code Error gets for a runtime status or errno value.
int NetCode(int status) noexcept;

// The platform-failure report, worded as core/report.h words it ("WARN: "
// + message + " " + the runtime's text) but composed without allocating and
// recorded with NetCode(status).
void ReportNetPlatformFailure(NotifySeverity severity, const char* message, int status) noexcept;

// A failure of `what` (a sentence without its prefix, "Could not connect
// to 127.0.0.1:80") that by rule logs nothing, because a call answered
// `status`: recorded as "WARN: <what>. <the runtime's text>" with
// NetCode(status). Memory that ran out is the exception: it is reported
// with its line, "WARN: <what>. Out of memory", and ENOMEM.
void RecordNetFailure(const NetLine& what, int status) noexcept;
// The same for a failure that no call answered: "WARN: <what>. <reason>"
// with `code` (EINVAL for misuse, ENOTCONN for a socket that is not open,
// ...); ENOMEM is reported as above.
void RecordNetFailure(const NetLine& what, int code, const char* reason) noexcept;

// A failure that logs its own fixed line ("WARN: ...", no end of line).
void ReportNetFailure(int code, const NetLine& line) noexcept;

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_NET_NET_REPORT_H
