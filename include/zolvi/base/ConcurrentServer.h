// ConcurrentServer.h: a thread-per-client TCP server.
//
// An application derives from ConcurrentServer and implements handleClient.
// serve(port) listens on every local address and runs the accept loop on the
// server's own thread; each accepted connection is served on a new thread
// that registers the connection, calls handleClient with it and closes it
// when the handler returns. stop() closes the listening socket and every
// client connection (which wakes handlers blocked on them) and waits for
// every thread.
//
//   state     serve(port)                       stop()
//   stopped   listens, starts the accept loop;  closes what is left, joins
//             false when the port cannot be     (returns at once)
//             bound (nothing logged)
//   serving   true at once, `port` ignored      closes the listener and every
//                                               client, joins every thread
//
// serve() may be called again after stop(); the same listening socket is
// made anew. The count of clients (getNumberOfClients) counts handlers that
// are running: registerClient raises it, unregisterClient and the end of a
// handler lower it, disconnectAllClients sets it to 0 (handlers still running
// then lower it below 0 when they end).
//
// Finished clients do not accumulate: the thread of a handler that has
// returned is joined, and its connection released, while the server goes on
// serving, so a long-running server keeps its memory bounded.
//
// Logged: "WARN: Could not service connection. Invalid socket." when a client
// thread has no connection (EINVAL); everything else is the handler's
// business. A serve() that fails leaves the calling thread's Error as the
// listening socket's create() or the thread's start() recorded it (Socket.h:
// EADDRINUSE for a port in use). The accept loop and the client threads
// record their own failures in their own threads' Error. When memory runs
// out (a line "WARN: <what>. Out of memory", ENOMEM), a connection that
// cannot get its thread or its place in the list is closed unserved, and a
// server whose construction ran out of memory refuses serve().
//
// Thread safety: serve, stop, registerClient, unregisterClient,
// getNumberOfClients and disconnectAllClients may be called from any thread
// at the same time, except that stop() must not be called from a handler (it
// waits for every client thread, the caller's own included). handleClient
// runs on the client's own thread, with a connected, blocking socket without
// time-out.
//
// Copies: copying writes Referenced's warning; the copy shares the listening
// socket and the listed connections and starts with the original's count and
// stopped flag.
#ifndef ZOLVI_BASE_CONCURRENTSERVER_H
#define ZOLVI_BASE_CONCURRENTSERVER_H

#include <memory>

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
    // Stopped, with a listening socket of its own (not yet listening).
    ConcurrentServer();
    ConcurrentServer(const ConcurrentServer& other);
    ConcurrentServer& operator=(const ConcurrentServer& other);

    // Starts serving `port` on every local address (0: a port the system
    // picks, see getLocalPort). True when serving afterwards; false when the
    // port cannot be listened on or the server thread cannot be started
    // (nothing is then left listening).
    bool serve(int port);
    // Stops serving: closes the listening socket and every client connection
    // and returns once every thread has ended; the count is then 0.
    void stop();

    // Lists `socket` (taking a reference) and adds 1 to the count. A
    // connection registered while the server stops is closed at once.
    void registerClient(Socket* socket);
    // Subtracts 1 from the count.
    void unregisterClient();
    int getNumberOfClients();
    // Closes every listed connection, empties the list, count 0.
    void disconnectAllClients();

    // The port the server listens on (the system's choice after serve(0));
    // 0 while stopped.
    unsigned int getLocalPort() const;

    // The application's work for one connection, on the client's own thread.
    // The connection is closed when it returns.
    virtual void handleClient(Socket* socket) = 0;

  protected:
    // Releases the listed connections and the listening socket; does not
    // stop a running server.
    ~ConcurrentServer() override;

  private:
    friend class ConcurrentServerThread;

    bool start() override;
    void join() override;
    void run() override;

    // Lists `socket` for the client thread `thread` (null for other callers);
    // false, with nothing listed, when memory ran out.
    bool registerFor(Socket* socket, ConcurrentServerThread* thread);
    // The end of a client thread: its connection is closed and let go, and
    // the thread is handed over to be joined.
    void finishClient(ConcurrentServerThread* thread);

    std::unique_ptr<detail::ConcurrentServerState> _state;
    ref_ptr<ServerSocket> _serverSocket;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_CONCURRENTSERVER_H
