/// \file
/// \brief EventServer, a TCP server that serves many connections on a few
/// event threads, with EventConnection, EventBuffer and EventHandler.

/// \class zolvi::base::EventServer
/// \brief A TCP server that serves every connection on a small, fixed set of
/// event threads, without a thread or a large buffer per connection.
///
/// Each event thread has its own epoll set and its own listening socket on
/// the port (SO_REUSEPORT), so the system spreads new connections over the
/// threads. A connection belongs to the thread that accepted it for its
/// whole life: its handler's callbacks for it never run on two threads at
/// once, and never at the same time as another callback for it.
///
///     class Echo : public EventHandler {
///         void onData(EventConnection& c, EventBuffer& in) override {
///             c.write(in.data(), in.size());
///             in.consume(in.size());
///         }
///     };
///     ref_ptr<EventServer> server = new EventServer;
///     server->serve("127.0.0.1", 7000, new Echo);   // returns at once
///     ...
///     server->stop();
///
/// ```
///   state     serve(...)                          stop()
///   stopped   listens, starts the event threads;  true at once
///             false when it cannot listen
///   serving   false, EINVAL ("WARN: EventServer    closes every connection
///             is already serving")                (onClosed, STOPPED),
///                                                 joins the threads, true;
///                                                 from an event thread:
///                                                 false, EDEADLK
/// ```
///
/// Memory. An idle plain connection costs its small record (a few hundred
/// bytes) and nothing else: bytes are read into the event thread's own
/// buffer and handed to the handler from there; only what the handler leaves
/// unconsumed is copied into a buffer of the connection's, which is given
/// back as soon as it has been consumed. Queued output is held only while it
/// waits to be sent. An idle TLS connection keeps its TLS state, with the TLS
/// library's record buffers released while nothing moves.
///
/// Back-pressure. write() never blocks and never fails for want of room: the
/// bytes are queued and sent when the socket takes them. While more than
/// EventServerOptions::highWaterMark bytes are queued the server stops
/// reading from that connection, so a peer that does not read cannot make
/// it grow further by sending; reading resumes once the queue is below
/// lowWaterMark. getQueuedBytes() tells a handler what is waiting.
///
/// Time. Each connection may have an idle time-out (no byte in either
/// direction for that long), a request deadline (setRequestDeadline: the
/// connection is closed unless cancelled in time) and one timer of its own
/// (setTimer, onTimer). They live in one heap per event thread, keyed by
/// each connection's earliest deadline, so idle time-outs cost nothing
/// while they do not fire and moving one on each byte does not touch the
/// heap.
///
/// Work from other threads. A handler never blocks; longer work goes to a
/// ThreadPool (or any thread), and its answer comes back with
/// post(connectionId, task): the task is queued on the connection's event
/// thread (a locked queue per thread, woken by an eventfd) and runs there,
/// between callbacks, with the connection, or with null when the connection
/// has closed in the meantime. post() may be called from any thread, the
/// event threads included.
///
/// Listening. Every event thread listens on the port with SO_REUSEPORT, so
/// another listener of the same user may join the port: the system then
/// shares the connections with it (Linux lets only the same effective user
/// do so).
///
/// Limits. At most EventServerOptions::maxConnections connections at once
/// (0: no limit): a connection beyond it is accepted and closed at once,
/// with one line per episode, "WARN: EventServer on port <p> holds its
/// maximum of <n> connections: closing new connections", until one can be
/// served again. When accepting fails for want of descriptors or memory
/// (EMFILE, ENFILE, ENOBUFS, ENOMEM) the event thread stops accepting for a
/// pause (2 ms at first, doubling up to 100 ms) instead of spinning, with one
/// line per episode: "WARN: Could not accept a connection on port <p>.
/// <error text>. Pausing until it can accept again".
///
/// TLS. With EventServerOptions::tls set to a server TlsContext, every
/// connection completes its handshake on its event thread, without waiting,
/// before onOpened; a handshake that fails writes "WARN: Could not start TLS
/// with <endpoint>. <reason>" (TlsContext.h, Socket.h for the reasons) and
/// closes the connection without calling the handler. Reads and writes then
/// move the same bytes through TLS; close() sends the close notification.
///
/// Errors: serve() and stop() set the calling thread's Error (Error.h) on
/// failure: EINVAL (serving already, no handler), EADDRINUSE/EACCES (cannot
/// listen), EDEADLK (stop() from an event thread), ENOMEM, or the code of
/// the call that failed. The handler's callbacks see the reason of a close
/// in onClosed.
///
/// Thread safety: serve(), stop(), post(), getConnectionCount() and
/// getLocalPort() may be called from any thread. An EventConnection and its
/// EventBuffer are used only on their event thread, inside a callback or a
/// posted task, and only for the extent of that call.

/// \class zolvi::base::EventConnection
/// \brief One connection of an EventServer, as its handler sees it during a
/// callback.
///
/// Owned by its event thread: a handler keeps its id (getId) across calls,
/// never the reference. close() and abort() take effect when the current
/// callback returns, so the connection is never freed under its handler.

