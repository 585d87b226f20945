#include "zolvi/base/ReadWriteLock.h"

#include <apr_errno.h>
#include <apr_thread_rwlock.h>

#include <cerrno>
#include <mutex>

#include "core/pool.h"
#include "core/report.h"
#include "core/shared_handle.h"
#include "thread/thread_report.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

namespace detail {

// One platform lock and its pool, shared by a ReadWriteLock and its copies;
// releasing the pool releases a lock that was not destroyed explicitly.
struct ReadWriteLockHandle {
    PoolRef pool;
    apr_thread_rwlock_t* lock = nullptr;
};

}  // namespace detail

namespace {

// The five lock operations share one shape: the name, the call, the report.
struct LockOperation {
    const char* name;
    apr_status_t (*call)(apr_thread_rwlock_t*);
    const char* report;
};

const LockOperation kOperations[] = {
    {"lockRead", &apr_thread_rwlock_rdlock, "Could not lockRead ReadWriteLock."},
    {"tryLockRead", &apr_thread_rwlock_tryrdlock, "Could not tryLockRead ReadWriteLock."},
    {"lockWrite", &apr_thread_rwlock_wrlock, "Could not lockWrite ReadWriteLock."},
    {"tryLockWrite", &apr_thread_rwlock_trywrlock, "Could not tryLockWrite ReadWriteLock."},
    {nullptr, &apr_thread_rwlock_unlock, "Could not unlock ReadWriteLock."},
};

enum { kLockRead, kTryLockRead, kLockWrite, kTryLockWrite, kUnlock };

// Serialises the creations that guards make on first use. Taken only while a
// lock has none, so one for every lock costs nothing once they are made.
std::mutex& guardCreationMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

ReadWriteLock::ReadWriteLock() = default;

ReadWriteLock::ReadWriteLock(const ReadWriteLock& other)
    : Referenced(other), _handle(other._handle), _live(other._live.load()) {}

ReadWriteLock& ReadWriteLock::operator=(const ReadWriteLock& other) {
    Referenced::operator=(other);
    _handle = other._handle;
    _live.store(other._live.load());
    return *this;
}

ReadWriteLock::~ReadWriteLock() {
    // A copy that still shares a live lock leaves it to the others.
    if (_handle && _handle->lock && _handle.use_count() > 1) return;
    if (!createdLock(nullptr)) {
        // The usual end of a lock destroyed explicitly: the line, but no
        // failure recorded, so that letting go of an object never changes
        // what Error says about the caller's last operation.
        notify(WARN) << "WARN: ReadWriteLock not created. Could not destroy." << std::endl;
        return;
    }
    destroy();
}

void* ReadWriteLock::createdLock(const char* operation) const {
    const detail::ReadWriteLockHandle* live = _live.load(std::memory_order_acquire);
    apr_thread_rwlock_t* lock = live ? live->lock : nullptr;
    if (!lock && operation) {
        detail::reportLine(WARN, EINVAL, "WARN: ReadWriteLock not created. Could not %s.",
                           operation);
    }
    return lock;
}

bool ReadWriteLock::create() {
    if (createdLock(nullptr)) {
        detail::reportFailure(WARN, EINVAL, "WARN: ReadWriteLock is already created");
        return false;
    }
    detail::SharedHandle<detail::ReadWriteLockHandle> handle =
        detail::NewHandle<detail::ReadWriteLockHandle>();
    if (handle) handle->pool = detail::NewPool();
    apr_status_t status = APR_ENOMEM;
    if (handle && handle->pool && handle->pool->get()) {
        status = apr_thread_rwlock_create(&handle->lock, handle->pool->get());
    }
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, "Could not create ReadWriteLock.", status);
        return false;
    }
    _handle = std::move(handle);
    _live.store(_handle.get(), std::memory_order_release);
    return true;
}

bool ReadWriteLock::guardLock(bool write) {
    if (!createdLock(nullptr)) {
        std::lock_guard<std::mutex> creation(guardCreationMutex());
        // Another guard may have made it while this one waited.
        if (!createdLock(nullptr) && !create()) return false;
    }
    return lockOperation(write ? kLockWrite : kLockRead);
}

bool ReadWriteLock::lockOperation(int which) {
    const LockOperation& operation = kOperations[which];
    apr_thread_rwlock_t* lock = static_cast<apr_thread_rwlock_t*>(createdLock(operation.name));
    if (!lock) {
        // unlock() writes no line for a lock not created.
        if (!operation.name) {
            detail::recordFailure(EINVAL, "WARN: ReadWriteLock not created. Could not unlock.");
        }
        return false;
    }
    apr_status_t status = operation.call(lock);
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, operation.report, status);
        return false;
    }
    return true;
}

// The five share lockOperation, whose locking the analysis cannot follow.
bool ReadWriteLock::lockRead() ZOLVI_NO_THREAD_SAFETY_ANALYSIS {
    return lockOperation(kLockRead);
}
bool ReadWriteLock::tryLockRead() ZOLVI_NO_THREAD_SAFETY_ANALYSIS {
    return lockOperation(kTryLockRead);
}
bool ReadWriteLock::lockWrite() ZOLVI_NO_THREAD_SAFETY_ANALYSIS {
    return lockOperation(kLockWrite);
}
bool ReadWriteLock::tryLockWrite() ZOLVI_NO_THREAD_SAFETY_ANALYSIS {
    return lockOperation(kTryLockWrite);
}
bool ReadWriteLock::unlock() ZOLVI_NO_THREAD_SAFETY_ANALYSIS { return lockOperation(kUnlock); }

bool ReadWriteLock::destroy() {
    apr_thread_rwlock_t* lock = static_cast<apr_thread_rwlock_t*>(createdLock("destroy"));
    if (!lock) return false;
    apr_status_t status = apr_thread_rwlock_destroy(lock);
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, "Could not destroy ReadWriteLock.", status);
        return false;
    }
    _handle->lock = nullptr;
    _live.store(nullptr, std::memory_order_release);
    _handle.reset();
    return true;
}

}  // namespace base
}  // namespace zolvi
