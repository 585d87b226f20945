// ConcurrentServer.cpp: the accept loop and the client threads.
//
// Bookkeeping, all under one lock of the server's state:
//  - `clients`: the listed connections. The list is replaced on every
//    disconnectAllClients (`generation` counts the lists), so a client
//    thread can take its own entry out when it ends, and knows when the
//    entry has gone with an earlier list.
//  - `running`: client threads that the server thread has started and that
//    have not yet ended their handler.
//  - `lastFinished`: the one client thread that has ended its run and waits
//    to be joined. Each client thread that ends takes the previous one's
//    place and joins it, so at most one ended thread is ever waiting; the
//    server thread joins whatever is left when it stops.
#include "zolvi/base/ConcurrentServer.h"

#include <apr_allocator.h>
#include <apr_pools.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <utility>

#include "core/report.h"
#include "net/net_report.h"
#include "zolvi/base/Base.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

class ConcurrentServerThread : public Thread {
  public:
    ConcurrentServerThread(Socket* connection, ConcurrentServer* server, TlsContext* tls,
                           int handshakeTimeout)
        : _connection(connection),
          _server(server),
          _tls(tls),
          _handshakeTimeout(handshakeTimeout) {}

    void run() override;

  protected:
    ~ConcurrentServerThread() override = default;

  private:
    friend class ConcurrentServer;

    ref_ptr<Socket> _connection;
    ref_ptr<ConcurrentServer> _server;
    // The TLS context the connection must complete its handshake with
    // before it is served (null: plain), and the bound of that handshake.
    ref_ptr<TlsContext> _tls;
    int _handshakeTimeout;

    // Guarded by the server's state lock.
    std::list<ref_ptr<ConcurrentServerThread>>::iterator _running;
    bool _listedRunning = false;
    std::list<ref_ptr<Socket>>::iterator _client;
    unsigned long long _clientGeneration = 0;
    bool _listedClient = false;
    // Whether the connection raised the count (only the thread itself uses
    // it).
    bool _counted = false;
};

namespace detail {

struct ConcurrentServerState {
    std::mutex mutex;
    // Wakes the server thread from its waits: for a free slot under the
    // limit of clients, and in the pause after a failed accept.
    std::condition_variable wake;
    bool stopped = true;
    unsigned int maxClients = 0;
    int clientTimeout = -1;
    int idleTimeout = -1;
    ref_ptr<TlsContext> tls;
    std::list<ref_ptr<Socket>> clients;
    unsigned long long generation = 0;
    int count = 0;
    std::list<ref_ptr<ConcurrentServerThread>> running;
    ref_ptr<ConcurrentServerThread> lastFinished;
    // Client threads ended since memory was last given back.
    unsigned int endedSinceTrim = 0;
};

}  // namespace detail

namespace {

// The server whose handler runs on this thread, if any: stop() from there
// would wait for its own thread.
thread_local const ConcurrentServer* t_handlerOf = nullptr;

// The pause after an accept that failed for want of descriptors (or
// memory): it starts short and doubles up to the cap, so a server at the
// limit neither spins nor leaves its waiting clients long once descriptors
// free up.
constexpr int kFirstPauseMs = 2;
constexpr int kLongestPauseMs = 100;

// A burst of clients leaves behind what their threads, pools and
// connections used: the runtime's allocator keeps every freed block of its
// pools unless given a limit, and malloc keeps the freed pages of every
// arena the client threads made (each arena keeping a heap of its own for
// good). So the first serve() gives the runtime's allocator a limit and
// malloc a bound on its arenas (unless the environment sets one) and no fast
// bins, and the freed pages are given back when the last client of a burst
// has ended.
constexpr apr_size_t kPoolFreeKept = 4 * 1024 * 1024;
constexpr unsigned int kBurst = 64;

void limitRetainedMemory() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (auto* pool = static_cast<apr_pool_t*>(Base::GetMemoryPool())) {
            if (apr_allocator_t* allocator = apr_pool_allocator_get(pool)) {
                apr_allocator_max_free_set(allocator, kPoolFreeKept);
            }
        }
        if (!std::getenv("MALLOC_ARENA_MAX")) {
            const long processors = sysconf(_SC_NPROCESSORS_ONLN);
            mallopt(M_ARENA_MAX, static_cast<int>(std::max(2L, processors)));
        }
        // An arena other than the main one gives back the free top of its
        // heap only when a free merges a large chunk into it. Small chunks
        // parked in fast bins at a thread's end are merged later, by
        // malloc_trim, which never shrinks those tops: each arena would keep
        // the whole heap its share of the burst had grown. Without fast bins
        // (the per-thread cache still takes small frees) the free that
        // empties an arena merges into the top and trims it.
        const char* tunables = std::getenv("GLIBC_TUNABLES");
        if (!tunables || !std::strstr(tunables, "glibc.malloc.mxfast")) mallopt(M_MXFAST, 0);
    });
}

