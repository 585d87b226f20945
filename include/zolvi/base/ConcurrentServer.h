/// \file
/// \brief A thread-per-client TCP server.

/// \class zolvi::base::ConcurrentServer
/// \brief A thread-per-client TCP server.
///
/// An application derives from ConcurrentServer and implements handleClient.
/// serve(port) listens on every local IPv4 address (serve(host, port) on one
/// local address, "::" for every IPv4 and IPv6 address) and runs the accept
/// loop on the server's own thread; each accepted connection is served on a
/// new thread that registers the connection, calls handleClient with it and
/// closes it when the handler returns. stop() closes the listening socket and
/// every client connection (which wakes handlers blocked on them) and waits
/// for every thread.
///
/// ```
///   state     serve(...)                        stop()
///   stopped   listens, starts the accept loop;  true at once
///             false when the address cannot be
///             listened on (nothing logged)
///   serving   true at once, arguments ignored   closes the listener and every
///                                               client, joins every thread,
///                                               true; from one of the
///                                               server's own handlers: false
///                                               and a WARN line, nothing done
/// ```
///
/// serve() may be called again after stop(); the same listening socket is
/// made anew. The count of clients (getNumberOfClients) counts handlers that
/// are running: registerClient raises it, unregisterClient and the end of a
/// handler lower it, disconnectAllClients sets it to 0 (handlers still running
/// then lower it below 0 when they end).
///
/// Controls, which may be set at any time and apply to the connections
/// accepted afterwards:
/// ```
///   setMaxClients(n)      at most n handlers run at once (0, the default: no
///                         limit). At the limit the server accepts no more:
///                         further clients wait in the listen queue (the
///                         system's, up to its own bound) and are accepted,
///                         in order, as handlers return. None is turned away.
///   setClientTimeout(ms)  every accepted connection gets this time-out, as
///                         Socket::create gives one (-1, the default: none;
///                         0: its transfers never wait). It is a deadline
///                         for each whole call: a read or write (or the TLS
///                         handshake) that has not completed within it
///                         fails with ETIMEDOUT, however steadily the client
///                         trickles its bytes.
///   setClientIdleTimeout(ms)  an idle time-out for every accepted
///                         connection: a read or write fails with ETIMEDOUT
///                         when no byte has moved for `ms` (-1, the default:
///                         none). Unlike the client time-out it lets a long
///                         transfer run as long as bytes keep moving; it is
///                         what ends a client that connects and goes silent
///                         while a large value may still take its time. Both
///                         may be set; the first to expire ends the call.
///   setTls(context)       every accepted connection completes the TLS
///                         handshake as the server of `context` before its
///                         handler runs (null, the default: plain TCP). The
///                         handshake runs on the client's own thread, bounded
///                         by the client time-out, or the idle time-out when
///                         there is none (without either, a client that stays
///                         silent holds its thread). A handshake that fails (a plaintext
///                         client, a client certificate missing or not
///                         verifying, a client that stays silent past the
///                         time-out) logs "WARN: Could not start TLS with
///                         <client address>:<port>. <reason>" (Socket.h lists
///                         the reasons and codes), closes that connection
///                         and never reaches the handler; the server goes on
///                         serving the others. While its handshake runs, a
///                         connection is listed and counted as a client (so
///                         stop() cuts it too). The handler's socket reads
///                         and writes through TLS (Socket::isTls() is true).
/// ```
///
/// Finished clients do not accumulate: the thread of a handler that has
/// returned is joined, and its connection released, while the server goes on
/// serving, so a long-running server keeps its memory bounded. Memory comes
/// back after a burst: the first serve() of the process bounds what the
/// runtime's allocator keeps of freed pools (4 MiB) and the number of malloc
/// arenas (one per processor, unless MALLOC_ARENA_MAX is set in the
/// environment) and turns malloc's fast bins off (M_MXFAST 0, unless
/// GLIBC_TUNABLES sets glibc.malloc.mxfast), so that an arena emptied by
/// ending threads gives its heap back; and when the last client of a burst (64 or more clients
/// since the last time) has ended, malloc's free pages go back to the system
/// (malloc_trim).
///
/// When accepting fails for want of descriptors (EMFILE, ENFILE) or memory
/// (ENOBUFS, ENOMEM), the accept loop does not spin: it pauses (2 ms at
/// first, doubling up to 100 ms) and tries again, so waiting clients are
/// served as soon as descriptors free up. It logs one line per such episode,
/// not per attempt: "WARN: Could not accept a connection on port <p>. <error
/// text>. Pausing until it can accept again" (the code of the failure, in the
/// server thread's Error). Other failed accepts are retried at once.
///
/// Logged: "WARN: Could not service connection. Invalid socket." when a client
/// thread has no connection (EINVAL); "WARN: Could not stop the server from
/// one of its own handlers: it would wait for that handler to return" for
/// stop() from a handler (EDEADLK); the line above for a shortage of
/// descriptors; everything else is the handler's business. A serve() that
/// fails leaves the calling thread's Error as the listening socket's create()
/// or the thread's start() recorded it (Socket.h: EADDRINUSE for a port in
/// use). The accept loop and the client threads record their own failures in
/// their own threads' Error. When memory runs out (a line "WARN: <what>. Out
/// of memory", ENOMEM), a connection that cannot get its thread or its place
/// in the list is closed unserved, and a server whose construction ran out of
/// memory refuses serve().
///
/// Thread safety: serve, stop, registerClient, unregisterClient,
/// getNumberOfClients and disconnectAllClients may be called from any thread
/// at the same time; stop() from one of the server's own handlers is refused
/// (it would wait for every client thread, the caller's own included).
/// setMaxClients, setClientTimeout, setClientIdleTimeout and setTls may be
/// called from any thread.
/// handleClient runs on the client's own thread, with a connected socket that
/// blocks, without time-out unless setClientTimeout gave one.
///
/// Copies: copying writes Referenced's warning; the copy shares the listening
/// socket and the listed connections and starts with the original's count,
/// stopped flag and controls.
#ifndef ZOLVI_BASE_CONCURRENTSERVER_H
#define ZOLVI_BASE_CONCURRENTSERVER_H

