// MessageQueue.cpp: named queues of typed messages through the platform's
// queue operations (ipc_platform.h), and the event thread that hands the
// messages of the listener's type to the listener.
//
// A queue and its copies share one QueueState; the copies' shared owner
// (QueueCore) closes it when the last copy goes. The event thread holds the
// state, not the owner, for as long as it runs, so that the last copy can
// go from within onMessage: close() then only tells the loop to end, and
// the thread is joined later by whoever can (see RetiredThreads).
#include "zolvi/base/MessageQueue.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/report.h"
#include "ipc/ipc_platform.h"
#include "ipc/ipc_report.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {
namespace detail {

namespace {

// Event threads that ended on their own (the queue closed from within
// onMessage) and could not be joined by the thread that closed it. Joined
// by the next open or close of any queue on another thread, and at exit.
//
// Between the close from within and its last step (the state released,
// which may hand the thread in here) such a thread is counted as ending:
// the process may be exiting meanwhile, since nothing the program can see
// waits for that step, and the exit waits for it (bounded) before it joins.
class RetiredThreads {
  public:
    ~RetiredThreads() {
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _ended.wait_for(lock, std::chrono::seconds(5), [this] { return _ending == 0; });
        }
        joinAll();
    }

    void beginEnding() noexcept {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_ending;
    }

    void endEnding() noexcept {
        std::lock_guard<std::mutex> lock(_mutex);
        --_ending;
        _ended.notify_all();
    }

    void add(const ref_ptr<Thread>& thread) noexcept {
        std::lock_guard<std::mutex> lock(_mutex);
        try {
            _threads.push_back(thread);
        } catch (const std::bad_alloc&) {
            // Left to end unjoined: Thread then detaches it.
        }
    }

    void joinAll() noexcept {
        std::vector<ref_ptr<Thread>> threads;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_threads.empty()) return;
            Thread* self = Thread::CurrentThread();
            for (auto it = _threads.begin(); it != _threads.end();) {
                if (it->get() == self) {
                    ++it;
                    continue;
                }
                try {
                    threads.push_back(*it);
                } catch (const std::bad_alloc&) {
                    break;
                }
                it = _threads.erase(it);
            }
        }
        for (ref_ptr<Thread>& thread : threads) thread->join();
    }

  private:
    std::mutex _mutex;
    std::condition_variable _ended;
    int _ending = 0;
    std::vector<ref_ptr<Thread>> _threads;
};

// Set on an event thread that closed its own queue (counted as ending).
thread_local bool t_endingCounted = false;

RetiredThreads& retired() {
    static RetiredThreads threads;
    return threads;
}

const std::string kEmptyName;

}  // namespace

// What a queue and its copies share.
class QueueState {
  public:
    ~QueueState() {
        // Only a thread that already ended its loop can be left here (or,
        // in a forked child, the parent's, which is not the child's to join).
        if (thread && servingProcess == ::getpid()) {
            if (thread.get() == Thread::CurrentThread()) {
                retired().add(thread);
            } else {
                thread->join();
            }
        }
    }

    // Set by open and close, which never run beside read and write.
    std::atomic<PlatformQueue*> platform{nullptr};
    std::atomic<pid_t> openedBy{0};
    std::string name;
    std::atomic<unsigned int> writeTimeout{MessageQueue::WAIT_FOREVER};

    std::mutex mutex;
    std::condition_variable loopEnded;
    std::condition_variable listenerSet;  // for a caller's loop without one
    // Guarded by mutex.
    ref_ptr<MessageQueue::Listener> listener;
    ref_ptr<Thread> thread;  // the queue's own event thread, until joined
    bool serving = false;    // a loop runs (on `thread` or a caller's)
    bool ownThreadServes = false;
    pid_t servingProcess = 0;  // a forked child's copy has no loop running
    pthread_t server{};        // the caller's thread that runs it
    bool stopRequested = false;
    // Set while close() ends the loop: stopLoop lets the lock go while it
    // joins the thread, and no loop may start on the queue meanwhile.
    bool closing = false;
    // Moves on at every change a loop must see: a new listener, a stop.
    std::atomic<std::uint32_t> changes{0};
    // Where the queue's own thread receives; made by the thread that starts
    // it, so that memory which runs out fails that call.
    std::unique_ptr<char[]> eventBuffer;