bool outOfResources(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// Marks the thread as serving `server` for the extent of a handler.
class HandlerScope {
  public:
    explicit HandlerScope(const ConcurrentServer* server) : _before(t_handlerOf) {
        t_handlerOf = server;
    }
    ~HandlerScope() { t_handlerOf = _before; }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

  private:
    const ConcurrentServer* _before;
};

// Ends a client thread's service also when the handler leaves by an
// exception (which the thread's entry then reports).
class ClientEnd {
  public:
    ClientEnd(ConcurrentServer* server, ConcurrentServerThread* thread,
              void (ConcurrentServer::*finish)(ConcurrentServerThread*))
        : _server(server), _thread(thread), _finish(finish) {}
    ~ClientEnd() { (_server->*_finish)(_thread); }
    ClientEnd(const ClientEnd&) = delete;
    ClientEnd& operator=(const ClientEnd&) = delete;

  private:
    ConcurrentServer* _server;
    ConcurrentServerThread* _thread;
    void (ConcurrentServer::*_finish)(ConcurrentServerThread*);
};

}  // namespace

void ConcurrentServerThread::run() {
    if (!_connection) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not service connection. Invalid socket.");
        _server->finishClient(this);
        return;
    }
    // A connection that cannot be listed could not be cut by stop(): it is
    // not served.
    if (!_server->registerFor(_connection.get(), this)) {
        _server->finishClient(this);
        return;
    }
    ConcurrentServer* server = _server.get();
    ClientEnd end(server, this, &ConcurrentServer::finishClient);
    // A failed handshake has logged its line, with the client's address and
    // the reason, and closed the connection: the client is not served.
    if (_tls && !server->startClientTls(_connection.get(), _tls, _handshakeTimeout)) return;
    HandlerScope scope(server);
    server->handleClient(_connection.get());
}

// When memory runs out in the constructor the server is left without its
// state or its listening socket: it cannot serve (serve() reports ENOMEM),
// and every other operation does nothing.
ConcurrentServer::ConcurrentServer()
    : _state(new (std::nothrow) detail::ConcurrentServerState),
      _serverSocket(new (std::nothrow) ServerSocket) {}

ConcurrentServer::ConcurrentServer(const ConcurrentServer& other)
    : Thread(other),
      _state(new (std::nothrow) detail::ConcurrentServerState),
      _serverSocket(other._serverSocket) {
    if (!_state || !other._state) return;
    std::lock_guard<std::mutex> lock(other._state->mutex);
    _state->stopped = other._state->stopped;
    _state->count = other._state->count;
    _state->maxClients = other._state->maxClients;
    _state->clientTimeout = other._state->clientTimeout;
    _state->idleTimeout = other._state->idleTimeout;
    _state->tls = other._state->tls;
    try {
        _state->clients = other._state->clients;
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not copy the client list of a server");
    }
}

ConcurrentServer& ConcurrentServer::operator=(const ConcurrentServer& other) {
    Thread::operator=(other);
    if (this == &other || !_state || !other._state) return *this;
    bool stopped;
    std::list<ref_ptr<Socket>> clients;
    int count;
    unsigned int maxClients;
    int clientTimeout;
    int idleTimeout;
    ref_ptr<TlsContext> tls;
    {
        std::lock_guard<std::mutex> lock(other._state->mutex);
        stopped = other._state->stopped;
        count = other._state->count;
        maxClients = other._state->maxClients;
        clientTimeout = other._state->clientTimeout;
        idleTimeout = other._state->idleTimeout;
        tls = other._state->tls;
        try {
            clients = other._state->clients;
        } catch (const std::bad_alloc&) {
            detail::reportOutOfMemory("Could not copy the client list of a server");
            return *this;
        }
    }
    _serverSocket = other._serverSocket;
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->stopped = stopped;
    _state->clients.swap(clients);
    ++_state->generation;
    _state->count = count;
    _state->maxClients = maxClients;
    _state->clientTimeout = clientTimeout;
    _state->idleTimeout = idleTimeout;
    _state->tls.swap(tls);
    return *this;
}

ConcurrentServer::~ConcurrentServer() = default;