#include <memory>
#include <string>

#include "zolvi/base/Export.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/Thread.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {

namespace detail {
struct ConcurrentServerState;
}

class ConcurrentServerThread;

class ZOLVI_BASE_EXPORT ConcurrentServer : public Thread {
  public:
    ///@{
    /// Stopped, with a listening socket of its own (not yet listening).
    ConcurrentServer();
    ConcurrentServer(const ConcurrentServer& other);
    ConcurrentServer& operator=(const ConcurrentServer& other);
    ///@}

    /// Starts serving `port` on every local IPv4 address (0: a port the
    /// system picks, see getLocalPort). True when serving afterwards; false
    /// when the port cannot be listened on or the server thread cannot be
    /// started (nothing is then left listening).
    bool serve(int port);
    /// The same on the one local address `host` (a name, resolved as
    /// InetAddress resolves it, or an address's text); "" is every local
    /// IPv4 address, as serve(port), and "::" every IPv4 and IPv6 address.
    bool serve(const std::string& host, int port);
    /// Stops serving: closes the listening socket and every client connection
    /// and returns true once every thread has ended; the count is then 0.
    /// Called from one of this server's handlers it does nothing and returns
    /// false, with the WARN line above (EDEADLK).
    bool stop();

    /// At most `n` handlers at once; 0 for no limit (see above).
    void setMaxClients(unsigned int n);
    /// The time-out in milliseconds of every connection accepted from now on,
    /// a deadline for each whole call; -1 (any value below 0) for none.
    void setClientTimeout(int ms);
    /// The idle time-out in milliseconds of every connection accepted from
    /// now on: no byte for that long fails the call; -1 (any value of 0 or
    /// below) for none.
    void setClientIdleTimeout(int ms);
    /// TLS for every connection accepted from now on, with `context` (a
    /// server context, TlsContext.h); null for plain TCP. The server keeps a
    /// reference to the context.
    void setTls(const ref_ptr<TlsContext>& context);

    /// Lists `socket` (taking a reference) and adds 1 to the count. A
    /// connection registered while the server stops is closed at once.
    void registerClient(Socket* socket);
    ///@{
    /// Subtracts 1 from the count.
    void unregisterClient();
    int getNumberOfClients();
    ///@}
    /// Closes every listed connection, empties the list, count 0.
    void disconnectAllClients();

    /// The port the server listens on (the system's choice after serve(0));
    /// 0 while stopped.
    unsigned int getLocalPort() const;

    /// The application's work for one connection, on the client's own thread.
    /// The connection is closed when it returns.
    virtual void handleClient(Socket* socket) = 0;

  protected:
    /// Releases the listed connections and the listening socket; does not
    /// stop a running server.
    ~ConcurrentServer() override;

  private:
    friend class ConcurrentServerThread;

    bool start() override;
    void join() override;
    void run() override;

    /// Lists `socket` for the client thread `thread` (null for other callers);
    /// false, with nothing listed, when memory ran out.
    bool registerFor(Socket* socket, ConcurrentServerThread* thread);
    /// The end of a client thread: its connection is closed and let go, and
    /// the thread is handed over to be joined.
    void finishClient(ConcurrentServerThread* thread);
    /// The server's side of the handshake on an accepted connection.
    static bool startClientTls(Socket* connection, const ref_ptr<TlsContext>& context,
                               int timeoutMs);

    std::unique_ptr<detail::ConcurrentServerState> _state;
    ref_ptr<ServerSocket> _serverSocket;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_CONCURRENTSERVER_H
