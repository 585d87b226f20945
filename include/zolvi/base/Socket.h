/// \file
/// \brief Socket, a TCP connection (IPv4 or IPv6) that is also an Archive, and ServerSocket, which
/// listens on a port and hands out each incoming connection as a new Socket.

/// \class zolvi::base::Socket
/// \brief Socket, a TCP connection (IPv4 or IPv6) that is also an
/// Archive, and ServerSocket, which listens on a port and hands out each
/// incoming connection as a new Socket.
///
/// Socket states (closed() is true in every state but "open"):
///
///   | state  | reached by                            | connect | read/write | close     |
///   |--------|---------------------------------------|---------|------------|-----------|
///   | empty  | construction, destroy()               | false   | 0          | nothing   |
///   | made   | create(address, timeout)              | opens   | 0          | -> closed |
///   | open   | connect(), an accepted connection     | false   | transfers  | -> closed |
///   | closed | close(), a transfer that met the end  | false   | 0          | nothing   |
///   |        | of the connection, an error or the    |         |            |           |
///   |        | time-out                              |         |            |           |
///
/// create() goes from any state to "made" (an open connection is closed
/// first). read() and write() move exactly the bytes asked for unless the
/// connection ends: a short count always leaves the socket closed. Writing to
/// a connection the peer has closed gives a short count; it never raises
/// SIGPIPE, and the process's signal handling is left as it is. Data is never
/// converted or buffered.
///
/// The time-out given to create() is a deadline for the whole call: a
/// connect(), read() or write() that has not completed within it fails, also
/// when the peer keeps moving a byte now and then. A read or write cut by the
/// time-out returns the count moved so far and leaves the socket closed; a
/// connect() cut by it leaves the socket made.
///
/// Nothing of Socket is logged, but every failure records why in the calling
/// thread's Error (Error.h) with a sentence naming the endpoint (an IPv6 one
/// in brackets, "[::1]:80"), such as
/// "WARN: Could not connect to 127.0.0.1:80. Connection refused" or "WARN:
/// Could not receive from 127.0.0.1:5000. The peer closed the connection".
/// Only memory that runs out is also logged ("WARN: <what>. Out of memory",
/// ENOMEM). The codes:
///
///   | failure                                                  | code           |
///   |----------------------------------------------------------|----------------|
///   | create(): no address, or one that did not resolve        | EINVAL         |
///   | connect(): not created, open already, or closed          | EINVAL         |
///   | connect() refused                                        | ECONNREFUSED   |
///   | connect() or a transfer outlasting the time-out          | ETIMEDOUT      |
///   | a transfer with time-out 0 that would wait               | EAGAIN         |
///   | connect() with time-out 0 that cannot complete at once   | EINPROGRESS    |
///   | read()/write() with a null buffer and a size             | EINVAL         |
///   | read()/write() on a socket that is not open              | ENOTCONN       |
///   | a transfer ended by close() from another thread          | ENOTCONN       |
///   | the peer closed the connection in order before the first | ESHUTDOWN      |
///   | byte of a read (the clean end of a stream)               |                |
///   | the peer closed the connection in the middle of a read,  | ECONNRESET     |
///   | or while data was being sent to it                       |                |
///   | ServerSocket::create() while listening                   | EINVAL         |
///   | ServerSocket::create(): port in use / not permitted      | EADDRINUSE /   |
///   |                                                          | EACCES         |
///   | ServerSocket::create(): a host that does not resolve     | InetAddress.h  |
///   | accept() while not listening, or closed meanwhile        | EINVAL         |
///   | getLocalPort() while not listening                       | EINVAL         |
///   | memory ran out                                           | ENOMEM         |
///
/// Any other failure of a system call gives its errno. A read or write of
/// size 0 moves nothing and is no failure.
///
/// Connections are made with small writes sent at once (no coalescing
/// delay), so a value written is on its way when write() returns.
///
/// TLS: startTls() turns an open connection into a TLS connection (its
/// client or its server, after the TlsContext given, TlsContext.h); read()
/// and write() then move the same bytes through TLS, so StreamSocket and
/// FileSocket work over it unchanged. The peer's certificate is always
/// verified; a handshake that fails closes the connection. close() sends the
/// TLS close notification, and a read that meets the end of the connection
/// without one fails as cut short (ECONNABORTED), never as the clean end.
/// The time-out bounds the handshake as it bounds a read.
///
/// ServerSocket: closed -> create() -> listening -> close()/destroy() ->
/// closed; a listening ServerSocket refuses create(). Only close() logs: the
/// platform-failure line "WARN: Could not close correctly server socket. ..."
/// when the descriptor cannot be closed (it is closed all the same; the code
/// is the errno of the close). The other failures record their sentence
/// ("WARN: Could not listen on 127.0.0.1:80. Address already in use").
///
/// Descriptors are close-on-exec.
///
/// Thread safety: a Socket, with its copies, serves one thread at a time,
/// except that close() may come from any other thread at any moment: a read
/// or write blocked on the connection then returns at once with a short
/// count, a blocked connect() with false. Likewise ServerSocket::close() from
/// another thread makes a blocked accept() return null. The descriptor is
/// released only once no call can still use it, so a woken call never touches
/// a descriptor number that was meanwhile given to a new connection. Error is
/// the calling thread's: a failure is recorded for the thread whose call
/// failed.
///
/// Copies: copying writes Referenced's warning. Copies of a Socket share the
/// connection and its state: closing either closes it for both. Copies of a
/// ServerSocket share the listener.
#ifndef ZOLVI_BASE_SOCKET_H
#define ZOLVI_BASE_SOCKET_H