bool ConcurrentServer::start() { return Thread::start(); }

void ConcurrentServer::join() { Thread::join(); }

bool ConcurrentServer::serve(int port) { return serve(std::string(), port); }

bool ConcurrentServer::serve(const std::string& host, int port) {
    if (!_state || !_serverSocket) {
        detail::NetLine what;
        what << "Could not serve port " << port;
        detail::reportOutOfMemory(what.c_str());
        return false;
    }
    limitRetainedMemory();
    std::lock_guard<std::mutex> lock(_state->mutex);
    if (!_state->stopped) return true;
    if (!_serverSocket->create(host, static_cast<unsigned int>(port))) return false;
    _state->stopped = false;
    // The server thread waits for this lock before it accepts, so a failed
    // start is undone before anyone sees the server serving.
    bool started = false;
    try {
        started = start();
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not start the server thread");
    }
    if (!started) {
        // Nothing left listening without a thread to accept.
        _state->stopped = true;
        _serverSocket->close();
    }
    return started;
}

bool ConcurrentServer::stop() {
    if (t_handlerOf == this) {
        detail::reportFailure(WARN, EDEADLK,
                              "WARN: Could not stop the server from one of its own handlers: it "
                              "would wait for that handler to return");
        return false;
    }
    if (!_state) return true;
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        _state->stopped = true;
    }
    _state->wake.notify_all();
    // Closing the listener wakes the accept loop; closing the connections
    // wakes handlers blocked on them. Connections registered from now on are
    // closed as they register (registerFor), so none is missed.
    _serverSocket->close();
    disconnectAllClients();
    join();
    // Every handler has returned: none is running. (The handlers woken by
    // disconnectAllClients lowered the count below the 0 it set.)
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->count = 0;
    return true;
}

void ConcurrentServer::setMaxClients(unsigned int n) {
    if (!_state) return;
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        _state->maxClients = n;
    }
    _state->wake.notify_all();
}

void ConcurrentServer::setClientTimeout(int ms) {
    if (!_state) return;
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->clientTimeout = ms < 0 ? -1 : ms;
}

void ConcurrentServer::setClientIdleTimeout(int ms) {
    if (!_state) return;
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->idleTimeout = ms <= 0 ? -1 : ms;
}

void ConcurrentServer::setTls(const ref_ptr<TlsContext>& context) {
    if (!_state) return;
    ref_ptr<TlsContext> previous;
    std::lock_guard<std::mutex> lock(_state->mutex);
    previous = _state->tls;
    _state->tls = context;
}

bool ConcurrentServer::startClientTls(Socket* connection, const ref_ptr<TlsContext>& context,
                                      int timeoutMs) {
    return connection->startTlsWithin(context, std::string(), timeoutMs);
}

void ConcurrentServer::run() {
    int pauseMs = 0;
    bool inShortage = false;  // in an episode of accepts failing for want of resources
    for (;;) {
        {
            // At the limit of clients, the next connection waits in the
            // listen queue until a handler returns.
            std::unique_lock<std::mutex> lock(_state->mutex);
            _state->wake.wait(lock, [this] {
                return _state->stopped || _state->maxClients == 0 ||
                       _state->running.size() < _state->maxClients;
            });
            if (_state->stopped) break;
        }
        ref_ptr<Socket> connection = _serverSocket->accept();
        if (!connection) {
            const int code = Error::LastCode();
            if (!outOfResources(code)) continue;
            // Retrying at once would spin while the descriptors (or the
            // memory) are gone: the loop pauses, a little longer each time,
            // and says so once for the whole episode.
            if (!inShortage) {
                inShortage = true;
                detail::NetLine line;
                line << "WARN: Could not accept a connection on port " << getLocalPort() << ". ";
                line.errorText(code);
                line << ". Pausing until it can accept again";
                detail::ReportNetFailure(code, line);
            }
            pauseMs = pauseMs == 0 ? kFirstPauseMs : std::min(2 * pauseMs, kLongestPauseMs);
            std::unique_lock<std::mutex> lock(_state->mutex);
            _state->wake.wait_for(lock, std::chrono::milliseconds(pauseMs),
                                  [this] { return _state->stopped; });
            continue;
        }
        inShortage = false;
        pauseMs = 0;
        int timeout;
        int idle;
        ref_ptr<TlsContext> tls;
        {
            std::lock_guard<std::mutex> lock(_state->mutex);
            timeout = _state->clientTimeout;
            idle = _state->idleTimeout;
            tls = _state->tls;
        }
        if (timeout != -1 || idle != -1) connection->applyTimeout(timeout, idle);
        // The handshake is one call: the client time-out bounds it, or
        // without one the idle time-out.
        ref_ptr<ConcurrentServerThread> thread = new (std::nothrow) ConcurrentServerThread(
            connection.get(), this, tls.get(), timeout != -1 ? timeout : idle);
        try {
            if (!thread) throw std::bad_alloc();
            std::lock_guard<std::mutex> lock(_state->mutex);
            thread->_running = _state->running.insert(_state->running.end(), thread);
            thread->_listedRunning = true;
        } catch (const std::bad_alloc&) {
            // No memory for the client's thread: the connection is refused and
            // the loop goes on serving.
            detail::reportOutOfMemory("Could not serve a connection");
            connection->close();
            continue;
        }
        bool started = false;
        try {
            started = thread->start();
        } catch (const std::bad_alloc&) {
            detail::reportOutOfMemory("Could not serve a connection");
        }
        if (!started) {
            std::lock_guard<std::mutex> lock(_state->mutex);
            _state->running.erase(thread->_running);
            thread->_listedRunning = false;
            connection->close();
        }
    }
    std::list<ref_ptr<ConcurrentServerThread>> threads;
    ref_ptr<ConcurrentServerThread> last;
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        for (auto& thread : _state->running) thread->_listedRunning = false;
        threads.swap(_state->running);
        last.swap(_state->lastFinished);
    }
    for (auto& thread : threads) thread->join();
    if (last) last->join();
}