    void serve(char* buffer) noexcept;
    bool startEventThread(std::unique_lock<std::mutex>& lock,
                          const std::shared_ptr<QueueState>& self);
    void stopLoop(std::unique_lock<std::mutex>& lock);
    void close();

  private:
    void announceChange() {
        changes.fetch_add(1, std::memory_order_acq_rel);
        if (PlatformQueue* queue = platform.load()) WakeQueueWaiters(queue);
    }
};

// The copies' shared owner: the last copy to go closes the queue.
class QueueCore {
  public:
    QueueCore() : state(std::make_shared<QueueState>()) {}
    ~QueueCore() {
        if (state) state->close();
    }
    QueueCore(const QueueCore&) = delete;
    QueueCore& operator=(const QueueCore&) = delete;

    std::shared_ptr<QueueState> state;
};

namespace {

bool onThisThread(const QueueState& state) {
    if (!state.serving) return false;
    if (state.ownThreadServes) return state.thread && state.thread.get() == Thread::CurrentThread();
    return pthread_equal(state.server, pthread_self()) != 0;
}

}  // namespace

static void reportDropped(const std::string& name, long type, unsigned int size) noexcept {
    // Not a failure of the call, which goes on: written, not recorded.
    NamingLine line;
    line << "WARN: MessageQueue '" << name << "' dropped a message of type " << type << " and "
         << size << " bytes that cannot be right";
    try {
        notify(WARN) << line.c_str() << std::endl;
    } catch (...) {
    }
}

// "Could not <what> MessageQueue '<name>'." with the system's text.
static void reportRefused(const char* what, const std::string& name, int status) noexcept {
    NamingLine line;
    line << "WARN: Could not " << what << " MessageQueue '" << name << "'. ";
    line.errorText(status).trimEnd();
    line.report(WARN, status);
}

// The loop; the caller has claimed `serving` for the calling thread, and
// `buffer` holds the largest message.
void QueueState::serve(char* buffer) noexcept {
    for (;;) {
        ref_ptr<MessageQueue::Listener> current;
        std::uint32_t seen;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // A caller's loop waits for its first listener; the queue's
            // own thread is only started with one.
            if (!ownThreadServes) {
                listenerSet.wait(lock, [this] { return listener || stopRequested || !platform; });
            }
            seen = changes.load(std::memory_order_acquire);
            if (stopRequested || !listener || !platform) break;
            current = listener;
        }
        unsigned int size = kQueueMessageMaximum;
        long type = 0;
        int status = ReceiveQueueMessage(platform.load(), current->getType(), buffer, &size, &type,
                                         QueueWait::kInterrupted, &changes, seen);
        if (status == ECANCELED) continue;
        if (status == EBADMSG) {
            reportDropped(name, type, size);
            continue;
        }
        if (status == EIDRM) {
            reportIpcFailure(EIDRM, "WARN: MessageQueue '", name,
                             "' was removed. Its event thread ends");
            break;
        }
        if (status != 0) {
            reportRefused("receive from", name, status);
            break;
        }
        try {
            current->onMessage(static_cast<int>(type), buffer, size);
        } catch (const std::exception& e) {
            reportIpcFailure(ECANCELED, "WARN: MessageQueue '", name,
                             "' listener threw: ", e.what());
        } catch (...) {
            reportIpcFailure(ECANCELED, "WARN: MessageQueue '", name,
                             "' listener threw an exception");
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    serving = false;
    loopEnded.notify_all();
}

bool QueueState::startEventThread(std::unique_lock<std::mutex>& lock,
                                  const std::shared_ptr<QueueState>& self) {
    if (serving || closing || !platform || !listener || listener->getType() < 0) return true;
    // A thread that ended its loop on its own is joined before the next.
    if (thread) {
        ref_ptr<Thread> ended = thread;
        thread = nullptr;
        ended->join();
    }
    if (!eventBuffer) {
        eventBuffer.reset(new (std::nothrow) char[kQueueMessageMaximum]);
        if (!eventBuffer) {
            reportOutOfMemory("Could not start the MessageQueue event thread");
            return false;
        }
    }
    std::weak_ptr<QueueState> weak = self;
    ref_ptr<Thread> started;
    try {
        started = Thread::Create([weak] {
            if (std::shared_ptr<QueueState> state = weak.lock()) {
                state->serve(state->eventBuffer.get());
            }
            if (t_endingCounted) {
                t_endingCounted = false;
                retired().endEnding();
            }
        });
    } catch (const std::bad_alloc&) {
        reportOutOfMemory("Could not start the MessageQueue event thread");
        return false;
    }
    if (!started) return false;
    serving = true;
    ownThreadServes = true;
    servingProcess = ::getpid();
    stopRequested = false;
    thread = started;
    // Claimed for the new thread before it runs; it takes the lock first.
    lock.unlock();
    const bool ok = started->start();
    lock.lock();
    if (!ok) {
        serving = false;
        thread = nullptr;
        loopEnded.notify_all();
        return false;
    }
    return true;
}

// Ends the running loop and waits for it, unless it runs on this thread
// (it then ends when the current onMessage returns).
void QueueState::stopLoop(std::unique_lock<std::mutex>& lock) {
    stopRequested = true;
    if (servingProcess != ::getpid()) {
        // A forked child: the loop and its thread are the parent's, and
        // there is nothing here to end or join.
        serving = false;
        thread = nullptr;
        return;
    }
    announceChange();
    listenerSet.notify_all();
    if (onThisThread(*this)) {
        if (ownThreadServes && !t_endingCounted) {
            t_endingCounted = true;
            retired().beginEnding();
        }
        return;
    }
    loopEnded.wait(lock, [this] { return !serving; });
    if (thread && thread.get() != Thread::CurrentThread()) {
        ref_ptr<Thread> ended = thread;
        thread = nullptr;
        lock.unlock();
        ended->join();
        lock.lock();
    }
}

void QueueState::close() {
    if (openedBy.load() != ::getpid()) {
        // A forked child's copy: the loop, the thread and the locks (which
        // another thread may have held when the process was forked) are
        // the parent's. Only this process's copies of the hold go.
        if (PlatformQueue* closing = platform.exchange(nullptr)) ClosePlatformQueue(closing);
        return;
    }
    retired().joinAll();
    std::unique_lock<std::mutex> lock(mutex);
    if (!platform) return;
    closing = true;
    stopLoop(lock);
    closing = false;
    PlatformQueue* ending = platform.exchange(nullptr);
    std::string closed;
    closed.swap(name);
    lock.unlock();
    if (int status = ClosePlatformQueue(ending)) reportRefused("close", closed, status);
}

}  // namespace detail