#include <memory>
#include <mutex>
#include <string>

#include "zolvi/base/Archive.h"
#include "zolvi/base/Export.h"
#include "zolvi/base/InetAddress.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/TlsContext.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {

namespace detail {
class SocketHolder;
}

class ServerSocket;

class ZOLVI_BASE_EXPORT Socket : public Referenced, public Archive {
  public:
    ///@{
    /// Empty: no address, no socket, closed, time-out -1.
    Socket();
    Socket(const Socket& other);
    Socket& operator=(const Socket& other);
    ///@}

    /// Makes a TCP socket for `address` (of either family) without
    /// connecting it; `timeout` in milliseconds bounds each later connect,
    /// read and write as a whole (-1: none; 0: never wait, a call that would
    /// block fails; see above). Any previous connection is closed and its address released
    /// first. False, with the socket left empty, for an address that did not
    /// resolve or when no socket can be made; false and nothing changed for a
    /// null `address`.
    bool create(InetAddress* address, int timeout);
    /// Connects a made socket; blocks up to the time-out. False on an open or
    /// closed socket (create again first), with no socket, or when the
    /// connection is refused or times out (the socket stays made).
    bool connect();

    /// Sends `size` bytes from `data`; blocks until all are sent, the
    /// connection ends or the time-out passes. Returns the count sent; less
    /// than `size` leaves the socket closed. 0 for a null `data`, a size of 0
    /// or a socket that is not open.
    unsigned int write(const void* data, unsigned int size) override;
    /// Receives exactly `size` bytes into `data` unless the connection ends
    /// first; otherwise as write().
    unsigned int read(void* data, unsigned int size) override;
    /// Always 0.
    unsigned int getAvailable() const override;

    /// Closes the connection (for every copy), also one that is made but not
    /// yet connected, whose descriptor goes at once; connect() then fails
    /// until the next create(). May be called from another thread to end a
    /// blocked connect() or transfer.
    void close();
    /// Gives the connection the time-out `timeout` in milliseconds for its
    /// later calls (connect, read, write, startTls), with the meaning create()
    /// gives it; -1 (any value below 0) for none. An accepted connection has
    /// none until this is called: a server bounds a handshake with it.
    void setTimeout(int timeout);
    ///@{
    /// Back to empty: closes an open connection, lets go of the socket and the
    /// address, time-out -1.
    void destroy();
    bool isClosed() const;
    ///@}
    /// The remote endpoint (given to create, or the peer of an accepted
    /// connection) without taking a reference; null when there is none.
    InetAddress* getInetAddress();