/// \class zolvi::base::EventBuffer
/// \brief The bytes that have arrived on a connection and are not yet
/// consumed.

/// \class zolvi::base::EventHandler
/// \brief What an EventServer calls for its connections.
///
/// One handler serves every connection of a server, from all event threads
/// at once; per-connection state goes in EventConnection::setUserData (made
/// in onOpened, let go in onClosed). No callback may block. Order for one
/// connection: onOpened, then any number of onData / onDrained / onTimer /
/// posted tasks, then onInputEnded when the peer has finished sending (if
/// the connection is still open), then onClosed exactly once. A connection
/// whose TLS handshake fails gets no callback at all. An exception that
/// leaves a callback is caught, written as "WARN: EventServer handler ended
/// by an exception: <what>", and the connection is closed (HANDLER_FAILED).
#ifndef ZOLVI_BASE_EVENTSERVER_H
#define ZOLVI_BASE_EVENTSERVER_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/TlsContext.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {

class EventHandler;

namespace detail {
struct EventServerState;
struct EventConnectionState;
class EventLoop;
}  // namespace detail

/// Why a connection closed, as onClosed is told.
enum class EventCloseReason {
    CLOSED,           ///< close() or abort() by the handler
    PEER_CLOSED,      ///< the peer ended the connection in order
    FAILED,           ///< a transfer failed (reset by the peer, ...): see the code
    IDLE_TIMEOUT,     ///< no byte moved for the idle time-out
    REQUEST_TIMEOUT,  ///< the request deadline passed
    REFUSED_INPUT,    ///< a value too long or malformed, or input beyond maxInputBytes
    HANDLER_FAILED,   ///< a callback ended by an exception
    STOPPED           ///< the server stopped
};

/// The settings of an EventServer.
struct ZOLVI_BASE_EXPORT EventServerOptions {
    /// Event threads; 0 (the default): one per processor this process may
    /// run on (sched_getaffinity).
    unsigned int threads = 0;
    /// Connections at once; 0 (the default): no limit but the descriptors'.
    unsigned int maxConnections = 0;
    /// Close a connection after this many milliseconds without a byte in
    /// either direction (IDLE_TIMEOUT); below 1 (the default): never.
    int idleTimeoutMs = -1;
    ///@{
    /// Queued output above which reading pauses, and below which it resumes.
    std::size_t highWaterMark = 1024 * 1024;
    std::size_t lowWaterMark = 256 * 1024;
    ///@}
    /// The most unconsumed input a connection may hold; more closes it
    /// (REFUSED_INPUT). 0 (the default): StreamSocket's receive limit plus
    /// 64 KiB, room for the longest string a TypedReader accepts.
    std::size_t maxInputBytes = 0;
    /// A server TlsContext: every connection speaks TLS. Null (the default):
    /// plain TCP.
    ref_ptr<TlsContext> tls;
};

/// The unconsumed input of one connection.
class ZOLVI_BASE_EXPORT EventBuffer {
  public:
    ///@{
    /// The unconsumed bytes, their count, and whether there are none. Valid
    /// for the extent of the callback only.
    const unsigned char* data() const { return _data; }
    std::size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    ///@}
    /// Drops the first `count` bytes (all of them when `count` is larger).
    void consume(std::size_t count) {
        if (count > _size) count = _size;
        _data += count;
        _size -= count;
    }

  private:
    friend class detail::EventLoop;
    EventBuffer(const unsigned char* data, std::size_t size) : _data(data), _size(size) {}
    EventBuffer(const EventBuffer&) = delete;
    EventBuffer& operator=(const EventBuffer&) = delete;

    const unsigned char* _data;
    std::size_t _size;
};

class ZOLVI_BASE_EXPORT EventConnection {
  public:
    /// Names a connection across threads and calls (post); never reused
    /// by another connection of the same server while the server runs.
    typedef unsigned long long Id;

    /// This connection's id, for post().
    Id getId() const;

    /// Queues `size` bytes for sending; never blocks. False, with nothing
    /// queued, when the connection is closing (ENOTCONN) or memory ran out
    /// (ENOMEM, and the connection is closed).
    bool write(const void* data, std::size_t size);
    /// Bytes queued and not yet taken by the socket.
    std::size_t getQueuedBytes() const;
    /// True from a write() that took the queue above the high-water mark
    /// until it has drained below the low one; reading is paused meanwhile.
    /// A handler that answers pipelined requests takes no more while this
    /// holds: what it leaves is offered again once the queue has drained.
    bool isAboveHighWater() const;

    /// Sends what is queued, then closes (CLOSED). Reading stops at once.
    void close();
    /// Closes at once, dropping queued output (CLOSED).
    void abort();
    /// Closes at once with `reason` (REFUSED_INPUT for a peer that sent
    /// something unacceptable, say).
    void closeFor(EventCloseReason reason);
    /// True once close(), abort() or closeFor() was called (or the server
    /// is closing the connection): write() takes nothing more.
    bool isClosing() const;