// Every queue operation here reports ENOSYS at WARN through detail::reportFailure and then returns
// false or nothing, so no message is sent, received or waited for. The members only hold what the
// constructor or a copy put there; no operation changes them afterwards. A Listener likewise just
// carries the type number it was built with.
MessageQueue::Listener::Listener(int type) : _type(type) {}

MessageQueue::Listener::Listener(const Listener& other) : Referenced(other), _type(other._type) {}

MessageQueue::Listener& MessageQueue::Listener::operator=(const Listener& other) {
    Referenced::operator=(other);
    _type = other._type;
    return *this;
}

MessageQueue::Listener::~Listener() = default;

int MessageQueue::Listener::getType() const { return _type; }

MessageQueue::MessageQueue(Listener* listener) : _listener(listener) {
    try {
        _core = std::make_shared<detail::QueueCore>();
        _core->state->listener = listener;
    } catch (const std::bad_alloc&) {
        // Every operation then reports the memory that ran out.
        _core.reset();
    }
}

MessageQueue::MessageQueue(const MessageQueue& other)
    : Referenced(other),
      Runnable(other),
      _core(other._core),
      _listener(other._listener),
      _eventThread(other._eventThread) {}

MessageQueue& MessageQueue::operator=(const MessageQueue& other) {
    Referenced::operator=(other);
    _core = other._core;
    _listener = other._listener;
    _eventThread = other._eventThread;
    return *this;
}

MessageQueue::~MessageQueue() = default;

namespace {

bool coreMissing(const std::shared_ptr<detail::QueueCore>& core, const char* what) {
    if (core) return false;
    detail::reportOutOfMemory(what);
    return true;
}

}  // namespace

