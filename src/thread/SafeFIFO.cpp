#include "zolvi/base/SafeFIFO.h"

#include <apr_errno.h>
#include <apr_queue.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "core/pool.h"
#include "core/report.h"
#include "core/shared_handle.h"
#include "thread/thread_report.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

namespace detail {

// One platform queue and its pool (ring, mutex and conditions), shared by a
// SafeFIFO and its copies. `queue` becomes null when the queue is ended;
// the memory stays until the handle goes.
struct SafeFIFOHandle {
    PoolRef pool;
    // Read by every operation while destroy() may end it.
    std::atomic<apr_queue_t*> queue{nullptr};
    // The ended queue this one replaced, kept as long as this one.
    SharedHandle<SafeFIFOHandle> earlier;
};

}  // namespace detail

namespace {

bool putItem(void* queue, apr_status_t (*call)(apr_queue_t*, void*), void* item,
             const char* report) {
    if (!queue) return false;
    apr_status_t status;
    // The queue answers EINTR when a waiter is woken and finds the queue
    // still full or empty (another thread came first): wait again.
    do {
        status = call(static_cast<apr_queue_t*>(queue), item);
    } while (APR_STATUS_IS_EINTR(status));
    if (status == APR_SUCCESS) return true;
    detail::reportPlatformFailure(WARN, report, status);
    return false;
}

// *item is written only when an item was taken.
bool takeItem(void* queue, apr_status_t (*call)(apr_queue_t*, void**), void** item,
              const char* report) {
    if (!queue) return false;
    void* value = nullptr;
    apr_status_t status;
    do {
        status = call(static_cast<apr_queue_t*>(queue), &value);
    } while (APR_STATUS_IS_EINTR(status));
    if (status == APR_SUCCESS) {
        *item = value;
        return true;
    }
    detail::reportPlatformFailure(WARN, report, status);
    return false;
}

// The queue zeroes its ring without checking that the pool could provide
// it, so a ring that memory cannot hold would be written through a null
// pointer. Asking for the same amount first turns that into a failed
// create().
bool ringFits(unsigned int capacity) noexcept {
    // volatile: the compiler may not drop an allocation whose result is
    // looked at.
    void* volatile probe = std::malloc(static_cast<size_t>(capacity) * sizeof(void*) + 1);
    const bool fits = probe != nullptr;
    std::free(probe);
    return fits;
}

}  // namespace

SafeFIFO::SafeFIFO() = default;

SafeFIFO::SafeFIFO(const SafeFIFO& other) : Referenced(other), _handle(other._handle) {}

SafeFIFO& SafeFIFO::operator=(const SafeFIFO& other) {
    Referenced::operator=(other);
    _handle = other._handle;
    return *this;
}

SafeFIFO::~SafeFIFO() {
    // A copy that still shares a live queue leaves it to the others; a
    // queue ended already needs nothing (and records no failure: letting go
    // of an object never changes what Error says).
    if (_handle && _handle->queue.load() && _handle.use_count() > 1) return;
    if (createdQueue(nullptr)) destroy();
}

void* SafeFIFO::createdQueue(const char* operation) const {
    apr_queue_t* queue = _handle ? _handle->queue.load(std::memory_order_acquire) : nullptr;
    if (!queue && operation) {
        detail::reportLine(WARN, EINVAL, "WARN: SafeFIFO not created. Could not %s.", operation);
    }
    return queue;
}

bool SafeFIFO::create(unsigned int capacity) {
    if (createdQueue(nullptr)) {
        detail::reportFailure(WARN, EINVAL, "WARN: SafeFIFO is already created");
        return false;
    }
    detail::SharedHandle<detail::SafeFIFOHandle> handle =
        detail::NewHandle<detail::SafeFIFOHandle>();
    if (handle) handle->pool = detail::NewPool();
    apr_status_t status = APR_ENOMEM;
    apr_queue_t* queue = nullptr;
    if (handle && handle->pool && handle->pool->get() && ringFits(capacity)) {
        status = apr_queue_create(&queue, capacity, handle->pool->get());
    }
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, "Could not create SafeFIFO.", status);
        return false;
    }
    handle->queue.store(queue, std::memory_order_release);
    // An ended queue stays alive behind the new one, for waiters still
    // leaving it.
    handle->earlier = std::move(_handle);
    _handle = std::move(handle);
    return true;
}

bool SafeFIFO::push(void* item) {
    return putItem(createdQueue("push"), &apr_queue_push, item, "Could not push SafeFIFO.");
}

bool SafeFIFO::tryPush(void* item) {
    return putItem(createdQueue("tryPush"), &apr_queue_trypush, item,
                   "Could not tryPush SafeFIFO.");
}

bool SafeFIFO::pop(void** item) {
    return takeItem(createdQueue("pop"), &apr_queue_pop, item, "Could not pop SafeFIFO.");
}

bool SafeFIFO::tryPop(void** item) {
    return takeItem(createdQueue("tryPop"), &apr_queue_trypop, item, "Could not tryPop SafeFIFO.");
}

unsigned int SafeFIFO::getSize() const {
    apr_queue_t* queue = static_cast<apr_queue_t*>(createdQueue("get size"));
    return queue ? apr_queue_size(queue) : 0;
}

bool SafeFIFO::destroy() {
    apr_queue_t* queue = static_cast<apr_queue_t*>(createdQueue(nullptr));
    if (!queue) {
        // No line for a queue not created, but the failure is recorded.
        detail::recordFailure(EINVAL, "WARN: SafeFIFO not created. Could not destroy.");
        return false;
    }
    // Ended for every copy at once; the memory stays with the handle, so
    // waiters woken by the end can still leave the queue.
    _handle->queue.store(nullptr, std::memory_order_release);
    apr_status_t status = apr_queue_term(queue);
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, "Could not destroy SafeFIFO.", status);
        return false;
    }
    return true;
}

}  // namespace base
}  // namespace zolvi
