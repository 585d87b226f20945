// EventServer.cpp: the event threads, their connections and their timers.
//
// Each event thread runs one EventLoop: an epoll set with its own listening
// socket, an eventfd for posted tasks and the stop, a table of its
// connections (slots, so that an id names a connection without a search),
// and a binary heap of the connections that have a deadline, keyed by each
// one's earliest.
//
// A connection is freed only by its loop, and only after the batch of
// events in which it closed: a later event of the same batch may still name
// it, and a handler's callback may still hold it.
//
// The idle time-out is lazy: a byte that moves only stamps the connection;
// the heap entry keeps the older, earlier deadline and, when it comes,
// finds the connection busy and moves it to the real one. So traffic never
// touches the heap.
#include "zolvi/base/EventServer.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "core/monotonic_clock.h"
#include "core/report.h"
#include "event/event_platform.h"
#include "net/net_report.h"
#include "net/tls_platform.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/StreamSocket.h"

namespace zolvi {
namespace base {
namespace detail {

namespace {

// Stands for "no deadline". As the largest value it loses every std::min, so deadlines combine
// without special cases. Test for it before adding anything to it, or the sum overflows.
constexpr std::int64_t kNever = INT64_MAX;
// Bytes a loop reads at once into its own buffer.
constexpr std::size_t kReadSize = 64 * 1024;
// Reads of one connection per event, so that one busy peer does not hold
// up the others (level-triggered: the rest is reported again).
constexpr int kReadsPerEvent = 4;
// Limits one round of accepting, so that a flood of new peers does not hold up the open
// connections. What is left keeps the listener readable, and the next wait reports it again.
constexpr int kAcceptsPerEvent = 64;
// Bounds of the pause in accepting when descriptors or memory run out; acceptSome() doubles from
// the first to the longest.
constexpr int kFirstPauseMs = 2;
constexpr int kLongestPauseMs = 100;
// A TLS handshake without an idle time-out is bounded all the same.
constexpr int kHandshakeMs = 10000;
// Unconsumed input is kept in a buffer of at least this size.
constexpr std::size_t kSmallestInput = 256;

// Tags of the loop's own descriptors in the epoll set (connections are
// tagged with their state).
char g_listenerTag;
char g_wakerTag;

// The server whose loop runs on this thread, null on other threads. stop() reads it to refuse
// joining its own thread, and post() to avoid waiting for a lock that stop() may hold while it
// joins this thread.
thread_local const EventServerState* t_eventServer = nullptr;

// Whole milliseconds, rounded down: 1,999,999 ns gives 1.
std::int64_t nowMs() { return MonotonicNanos() / 1000000; }

// Shortages that may pass once something is released. acceptSome() pauses for these, and simply
// ends its round on other errors.
bool outOfResources(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

}  // namespace

// Everything the loop knows of one connection. It has no lock: only the loop's own thread may
// touch it, so other threads reach a connection through its id and post(). The handler's
// operations mostly set flags here, and settle() acts on them after the callback.
struct EventConnectionState {
    EventLoop* loop = nullptr;
    int descriptor = -1;
    std::uint32_t slot = 0;
    std::uint32_t generation = 0;
    unsigned int interest = 0;
    // Position in the loop's heap, -1 when not in it. heapSwap() keeps it current, so an entry can
    // be moved or removed without a search.
    int heapIndex = -1;
    // The key the heap is ordered by. It may be earlier than the real deadline but must not be
    // later, or the deadline would be noticed too late.
    std::int64_t heapKey = kNever;
    std::int64_t lastActivity = 0;
    // Also bounds the TLS handshake, before the handler has seen the connection.
    std::int64_t requestDeadline = kNever;
    std::int64_t timerAt = kNever;
    // Unconsumed input, only while there is some.
    unsigned char* input = nullptr;
    std::size_t inputSize = 0;
    std::size_t inputCapacity = 0;
    // Queued output: bytes [outHead, outTail) of `output`, only while there
    // are some.
    unsigned char* output = nullptr;
    std::size_t outHead = 0;
    std::size_t outTail = 0;
    std::size_t outCapacity = 0;
    void* user = nullptr;
    TlsConnectionPtr tls;
    EventCloseReason reason = EventCloseReason::CLOSED;
    int code = 0;
    bool opened = false;       // onOpened was called
    bool handshaking = false;  // TLS handshake running
    bool dead = false;         // closed; freed after the batch
    bool closing = false;      // close(): flush, then close
    bool closeNow = false;     // abort()/closeFor(): close after the callback
    // Two separate reasons not to read: the handler's pause and too much queued output. Each is
    // cleared on its own, so draining the output does not undo a pause the handler asked for.
    bool pausedByUser = false;
    bool pausedByWater = false;
    bool inputEnded = false;
    // Set while the connection stands in _ready, so that it is listed once at most.
    bool readyListed = false;
    // TLS may need to write in order to read, and to read in order to write. These two remember
    // the crossed need, so that updateInterest() asks epoll for the right event and handle()
    // resumes the right operation.
    bool tlsReadWantsWrite = false;
    bool tlsWriteWantsRead = false;

    std::size_t queued() const { return outTail - outHead; }
    // Whether input may be read and delivered now. Interest in reading, held input and reads
    // repeated in a loop all depend on this one test.
    bool reading() const {
        return !pausedByUser && !pausedByWater && !inputEnded && !closing && !closeNow &&
               !handshaking && !dead;
    }
};

// Carries the id and not a pointer, because the connection may have gone, and its slot been taken
// again, before the loop gets to the task.
struct PostedTask {
    EventConnection::Id id;
    std::function<void(EventConnection*)> task;
};

// One event thread's work. serve() calls open() before the thread starts, run() then owns nearly
// all the state, and the destructor must wait until the thread is joined. Other threads may use
// only requestStop() and post(), which go through an atomic flag, a mutex and the waker.
class EventLoop {
  public:
    EventLoop(EventServerState& server, unsigned int index) : _server(server), _index(index) {}
    ~EventLoop();

    // Opens the loop's descriptors and its listener; 0 or an errno value.
    int open(const char* host, int port);
    unsigned int port() const { return LocalPortOf(_listener); }
    void run();
    // The flag is set before the wake. A loop with no deadline waits without limit, so without the
    // wake it would not look at the flag.
    void requestStop() {
        _stopping.store(true, std::memory_order_release);
        Wake(_waker);
    }
    bool post(EventConnection::Id id, std::function<void(EventConnection*)>&& task);

    // The operations of EventConnection.
    bool write(EventConnectionState& c, const void* data, std::size_t size);
    void close(EventConnectionState& c);
    void closeFor(EventConnectionState& c, EventCloseReason reason);
    void pause(EventConnectionState& c);
    void resume(EventConnectionState& c);
    void setRequestDeadline(EventConnectionState& c, int ms);
    void cancelRequestDeadline(EventConnectionState& c);
    void setTimer(EventConnectionState& c, int ms);
    // Packs loop index + 1, 24 bits of slot and 24 bits of generation. Loop 0, slot 5, generation
    // 2 gives 0x0001000005000002. The + 1 keeps 0 from being the id of any connection.
    EventConnection::Id idOf(const EventConnectionState& c) const {
        return (static_cast<EventConnection::Id>(_index) + 1) << 48 |
               static_cast<EventConnection::Id>(c.slot & 0xFFFFFF) << 24 |
               (c.generation & 0xFFFFFF);
    }

