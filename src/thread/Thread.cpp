#include "zolvi/base/Thread.h"

#include <apr_errno.h>
#include <apr_thread_proc.h>
#include <apr_time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>

#include "core/pool.h"
#include "core/report.h"
#include "core/shared_handle.h"
#include "thread/thread_platform.h"
#include "thread/thread_report.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

namespace detail {

// One started platform thread, shared by a Thread and its copies. The pool
// holds the thread's attributes, and the runtime makes the thread's own pool
// a child of it: it must outlive the platform thread, so it is released
// after join and never before.
struct ThreadHandle {
    // Whether run() has returned, and a futex word for timedJoin().
    enum : std::uint32_t { kRunning = 0, kEnded = 1, kRunningWatched = 2 };

    PoolRef pool;
    std::atomic<apr_thread_t*> thread{nullptr};
    std::mutex joinMutex;
    // Set once the platform thread has been joined.
    std::atomic<bool> joined{false};
    // The object whose run() the platform thread calls.
    Thread* owner = nullptr;
    // The platform thread's own reference to this handle, set by start()
    // and taken over by the thread when it begins, so that a handle
    // replaced by another start() lives until its thread is done with it.
    SharedHandle<ThreadHandle> self;
    std::atomic<std::uint32_t> ended{kRunning};

    ~ThreadHandle() {
        apr_thread_t* running = thread.load();
        if (!running || !pool) return;
        // Nobody joined it and nobody can any more: detach it so that it
        // frees its own resources when it ends, and leave its parent pool to
        // the process-wide pool, since the thread's pool still hangs under it.
        apr_thread_detach(running);
        pool->abandon();
    }

    // The end of run(): wakes the threads waiting in timedJoin(), if any.
    void markEnded() noexcept {
        if (ended.exchange(kEnded, std::memory_order_acq_rel) == kRunningWatched) {
            FutexWakeAll(&ended);
        }
    }
};

std::atomic<int> g_injectedCreationFailure{0};
// Creations still to let through before the injected failure.
std::atomic<int> g_creationsBeforeFailure{0};

void FailNextThreadCreation(int status, int after) {
    g_creationsBeforeFailure.store(after);
    g_injectedCreationFailure.store(status);
}

std::atomic<void (*)(void*)> g_createdHook{nullptr};
std::atomic<void*> g_createdHookContext{nullptr};

void SetThreadCreatedHook(void (*hook)(void* context), void* context) {
    g_createdHookContext.store(context);
    g_createdHook.store(hook);
}

int TakeInjectedThreadCreationFailure() {
    if (g_injectedCreationFailure.load() == 0) return 0;
    if (g_creationsBeforeFailure.fetch_sub(1) > 0) return 0;
    return g_injectedCreationFailure.exchange(0);
}

}  // namespace detail

namespace {

class RunnableThread : public Thread {
  public:
    explicit RunnableThread(Runnable* runnable) : Thread(runnable) {}
    void run() override { Thread::run(); }

  protected:
    ~RunnableThread() override = default;
};

// Runs a function (never empty: Create refuses that). A copy of an empty
// one still runs as Thread's run() without a Runnable (the FATAL line).
class FunctionThread : public Thread {
  public:
    explicit FunctionThread(std::function<void()>&& function) noexcept
        : _function(std::move(function)) {}
    void run() override {
        if (_function) {
            _function();
        } else {
            Thread::run();
        }
    }

  protected:
    ~FunctionThread() override = default;

  private:
    std::function<void()> _function;
};

// Ends a thread's run: marks the run ended, clears the current-thread slot
// and gives back the reference that start() took for the thread (which may
// delete the object). A guard, so that it happens also when run() leaves by
// pthread_exit.
class RunGuard {
  public:
    RunGuard(Thread* thread, detail::ThreadHandle* handle) : _thread(thread), _handle(handle) {
        detail::CurrentThreadSlot() = thread;
    }
    ~RunGuard() {
        _handle->markEnded();
        detail::CurrentThreadSlot() = nullptr;
        _thread->unref();
    }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

