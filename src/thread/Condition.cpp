#include "zolvi/base/Condition.h"

#include <cerrno>
#include <new>

#include "core/report.h"
#include "core/shared_handle.h"
#include "thread/thread_platform.h"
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

    static SharedHandle<ConditionHandle> Create() {
        SharedHandle<ConditionHandle> handle(new (std::nothrow) ConditionHandle);
        if (!handle || handle->cond.init() != 0) return nullptr;
        handle->live = true;
        return handle;
    }
};

}  // namespace detail

namespace {

void writeInvalid() { notify(WARN) << "WARN: Invalid condition" << std::endl; }

}  // namespace

Condition::Condition(Mutex* mutex)
    : _mutex(mutex ? mutex : new Mutex), _recursive(dynamic_cast<RecursiveMutex*>(_mutex.get())) {
    _handle = detail::ConditionHandle::Create();
    if (!_handle) notify(WARN) << "WARN: Could not create internal condition" << std::endl;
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
    if (status != ETIMEDOUT) {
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