    /// Turns the open connection into a TLS connection: its client when
    /// `context` is a client context, its server when it is a server one
    /// (on an accepted connection, say). A client sends `serverName` as the
    /// server name (SNI) when it is a host name, and checks the server's
    /// certificate against it: a host name against the certificate's names,
    /// an IP address ("127.0.0.1", "::1") against its IP addresses; "" checks
    /// the address the socket is connected to. A server ignores
    /// `serverName`. Blocks for the handshake, which the socket's time-out
    /// bounds as a whole (as it bounds a read). From then on read() and
    /// write(), and so StreamSocket and FileSocket, move their bytes through
    /// TLS, unchanged, with the same contracts, and close() sends the close
    /// notification before it closes. A TLS 1.3 client that has read nothing
    /// since the handshake waits in close() up to one second for the
    /// server's session tickets (or its end): closing before they arrive
    /// would have the system answer them with a reset, which can take from
    /// the server the last bytes this client sent it.
    ///
    /// True when the handshake succeeded and the peer is verified. False
    /// otherwise, with the connection closed, a WARN line "WARN: Could not
    /// start TLS with <endpoint>. <reason>" and its code in Error:
    ///
    ///   | failure                                                | code         |
    ///   |--------------------------------------------------------|--------------|
    ///   | no context, or one not created; TLS started already    | EINVAL       |
    ///   | the socket is not open                                 | ENOTCONN     |
    ///   | the peer's certificate is not trusted (unknown CA,     | EKEYREJECTED |
    ///   | self-signed), names another host or address, or does   |              |
    ///   | not verify otherwise                                   |              |
    ///   | the peer's certificate has expired or is not yet valid | EKEYEXPIRED  |
    ///   | a server requiring a client certificate got none       | ENOKEY       |
    ///   | the peer refused the handshake (its alert: our         | EPROTO       |
    ///   | certificate, the version, the ciphers), or does not    |              |
    ///   | speak TLS (a plaintext peer)                           |              |
    ///   | the peer closed the connection during the handshake    | ECONNRESET   |
    ///   | the time-out passed                                    | ETIMEDOUT    |
    ///   | close() from another thread                            | ENOTCONN     |
    ///   | memory ran out                                         | ENOMEM       |
    ///
    /// The reason of a certificate that did not verify is the verification
    /// result in words: "The peer's certificate did not verify: certificate
    /// has expired". On a TLS connection reads and writes fail as described
    /// above for a plain one, and in addition:
    ///
    ///   | what happened                                          | code         |
    ///   |--------------------------------------------------------|--------------|
    ///   | the connection ended (TCP) without the close           | ECONNABORTED |
    ///   | notification: the data may be cut short                |              |
    ///   | a TLS failure (a record that does not authenticate, an | EPROTO       |
    ///   | alert from the peer)                                   |              |
    ///
    /// A close notification received before the first byte of a read is the
    /// orderly end (ESHUTDOWN, as for a plain connection); received in the
    /// middle of a read it is ECONNRESET.
    bool startTls(const ref_ptr<TlsContext>& context, const std::string& serverName);
    /// Whether startTls succeeded on this connection (also after it closed).
    bool isTls() const;
    ///@{
    /// What the handshake settled: the version ("TLSv1.3"), the cipher
    /// ("TLS_AES_128_GCM_SHA256"), the ALPN protocol ("" when none was
    /// agreed), the subject of the peer's certificate in RFC 2253 form
    /// ("CN=localhost,O=Example"; "" when the peer showed none), and whether
    /// the session was resumed. "" and false on a socket without TLS.
    std::string getTlsVersion() const;
    std::string getTlsCipher() const;
    std::string getAlpnProtocol() const;
    std::string getPeerSubject() const;
    bool isTlsResumed() const;
    ///@}