  private:
    void acceptSome();
    void openConnection(int descriptor);
    void handle(EventConnectionState& c, const ReadyEvent& event);
    void handshake(EventConnectionState& c);
    void readInput(EventConnectionState& c);
    void deliver(EventConnectionState& c, const unsigned char* data, std::size_t size);
    void redeliver(EventConnectionState& c);
    void endOfInput(EventConnectionState& c);
    // Sends what can go now; false when the connection closed.
    bool flush(EventConnectionState& c);
    // After a callback: carries out a close the handler asked for, sends
    // what it queued, and brings the epoll interest and the heap up to date.
    void settle(EventConnectionState& c);
    void updateInterest(EventConnectionState& c);
    void finish(EventConnectionState& c, EventCloseReason reason, int code);
    void runTimers();
    void runPosted();
    void runReady();
    int waitTimeout() const;
    void listReady(EventConnectionState& c);

    template <class Call>
    void callHandler(EventConnectionState& c, Call call);

    // The heap of deadlines.
    std::int64_t deadlineOf(const EventConnectionState& c) const;
    void schedule(EventConnectionState& c);
    void heapRemove(EventConnectionState& c);
    void heapUp(std::size_t i);
    void heapDown(std::size_t i);
    void heapSwap(std::size_t a, std::size_t b);

    EventServerState& _server;
    const unsigned int _index;
    int _poller = -1;
    int _waker = -1;
    int _listener = -1;
    // False while the listener is left out of the epoll set during a shortage, and before open()
    // has succeeded.
    bool _listening = false;
    std::int64_t _resumeAcceptAt = kNever;
    int _pauseMs = 0;
    bool _inShortage = false;
    std::atomic<bool> _stopping{false};
    // The time read once per batch and used to stamp activity, which saves a clock call per
    // connection. Deadlines set by the handler read the clock afresh, since callbacks before them
    // may have taken long.
    std::int64_t _now = 0;

    // Indexed by slot; null where the slot is free. The table does not shrink, so a slot number
    // out of an old id can still be looked up.
    std::vector<EventConnectionState*> _slots;
    // Each slot's generation: raised when its connection goes, so an old id
    // never names the slot's next connection.
    std::vector<std::uint32_t> _generations;
    std::vector<std::uint32_t> _freeSlots;
    std::vector<EventConnectionState*> _heap;
    // Closed connections waiting to be deleted at the end of the batch.
    std::vector<EventConnectionState*> _graveyard;
    // Connections with input that epoll will not report: bytes held in `input`, or already inside
    // the TLS layer. runReady() serves them.
    std::vector<EventConnectionState*> _ready;
    std::vector<EventConnectionState*> _readyTaken;
    unsigned char* _readBuffer = nullptr;