  private:
    Thread* _thread;
    detail::ThreadHandle* _handle;
};

void* APR_THREAD_FUNC threadEntry(apr_thread_t*, void* data) {
    detail::ThreadHandle* handle = static_cast<detail::ThreadHandle*>(data);
    // Released last, after the guard: the handle outlives everything this
    // thread does with it.
    const detail::SharedHandle<detail::ThreadHandle> keep = std::move(handle->self);
    RunGuard guard(handle->owner, handle);
    Thread* thread = handle->owner;
    try {
        thread->run();
    } catch (const std::bad_alloc& e) {
        detail::reportLine(FATAL, ENOMEM, "FATAL: Thread::run() ended by an exception: %s",
                           e.what());
    } catch (const std::exception& e) {
        detail::reportLine(FATAL, ECANCELED, "FATAL: Thread::run() ended by an exception: %s",
                           e.what());
    } catch (...) {
        // pthread_exit unwinding the thread: let it go on.
        if (detail::CaughtThreadEnd()) throw;
        detail::reportFailure(FATAL, ECANCELED, "FATAL: Thread::run() ended by an exception");
    }
    return nullptr;
}

}  // namespace

Thread::Thread(Runnable* runnable) : _runnable(runnable) {}

Thread::Thread(const Thread& other)
    : Referenced(other), Runnable(other), _handle(other._handle), _runnable(other._runnable) {}

Thread& Thread::operator=(const Thread& other) {
    Referenced::operator=(other);
    _handle = other._handle;
    _runnable = other._runnable;
    return *this;
}

Thread::~Thread() {
    // A warning, not a failure: nothing the caller asked for failed, so
    // Error is left as it is.
    if (_handle && _handle->thread.load()) {
        notify(WARN) << "WARN: zolvi.base.Thread.dtor() Thread implementation is not null. Is "
                        "currently alive?"
                     << std::endl;
    }
}

Thread* Thread::Create(Runnable* runnable) {
    Thread* thread = new (std::nothrow) RunnableThread(runnable);
    if (!thread) detail::reportOutOfMemory("Thread::Create() Could not create thread");
    return thread;
}

Thread* Thread::Create(std::function<void()> function) {
    if (!function) {
        // A thread that could only fail when it runs is refused here, where
        // the caller can still see why.
        detail::reportFailure(WARN, EINVAL,
                              "WARN: Thread::Create() function is empty. Could not create thread.");
        return nullptr;
    }
    Thread* thread = new (std::nothrow) FunctionThread(std::move(function));
    if (!thread) detail::reportOutOfMemory("Thread::Create() Could not create thread");
    return thread;
}

void Thread::run() {
    if (_runnable) {
        _runnable->run();
    } else {
        detail::reportFailure(FATAL, EINVAL,
                              "FATAL: Could not run thread without a Runnable object");
    }
}

