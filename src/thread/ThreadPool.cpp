#include "zolvi/base/ThreadPool.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "core/report.h"
#include "core/shared_handle.h"
#include "thread/bounded_ring.h"
#include "thread/event_count.h"
#include "thread/thread_platform.h"
#include "thread/thread_report.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {

namespace detail {

// Workers wait on the very slots the submitter fills: a line of their own
// each, filled without a claim (see bounded_ring.h).
using TaskRing = BoundedRing<std::function<void()>, true>;

struct ThreadPoolCore;

// What one worker owns. The count of tasks it finished has a cache line of
// its own: only this worker writes it, once per task.
struct alignas(64) PoolWorker {
    std::atomic<std::uint64_t> finished{0};
    ref_ptr<Thread> thread;
    // The worker's reference to the pool's state, taken over by the worker
    // when it begins: the state outlives the last worker still in it.
    SharedHandle<ThreadPoolCore> keep;
};

// The workers, their queue and the counts that tell when the pool is idle.
struct ThreadPoolCore {
    std::unique_ptr<TaskRing> ring;
    std::unique_ptr<PoolWorker[]> workers;
    unsigned int threadCount = 0;
    // Whether the workers are at least twice the processors (see work()).
    bool takeFirst = false;
    // One word for two counts, so that a submit changes it once on the way
    // in and once on the way out: above kAcceptedShift the tasks accepted
    // (raised before a task enters the queue, lowered again when it cannot),
    // below it the submits between their first look at the queue and their
    // last, for which a shutdown that drops what is left waits, so that
    // nothing arrives after it has looked.
    static constexpr unsigned int kAcceptedShift = 24;
    static constexpr std::uint64_t kSubmittingMask = (std::uint64_t{1} << kAcceptedShift) - 1;
    static constexpr std::uint64_t kOneAccepted = std::uint64_t{1} << kAcceptedShift;
    alignas(64) std::atomic<std::uint64_t> submits{0};
    // Tasks dropped by a shutdown. Idle is the moment when the finished and
    // dropped tasks add up to the accepted ones.
    std::atomic<std::uint64_t> dropped{0};
    alignas(64) EventCount idle;

    std::uint64_t accepted() const noexcept {
        return submits.load(std::memory_order_seq_cst) >> kAcceptedShift;
    }
    unsigned int submitting() const noexcept {
        return static_cast<unsigned int>(submits.load(std::memory_order_seq_cst) &
                                         kSubmittingMask);
    }

    bool isIdle() const noexcept {
        // Finished first, accepted last: every task counted as finished was
        // accepted before, so the sums can only be equal at a moment when
        // the pool was idle.
        std::uint64_t done = dropped.load(std::memory_order_acquire);
        for (unsigned int i = 0; i < threadCount; ++i) {
            done += workers[i].finished.load(std::memory_order_acquire);
        }
        return done == accepted();
    }

    // Wakes the threads in waitIdle() to look again; the change they look
    // for has been made before this.
    void wakeIdleWaiters() noexcept {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        idle.notifyAll();
    }

    // After a task has counted as finished: wakes the threads in waitIdle()
    // when the pool is idle now. Of the workers that finish the last tasks
    // at once, one at least sees the pool idle (each tests after its own
    // fence), and a waiter that registers later sees it itself.
    void taskFinished() noexcept {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (idle.hasWaiters() && isIdle()) idle.notifyAll();
    }

    // The worker's loop. Not noexcept: a task that ends its thread unwinds
    // through it.
    void work(unsigned int index);
};

// One pool as a ThreadPool and its copies share it. `live` becomes null when
// the pool is shut down; the state stays until the handle goes, so that a
// submit() that raced with the shutdown never touches freed memory.
struct ThreadPoolHandle {
    SharedHandle<ThreadPoolCore> core;
    std::atomic<ThreadPoolCore*> live{nullptr};
    std::mutex shutdownMutex;
    // The pool this one replaced, kept as long as this one.
    SharedHandle<ThreadPoolHandle> earlier;
};

}  // namespace detail