    // Guards _posted and _acceptingPosts, the two members that other threads change through
    // post().
    std::mutex _postMutex;
    std::vector<PostedTask> _posted;
    bool _acceptingPosts = true;
};

// What the loops of one server share. The mutex covers starting and stopping; the counters are
// atomic so that the getters and the event threads can use them without it.
struct EventServerState {
    std::mutex mutex;  // serve() and stop()
    bool serving = false;
    ref_ptr<EventHandler> handler;
    EventServerOptions options;
    // The limit on unconsumed input per connection, worked out by serve().
    std::size_t maxInput = 0;
    std::vector<std::unique_ptr<EventLoop>> loops;
    std::vector<std::thread> threads;
    std::atomic<unsigned int> connections{0};
    std::atomic<unsigned int> port{0};
    std::atomic<unsigned int> threadCount{0};
    std::atomic<bool> atLimit{false};
    std::shared_ptr<TlsContextState> tls;
};

// ---------------------------------------------------------------------------
// The loop

EventLoop::~EventLoop() {
    for (EventConnectionState* c : _graveyard) delete c;
    CloseDescriptor(_listener);
    CloseDescriptor(_waker);
    CloseDescriptor(_poller);
    std::free(_readBuffer);
}

// Runs on the thread that calls serve(), so a port that cannot be opened is reported there. After
// a failure the members opened so far stay set, and the destructor releases them.
int EventLoop::open(const char* host, int port) {
    _readBuffer = static_cast<unsigned char*>(std::malloc(kReadSize));
    if (!_readBuffer) return ENOMEM;
    int code = MakePoller(&_poller);
    if (code == 0) code = MakeWaker(&_waker);
    if (code == 0) code = Watch(_poller, _waker, kWantRead, &g_wakerTag);
    if (code == 0) code = OpenListener(host, port, &_listener);
    if (code == 0) code = Watch(_poller, _listener, kWantRead, &g_listenerTag);
    _listening = code == 0;
    return code;
}

void EventLoop::run() {
    t_eventServer = &_server;
    constexpr int kBatch = 256;
    ReadyEvent events[kBatch];
    // Pairs with the release store in requestStop(). The flag is looked at between batches, so a
    // batch that has begun is finished first.
    while (!_stopping.load(std::memory_order_acquire)) {
        int count = 0;
        const int code = WaitEvents(_poller, events, kBatch, waitTimeout(), &count);
        // An interrupted wait is no failure: count stays 0, and the timers and the ready list
        // still get their turn.
        if (code != 0 && code != EINTR) {
            detail::reportPlatformFailure(WARN, "EventServer could not wait for events.", code);
            break;
        }
        _now = nowMs();
        for (int i = 0; i < count; ++i) {
            void* tag = events[i].tag;
            if (tag == &g_listenerTag) {
                acceptSome();
            } else if (tag == &g_wakerTag) {
                // The wakes are taken before the tasks. In the other order, a task posted between
                // the two steps would lose its wake and lie there until something else happened.
                TakeWakes(_waker);
                runPosted();
            } else {
                handle(*static_cast<EventConnectionState*>(tag), events[i]);
            }
        }
        // The pause after a shortage is over: the listener goes back into the epoll set.
        if (!_listening && _listener >= 0 && _now >= _resumeAcceptAt) {
            _resumeAcceptAt = kNever;
            if (Rewatch(_poller, _listener, kWantRead, &g_listenerTag) == 0) _listening = true;
        }
        runReady();
        runTimers();
        // Last in the round, since the events, the ready list and the timers may each close
        // connections that are still referred to until here.
        for (EventConnectionState* c : _graveyard) delete c;
        _graveyard.clear();
    }
    // Stopping: no new connection, every open one closed with STOPPED, and
    // the tasks still queued run with null, so what they hold is let go here.
    if (_listener >= 0) {
        Unwatch(_poller, _listener);
        CloseDescriptor(_listener);
        _listener = -1;
    }
    _now = nowMs();
    for (EventConnectionState* c : _slots) {
        if (c && !c->dead) finish(*c, EventCloseReason::STOPPED, 0);
    }
    std::vector<PostedTask> left;
    {
        std::lock_guard<std::mutex> lock(_postMutex);
        // Set under the same lock as the swap. A task is therefore either in `left` and run below,
        // or refused by post(); none is dropped silently.
        _acceptingPosts = false;
        left.swap(_posted);
    }
    for (PostedTask& task : left) {
        try {
            task.task(nullptr);
        } catch (...) {
        }
    }
    for (EventConnectionState* c : _graveyard) delete c;
    _graveyard.clear();
    t_eventServer = nullptr;
}

// Milliseconds for the wait: 0 when work is already listed, -1 when nothing is due, otherwise the
// time to the earliest of the heap's front and the end of an accept pause. Capping at 60,000 keeps
// the value within an int; a longer wait merely wakes early and is worked out again.
int EventLoop::waitTimeout() const {
    if (!_ready.empty()) return 0;
    std::int64_t next = _resumeAcceptAt;
    if (!_heap.empty()) next = std::min(next, _heap.front()->heapKey);
    if (next == kNever) return -1;
    const std::int64_t now = nowMs();
    if (next <= now) return 0;
    return static_cast<int>(std::min<std::int64_t>(next - now, 60000));
}

void EventLoop::acceptSome() {
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
        int descriptor = -1;
        const int code = AcceptOne(_listener, &descriptor);
        if (code == EAGAIN) break;
        if (code != 0) {
            if (!outOfResources(code)) break;
            // Retrying at once would spin while descriptors (or memory) are
            // gone: the listener is left out of the epoll set for a pause,
            // a little longer each time, and the episode logged once.
            if (!_inShortage) {
                _inShortage = true;
                NetLine line;
                line << "WARN: Could not accept a connection on port " << port() << ". ";
                line.errorText(code);
                line << ". Pausing until it can accept again";
                ReportNetFailure(code, line);
            }
            // Successive failures pause for 2, 4, 8, 16, 32, 64 and then 100 ms each.
            _pauseMs = _pauseMs == 0 ? kFirstPauseMs : std::min(2 * _pauseMs, kLongestPauseMs);
            // Epoll is level-triggered, so a listener with waiting peers would otherwise end every
            // wait at once.
            if (Rewatch(_poller, _listener, 0, &g_listenerTag) == 0) _listening = false;
            _resumeAcceptAt = _now + _pauseMs;
            return;
        }
        // One accepted connection ends the episode: the next shortage is logged again and starts
        // from the shortest pause.
        _inShortage = false;
        _pauseMs = 0;
        const unsigned int limit = _server.options.maxConnections;
        if (limit != 0 && _server.connections.load(std::memory_order_relaxed) >= limit) {
            // Accepted and closed at once, so the peer learns it straight away instead of waiting
            // in the listen queue.
            CloseDescriptor(descriptor);
            // exchange() returns the old value, so one loop logs the line and the others stay
            // quiet until a connection is admitted again.
            if (!_server.atLimit.exchange(true)) {
                NetLine line;
                line << "WARN: EventServer on port " << port() << " holds its maximum of " << limit
                     << " connections: closing new connections";
                ReportNetFailure(EMFILE, line);
            }
            continue;
        }
        _server.atLimit.store(false, std::memory_order_relaxed);
        openConnection(descriptor);
    }
}

// Takes over the descriptor: it ends up in the connection's state or is closed here. A plain
// connection is opened to the handler at once, a TLS one only when its handshake is done. One that
// fails before that gets no onClosed.
void EventLoop::openConnection(int descriptor) {
    EventConnectionState* c = new (std::nothrow) EventConnectionState;
    std::uint32_t slot = 0;
    bool placed = false;
    if (c) {
        try {
            // Freed slots are used before new ones, so the table grows only to the highest number
            // of connections open together.
            if (!_freeSlots.empty()) {
                slot = _freeSlots.back();
                _freeSlots.pop_back();
            } else {
                // An id has 24 bits for the slot. A full table is handled like a lack of memory.
                if (_slots.size() >= 0xFFFFFF) throw std::bad_alloc();
                _generations.push_back(0);
                _slots.push_back(nullptr);
                slot = static_cast<std::uint32_t>(_slots.size() - 1);
            }
            // Room for the connection in the heap and the lists it may
            // join, taken now, so that no later step fails for memory.
            if (_heap.capacity() < _slots.size()) _heap.reserve(_slots.size() * 2);
            if (_graveyard.capacity() < _slots.size()) _graveyard.reserve(_slots.size() * 2);
            if (_freeSlots.capacity() < _slots.size()) _freeSlots.reserve(_slots.size() * 2);
            if (_ready.capacity() < _slots.size()) {
                // runReady() swaps the two lists, so both need the room.
                _ready.reserve(_slots.size() * 2);
                _readyTaken.reserve(_slots.size() * 2);
            }
            placed = true;
        } catch (const std::bad_alloc&) {
        }
    }
    if (!placed) {
        if (c && slot < _slots.size() && !_slots[slot]) _freeSlots.push_back(slot);
        delete c;
        CloseDescriptor(descriptor);
        reportOutOfMemory("Could not serve a connection");
        return;
    }
    c->loop = this;
    c->descriptor = descriptor;
    c->slot = slot;
    c->generation = _generations[slot];
    c->lastActivity = _now;
    _slots[slot] = c;
    _server.connections.fetch_add(1, std::memory_order_relaxed);
    if (_server.tls) {
        TlsFailure failure;
        c->tls = PrepareTls(_server.tls, descriptor, &failure);
        if (!c->tls) {
            char peer[80];
            PeerEndpointText(descriptor, peer, sizeof peer);
            NetLine line;
            line << "WARN: Could not start TLS with " << peer << ". " << failure.reason;
            ReportNetFailure(failure.code, line);
            finish(*c, EventCloseReason::FAILED, failure.code);
            return;
        }
        c->handshaking = true;
        // The idle time-out is not applied during a handshake (see deadlineOf()), so the request
        // deadline takes its place. With an idle time-out of 5,000 ms the handshake gets 5,000;
        // with none, 10,000.
        const int bound =
            _server.options.idleTimeoutMs > 0 ? _server.options.idleTimeoutMs : kHandshakeMs;
        c->requestDeadline = _now + bound;
        c->interest = kWantRead;
        if (Watch(_poller, descriptor, kWantRead, c) != 0) {
            finish(*c, EventCloseReason::FAILED, errno);
            return;
        }
        // Entered in the heap before the first step, so that a peer which then stays silent is
        // still closed in time.
        schedule(*c);
        handshake(*c);
        return;
    }
    c->interest = kWantRead;
    const int watched = Watch(_poller, descriptor, kWantRead, c);
    if (watched != 0) {
        finish(*c, EventCloseReason::FAILED, watched);
        return;
    }
    c->opened = true;
    callHandler(*c, [&](EventHandler& h, EventConnection& view) { h.onOpened(view); });
    settle(*c);
}

// Takes the handshake one step further without blocking. EAGAIN leaves the connection waiting for
// the direction TLS asked for; handle() calls again when the event comes. Success turns it into an
// ordinary open connection.
void EventLoop::handshake(EventConnectionState& c) {
    bool wantsWrite = false;
    TlsFailure failure;
    const int code = TlsHandshakeStep(*c.tls, &wantsWrite, &failure);
    if (code == EAGAIN) {
        const unsigned int interest = wantsWrite ? kWantWrite : kWantRead;
        if (interest != c.interest && Rewatch(_poller, c.descriptor, interest, &c) == 0) {
            c.interest = interest;
        }
        return;
    }
    if (code != 0) {
        char peer[80];
        PeerEndpointText(c.descriptor, peer, sizeof peer);
        NetLine line;
        line << "WARN: Could not start TLS with " << peer << ". " << failure.reason;
        ReportNetFailure(failure.code, line);
        finish(c, EventCloseReason::FAILED, failure.code);
        return;
    }
    c.handshaking = false;
    // The handshake's bound must not run on into the connection's life; the idle time-out, counted
    // from the next line's stamp, takes over.
    c.requestDeadline = kNever;
    c.lastActivity = _now;
    c.opened = true;
    callHandler(c, [&](EventHandler& h, EventConnection& view) { h.onOpened(view); });
    settle(c);
    // Application data may have come with the end of the handshake.
    if (!c.dead && c.reading() && TlsHasPending(*c.tls)) listReady(c);
}

void EventLoop::handle(EventConnectionState& c, const ReadyEvent& event) {
    // An earlier event, or a task in the same batch, may have closed it; the memory stays valid
    // until the batch ends.
    if (c.dead) return;
    if (c.handshaking) {
        if (event.hangup && !event.readable && !event.writable) {
            finish(c, EventCloseReason::FAILED, ECONNRESET);
            return;
        }
        handshake(c);
        return;
    }
    // Output goes first: sending may empty the queue, lift the high-water pause and so make
    // reading possible in the same event.
    if (event.writable || (c.tlsWriteWantsRead && event.readable)) {
        c.tlsWriteWantsRead = false;
        if (!flush(c)) return;
        settle(c);
        if (c.dead) return;
    }
    if (event.readable || event.hangup || c.tlsReadWantsWrite) {
        if (c.reading()) {
            c.tlsReadWantsWrite = false;
            readInput(c);
        } else if (event.hangup) {
            // Not reading (paused, or the input has ended), and the
            // connection has failed: nothing more can be sent either.
            finish(c, EventCloseReason::FAILED, ECONNRESET);
        }
    }
}

// Reads into the loop's shared buffer and delivers each piece. Every round tests reading() again,
// because the callback before may have paused or closed the connection.
void EventLoop::readInput(EventConnectionState& c) {
    const bool tls = static_cast<bool>(c.tls);
    // A plain socket is left after kReadsPerEvent reads, as epoll reports the rest again. TLS goes
    // on until EAGAIN, because bytes already decrypted inside it raise no event.
    for (int i = 0; tls || i < kReadsPerEvent; ++i) {
        if (c.dead || !c.reading()) return;
        std::size_t got = 0;
        int code;
        if (tls) {
            TlsFailure failure;
            code = TlsReceiveSome(*c.tls, _readBuffer, kReadSize, 0, &got, &failure);
            if (code == EAGAIN) {
                if (TlsLastWantedWrite(*c.tls)) {
                    // TLS must send something before it can read on, so the connection waits for
                    // room to write, and handle() then comes back to reading.
                    c.tlsReadWantsWrite = true;
                    updateInterest(c);
                }
                return;
            }
            // An orderly TLS close counts as the end of input. A stream that stops without one
            // counts as a failure, since its last data may be missing.
            if (code == kTlsClosed) code = kEndOfInput;
            if (code == kTlsTruncated) code = ECONNABORTED;
        } else {
            code = ReceiveSome(c.descriptor, _readBuffer, kReadSize, &got);
            if (code == EAGAIN) return;
        }
        if (code == kEndOfInput) {
            endOfInput(c);
            return;
        }
        if (code != 0) {
            finish(c, EventCloseReason::FAILED, code);
            return;
        }
        c.lastActivity = _now;
        deliver(c, _readBuffer, got);
        if (c.dead) return;
        settle(c);
        // A read that did not fill the buffer has most likely emptied the socket, so another call
        // would only return EAGAIN. Bytes that arrive later are reported by epoll.
        if (!tls && got < kReadSize) return;
    }
}

void EventLoop::deliver(EventConnectionState& c, const unsigned char* data, std::size_t size) {
    if (c.inputSize == 0) {
        // The usual case: the handler reads straight from the loop's buffer,
        // and only what it leaves is kept.
        EventBuffer buffer(data, size);
        callHandler(c, [&](EventHandler& h, EventConnection& view) { h.onData(view, buffer); });
        if (c.dead || buffer.empty()) return;
        // Only what the handler left is measured here, so a large piece that it consumes entirely
        // passes whatever the limit is.
        if (buffer.size() > _server.maxInput) {
            closeFor(c, EventCloseReason::REFUSED_INPUT);
            return;
        }
        const std::size_t capacity = std::max(buffer.size(), kSmallestInput);
        c.input = static_cast<unsigned char*>(std::malloc(capacity));
        if (!c.input) {
            reportOutOfMemory("Could not keep the input of a connection");
            closeFor(c, EventCloseReason::FAILED);
            c.code = ENOMEM;
            return;
        }
        c.inputCapacity = capacity;
        c.inputSize = buffer.size();
        std::memcpy(c.input, buffer.data(), buffer.size());
        return;
    }
    // Here the held and the new bytes are added before the handler sees them. With a limit of
    // 1,000 and 900 held, a piece of 200 is refused.
    if (c.inputSize + size > _server.maxInput) {
        NetLine line;
        char peer[80];
        PeerEndpointText(c.descriptor, peer, sizeof peer);
        line << "WARN: EventServer refused more than " << _server.maxInput
             << " bytes of unconsumed input from " << peer;
        ReportNetFailure(EMSGSIZE, line);
        closeFor(c, EventCloseReason::REFUSED_INPUT);
        return;
    }
    if (c.inputSize + size > c.inputCapacity) {
        // Doubling keeps the number of copies low for input that grows piece by piece. With 200
        // bytes held in 256, 100 more need 300, and the buffer becomes 512.
        std::size_t capacity = std::max(c.inputCapacity * 2, c.inputSize + size);
        auto* grown = static_cast<unsigned char*>(std::realloc(c.input, capacity));
        // A failed realloc leaves the old block alone; c.input still owns it and finish() frees
        // it.
        if (!grown) {
            reportOutOfMemory("Could not keep the input of a connection");
            closeFor(c, EventCloseReason::FAILED);
            c.code = ENOMEM;
            return;
        }
        c.input = grown;
        c.inputCapacity = capacity;
    }
    std::memcpy(c.input + c.inputSize, data, size);
    c.inputSize += size;
    redeliver(c);
}

// Offers the held input as one block, so the handler sees the bytes it left followed by the new
// ones. What it leaves again moves to the front. Besides deliver(), runReady() calls this after a
// pause, when no new bytes need to arrive.
void EventLoop::redeliver(EventConnectionState& c) {
    if (c.inputSize == 0) return;
    EventBuffer buffer(c.input, c.inputSize);
    callHandler(c, [&](EventHandler& h, EventConnection& view) { h.onData(view, buffer); });
    if (c.dead) return;
    if (buffer.empty()) {
        // Given back as soon as it has been consumed.
        std::free(c.input);
        c.input = nullptr;
        c.inputSize = c.inputCapacity = 0;
        return;
    }
    const std::size_t left = buffer.size();
    // memmove, because the remainder and its new place may overlap.
    if (buffer.data() != c.input) std::memmove(c.input, buffer.data(), left);
    c.inputSize = left;
    // A large buffer that holds little is made smaller.
    if (c.inputCapacity > 64 * 1024 && left < c.inputCapacity / 4) {
        const std::size_t capacity = std::max(left, kSmallestInput);
        if (auto* smaller = static_cast<unsigned char*>(std::realloc(c.input, capacity))) {
            c.input = smaller;
            c.inputCapacity = capacity;
        }
    }
}

// The peer has finished sending but may still read, so the handler decides what follows.
void EventLoop::endOfInput(EventConnectionState& c) {
    c.inputEnded = true;
    c.lastActivity = _now;
    // Interest in reading goes at once: epoll would otherwise report the ended socket in every
    // wait.
    updateInterest(c);
    callHandler(c, [&](EventHandler& h, EventConnection& view) { h.onInputEnded(view); });
    settle(c);
}

// Sends until the queue is empty or the socket takes no more. It may call onDrained, which may
// queue output again or ask for a close, so callers must look at the state afresh afterwards.
bool EventLoop::flush(EventConnectionState& c) {
    bool moved = false;
    while (c.queued() > 0) {
        std::size_t sent = 0;
        int code;
        if (c.tls) {
            TlsFailure failure;
            code = TlsSendSome(*c.tls, c.output + c.outHead, c.queued(), 0, &sent, &failure);
            // TLS is waiting for input before it can send, so interest in writing alone would not
            // wake it at the right moment.
            if (code == EAGAIN && !TlsLastWantedWrite(*c.tls)) c.tlsWriteWantsRead = true;
        } else {
            code = SendSome(c.descriptor, c.output + c.outHead, c.queued(), &sent);
        }
        if (code == EAGAIN) break;
        if (code != 0) {
            // Both codes mean that the peer has gone; the handler is given one.
            finish(c, EventCloseReason::FAILED, code == EPIPE ? ECONNRESET : code);
            return false;
        }
        c.outHead += sent;
        moved = true;
    }
    if (moved) c.lastActivity = _now;
    if (c.queued() == 0 && c.output) {
        std::free(c.output);
        c.output = nullptr;
        c.outHead = c.outTail = c.outCapacity = 0;
        if (c.pausedByWater) c.pausedByWater = false;
        // A closing connection accepts no more output, so there is no use in asking the handler
        // for some.
        if (!c.closing && !c.closeNow) {
            callHandler(c, [&](EventHandler& h, EventConnection& view) { h.onDrained(view); });
        }
    } else if (c.pausedByWater && c.queued() < _server.options.lowWaterMark) {
        c.pausedByWater = false;
    }
    // Input held back during the pause is in memory and raises no event, so the connection is
    // listed for runReady().
    if (!c.pausedByWater && !c.dead && c.reading() && c.inputSize > 0) listReady(c);
    return !c.dead;
}

// The operations only set flags and queue bytes; here they take effect, once the callback has
// returned and no handler code is using the connection. Every callback on a connection that stays
// open must be followed by this, or its output and its close would wait for some other event.
void EventLoop::settle(EventConnectionState& c) {
    if (c.dead) return;
    if (c.closeNow) {
        finish(c, c.reason, c.code);
        return;
    }
    // When interest in writing is already set, the socket was full at the last attempt, and the
    // event will say when to try again.
    if (c.queued() > 0 && !(c.interest & kWantWrite)) {
        if (!flush(c)) return;
        // The onDrained callback inside flush() may have asked for an immediate close.
        if (c.closeNow) {
            finish(c, c.reason, c.code);
            return;
        }
    }
    // A gentle close ends here or, when output is still queued, in the settle() after a later
    // writable event.
    if (c.closing && c.queued() == 0) {
        finish(c, c.reason, 0);
        return;
    }
    updateInterest(c);
    if (deadlineOf(c) < c.heapKey || (c.heapIndex < 0 && deadlineOf(c) != kNever)) schedule(c);
}

void EventLoop::updateInterest(EventConnectionState& c) {
    // During a handshake the interest follows what TLS asks for, and handshake() sets it.
    if (c.dead || c.handshaking) return;
    unsigned int interest = 0;
    if (c.reading() || c.tlsWriteWantsRead) interest |= kWantRead;
    if (c.queued() > 0 || c.tlsReadWantsWrite) interest |= kWantWrite;
    // Saves a system call in the usual case, where nothing changed.
    if (interest == c.interest) return;
    if (Rewatch(_poller, c.descriptor, interest, &c) == 0) c.interest = interest;
}

void EventLoop::listReady(EventConnectionState& c) {
    if (c.readyListed) return;
    c.readyListed = true;
    _ready.push_back(&c);
}

void EventLoop::runReady() {
    if (_ready.empty()) return;
    // Works on a list of its own: connections listed meanwhile go into _ready for the next round,
    // and waitTimeout() returns 0 so that it follows at once.
    _readyTaken.swap(_ready);
    for (EventConnectionState* c : _readyTaken) {
        // Cleared before the work, so the connection can be listed again during it.
        c->readyListed = false;
        if (c->dead || !c->reading()) continue;
        if (c->inputSize > 0) {
            redeliver(*c);
            settle(*c);
        }
        if (!c->dead && c->tls && c->reading()) readInput(*c);
    }
    _readyTaken.clear();
}

template <class Call>
void EventLoop::callHandler(EventConnectionState& c, Call call) {
    // The view lives only for this call. A handler that needs the connection later must keep its
    // id, not a reference.
    EventConnection view(&c);
    try {
        call(*_server.handler, view);
    } catch (const std::exception& e) {
        NetLine line;
        line << "WARN: EventServer handler ended by an exception: " << e.what();
        ReportNetFailure(EINVAL, line);
        // Closes only this connection, in the settle() that follows; the loop and its other
        // connections go on.
        c.closeNow = true;
        c.reason = EventCloseReason::HANDLER_FAILED;
    } catch (...) {
        reportFailure(WARN, EINVAL, "WARN: EventServer handler ended by an exception: unknown");
        c.closeNow = true;
        c.reason = EventCloseReason::HANDLER_FAILED;
    }
}

// The single way a connection ends, whatever the cause. It releases the descriptor and buffers at
// once, but only puts the state itself in the graveyard.
void EventLoop::finish(EventConnectionState& c, EventCloseReason reason, int code) {
    if (c.dead) return;
    // Set first, so that what the handler calls from onClosed finds the connection dead: a write
    // is refused and a close does nothing.
    c.dead = true;
    if (c.readyListed) {
        _ready.erase(std::find(_ready.begin(), _ready.end(), &c));
        c.readyListed = false;
    }
    c.reason = reason;
    c.code = code;
    heapRemove(c);
    // Tells the peer that the stream ends on purpose. It is left out when the handshake never
    // finished or the connection has failed.
    if (c.tls && !c.handshaking && reason != EventCloseReason::FAILED) TlsCloseNotify(*c.tls);
    Unwatch(_poller, c.descriptor);
    CloseDescriptor(c.descriptor);
    c.descriptor = -1;
    std::free(c.input);
    c.input = nullptr;
    c.inputSize = c.inputCapacity = 0;
    std::free(c.output);
    c.output = nullptr;
    c.outHead = c.outTail = c.outCapacity = 0;
    // onOpened and onClosed come in pairs: a connection the handler never saw opened ends without
    // a call.
    if (c.opened) {
        callHandler(
            c, [&](EventHandler& h, EventConnection& view) { h.onClosed(view, reason, code); });
    }
    c.tls.reset();
    // The slot's next connection gets the next generation, so an old id
    // never names it.
    _slots[c.slot] = nullptr;
    ++_generations[c.slot];
    // The slot may be taken again within this very batch. That does no harm, because late events
    // point to the old state, which is marked dead, and not to the slot.
    _freeSlots.push_back(c.slot);
    _graveyard.push_back(&c);
    _server.connections.fetch_sub(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Connection operations

bool EventLoop::write(EventConnectionState& c, const void* data, std::size_t size) {
    if (c.dead || c.closing || c.closeNow) {
        recordFailure(ENOTCONN, "WARN: Could not write to the connection. It is closing");
        return false;
    }
    if (size == 0) return true;
    if (c.outTail + size > c.outCapacity) {
        const std::size_t queued = c.queued();
        // The bytes fit once the part already sent is dropped. With a capacity of 512 and bytes
        // 300 to 500 queued, 100 more do not fit behind them, but 200 + 100 do from the front.
        if (c.outHead > 0 && queued + size <= c.outCapacity) {
            std::memmove(c.output, c.output + c.outHead, queued);
        } else {
            std::size_t capacity =
                std::max<std::size_t>(std::max(queued + size, c.outCapacity * 2), 512);
            auto* grown = static_cast<unsigned char*>(std::malloc(capacity));
            if (!grown) {
                reportOutOfMemory("Could not queue output on a connection");
                // A reply with a piece missing would mislead the peer, so the connection is closed
                // and not merely this write refused.
                c.closeNow = true;
                c.reason = EventCloseReason::FAILED;
                c.code = ENOMEM;
                return false;
            }
            if (queued) std::memcpy(grown, c.output + c.outHead, queued);
            std::free(c.output);
            c.output = grown;
            c.outCapacity = capacity;
        }
        c.outHead = 0;
        c.outTail = queued;
    }
    std::memcpy(c.output + c.outTail, data, size);
    c.outTail += size;
    // A peer that does not read its answers is not read from either, which keeps it from causing
    // ever more output. The write itself is still accepted.
    if (c.queued() > _server.options.highWaterMark) c.pausedByWater = true;
    return true;
}

void EventLoop::close(EventConnectionState& c) {
    if (c.dead || c.closing || c.closeNow) return;
    c.closing = true;
    // After the peer has ended its input, the same call is reported to the handler as the peer's
    // close.
    c.reason = c.inputEnded ? EventCloseReason::PEER_CLOSED : EventCloseReason::CLOSED;
}

void EventLoop::closeFor(EventConnectionState& c, EventCloseReason reason) {
    // The first immediate close keeps its reason. One that is still flushing after close() can be
    // cut short here, and its queued output is then dropped.
    if (c.dead || c.closeNow) return;
    c.closeNow = true;
    c.reason = reason;
    c.code = 0;
}

void EventLoop::pause(EventConnectionState& c) { c.pausedByUser = true; }

void EventLoop::resume(EventConnectionState& c) {
    if (!c.pausedByUser) return;
    c.pausedByUser = false;
    // Held input and bytes inside TLS need the ready list. Anything still in the socket is
    // reported by epoll once settle() restores the interest.
    if (!c.dead && c.reading() && (c.inputSize > 0 || c.tls)) listReady(c);
}

void EventLoop::setRequestDeadline(EventConnectionState& c, int ms) {
    if (c.dead) return;
    // A negative time counts as 0: the deadline is due in the next runTimers().
    c.requestDeadline = nowMs() + std::max(ms, 0);
    schedule(c);
}

// The heap entry stays behind; when it comes up, runTimers() finds nothing due and moves or
// removes it.
void EventLoop::cancelRequestDeadline(EventConnectionState& c) { c.requestDeadline = kNever; }

void EventLoop::setTimer(EventConnectionState& c, int ms) {
    if (c.dead) return;
    // A negative time switches the timer off. The timer fires once; onTimer must set it again for
    // a repeat.
    c.timerAt = ms < 0 ? kNever : nowMs() + ms;
    schedule(c);
}

// ---------------------------------------------------------------------------
// Timers

std::int64_t EventLoop::deadlineOf(const EventConnectionState& c) const {
    std::int64_t next = std::min(c.requestDeadline, c.timerAt);
    const int idle = _server.options.idleTimeoutMs;
    // Idle time starts to count only after the handshake, which has its own bound.
    if (idle > 0 && !c.handshaking) next = std::min(next, c.lastActivity + idle);
    return next;
}

// Puts the connection in the heap at its deadline. A deadline that moved
// later is left where it was (lazy): it comes early and is moved then.
void EventLoop::schedule(EventConnectionState& c) {
    const std::int64_t key = deadlineOf(c);
    // An entry already in the heap is left there, and runTimers() removes it when it reaches the
    // front.
    if (key == kNever) return;
    if (c.heapIndex < 0) {
        c.heapKey = key;
        c.heapIndex = static_cast<int>(_heap.size());
        _heap.push_back(&c);  // capacity reserved when the connection came
        heapUp(_heap.size() - 1);
    } else if (key < c.heapKey) {
        c.heapKey = key;
        heapUp(static_cast<std::size_t>(c.heapIndex));
    }
}

void EventLoop::runTimers() {
    const std::int64_t now = nowMs();
    _now = now;
    // At most 1,024 entries a round, so that many deadlines together, or a timer set again to 0 ms
    // each time, do not keep the loop from its sockets. What remains is due, so the next wait
    // returns at once.
    for (int fired = 0; !_heap.empty() && fired < 1024; ++fired) {
        EventConnectionState& c = *_heap.front();
        if (c.heapKey > now) break;
        const int idle = _server.options.idleTimeoutMs;
        // When both time-outs are due, the request's is the one reported.
        if (c.requestDeadline <= now) {
            c.requestDeadline = kNever;
            finish(c, EventCloseReason::REQUEST_TIMEOUT, ETIMEDOUT);
            continue;
        }
        if (idle > 0 && !c.handshaking && c.lastActivity + idle <= now) {
            finish(c, EventCloseReason::IDLE_TIMEOUT, ETIMEDOUT);
            continue;
        }
        if (c.timerAt <= now) {
            // Cleared before the callback, so that a new timer set in onTimer is kept.
            c.timerAt = kNever;
            callHandler(c, [&](EventHandler& h, EventConnection& view) { h.onTimer(view); });
            settle(c);
            // settle() may have closed the connection, which took it out of the heap.
            if (c.dead) continue;
        }
        // The entry may have come early. With an idle time-out of 30,000 ms, an entry made at 0
        // and a byte at 20,000, it surfaces at 30,000 and goes back with key 50,000.
        const std::int64_t key = deadlineOf(c);
        if (key == kNever) {
            heapRemove(c);
        } else if (c.heapIndex >= 0) {
            c.heapKey = key;
            // The callback may have moved the entry, so it may have to go either way; at most one
            // of the two calls moves it.
            heapDown(static_cast<std::size_t>(c.heapIndex));
            heapUp(static_cast<std::size_t>(c.heapIndex));
        } else {
            schedule(c);
        }
    }
}

void EventLoop::heapRemove(EventConnectionState& c) {
    if (c.heapIndex < 0) return;
    const std::size_t i = static_cast<std::size_t>(c.heapIndex);
    const std::size_t last = _heap.size() - 1;
    // The last entry fills the gap, so the array stays dense and nothing else shifts. It comes
    // from another branch, so its key may be too large or too small for position i, hence both
    // calls below.
    if (i != last) heapSwap(i, last);
    _heap.pop_back();
    c.heapIndex = -1;
    c.heapKey = kNever;
    if (i < _heap.size()) {
        heapDown(i);
        heapUp(i);
    }
}

void EventLoop::heapSwap(std::size_t a, std::size_t b) {
    std::swap(_heap[a], _heap[b]);
    // Entries must change places only through here, or heapIndex would point at another
    // connection's entry.
    _heap[a]->heapIndex = static_cast<int>(a);
    _heap[b]->heapIndex = static_cast<int>(b);
}

void EventLoop::heapUp(std::size_t i) {
    while (i > 0) {
        // The entry at 5 has its parent at 2, whose children are at 5 and 6.
        const std::size_t parent = (i - 1) / 2;
        if (_heap[parent]->heapKey <= _heap[i]->heapKey) break;
        heapSwap(i, parent);
        i = parent;
    }
}

void EventLoop::heapDown(std::size_t i) {
    for (;;) {
        const std::size_t left = 2 * i + 1;
        if (left >= _heap.size()) break;
        std::size_t least = left;
        // The smaller child must move up; the larger one would stand above a sibling with an
        // earlier key.
        if (left + 1 < _heap.size() && _heap[left + 1]->heapKey < _heap[left]->heapKey) {
            least = left + 1;
        }
        if (_heap[i]->heapKey <= _heap[least]->heapKey) break;
        heapSwap(i, least);
        i = least;
    }
}

// ---------------------------------------------------------------------------
// Posted tasks

bool EventLoop::post(EventConnection::Id id, std::function<void(EventConnection*)>&& task) {
    {
        std::lock_guard<std::mutex> lock(_postMutex);
        if (!_acceptingPosts) return false;
        try {
            _posted.push_back(PostedTask{id, std::move(task)});
        } catch (const std::bad_alloc&) {
            reportOutOfMemory("Could not post a task to an EventServer");
            return false;
        }
    }
    // Woken after the lock is released, so the loop does not wake only to wait for it.
    Wake(_waker);
    return true;
}

void EventLoop::runPosted() {
    std::vector<PostedTask> tasks;
    {
        std::lock_guard<std::mutex> lock(_postMutex);
        // Taken out in one go and run without the lock, so a task may itself post to this loop.
        // What it posts runs in a later round.
        tasks.swap(_posted);
    }
    for (PostedTask& task : tasks) {
        // Undoes idOf(): for 0x0001000005000002 the slot is 5 and the generation 2. The loop
        // number was used up by EventServer::post().
        const std::uint32_t slot = static_cast<std::uint32_t>(task.id >> 24) & 0xFFFFFF;
        const std::uint32_t generation = static_cast<std::uint32_t>(task.id) & 0xFFFFFF;
        EventConnectionState* c = nullptr;
        if (slot < _slots.size()) {
            EventConnectionState* candidate = _slots[slot];
            // The state counts generations in 32 bits and the id carries 24, so both sides are
            // compared in 24.
            if (candidate && !candidate->dead && (candidate->generation & 0xFFFFFF) == generation) {
                c = candidate;
            }
        }
        if (!c) {
            try {
                // The task runs even when its connection has gone, with null, so that whoever
                // posted it can release what it carries.
                task.task(nullptr);
            } catch (...) {
            }
            continue;
        }
        // Goes through callHandler() so that an exception in a task closes its connection just as
        // one in a handler does.
        callHandler(*c, [&](EventHandler&, EventConnection& view) { task.task(&view); });
        settle(*c);
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// EventBuffer, EventConnection, EventHandler

using detail::EventConnectionState;

EventConnection::Id EventConnection::getId() const { return _state->loop->idOf(*_state); }

bool EventConnection::write(const void* data, std::size_t size) {
    return _state->loop->write(*_state, data, size);
}

std::size_t EventConnection::getQueuedBytes() const { return _state->queued(); }

bool EventConnection::isAboveHighWater() const { return _state->pausedByWater; }

void EventConnection::close() { _state->loop->close(*_state); }

// Queued output is dropped, while close() sends it first.
void EventConnection::abort() { _state->loop->closeFor(*_state, EventCloseReason::CLOSED); }

void EventConnection::closeFor(EventCloseReason reason) { _state->loop->closeFor(*_state, reason); }

bool EventConnection::isClosing() const {
    return _state->dead || _state->closing || _state->closeNow;
}

void EventConnection::pauseReading() { _state->loop->pause(*_state); }

void EventConnection::resumeReading() { _state->loop->resume(*_state); }

void EventConnection::setRequestDeadline(int ms) { _state->loop->setRequestDeadline(*_state, ms); }

void EventConnection::cancelRequestDeadline() { _state->loop->cancelRequestDeadline(*_state); }

void EventConnection::setTimer(int ms) { _state->loop->setTimer(*_state, ms); }

void EventConnection::setUserData(void* data) { _state->user = data; }

void* EventConnection::getUserData() const { return _state->user; }

std::string EventConnection::getPeerEndpoint() const {
    char text[80];
    detail::PeerEndpointText(_state->descriptor, text, sizeof text);
    return text;
}

bool EventConnection::isTls() const { return static_cast<bool>(_state->tls); }

EventHandler::EventHandler() = default;
EventHandler::EventHandler(const EventHandler& other) : Referenced(other) {}
EventHandler& EventHandler::operator=(const EventHandler& other) {
    Referenced::operator=(other);
    return *this;
}
EventHandler::~EventHandler() = default;
void EventHandler::onOpened(EventConnection&) {}
void EventHandler::onDrained(EventConnection&) {}
// Unless overridden, the end of the peer's input closes the connection once the queued output is
// sent. A handler that wants to go on answering overrides this.
void EventHandler::onInputEnded(EventConnection& connection) { connection.close(); }
void EventHandler::onTimer(EventConnection&) {}
void EventHandler::onClosed(EventConnection&, EventCloseReason, int) {}

// ---------------------------------------------------------------------------
// EventServer

EventServer::EventServer() : _state(new (std::nothrow) detail::EventServerState) {}

// A copy gets a state of its own and does not serve; the original's threads and connections are
// not shared.
EventServer::EventServer(const EventServer& other)
    : Referenced(other), _state(new (std::nothrow) detail::EventServerState) {}

// Leaves both servers' states alone: one that is serving goes on with its own handler and options.
EventServer& EventServer::operator=(const EventServer& other) {
    Referenced::operator=(other);
    return *this;
}

EventServer::~EventServer() { stop(); }

bool EventServer::serve(int port, const ref_ptr<EventHandler>& handler,
                        const EventServerOptions& options) {
    return serve(std::string(), port, handler, options);
}

bool EventServer::serve(const std::string& host, int port, const ref_ptr<EventHandler>& handler,
                        const EventServerOptions& options) {
    if (!_state) {
        detail::reportOutOfMemory("Could not start the EventServer");
        return false;
    }
    std::lock_guard<std::mutex> lock(_state->mutex);
    if (_state->serving) {
        detail::reportFailure(WARN, EINVAL, "WARN: EventServer is already serving");
        return false;
    }
    if (!handler) {
        detail::reportFailure(WARN, EINVAL, "WARN: EventServer needs a handler to serve");
        return false;
    }
    std::shared_ptr<detail::TlsContextState> tls;
    if (options.tls) {
        // Sharing the context's state keeps it alive while the server runs, even if the caller
        // lets go of the TlsContext.
        if (options.tls->isCreated()) tls = options.tls->_state;
        if (!tls || !detail::IsServerContext(*tls)) {
            detail::reportFailure(WARN, EINVAL,
                                  "WARN: EventServer needs a server TlsContext that was created");
            return false;
        }
    }
    detail::EventServerState& state = *_state;
    state.handler = handler;
    state.options = options;
    state.tls = tls;
    // With a low mark above the high one, reading would start again while the queue is still over
    // the high mark.
    if (state.options.lowWaterMark > state.options.highWaterMark) {
        state.options.lowWaterMark = state.options.highWaterMark;
    }
    state.maxInput = options.maxInputBytes
                         ? options.maxInputBytes
                         : static_cast<std::size_t>(StreamSocket::GetMaxReceiveLength()) + 65536;
    const unsigned int count = options.threads ? options.threads : detail::AllowedProcessors();
    state.atLimit.store(false);
    // Takes back a partial start. The threads are joined before the loops are destroyed, since
    // each thread works on its loop through a plain pointer.
    auto undo = [&] {
        for (auto& loop : state.loops) loop->requestStop();
        for (auto& thread : state.threads) thread.join();
        state.threads.clear();
        state.loops.clear();
        state.handler = nullptr;
        state.tls.reset();
    };
    try {
        int listenPort = port;
        // All loops are opened before the first thread starts, so a port that cannot be had is
        // found while no connection has been accepted.
        for (unsigned int i = 0; i < count; ++i) {
            std::unique_ptr<detail::EventLoop> loop(new detail::EventLoop(state, i));
            state.loops.push_back(std::move(loop));
            const int code = state.loops.back()->open(host.c_str(), listenPort);
            if (code != 0) {
                detail::NetLine what;
                what << "Could not listen on port " << listenPort;
                if (code == ENOMEM) {
                    detail::reportOutOfMemory(what.c_str());
                } else {
                    detail::RecordNetFailure(what, code);
                }
                undo();
                return false;
            }
            // For port 0 the system picks one for the first listener; the others must then ask for
            // that same port.
            if (i == 0) listenPort = static_cast<int>(state.loops[0]->port());
        }
        state.port.store(static_cast<unsigned int>(listenPort));
        for (auto& loop : state.loops) {
            detail::EventLoop* raw = loop.get();
            state.threads.emplace_back([raw] {
                // Every allocation of the loop is made where its failure is
                // handled; this is the last line, so that nothing escapes
                // the thread.
                try {
                    raw->run();
                } catch (const std::exception&) {
                    detail::reportOutOfMemory("EventServer event thread ended");
                }
            });
        }
    } catch (const std::exception&) {
        detail::reportOutOfMemory("Could not start the EventServer");
        undo();
        return false;
    }
    state.threadCount.store(count);
    state.serving = true;
    return true;
}

bool EventServer::stop() {
    if (!_state) return true;
    // The thread would wait for its own end. The test comes before the lock, because another
    // thread's stop() may hold it while joining this one.
    if (detail::t_eventServer == _state.get()) {
        detail::reportFailure(WARN, EDEADLK,
                              "WARN: Could not stop the EventServer from one of its event threads");
        return false;
    }
    std::lock_guard<std::mutex> lock(_state->mutex);
    if (!_state->serving) return true;
    // Every loop is told before any is joined, so they wind down side by side and not one after
    // another.
    for (auto& loop : _state->loops) loop->requestStop();
    for (auto& thread : _state->threads) thread.join();
    _state->threads.clear();
    _state->loops.clear();
    _state->handler = nullptr;
    _state->tls.reset();
    _state->serving = false;
    _state->port.store(0);
    _state->threadCount.store(0);
    // What the connections held goes back to the system, not only to the
    // allocator's free lists.
    malloc_trim(0);
    return true;
}

bool EventServer::post(EventConnection::Id id, std::function<void(EventConnection*)> task) {
    if (!_state) return false;
    const unsigned long long loop = id >> 48;
    // The loops live from serve() to stop(); a post races only with a stop
    // that is joining them, which holds the lock while it does.
    std::unique_lock<std::mutex> lock(_state->mutex, std::try_to_lock);
    // An event thread does not wait here: a stop() that holds the lock may be joining this very
    // thread, and both would wait for ever. Other threads can wait.
    if (!lock.owns_lock() && detail::t_eventServer != _state.get()) lock.lock();
    // Loop numbers in ids start at 1, so 0 and numbers beyond the running loops name no loop.
    if (!_state->serving || loop == 0 || loop > _state->loops.size()) {
        detail::recordFailure(ENOTCONN, "WARN: Could not post to the EventServer. Not serving");
        return false;
    }
    return _state->loops[loop - 1]->post(id, std::move(task));
}

unsigned int EventServer::getConnectionCount() const {
    return _state ? _state->connections.load() : 0;
}

unsigned int EventServer::getLocalPort() const { return _state ? _state->port.load() : 0; }

unsigned int EventServer::getThreadCount() const { return _state ? _state->threadCount.load() : 0; }

}  // namespace base
}  // namespace zolvi
