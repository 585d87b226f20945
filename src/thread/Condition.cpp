#include "zolvi/base/Condition.h"

#include <cerrno>
#include <new>

#include "core/report.h"
#include "core/shared_handle.h"
#include "thread/thread_platform.h"
#include "thread/thread_report.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

namespace detail {

// One platform condition, shared by a Condition and its copies and released
// by the last of them.
struct ConditionHandle {
    PlatformCondition cond;
    bool live = false;

    ~ConditionHandle() {
        if (!live) return;
        int status = cond.destroy();
        if (status != 0) reportPlatformFailure(WARN, "Error while destroying condition.", status);
    }

    // A new platform condition; 0, or the status of the failure.
    static int Create(SharedHandle<ConditionHandle>* result) noexcept {
        SharedHandle<ConditionHandle> handle = NewHandle<ConditionHandle>();
        if (!handle) return ENOMEM;
        const int status = handle->cond.init();
        if (status != 0) return status;
        handle->live = true;
        *result = std::move(handle);
        return 0;
    }
};

}  // namespace detail

namespace {

void writeInvalid() { detail::reportFailure(WARN, EINVAL, "WARN: Invalid condition"); }

// The mutex a condition binds: the caller's, or a new one of its own (null
// when memory ran out; its platform mutex may be missing too, for the same
// reason, which it has recorded).
Mutex* boundMutex(Mutex* given) noexcept { return given ? given : new (std::nothrow) Mutex; }

}  // namespace

Condition::Condition(Mutex* mutex)
    : _mutex(boundMutex(mutex)), _recursive(dynamic_cast<RecursiveMutex*>(_mutex.get())) {
    int status = 0;
    if (!_mutex) {
        status = ENOMEM;
    } else if (!mutex && !_mutex->platformMutex()) {
        // Mutex() recorded why it has none.
        status = Error::LastCode() != 0 ? Error::LastCode() : ENOMEM;
    } else {
        status = detail::ConditionHandle::Create(&_handle);
    }
    if (status != 0) {
        detail::reportFailure(WARN, status, "WARN: Could not create internal condition");
    }
}

Condition::Condition(const Condition& other)
    : Referenced(other),
      _mutex(other._mutex),
      _recursive(other._recursive),
      _handle(other._handle) {}

Condition& Condition::operator=(const Condition& other) {
    Referenced::operator=(other);
    _handle = other._handle;
    _mutex = other._mutex;
    _recursive = other._recursive;
    return *this;
}

Condition::~Condition() = default;

bool Condition::valid() const noexcept { return _handle && _mutex && _mutex->platformMutex(); }

void* Condition::waitMutex() const {
    void* mutex = _handle ? _mutex->platformMutex() : nullptr;
    if (!mutex) writeInvalid();
    return mutex;
}

// The platform wait releases the mutex however often a RecursiveMutex's
// owner entered it, and other threads may lock it meanwhile: the waiter's
// count is put aside before the wait and given back once it holds the mutex
// again (both while the waiter holds the platform mutex).
unsigned int Condition::setAsideCount() {
    if (!_recursive || !_recursive->heldByCaller(detail::CallingThreadId())) return 0;
    const unsigned int count = _recursive->_count.load(std::memory_order_relaxed);
    _recursive->_count.store(0, std::memory_order_release);
    return count;
}

void Condition::restoreCount(unsigned int count) {
    if (count == 0) return;
    _recursive->_owner.store(detail::CallingThreadId(), std::memory_order_relaxed);
    _recursive->_count.store(count, std::memory_order_release);
}

void Condition::wait() {
    detail::PlatformMutex* mutex = static_cast<detail::PlatformMutex*>(waitMutex());
    if (!mutex) return;
    const unsigned int count = setAsideCount();
    int status = _handle->cond.wait(*mutex);
    restoreCount(count);
    if (status != 0) detail::reportPlatformFailure(WARN, "Could not wait condition.", status);
}

bool Condition::timedWait(unsigned int milliseconds) {
    detail::PlatformMutex* mutex = static_cast<detail::PlatformMutex*>(waitMutex());
    if (!mutex) return false;
    const unsigned int count = setAsideCount();
    int status = _handle->cond.timedWait(*mutex, milliseconds);
    restoreCount(count);
    if (status == 0) return true;
    if (status == ETIMEDOUT) {
        // A normal outcome, so no line; the record tells it from a failure.
        detail::recordLine(ETIMEDOUT, "WARN: Condition not signalled within %u milliseconds.",
                           milliseconds);
    } else {
        detail::reportPlatformFailure(WARN, "Could not timed wait condition.", status);
    }
    return false;
}

void Condition::signal() {
    if (!_handle) return writeInvalid();
    int status = _handle->cond.signal();
    if (status != 0) detail::reportPlatformFailure(WARN, "Could not signal condition.", status);
}

void Condition::broadcast() {
    if (!_handle) return writeInvalid();
    int status = _handle->cond.broadcast();
    if (status != 0) detail::reportPlatformFailure(WARN, "Could not broadcast condition.", status);
}

}  // namespace base
}  // namespace zolvi