namespace {

using detail::PoolWorker;
using detail::RingResult;
using detail::ThreadPoolCore;

// True, once the caller has seen the pool idle: what the tasks did is told
// to a race detector in the program as seen.
bool idleSeen(ThreadPoolCore* core) noexcept {
    detail::HandOverAcquire(&core->idle);
    return true;
}

// The pool whose worker the calling thread is, or null.
thread_local const ThreadPoolCore* t_workerOf = nullptr;

void runTask(std::function<void()>& task) {
    try {
        task();
    } catch (const std::bad_alloc& e) {
        detail::reportLine(WARN, ENOMEM, "WARN: ThreadPool task ended by an exception: %s",
                           e.what());
    } catch (const std::exception& e) {
        detail::reportLine(WARN, ECANCELED, "WARN: ThreadPool task ended by an exception: %s",
                           e.what());
    } catch (...) {
        // The task ends its thread (pthread_exit): let it go on.
        if (detail::CaughtThreadEnd()) throw;
        detail::reportFailure(WARN, ECANCELED, "WARN: ThreadPool task ended by an exception");
    }
}

// Counts a task as finished however it ends, a thread-ending unwind
// included, so that nobody waits for it for ever.
class FinishGuard {
  public:
    FinishGuard(ThreadPoolCore& core, std::atomic<std::uint64_t>& finished)
        : _core(core), _finished(finished) {}
    ~FinishGuard() {
        // What the task did, for a waitIdle() in a program that checks for
        // races.
        detail::HandOverRelease(&_core.idle);
        _finished.store(_finished.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        _core.taskFinished();
    }
    FinishGuard(const FinishGuard&) = delete;
    FinishGuard& operator=(const FinishGuard&) = delete;

  private:
    ThreadPoolCore& _core;
    std::atomic<std::uint64_t>& _finished;
};

// Stops the workers of `core` (the ring closed for DRAIN, ended for
// DISCARD), joins every one but the calling thread, drops what is left, and
// lets go of the workers' Thread objects.
void stopWorkers(ThreadPoolCore* core, ThreadPool::SHUTDOWN how) noexcept {
    if (how == ThreadPool::DISCARD) {
        core->ring->end();
    } else {
        core->ring->close();
    }
    bool selfIsWorker = false;
    for (unsigned int i = 0; i < core->threadCount; ++i) {
        PoolWorker& worker = core->workers[i];
        if (!worker.thread) continue;
        if (worker.thread.get() == Thread::CurrentThread()) {
            // This worker goes on with the closed ring once its task
            // returns, and ends when it is empty.
            selfIsWorker = true;
            continue;
        }
        worker.thread->join();
        worker.thread = nullptr;
    }
    if (how == ThreadPool::DISCARD && !selfIsWorker) {
        // A submit that had its place before the end may still be writing
        // its task; none can begin now, and none waits any more.
        while (core->submitting() != 0) sched_yield();
        core->ring->takeLeftOver([core](std::function<void()>& task) {
            task = nullptr;
            core->dropped.fetch_add(1, std::memory_order_release);
        });
    }
    core->wakeIdleWaiters();
}

}  // namespace

void ThreadPoolCore::work(unsigned int index) {
    PoolWorker& self = workers[index];
    const detail::SharedHandle<ThreadPoolCore> keep = std::move(self.keep);
    t_workerOf = this;
    std::function<void()> task;
    // Each worker holds a ticket for the next task and waits on its slot,
    // so that a submit hands its task straight to a waiting worker. With
    // twice as many workers as processors or more, a worker holding a
    // ticket is often not running, and the tasks behind its slot wait with
    // it; there each worker first takes what is there (which costs a look
    // at the submitter's end, too dear when the workers do run).
    for (;;) {
        RingResult result = RingResult::kEmpty;
        if (takeFirst) result = ring->tryPop(&task);
        if (result == RingResult::kEmpty) result = ring->pop(&task, 0);
        if (result != RingResult::kDone) break;  // shut down
        FinishGuard finish(*this, self.finished);
        runTask(task);
        // What the task captured goes before it counts as finished.
        task = nullptr;
    }
    t_workerOf = nullptr;
}

ThreadPool::ThreadPool() = default;

ThreadPool::ThreadPool(const ThreadPool& other) : Referenced(other), _handle(other._handle) {}

ThreadPool& ThreadPool::operator=(const ThreadPool& other) {
    Referenced::operator=(other);
    _handle = other._handle;
    return *this;
}

ThreadPool::~ThreadPool() {
    // Copies that share the pool go on using it.
    if (!_handle || _handle.use_count() > 1) return;
    std::lock_guard<std::mutex> lock(_handle->shutdownMutex);
    ThreadPoolCore* core = _handle->live.load();
    if (!core) return;
    stopWorkers(core, DRAIN);
    _handle->live.store(nullptr);
}

void* ThreadPool::createdPool(const char* operation) const {
    ThreadPoolCore* core = _handle ? _handle->live.load(std::memory_order_acquire) : nullptr;
    if (!core && operation) {
        detail::reportLine(WARN, EINVAL, "WARN: ThreadPool not created. Could not %s.", operation);
    }
    return core;
}

bool ThreadPool::create() { return create(Options()); }

bool ThreadPool::create(const Options& options) {
    if (createdPool(nullptr)) {
        detail::reportFailure(WARN, EINVAL, "WARN: ThreadPool is already created");
        return false;
    }
    if (options.capacity == 0) {
        detail::reportFailure(WARN, EINVAL, "WARN: ThreadPool capacity is 0. Could not create.");
        return false;
    }
    unsigned int threads = options.threads;
    if (threads == 0) threads = detail::ProcessorsAvailable();
    if (threads == 0) threads = std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;

    detail::SharedHandle<detail::ThreadPoolHandle> handle =
        detail::NewHandle<detail::ThreadPoolHandle>();
    detail::SharedHandle<ThreadPoolCore> core = detail::NewHandle<ThreadPoolCore>();
    if (core) {
        core->ring = detail::TaskRing::Create(options.capacity);
        core->workers.reset(new (std::nothrow) PoolWorker[threads]);
    }
    if (!handle || !core || !core->ring || !core->workers) {
        detail::reportOutOfMemory("Could not create ThreadPool");
        return false;
    }
    core->threadCount = threads;
    const unsigned int processors = detail::ProcessorsAvailable();
    core->takeFirst = processors != 0 && threads >= 2 * processors;

    for (unsigned int i = 0; i < threads; ++i) {
        PoolWorker& worker = core->workers[i];
        ThreadPoolCore* state = core.get();
        // Two plain words: std::function keeps them without allocating.
        worker.thread = Thread::Create([state, i] { state->work(i); });
        worker.keep = core;
        if (!worker.thread || !worker.thread->start()) {
            // Thread::Create or start() has written why; the workers already
            // running are stopped again.
            worker.keep.reset();
            worker.thread = nullptr;
            stopWorkers(core.get(), DRAIN);
            return false;
        }
    }
    handle->core = core;
    handle->live.store(core.get(), std::memory_order_release);
    handle->earlier = std::move(_handle);
    _handle = std::move(handle);
    return true;
}

bool ThreadPool::queue(std::function<void()>&& task, bool wait, const char* operation) {
    ThreadPoolCore* core = static_cast<ThreadPoolCore*>(createdPool(operation));
    if (!core) return false;
    if (!task) {
        detail::reportLine(WARN, EINVAL, "WARN: ThreadPool task is empty. Could not %s.", operation);
        return false;
    }
    core->submits.fetch_add(ThreadPoolCore::kOneAccepted + 1, std::memory_order_seq_cst);
    const RingResult result = wait ? core->ring->push(task, 0) : core->ring->tryPush(task);
    if (result == RingResult::kDone) {
        core->submits.fetch_sub(1, std::memory_order_release);
        return true;
    }
    // Not queued after all: a waitIdle() that counted it must look again.
    core->submits.fetch_sub(ThreadPoolCore::kOneAccepted + 1, std::memory_order_seq_cst);
    core->wakeIdleWaiters();
    char report[64];
    std::snprintf(report, sizeof report, "Could not %s to ThreadPool.", operation);
    detail::reportPlatformFailure(WARN, report, result == RingResult::kFull ? EAGAIN : ECANCELED);
    return false;
}

bool ThreadPool::submit(std::function<void()> task) { return queue(std::move(task), true, "submit"); }

bool ThreadPool::trySubmit(std::function<void()> task) {
    return queue(std::move(task), false, "trySubmit");
}

namespace {

// A Runnable as a task: one plain pointer, which std::function keeps
// without allocating. Null stays an empty task.
std::function<void()> runnableTask(Runnable* runnable) noexcept {
    if (!runnable) return nullptr;
    return [runnable] { runnable->run(); };
}

}  // namespace

bool ThreadPool::submit(Runnable* task) { return queue(runnableTask(task), true, "submit"); }

bool ThreadPool::trySubmit(Runnable* task) {
    return queue(runnableTask(task), false, "trySubmit");
}

bool ThreadPool::awaitIdle(const char* operation, unsigned int milliseconds, bool timed) {
    ThreadPoolCore* core = static_cast<ThreadPoolCore*>(createdPool(operation));
    if (!core) return false;
    if (t_workerOf == core) {
        detail::reportLine(WARN, EDEADLK,
                           "WARN: ThreadPool worker cannot wait for its own pool. Could not %s.",
                           operation);
        return false;
    }
    const std::int64_t deadline = timed ? detail::DeadlineAfter(milliseconds) : 0;
    for (;;) {
        if (core->isIdle()) return idleSeen(core);
        const detail::EventCount::Key key = core->idle.prepareWait();
        if (core->isIdle()) {
            core->idle.cancelWait(key);
            return idleSeen(core);
        }
        if (!core->idle.wait(key, deadline)) {
            if (core->isIdle()) return idleSeen(core);
            detail::recordLine(ETIMEDOUT, "WARN: ThreadPool not idle within %u milliseconds.",
                               milliseconds);
            return false;
        }
    }
}

bool ThreadPool::waitIdle() { return awaitIdle("waitIdle", 0, false); }

bool ThreadPool::timedWaitIdle(unsigned int milliseconds) {
    return awaitIdle("timedWaitIdle", milliseconds, true);
}

bool ThreadPool::shutdown(SHUTDOWN how) {
    ThreadPoolCore* core = static_cast<ThreadPoolCore*>(createdPool("shutdown"));
    if (!core) return false;
    if (t_workerOf == core) {
        detail::reportLine(WARN, EDEADLK,
                           "WARN: ThreadPool worker cannot wait for its own pool. Could not %s.",
                           "shutdown");
        return false;
    }
    std::lock_guard<std::mutex> lock(_handle->shutdownMutex);
    // Of two shutdowns at once, the second waits for the first and then
    // finds the pool not created. The pool stays live while it shuts down,
    // so that a submit meanwhile finds it closed, not missing.
    core = _handle->live.load(std::memory_order_acquire);
    if (!core) {
        detail::reportLine(WARN, EINVAL, "WARN: ThreadPool not created. Could not %s.", "shutdown");
        return false;
    }
    stopWorkers(core, how);
    _handle->live.store(nullptr, std::memory_order_release);
    return idleSeen(core);
}

unsigned int ThreadPool::getThreadCount() const {
    const ThreadPoolCore* core = static_cast<const ThreadPoolCore*>(createdPool(nullptr));
    return core ? core->threadCount : 0;
}

unsigned int ThreadPool::getQueueSize() const {
    const ThreadPoolCore* core = static_cast<const ThreadPoolCore*>(createdPool(nullptr));
    return core ? core->ring->size() : 0;
}


// --- TaskHandle ---------------------------------------------------------------

namespace {

constexpr std::uint32_t kStateMask = 3;
constexpr std::uint32_t kWatched = 4;

}  // namespace

TaskHandle::TaskHandle() = default;

TaskHandle::~TaskHandle() = default;

TaskHandle::STATE TaskHandle::getState() const {
    const std::uint32_t state = _state.load(std::memory_order_acquire) & kStateMask;
    if (state != PENDING) detail::HandOverAcquire(this);
    return static_cast<STATE>(state);
}

bool TaskHandle::isDone() const { return getState() != PENDING; }

TaskHandle::STATE TaskHandle::wait() {
    awaitEnd(0);
    return getState();
}

bool TaskHandle::timedWait(unsigned int milliseconds) {
    if (awaitEnd(detail::DeadlineAfter(milliseconds))) return true;
    detail::recordLine(ETIMEDOUT, "WARN: ThreadPool task not done within %u milliseconds.",
                       milliseconds);
    return false;
}

bool TaskHandle::awaitEnd(std::int64_t deadline) {
    for (;;) {
        std::uint32_t word = _state.load(std::memory_order_acquire);
        if ((word & kStateMask) != PENDING) break;
        // The bit first, so that finish() knows to wake this thread.
        if (!(word & kWatched)) {
            if (!_state.compare_exchange_weak(word, word | kWatched)) continue;
            word |= kWatched;
        }
        std::int64_t timeout = -1;
        if (deadline != 0) {
            const std::int64_t now = detail::MonotonicNanos();
            if (now >= deadline) return false;
            timeout = deadline - now;
        }
        // Woken, interrupted, or the task ended before the call: the loop
        // tells them apart.
        detail::FutexWait(&_state, word, timeout);
    }
    detail::HandOverAcquire(this);
    return true;
}

std::string TaskHandle::getExceptionText() const {
    if (getState() != FAILED) return std::string();
    try {
        return _exceptionText;
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not get ThreadPool task exception text");
        return std::string();
    }
}

void TaskHandle::finish(STATE state, const char* text) noexcept {
    if ((_state.load(std::memory_order_acquire) & kStateMask) != PENDING) return;
    if (text) {
        try {
            _exceptionText = text;
        } catch (const std::bad_alloc&) {
            // The state says FAILED all the same.
        }
    }
    // What the task did, for a waiter in a program that checks for races.
    detail::HandOverRelease(this);
    if (_state.exchange(state, std::memory_order_acq_rel) & kWatched) {
        detail::FutexWakeAll(&_state);
    }
}

namespace detail {

// What the pool runs for a task submitted with a handle. Shared by the
// copies a std::function may make; the last copy to go ends a task that
// never ran as DISCARDED.
class TaskRunner {
  public:
    TaskRunner(std::function<void()>&& task, ref_ptr<TaskHandle> handle) noexcept
        : _task(std::move(task)), _handle(std::move(handle)) {}
    // A task that never ran: what it captured goes first, here too.
    ~TaskRunner() {
        _task = nullptr;
        _handle->finish(TaskHandle::DISCARDED, nullptr);
    }
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // The task's captures go before its handle says it ended; an exception
    // goes on to the pool, which writes its line.
    void run() {
        try {
            _task();
        } catch (const std::exception& e) {
            end(TaskHandle::FAILED, e.what());
            throw;
        } catch (...) {
            end(TaskHandle::FAILED, detail::CaughtThreadEnd() ? "ended its thread" : "");
            throw;
        }
        end(TaskHandle::RAN, nullptr);
    }

