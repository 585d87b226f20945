#include "zolvi/base/Mutex.h"

#include <new>

#include "core/shared_handle.h"
#include "thread/thread_platform.h"

namespace zolvi {
namespace base {

namespace detail {

// One platform mutex, shared by a Mutex and its copies and released by the
// last of them.
struct MutexHandle {
    PlatformMutex mutex;
    bool live = false;
    // Mutexes replaced by create_mutex, kept until the last user goes.
    SharedHandle<MutexHandle> replaced;

    ~MutexHandle() {
        if (live) mutex.destroy();
    }

    static SharedHandle<MutexHandle> Create() {
        SharedHandle<MutexHandle> handle(new (std::nothrow) MutexHandle);
        if (!handle || handle->mutex.init() != 0) return nullptr;
        handle->live = true;
        return handle;
    }
};

}  // namespace detail

Mutex::Mutex()
    : _handle(detail::MutexHandle::Create()), _mutex(_handle ? &_handle->mutex : nullptr) {}

Mutex::Mutex(const Mutex& other)
    : Referenced(other), _handle(other._handle), _mutex(other._mutex) {}

Mutex& Mutex::operator=(const Mutex& other) {
    Referenced::operator=(other);
    _handle = other._handle;
    _mutex = other._mutex;
    return *this;
}

Mutex::~Mutex() = default;

bool Mutex::lock() ZOLVI_NO_THREAD_SAFETY_ANALYSIS {
    return _mutex && static_cast<detail::PlatformMutex*>(_mutex)->lock() == 0;
}

bool Mutex::unlock() ZOLVI_NO_THREAD_SAFETY_ANALYSIS {
    return _mutex && static_cast<detail::PlatformMutex*>(_mutex)->unlock() == 0;
}

bool Mutex::trylock() ZOLVI_NO_THREAD_SAFETY_ANALYSIS {
    return _mutex && static_cast<detail::PlatformMutex*>(_mutex)->trylock() == 0;
}

bool Mutex::create_mutex() {
    detail::SharedHandle<detail::MutexHandle> fresh = detail::MutexHandle::Create();
    if (!fresh) return false;
    // A thread may still hold the old mutex: it is kept, not destroyed.
    if (_handle) fresh->replaced = std::move(_handle);
    _handle = std::move(fresh);
    _mutex = &_handle->mutex;
    return true;
}

bool Mutex::destroy_mutex() {
    if (!_mutex) return false;
    detail::SharedHandle<detail::MutexHandle> handle = std::move(_handle);
    _mutex = nullptr;
    // Copies still using it keep it; the last user releases it.
    if (handle.use_count() > 1) return true;
    handle->live = false;
    return handle->mutex.destroy() == 0;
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

bool RecursiveMutex::enter(bool wait) ZOLVI_NO_THREAD_SAFETY_ANALYSIS {
    const std::uintptr_t me = detail::CallingThreadId();
    if (heldByCaller(me)) {
        // Only the owner writes the count while it holds the mutex.
        _count.store(_count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        return false;
    }
    if (!(wait ? Mutex::lock() : Mutex::trylock())) return false;
    _owner.store(me, std::memory_order_relaxed);
    _count.store(1, std::memory_order_release);
    return true;
}

bool RecursiveMutex::lock() ZOLVI_NO_THREAD_SAFETY_ANALYSIS { return enter(true); }

bool RecursiveMutex::trylock() ZOLVI_NO_THREAD_SAFETY_ANALYSIS { return enter(false); }

bool RecursiveMutex::unlock() ZOLVI_NO_THREAD_SAFETY_ANALYSIS {
    if (!heldByCaller(detail::CallingThreadId())) return false;
    const unsigned int count = _count.load(std::memory_order_relaxed) - 1;
    _count.store(count, std::memory_order_release);
    if (count > 0) return false;
    return Mutex::unlock();
}

}  // namespace base
}  // namespace zolvi