bool Thread::start() {
    if (referenceCount() == 0) {
        // The start goes on, so this records no failure.
        notify(WARN) << "WARN: Use ref_ptr<> before call Thread::start()" << std::endl;
    }
    // Memory that runs out for the handle or its pool fails the attributes,
    // which live in that pool.
    detail::SharedHandle<detail::ThreadHandle> handle = detail::NewHandle<detail::ThreadHandle>();
    if (handle) handle->pool = detail::NewPool();
    apr_threadattr_t* attr = nullptr;
    apr_status_t status = APR_ENOMEM;
    if (handle && handle->pool && handle->pool->get()) {
        status = apr_threadattr_create(&attr, handle->pool->get());
    }
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(FATAL, "Thread::start() Could not create thread attributes.",
                                      status);
        return false;
    }

    // One reference for the new thread, given back when its run ends, and
    // one held here until the platform thread is recorded: a thread that
    // ends at once must not delete the object under this call.
    ref();
    ref();
    handle->owner = this;
    handle->self = handle;
    // Held until the platform thread is recorded: a join (from any thread,
    // the new one's successors included) that comes before waits for it,
    // instead of taking the thread for one never started and leaving it
    // unjoined.
    std::unique_lock<std::mutex> recording(handle->joinMutex);
    _handle = handle;
    apr_thread_t* platformThread = nullptr;
    status = detail::TakeInjectedThreadCreationFailure();
    if (status == APR_SUCCESS) {
        status = apr_thread_create(&platformThread, attr, &threadEntry, handle.get(),
                                   handle->pool->get());
    }
    if (status != APR_SUCCESS) {
        recording.unlock();
        detail::reportPlatformFailure(FATAL, "Thread::start() Could not create and start thread.",
                                      status);
        handle->self.reset();
        _handle.reset();
        // Both references go back without deleting: the caller still holds
        // the object as it did before the call.
        unref_nodelete();
        unref_nodelete();
        return false;
    }
    if (auto hook = detail::g_createdHook.load(std::memory_order_relaxed)) {
        hook(detail::g_createdHookContext.load());
    }
    handle->thread.store(platformThread);
    recording.unlock();
    unref();  // may delete this when the thread has ended and nobody holds it
    return true;
}

void Thread::join() {
    detail::SharedHandle<detail::ThreadHandle> handle = _handle;
    if (!handle) return;
    std::lock_guard<std::mutex> lock(handle->joinMutex);
    apr_thread_t* platformThread = handle->thread.load();
    if (!platformThread) return;
    apr_status_t exitStatus = APR_SUCCESS;
    apr_status_t status = apr_thread_join(&exitStatus, platformThread);
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, "Thread::join() Could not join thread.", status);
        return;
    }
    handle->thread.store(nullptr);
    handle->joined.store(true, std::memory_order_release);
    handle->pool.reset();
}

bool Thread::isRunning() const {
    const detail::ThreadHandle* handle = _handle.get();
    return handle && handle->ended.load(std::memory_order_acquire) != detail::ThreadHandle::kEnded;
}

bool Thread::timedJoin(unsigned int milliseconds) {
    detail::SharedHandle<detail::ThreadHandle> handle = _handle;
    // (A thread still being recorded by its start() has no platform thread
    // yet, but is not joined: it is waited for like any other.)
    if (!handle || handle->joined.load(std::memory_order_acquire)) return true;
    const std::int64_t deadline = detail::DeadlineAfter(milliseconds);
    for (;;) {
        std::uint32_t state = handle->ended.load(std::memory_order_acquire);
        if (state == detail::ThreadHandle::kEnded) break;
        // Tells the thread that someone sleeps on the word, so that its end
        // wakes them; a thread nobody waits for ends without a system call.
        if (state == detail::ThreadHandle::kRunning &&
            !handle->ended.compare_exchange_weak(state, detail::ThreadHandle::kRunningWatched,
                                                 std::memory_order_acq_rel)) {
            continue;
        }
        const std::int64_t now = detail::MonotonicNanos();
        if (now >= deadline) {
            detail::recordLine(ETIMEDOUT, "WARN: Thread not ended within %u milliseconds.",
                               milliseconds);
            return false;
        }
        detail::FutexWait(&handle->ended, detail::ThreadHandle::kRunningWatched, deadline - now);
    }
    // run() has returned: the platform thread is leaving, and the join waits
    // only for that.
    Thread::join();
    return !handle->thread.load();
}

Thread* Thread::CurrentThread() { return static_cast<Thread*>(detail::CurrentThreadSlot()); }

void Thread::Sleep(unsigned int milliseconds) {
    apr_sleep(static_cast<apr_interval_time_t>(milliseconds) * 1000);
}

}  // namespace base
}  // namespace zolvi
