#include "zolvi/base/Thread.h"

#include <apr_errno.h>
#include <apr_thread_proc.h>
#include <apr_time.h>
#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <exception>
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
    PoolRef pool;
    std::atomic<apr_thread_t*> thread{nullptr};
    std::mutex joinMutex;

    ~ThreadHandle() {
        apr_thread_t* running = thread.load();
        if (!running || !pool) return;
        // Nobody joined it and nobody can any more: detach it so that it
        // frees its own resources when it ends, and leave its parent pool to
        // the process-wide pool, since the thread's pool still hangs under it.
        apr_thread_detach(running);
        pool->abandon();
    }
};

std::atomic<int> g_injectedCreationFailure{0};

void FailNextThreadCreation(int status) { g_injectedCreationFailure.store(status); }

int TakeInjectedThreadCreationFailure() { return g_injectedCreationFailure.exchange(0); }

}  // namespace detail

namespace {

class RunnableThread : public Thread {
  public:
    explicit RunnableThread(Runnable* runnable) : Thread(runnable) {}
    void run() override { Thread::run(); }

  protected:
    ~RunnableThread() override = default;
};

// Ends a thread's run: clears the current-thread slot and gives back the
// reference that start() took for the thread (which may delete the object).
// A guard, so that it happens also when run() leaves by pthread_exit.
class RunGuard {
  public:
    explicit RunGuard(Thread* thread) : _thread(thread) { detail::CurrentThreadSlot() = thread; }
    ~RunGuard() {
        detail::CurrentThreadSlot() = nullptr;
        _thread->unref();
    }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

  private:
    Thread* _thread;
};

void* APR_THREAD_FUNC threadEntry(apr_thread_t*, void* data) {
    Thread* thread = static_cast<Thread*>(data);
    RunGuard guard(thread);
    try {
        thread->run();
    } catch (abi::__forced_unwind&) {
        throw;  // pthread_exit unwinding the thread: let it go on
    } catch (const std::bad_alloc& e) {
        detail::reportLine(FATAL, ENOMEM, "FATAL: Thread::run() ended by an exception: %s",
                           e.what());
    } catch (const std::exception& e) {
        detail::reportLine(FATAL, ECANCELED, "FATAL: Thread::run() ended by an exception: %s",
                           e.what());
    } catch (...) {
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
    _handle = handle;
    apr_thread_t* platformThread = nullptr;
    status = detail::TakeInjectedThreadCreationFailure();
    if (status == APR_SUCCESS) {
        status = apr_thread_create(&platformThread, attr, &threadEntry, this, handle->pool->get());
    }
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(FATAL, "Thread::start() Could not create and start thread.",
                                      status);
        _handle.reset();
        // Both references go back without deleting: the caller still holds
        // the object as it did before the call.
        unref_nodelete();
        unref_nodelete();
        return false;
    }
    handle->thread.store(platformThread);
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
    handle->pool.reset();
}

Thread* Thread::CurrentThread() { return static_cast<Thread*>(detail::CurrentThreadSlot()); }

void Thread::Sleep(unsigned int milliseconds) {
    apr_sleep(static_cast<apr_interval_time_t>(milliseconds) * 1000);
}

}  // namespace base
}  // namespace zolvi