bool MessageQueue::open(const std::string& name) {
    if (coreMissing(_core, "Could not open the MessageQueue")) return false;
    detail::QueueState& state = *_core->state;
    if (name.empty()) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not open a message queue without a name");
        return false;
    }
    if (state.platform) {
        detail::reportIpcFailure(EINVAL, "WARN: MessageQueue '", state.name,
                                 "' is already open. Could not open '", name, "'");
        return false;
    }
    detail::retired().joinAll();
    std::string kept;
    try {
        kept = name;
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not open the MessageQueue");
        return false;
    }
    detail::PlatformQueue* platform = nullptr;
    bool removedLeftover = false;
    int status = detail::OpenPlatformQueue(name, &platform, &removedLeftover);
    if (removedLeftover) {
        try {
            ZOLVI_NOTIFY(DEBUG) << "DEBUG: MessageQueue '" << name
                                << "' was left by holders that are all gone. Removed it"
                                << (status ? "" : " and created it afresh") << std::endl;
        } catch (...) {
        }
    }
    if (status) {
        detail::reportRefused("open", name, status);
        return false;
    }
    std::unique_lock<std::mutex> lock(state.mutex);
    state.openedBy = ::getpid();
    state.platform = platform;
    state.name.swap(kept);
    state.stopRequested = false;
    if (state.listener && state.listener->getType() < 0) {
        detail::reportIpcFailure(EINVAL,
                                 "WARN: Could not set the listener of MessageQueue. Invalid type ",
                                 state.listener->getType());
    } else if (!state.startEventThread(lock, _core->state)) {
        lock.unlock();
        state.close();
        return false;
    }
    _eventThread = state.thread.get();
    return true;
}

void MessageQueue::setListener(Listener* listener) {
    if (coreMissing(_core, "Could not set the listener of MessageQueue")) return;
    if (listener && listener->getType() < 0) {
        detail::reportIpcFailure(EINVAL,
                                 "WARN: Could not set the listener of MessageQueue. Invalid type ",
                                 listener->getType());
        return;
    }
    detail::QueueState& state = *_core->state;
    ref_ptr<Listener> replaced;
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        replaced = state.listener;
        state.listener = listener;
        _listener = listener;
        if (!state.platform) return;
        if (!listener) {
            if (state.serving) state.stopLoop(lock);
        } else if (state.serving && !state.stopRequested) {
            // The loop takes the new listener's type from its next message.
            state.changes.fetch_add(1, std::memory_order_acq_rel);
            detail::WakeQueueWaiters(state.platform.load());
            state.listenerSet.notify_all();
        } else {
            // A loop on its way out (closed from within onMessage) ends
            // first; one on this very thread cannot, and keeps its end.
            if (state.serving) state.stopLoop(lock);
            if (!state.serving) state.startEventThread(lock, _core->state);
        }
        _eventThread = state.thread.get();
    }
    // The replaced listener goes outside the lock: its destructor may call
    // into the queue.
    replaced = nullptr;
}

void MessageQueue::close() {
    if (_core) _core->state->close();
}

bool MessageQueue::write(int type, void* data, unsigned int size) {
    if (coreMissing(_core, "Could not write to the MessageQueue")) return false;
    detail::QueueState& state = *_core->state;
    detail::PlatformQueue* platform = state.platform.load(std::memory_order_acquire);
    if (!platform) {
        detail::reportFailure(WARN, EINVAL, "WARN: MessageQueue not opened. Could not write.");
        return false;
    }
    if (type <= 0) {
        detail::reportIpcFailure(EINVAL, "WARN: Could not write to MessageQueue '", state.name,
                                 "'. Invalid type ", type);
        return false;
    }
    if (!data && size) {
        detail::reportIpcFailure(EINVAL, "WARN: Could not write to MessageQueue '", state.name,
                                 "' from a null buffer");
        return false;
    }
    const unsigned int timeout = state.writeTimeout.load(std::memory_order_relaxed);
    const detail::QueueWait wait = timeout == WAIT_FOREVER ? detail::QueueWait::kForever
                                   : timeout == 0          ? detail::QueueWait::kNone
                                                           : detail::QueueWait::kInterrupted;
    const int status =
        detail::SendQueueMessage(platform, type, data, size, wait, timeout, nullptr, 0);
    switch (status) {
        case 0:
            return true;
        case EMSGSIZE:
            detail::reportIpcFailure(EMSGSIZE, "WARN: Could not write to MessageQueue '",
                                     state.name, "'. ", size,
                                     " bytes are more than the largest message, ",
                                     detail::PlatformQueueLargestMessage(platform));
            return false;
        case ETIMEDOUT:
            detail::reportIpcFailure(ETIMEDOUT, "WARN: Could not write to MessageQueue '",
                                     state.name, "'. Still full after ", timeout, " milliseconds");
            return false;
        case EAGAIN:
            detail::reportIpcFailure(EAGAIN, "WARN: Could not write to MessageQueue '", state.name,
                                     "'. The queue is full");
            return false;
        case EIDRM:
            detail::reportIpcFailure(EIDRM, "WARN: Could not write to MessageQueue '", state.name,
                                     "'. The queue was removed");
            return false;
        default:
            detail::reportRefused("write to", state.name, status);
            return false;
    }
}