  protected:
    /// Adopts a connected runtime socket (an apr_socket_t*, owned by its
    /// caller's pool): open, address = the peer, time-out -1. False for null,
    /// and when memory for the peer's address runs out (the socket is then
    /// left to its caller, open).
    bool create(void* aprSocket);
    /// Closes an open connection and releases the socket.
    ~Socket() override;

  private:
    friend class ServerSocket;
    friend class ConcurrentServer;

    /// Gives an open connection the time-out `timeout` (as create() does;
    /// -1 for none) for its later transfers, and the idle time-out `idle`:
    /// a transfer fails when no byte moves for that long (-1 for none).
    void applyTimeout(int timeout, int idle);
    /// startTls with the handshake bounded by `timeoutMs`.
    bool startTlsWithin(const ref_ptr<TlsContext>& context, const std::string& serverName,
                        int timeoutMs);

    ///@{
    /// Takes over the socket of `holder`: open, time-out -1. For a
    /// `connection` the address becomes its peer, and without one (memory ran
    /// out) nothing is taken and the result is false; a listening socket has
    /// no peer and gets no address.
    bool adopt(const std::shared_ptr<detail::SocketHolder>& holder, bool connection);
    unsigned int transfer(bool sending, void* data, unsigned int size);
    ///@}

    ref_ptr<InetAddress> _address;
    std::shared_ptr<detail::SocketHolder> _holder;
    int _timeout;
    int _idleTimeout;
};

/// A listening TCP socket that hands out a Socket for each connection it
/// accepts.
class ZOLVI_BASE_EXPORT ServerSocket : public Referenced {
  public:
    ///@{
    /// Closed, no listener.
    ServerSocket();
    ServerSocket(const ServerSocket& other);
    ServerSocket& operator=(const ServerSocket& other);
    ///@}

    /// Binds to `host`:`port` and listens, with address reuse on. `host` is
    /// resolved as InetAddress resolves it: "" is every local IPv4 address,
    /// "::" every local IPv4 and IPv6 address (IPv4 clients arrive as such;
    /// their peer address reads "127.0.0.1"), "::1" the IPv6 loopback only.
    /// Port 0 asks for one the system picks, see getLocalPort.
    /// True when listening. False when already listening (nothing changes)
    /// or when the address cannot be resolved, bound or listened on (no
    /// descriptor is left open). Nothing is logged; Error says why (codes
    /// above).
    bool create(const std::string& host, unsigned int port);
    /// create("", port).
    bool create(unsigned int port);
    /// Blocks until a client connects; returns the connection as a new open
    /// Socket (blocking, no time-out) with count 0, which the caller takes
    /// over, normally into a ref_ptr. Null when closed, when the listening
    /// socket is closed meanwhile (from another thread), or when the accept
    /// fails. Nothing is logged; Error says why (EINVAL when closed).
    Socket* accept();
    /// Stops listening; a blocked accept() returns null. Logs the
    /// platform-failure line "WARN: Could not close correctly server socket."
    /// when the descriptor cannot be closed; closed afterwards in any case.
    void close();
    ///@{
    /// close().
    void destroy();
    bool isClosed() const;
    ///@}
    /// The port given to the last create(), also when it failed (0 before
    /// the first).
    int getPort() const;
    /// The port actually bound while listening (the system's choice after
    /// create with port 0); 0 when not listening.
    unsigned int getLocalPort() const;

  protected:
    /// close(), then lets go of the listener.
    ~ServerSocket() override;

  private:
    ///@{
    /// Guards the fields, so that close() may come from another thread while
    /// accept() waits; the wait itself runs without it.
    mutable std::mutex _mutex;
    ref_ptr<Socket> _listener;
    int _port;
    bool _closed;
    ///@}
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_SOCKET_H