void ConcurrentServer::registerClient(Socket* socket) { registerFor(socket, nullptr); }

bool ConcurrentServer::registerFor(Socket* socket, ConcurrentServerThread* thread) {
    if (!_state) return false;
    bool stopping;
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        std::list<ref_ptr<Socket>>::iterator entry;
        try {
            entry = _state->clients.insert(_state->clients.end(), ref_ptr<Socket>(socket));
        } catch (const std::bad_alloc&) {
            detail::reportOutOfMemory("Could not register a client");
            return false;
        }
        ++_state->count;
        stopping = _state->stopped;
        if (thread) {
            thread->_client = entry;
            thread->_clientGeneration = _state->generation;
            thread->_listedClient = true;
            thread->_counted = true;
        }
    }
    if (stopping && socket) socket->close();
    return true;
}

void ConcurrentServer::unregisterClient() {
    if (!_state) return;
    std::lock_guard<std::mutex> lock(_state->mutex);
    --_state->count;
}

int ConcurrentServer::getNumberOfClients() {
    if (!_state) return 0;
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->count;
}

void ConcurrentServer::disconnectAllClients() {
    if (!_state) return;
    std::list<ref_ptr<Socket>> clients;
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        clients.swap(_state->clients);
        ++_state->generation;
        _state->count = 0;
    }
    for (auto& client : clients) {
        if (client) client->close();
    }
}

unsigned int ConcurrentServer::getLocalPort() const {
    if (!_serverSocket) {
        detail::NetLine what;
        what << "Could not get the local port";
        detail::RecordNetFailure(what, EINVAL, "The server socket is not listening");
        return 0;
    }
    return _serverSocket->getLocalPort();
}

void ConcurrentServer::finishClient(ConcurrentServerThread* thread) {
    ref_ptr<Socket> connection = thread->_connection;
    if (connection) {
        if (thread->_counted) unregisterClient();
        connection->close();
    }
    ref_ptr<ConcurrentServerThread> previous;
    ref_ptr<Socket> released;
    bool burstEnded = false;
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        if (thread->_listedClient && thread->_clientGeneration == _state->generation) {
            released.swap(*thread->_client);
            _state->clients.erase(thread->_client);
        }
        thread->_listedClient = false;
        if (thread->_listedRunning) {
            // Hand this thread over to be joined by the next one that ends
            // (or by the server thread), and join the one waiting before it.
            previous = _state->lastFinished;
            _state->lastFinished = *thread->_running;
            _state->running.erase(thread->_running);
            thread->_listedRunning = false;
            ++_state->endedSinceTrim;
            if (_state->running.empty() && _state->endedSinceTrim >= kBurst) {
                _state->endedSinceTrim = 0;
                burstEnded = true;
            }
        }
    }
    // A slot is free for a connection waiting under the limit of clients.
    _state->wake.notify_all();
    if (previous) previous->join();
    released = nullptr;
    if (burstEnded) malloc_trim(0);
}

}  // namespace base
}  // namespace zolvi
