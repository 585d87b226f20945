#include "zolvi/base/Mutex.h"

#include <apr_thread_mutex.h>

#include <new>

#include "core/pool.h"
#include "core/shared_handle.h"
#include "thread/thread_platform.h"

namespace zolvi {
namespace base {

namespace detail {

// One platform mutex and the pool it lives in, shared by a Mutex and its
// copies. Releasing the pool destroys the mutex.
struct MutexHandle {
    PoolRef pool;
    apr_thread_mutex_t* mutex = nullptr;
    // Mutexes replaced by create_mutex, kept alive until the last user goes.
    SharedHandle<MutexHandle> replaced;

    static SharedHandle<MutexHandle> Create() {
        PoolRef pool = NewPool();
        if (!pool || !pool->get()) return nullptr;
        apr_thread_mutex_t* mutex = nullptr;
        if (apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_UNNESTED, pool->get()) !=
                APR_SUCCESS ||
            !mutex) {
            return nullptr;
        }
        SharedHandle<MutexHandle> handle(new (std::nothrow) MutexHandle);
        if (!handle) return nullptr;
        handle->pool = std::move(pool);
        handle->mutex = mutex;
        return handle;
    }
};

}  // namespace detail

Mutex::Mutex() : _handle(detail::MutexHandle::Create()) {}

Mutex::Mutex(const Mutex& other) : Referenced(other), _handle(other._handle) {}

Mutex& Mutex::operator=(const Mutex& other) {
    Referenced::operator=(other);
    _handle = other._handle;
    return *this;
}

Mutex::~Mutex() = default;

void* Mutex::platformMutex() const noexcept { return _handle ? _handle->mutex : nullptr; }

bool Mutex::lock() ZOLVI_NO_THREAD_SAFETY_ANALYSIS {
    apr_thread_mutex_t* mutex = static_cast<apr_thread_mutex_t*>(platformMutex());
    return mutex && apr_thread_mutex_lock(mutex) == APR_SUCCESS;
}

bool Mutex::unlock() ZOLVI_NO_THREAD_SAFETY_ANALYSIS {
    apr_thread_mutex_t* mutex = static_cast<apr_thread_mutex_t*>(platformMutex());
    return mutex && apr_thread_mutex_unlock(mutex) == APR_SUCCESS;
}

bool Mutex::trylock() ZOLVI_NO_THREAD_SAFETY_ANALYSIS {
    apr_thread_mutex_t* mutex = static_cast<apr_thread_mutex_t*>(platformMutex());
    return mutex && apr_thread_mutex_trylock(mutex) == APR_SUCCESS;
}

bool Mutex::create_mutex() {
    detail::SharedHandle<detail::MutexHandle> fresh = detail::MutexHandle::Create();
    if (!fresh) return false;
    // A thread may still hold the old mutex: it is kept, not destroyed.
    if (_handle && _handle->mutex) fresh->replaced = std::move(_handle);
    _handle = std::move(fresh);
    return true;
}

bool Mutex::destroy_mutex() {
    if (!_handle || !_handle->mutex) return false;
    apr_thread_mutex_t* mutex = _handle->mutex;
    _handle->mutex = nullptr;
    return apr_thread_mutex_destroy(mutex) == APR_SUCCESS;
}

RecursiveMutex::RecursiveMutex() : _owner(0), _count(0) {}

RecursiveMutex::RecursiveMutex(const RecursiveMutex& other)
    : Mutex(other),
      _owner(other._owner.load(std::memory_order_relaxed)),
      _count(other._count.load(std::memory_order_acquire)) {}

RecursiveMutex& RecursiveMutex::operator=(const RecursiveMutex& other) {
    Mutex::operator=(other);
    _owner.store(other._owner.load(std::memory_order_relaxed), std::memory_order_relaxed);
    _count.store(other._count.load(std::memory_order_acquire), std::memory_order_release);
    return *this;
}

RecursiveMutex::~RecursiveMutex() = default;

bool RecursiveMutex::heldByCaller(std::uintptr_t me) const noexcept {
    return _count.load(std::memory_order_acquire) > 0 &&
           _owner.load(std::memory_order_relaxed) == me;
}

bool RecursiveMutex::lock() ZOLVI_NO_THREAD_SAFETY_ANALYSIS {
    const std::uintptr_t me = detail::CallingThreadId();
    if (heldByCaller(me)) {
        // Only the owner writes the count while it holds the mutex.
        _count.store(_count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        return false;
    }
    if (!Mutex::lock()) return false;
    _owner.store(me, std::memory_order_relaxed);
    _count.store(1, std::memory_order_release);
    return true;
}

bool RecursiveMutex::trylock() ZOLVI_NO_THREAD_SAFETY_ANALYSIS {
    const std::uintptr_t me = detail::CallingThreadId();
    if (heldByCaller(me)) {
        _count.store(_count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        return false;
    }
    if (!Mutex::trylock()) return false;
    _owner.store(me, std::memory_order_relaxed);
    _count.store(1, std::memory_order_release);
    return true;
}

bool RecursiveMutex::unlock() ZOLVI_NO_THREAD_SAFETY_ANALYSIS {
    if (!heldByCaller(detail::CallingThreadId())) return false;
    const unsigned int count = _count.load(std::memory_order_relaxed) - 1;
    _count.store(count, std::memory_order_release);
    if (count > 0) return false;
    return Mutex::unlock();
}

}  // namespace base
}  // namespace zolvi