  private:
    void end(TaskHandle::STATE state, const char* text) noexcept {
        // The text first: it may belong to an exception that the task's
        // captures own.
        std::string copy;
        try {
            if (text) copy = text;
        } catch (const std::bad_alloc&) {
        }
        _task = nullptr;
        _handle->finish(state, text ? copy.c_str() : nullptr);
    }

    std::function<void()> _task;
    ref_ptr<TaskHandle> _handle;
};

}  // namespace detail

ref_ptr<TaskHandle> ThreadPool::queueWithHandle(std::function<void()>&& task, bool wait,
                                                const char* operation) {
    if (!createdPool(operation)) return nullptr;
    if (!task) {
        detail::reportLine(WARN, EINVAL, "WARN: ThreadPool task is empty. Could not %s.", operation);
        return nullptr;
    }
    ref_ptr<TaskHandle> handle = new (std::nothrow) TaskHandle;
    std::shared_ptr<detail::TaskRunner> runner;
    if (handle) {
        try {
            runner = std::make_shared<detail::TaskRunner>(std::move(task), handle);
        } catch (const std::bad_alloc&) {
        }
    }
    if (!runner) {
        char what[64];
        std::snprintf(what, sizeof what, "Could not %s to ThreadPool", operation);
        detail::reportOutOfMemory(what);
        return nullptr;
    }
    std::function<void()> run;
    try {
        run = [runner] { runner->run(); };
    } catch (const std::bad_alloc&) {
        char what[64];
        std::snprintf(what, sizeof what, "Could not %s to ThreadPool", operation);
        detail::reportOutOfMemory(what);
        return nullptr;
    }
    runner.reset();
    if (!queue(std::move(run), wait, operation)) return nullptr;
    return handle;
}

ref_ptr<TaskHandle> ThreadPool::submitTask(std::function<void()> task) {
    return queueWithHandle(std::move(task), true, "submit");
}

ref_ptr<TaskHandle> ThreadPool::trySubmitTask(std::function<void()> task) {
    return queueWithHandle(std::move(task), false, "trySubmit");
}

}  // namespace base
}  // namespace zolvi
