#include "zolvi/base/Condition.h"

#include <apr_errno.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>

#include <new>

#include "core/pool.h"
#include "core/report.h"
#include "core/shared_handle.h"
#include "thread/thread_platform.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

namespace detail {

// One platform condition and its pool, shared by a Condition and its copies.
struct ConditionHandle {
    PoolRef pool;
    apr_thread_cond_t* cond = nullptr;

    ~ConditionHandle() {
        if (!cond) return;
        apr_status_t status = apr_thread_cond_destroy(cond);
        if (status != APR_SUCCESS) {
            reportPlatformFailure(WARN, "Error while destroying condition.", status);
        }
    }

    static SharedHandle<ConditionHandle> Create() {
        PoolRef pool = NewPool();
        if (!pool || !pool->get()) return nullptr;
        apr_thread_cond_t* cond = nullptr;
        if (apr_thread_cond_create(&cond, pool->get()) != APR_SUCCESS || !cond) return nullptr;
        SharedHandle<ConditionHandle> handle(new (std::nothrow) ConditionHandle);
        if (!handle) return nullptr;
        handle->pool = std::move(pool);
        handle->cond = cond;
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
      _handle(other._handle),
      _mutex(other._mutex),
      _recursive(other._recursive) {}

Condition& Condition::operator=(const Condition& other) {
    Referenced::operator=(other);
    _handle = other._handle;
    _mutex = other._mutex;
    _recursive = other._recursive;
    return *this;
}

Condition::~Condition() = default;

void* Condition::waitMutex() const {
    void* mutex = _handle && _handle->cond ? _mutex->platformMutex() : nullptr;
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
    apr_thread_mutex_t* mutex = static_cast<apr_thread_mutex_t*>(waitMutex());
    if (!mutex) return;
    const unsigned int count = setAsideCount();
    apr_status_t status = apr_thread_cond_wait(_handle->cond, mutex);
    restoreCount(count);
    if (status != APR_SUCCESS)
        detail::reportPlatformFailure(WARN, "Could not wait condition.", status);
}

bool Condition::timedWait(unsigned int milliseconds) {
    apr_thread_mutex_t* mutex = static_cast<apr_thread_mutex_t*>(waitMutex());
    if (!mutex) return false;
    const apr_interval_time_t timeout = static_cast<apr_interval_time_t>(milliseconds) * 1000;
    const unsigned int count = setAsideCount();
    apr_status_t status = apr_thread_cond_timedwait(_handle->cond, mutex, timeout);
    restoreCount(count);
    if (status == APR_SUCCESS) return true;
    if (!APR_STATUS_IS_TIMEUP(status)) {
        detail::reportPlatformFailure(WARN, "Could not timed wait condition.", status);
    }
    return false;
}

void Condition::signal() {
    if (!_handle || !_handle->cond) return writeInvalid();
    apr_status_t status = apr_thread_cond_signal(_handle->cond);
    if (status != APR_SUCCESS)
        detail::reportPlatformFailure(WARN, "Could not signal condition.", status);
}

void Condition::broadcast() {
    if (!_handle || !_handle->cond) return writeInvalid();
    apr_status_t status = apr_thread_cond_broadcast(_handle->cond);
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, "Could not broadcast condition.", status);
    }
}

}  // namespace base
}  // namespace zolvi
