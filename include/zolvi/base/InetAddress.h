/// \file
/// \brief One IPv4 or IPv6 endpoint (host and port) in resolved form, and lookups on host names, addresses and the local host.

/// \class zolvi::base::InetAddress
/// \brief One IPv4 or IPv6 endpoint (host and port) in resolved
/// form, and lookups on host names, addresses and the local host.
///
/// A new InetAddress resolves its host at construction and keeps the first
/// address the resolver answers: the host's first IPv4 address, or, when it
/// has none, its first IPv6 address. So "127.0.0.1", "::1" and names of
/// either family resolve, and a name with both families gives its IPv4
/// address. A name that does not resolve gives an object without an address:
/// it answers "" to getHostName() and getIPAddress() and 0 to getPort(), and
/// Socket::create refuses it. An empty host is the IPv4 wildcard address
/// 0.0.0.0 ("::" is the IPv6 one). getIPAddress() gives the family's usual
/// text: dotted for IPv4, "::1" for IPv6; the peer of an IPv6 socket that
/// came over IPv4 reads as its IPv4 text ("127.0.0.1").
///
/// Ports are 16 bits wide: a port given as unsigned int keeps its low 16 bits.
///
/// Network interfaces are the addresses the local host name resolves to: its
/// IPv4 addresses, then its IPv6 addresses, each family in the resolver's
/// order, numbered from 0. GetNumInterfaces() and GetIPAddress(index)
/// resolve afresh on every call.
///
///   | operation               | failure result | logged (at WARN)                       |
///   |-------------------------|----------------|----------------------------------------|
///   | construction            | no address     | nothing                                |
///   | getHostName             | ""             | nothing                                |
///   | getIPAddress            | ""             | "Could not getIPAddress." + error text |
///   |                         |                | (nothing when there is no address)     |
///   | GetIPAddress(host)      | ""             | nothing                                |
///   | GetHostName(ip)         | ""             | nothing                                |
///   | GetHostName()           | ""             | "Could not get the local hostname."    |
///   | GetNumInterfaces        | 0              | "Could not get number of network       |
///   |                         |                | interfaces."                           |
///   | GetIPAddress(index)     | ""             | "Could not get IP address."; an index  |
///   |                         |                | past the list: "WARN: Could not get IP |
///   |                         |                | address. No such interface."           |
///
/// Every failure, logged or not, records its code and message in the calling
/// thread's Error (Error.h). The failures that log nothing record a sentence
/// ("WARN: Could not resolve no-such-host.invalid. Name or service not known",
/// "WARN: Could not look up the name of 10.1.2.3. ..."). The codes:
///
///   | failure                                     | code                        |
///   |---------------------------------------------|-----------------------------|
///   | the resolver's own answers (a name that     | 670000 + the magnitude of   |
///   | does not resolve, no name server, ...)      | its EAI_ code: EAI_NONAME   |
///   |                                             | gives 670002, EAI_AGAIN     |
///   |                                             | 670003 (the runtime's       |
///   |                                             | numbering; the message      |
///   |                                             | carries the resolver's text)|
///   | the resolver failed in a system call        | that call's errno           |
///   | memory ran out (also inside the resolver)   | ENOMEM, with the line       |
///   |                                             | "WARN: \<what\>. Out of       |
///   |                                             | memory"                     |
///   | getHostName, getIPAddress, getPort on an    | EINVAL ("... The address    |
///   | object without an address                   | did not resolve")           |
///   | GetIPAddress(index) past the list           | EINVAL                      |
///
/// Lookups block for as long as the system resolver takes.
///
/// Copies: copying writes Referenced's warning; the copies share one address
/// record, which lives as long as the last of them.
///
/// Thread safety: the address is never changed after construction, so one
/// object may be read from several threads at once. The static operations may
/// be called from any thread; each uses memory of its own.
#ifndef ZOLVI_BASE_INETADDRESS_H
#define ZOLVI_BASE_INETADDRESS_H

#include <memory>
#include <string>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

namespace detail {
struct AddressRecord;
class NetLine;
}

class ZOLVI_BASE_EXPORT InetAddress : public Referenced {
  public:
    ///@{
    /// Resolves `host` (a name or an address's text; "" for the IPv4
    /// wildcard address) and keeps its first address as above, with the low
    /// 16 bits of `port`.
    InetAddress(const std::string& host, unsigned int port);
    InetAddress(const InetAddress& other);
    InetAddress& operator=(const InetAddress& other);
    ///@}

    /// Reverse lookup of the address; "" without an address or when the
    /// lookup fails.
    std::string getHostName() const;
    /// The text of the address: dotted decimal for IPv4, "::1" and the like
    /// for IPv6.
    std::string getIPAddress() const;
    /// The port; 0 without an address.
    unsigned int getPort() const;

    /// The text of the first address of `host`, chosen as the constructor
    /// chooses it ("" for the IPv4 wildcard address).
    static std::string GetIPAddress(const std::string& host);
    /// The name of the first address of `ip` (resolved as above, then looked
    /// up in reverse).
    static std::string GetHostName(const std::string& ip);
    /// The local host name.
    static std::string GetHostName();
    /// The number of addresses of the local host name, IPv4 and IPv6 (at
    /// least 1).
    static unsigned int GetNumInterfaces();
    /// The text of the local host's address number `index` (IPv4 ones
    /// first).
    static std::string GetIPAddress(unsigned int index);

  protected:
    ///@{
    /// The remote (peer) address of a connected runtime socket (an
    /// apr_socket_t*); no address when it cannot be had. Nothing is logged.
    explicit InetAddress(void* aprSocket);
    ~InetAddress() override;
    ///@}

  private:
    friend class Socket;
    friend class ServerSocket;
    friend class detail::NetLine;

    /// The runtime's address record (apr_sockaddr_t*), or null.
    void* record() const noexcept;

    std::shared_ptr<const detail::AddressRecord> _record;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_INETADDRESS_H