    ///@{
    /// Stops and resumes reading (while a posted answer is being computed,
    /// say). The water marks pause reading on their own besides this.
    void pauseReading();
    void resumeReading();
    ///@}

    ///@{
    /// Closes the connection (REQUEST_TIMEOUT) unless cancelRequestDeadline()
    /// comes within `ms` milliseconds. A new call moves the deadline.
    void setRequestDeadline(int ms);
    void cancelRequestDeadline();
    ///@}
    /// Calls the handler's onTimer once, `ms` milliseconds from now; a new
    /// call moves it, a negative `ms` cancels it.
    void setTimer(int ms);

    ///@{
    /// The application's pointer for this connection (null at first).
    void setUserData(void* data);
    void* getUserData() const;
    ///@}

    /// "<address>:<port>" of the peer ("[<address>]:<port>" for IPv6); ""
    /// when the system cannot tell.
    std::string getPeerEndpoint() const;
    /// Whether the connection speaks TLS.
    bool isTls() const;

  private:
    friend class detail::EventLoop;
    explicit EventConnection(detail::EventConnectionState* state) : _state(state) {}
    EventConnection(const EventConnection&) = delete;
    EventConnection& operator=(const EventConnection&) = delete;

    detail::EventConnectionState* _state;
};

class ZOLVI_BASE_EXPORT EventHandler : public Referenced {
  public:
    ///@{
    /// A handler holds no state of the server's; copies write Referenced's
    /// warning and copy nothing else.
    EventHandler();
    EventHandler(const EventHandler& other);
    EventHandler& operator=(const EventHandler& other);
    ///@}

    /// The connection is open (and its TLS handshake done).
    virtual void onOpened(EventConnection& connection);
    /// Bytes have arrived: consume what can be used from `input` and leave
    /// the rest, which is offered again, with what arrives next.
    virtual void onData(EventConnection& connection, EventBuffer& input) = 0;
    /// Everything queued has been written.
    virtual void onDrained(EventConnection& connection);
    /// The peer has finished sending (a half-close, or the close of the
    /// whole connection); what it sent has been offered to onData. The
    /// default closes the connection once the queued output is sent.
    virtual void onInputEnded(EventConnection& connection);
    /// The timer of setTimer has come.
    virtual void onTimer(EventConnection& connection);
    /// The connection has closed; `code` is the errno value of a FAILED
    /// transfer (0 otherwise). The last callback for the connection.
    virtual void onClosed(EventConnection& connection, EventCloseReason reason, int code);

  protected:
    ~EventHandler() override;
};

class ZOLVI_BASE_EXPORT EventServer : public Referenced {
  public:
    /// Stopped.
    EventServer();
    ///@{
    /// Copies write Referenced's warning; the copy shares nothing and is
    /// stopped (an assignment leaves the target as it was).
    EventServer(const EventServer& other);
    EventServer& operator=(const EventServer& other);
    ///@}

    ///@{
    /// Starts serving `port` (0: one the system picks, see getLocalPort) on
    /// `host` ("" or "0.0.0.0": every IPv4 address; "::" every IPv4 and IPv6
    /// address; otherwise a local address's text) with `handler`. Returns once
    /// the event threads are accepting. False, with nothing left running,
    /// when the address cannot be listened on or a thread cannot start.
    bool serve(const std::string& host, int port, const ref_ptr<EventHandler>& handler,
               const EventServerOptions& options = EventServerOptions());
    bool serve(int port, const ref_ptr<EventHandler>& handler,
               const EventServerOptions& options = EventServerOptions());
    ///@}
    /// Stops: closes the listeners and every connection (onClosed, STOPPED,
    /// on the connection's thread), runs the tasks still posted with null,
    /// joins the event threads; then gives the memory the connections used
    /// back to the system (malloc_trim). True when stopped (also when it was); false with
    /// "WARN: Could not stop the EventServer from one of its event threads"
    /// (EDEADLK) when called on one of them.
    bool stop();

    /// Queues `task` to run on the event thread of connection `id`, with the
    /// connection (null when it has closed by then). False when the server
    /// is not serving (the task is then let go on the calling thread, not
    /// run). Never blocks beyond a short lock.
    bool post(EventConnection::Id id, std::function<void(EventConnection*)> task);

    /// Connections open now (handshakes included).
    unsigned int getConnectionCount() const;
    /// The port listened on; 0 while stopped.
    unsigned int getLocalPort() const;
    /// The event threads serving; 0 while stopped.
    unsigned int getThreadCount() const;

  protected:
    /// Stops a running server. The last reference must not go on one of the
    /// server's own event threads (a posted task that holds it, say): stop()
    /// cannot run there.
    ~EventServer() override;

  private:
    std::unique_ptr<detail::EventServerState> _state;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_EVENTSERVER_H