namespace {

bool readMessage(const std::shared_ptr<detail::QueueCore>& core, int type, void* data,
                 unsigned int& size, bool wait) {
    if (coreMissing(core, "Could not read from the MessageQueue")) return false;
    detail::QueueState& state = *core->state;
    detail::PlatformQueue* platform = state.platform.load(std::memory_order_acquire);
    if (!platform) {
        detail::reportFailure(WARN, EINVAL, "WARN: MessageQueue not opened. Could not read.");
        return false;
    }
    if (type < 0) {
        detail::reportIpcFailure(EINVAL, "WARN: Could not read from MessageQueue '", state.name,
                                 "'. Invalid type ", type);
        return false;
    }
    if (!data && size) {
        detail::reportIpcFailure(EINVAL, "WARN: Could not read from MessageQueue '", state.name,
                                 "' into a null buffer");
        return false;
    }
    for (;;) {
        unsigned int length = size;
        long got = 0;
        const int status = detail::ReceiveQueueMessage(
            platform, type, data, &length, &got,
            wait ? detail::QueueWait::kForever : detail::QueueWait::kNone, nullptr, 0);
        switch (status) {
            case 0:
                size = length;
                return true;
            case EBADMSG:
                detail::reportDropped(state.name, got, length);
                continue;
            case EMSGSIZE:
                detail::reportIpcFailure(EMSGSIZE, "WARN: Could not read from MessageQueue '",
                                         state.name, "'. The message of ", length,
                                         " bytes does not fit in ", size);
                size = length;
                return false;
            case EAGAIN: {
                // An empty queue is an answer a poller expects: no line.
                detail::NamingLine line;
                line << "WARN: MessageQueue '" << state.name << "' has no message of type " << type;
                line.record(EAGAIN);
                return false;
            }
            case EIDRM:
                detail::reportIpcFailure(EIDRM, "WARN: Could not read from MessageQueue '",
                                         state.name, "'. The queue was removed");
                return false;
            default:
                detail::reportRefused("read from", state.name, status);
                return false;
        }
    }
}

}  // namespace

bool MessageQueue::read(int type, void* data, unsigned int& size) {
    return readMessage(_core, type, data, size, true);
}

bool MessageQueue::readNoWait(int type, void* data, unsigned int& size) {
    return readMessage(_core, type, data, size, false);
}

void MessageQueue::run() {
    if (coreMissing(_core, "Could not run the MessageQueue")) return;
    detail::QueueState& state = *_core->state;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[detail::kQueueMessageMaximum]);
    if (!buffer) {
        detail::reportOutOfMemory("Could not run the MessageQueue");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // A queue being closed is as good as closed.
        if (!state.platform || state.closing) {
            detail::reportFailure(WARN, EINVAL, "WARN: MessageQueue not opened. Could not run.");
            return;
        }
        if (state.serving) {
            detail::reportIpcFailure(EINVAL, "WARN: MessageQueue '", state.name,
                                     "' has its event thread running already. Could not run.");
            return;
        }
        state.serving = true;
        state.ownThreadServes = false;
        state.servingProcess = ::getpid();
        state.server = pthread_self();
        state.stopRequested = false;
    }
    // The state outlives the loop even if the last copy goes meanwhile.
    std::shared_ptr<detail::QueueState> keep = _core->state;
    keep->serve(buffer.get());
}

void MessageQueue::setWriteTimeout(unsigned int milliseconds) {
    if (_core) _core->state->writeTimeout.store(milliseconds, std::memory_order_relaxed);
}

unsigned int MessageQueue::getWriteTimeout() const {
    return _core ? _core->state->writeTimeout.load(std::memory_order_relaxed) : WAIT_FOREVER;
}

const std::string& MessageQueue::getName() const {
    return _core ? _core->state->name : detail::kEmptyName;
}

bool MessageQueue::isOpen() const { return _core && _core->state->platform.load() != nullptr; }

}  // namespace base
}  // namespace zolvi
