#include "zolvi/base/Mutex.h"

#include <cerrno>
#include <cstdio>

#include "core/shared_handle.h"
#include "thread/thread_platform.h"
#include "thread/thread_report.h"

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

    // A new platform mutex, or null with the failure recorded (a mutex
    // writes nothing to the log).
    static SharedHandle<MutexHandle> Create() noexcept {
        SharedHandle<MutexHandle> handle = NewHandle<MutexHandle>();
        if (!handle) {
            recordLine(ENOMEM, "WARN: Could not create Mutex. Out of memory");
            return nullptr;
        }
        const int status = handle->mutex.init();
        if (status != 0) {
            recordPlatformFailure("Could not create Mutex.", status);
            return nullptr;
        }
        handle->live = true;
        return handle;
    }
};

}  // namespace detail

namespace {

// Status of a call on a Mutex that holds no platform mutex.
constexpr int kNoMutex = -1;

// Records why `operation` failed and answers false. Out of line, so that the
// lock paths stay a call and a test.
__attribute__((noinline, cold)) bool failed(const char* operation, int status) noexcept {
    if (status == kNoMutex) {
        detail::recordLine(EINVAL, "WARN: Mutex has no platform mutex. Could not %s.", operation);
    } else {
        char message[64];
        std::snprintf(message, sizeof message, "Could not %s Mutex.", operation);
        detail::recordPlatformFailure(message, status);
    }
    return false;
}

inline detail::PlatformMutex* platform(void* mutex) noexcept {
    return static_cast<detail::PlatformMutex*>(mutex);
}

}  // namespace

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
    const int status = _mutex ? platform(_mutex)->lock() : kNoMutex;
    return status == 0 || failed("lock", status);
}

bool Mutex::unlock() ZOLVI_NO_THREAD_SAFETY_ANALYSIS {
    const int status = _mutex ? platform(_mutex)->unlock() : kNoMutex;
    return status == 0 || failed("unlock", status);
}

bool Mutex::trylock() ZOLVI_NO_THREAD_SAFETY_ANALYSIS {
    const int status = _mutex ? platform(_mutex)->trylock() : kNoMutex;
    return status == 0 || failed("trylock", status);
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
    if (!_mutex) return failed("destroy", kNoMutex);
    detail::SharedHandle<detail::MutexHandle> handle = std::move(_handle);
    _mutex = nullptr;
    // Copies still using it keep it; the last user releases it.
    if (handle.use_count() > 1) return true;
    handle->live = false;
    const int status = handle->mutex.destroy();
    return status == 0 || failed("destroy", status);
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
    if (!heldByCaller(detail::CallingThreadId())) {
        detail::recordLine(EPERM,
                           "WARN: RecursiveMutex not held by the calling thread. Could not "
                           "unlock.");
        return false;
    }
    const unsigned int count = _count.load(std::memory_order_relaxed) - 1;
    _count.store(count, std::memory_order_release);
    if (count > 0) return false;
    return Mutex::unlock();
}

}  // namespace base
}  // namespace zolvi
