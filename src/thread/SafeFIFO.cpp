#include "zolvi/base/SafeFIFO.h"

#include <apr_errno.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "core/report.h"
#include "core/shared_handle.h"
#include "thread/bounded_ring.h"
#include "thread/thread_platform.h"
#include "thread/thread_report.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

namespace detail {

using FifoRing = BoundedRing<void*>;

// One ring, shared by a SafeFIFO and its copies. `queue` becomes null when
// the ring is ended; the ring itself stays until the handle goes, so that
// threads still leaving it never touch freed memory.
struct SafeFIFOHandle {
    std::unique_ptr<FifoRing> ring;
    // Read by every operation while destroy() may end it.
    std::atomic<FifoRing*> queue{nullptr};
    // The ended queue this one replaced, kept as long as this one.
    SharedHandle<SafeFIFOHandle> earlier;
};

}  // namespace detail

namespace {

using detail::FifoRing;
using detail::RingResult;

inline FifoRing* ring(void* queue) noexcept { return static_cast<FifoRing*>(queue); }

// The answer of an operation that did not add or take an item: a full or
// empty ring makes the runtime's "try again" status, an ended one its end
// of file, as the queue has always answered them.
__attribute__((cold, noinline)) bool failed(RingResult result, const char* report) noexcept {
    detail::reportPlatformFailure(WARN, report, result == RingResult::kEnded ? APR_EOF : EAGAIN);
    return false;
}

__attribute__((cold, noinline)) bool timedOut(const char* state, unsigned int milliseconds,
                                              const char* operation) noexcept {
    detail::recordLine(ETIMEDOUT, "WARN: SafeFIFO %s for %u milliseconds. Could not %s.", state,
                       milliseconds, operation);
    return false;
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
    FifoRing* queue = _handle ? _handle->queue.load(std::memory_order_acquire) : nullptr;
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
    if (handle) handle->ring = FifoRing::Create(capacity);
    if (!handle || !handle->ring) {
        detail::reportPlatformFailure(WARN, "Could not create SafeFIFO.", APR_ENOMEM);
        return false;
    }
    handle->queue.store(handle->ring.get(), std::memory_order_release);
    // An ended queue stays alive behind the new one, for waiters still
    // leaving it.
    handle->earlier = std::move(_handle);
    _handle = std::move(handle);
    return true;
}

bool SafeFIFO::push(void* item) {
    void* queue = createdQueue("push");
    if (!queue) return false;
    const RingResult result = ring(queue)->push(item, 0);
    return result == RingResult::kDone || failed(result, "Could not push SafeFIFO.");
}

bool SafeFIFO::tryPush(void* item) {
    void* queue = createdQueue("tryPush");
    if (!queue) return false;
    const RingResult result = ring(queue)->tryPush(item);
    return result == RingResult::kDone || failed(result, "Could not tryPush SafeFIFO.");
}

bool SafeFIFO::timedPush(void* item, unsigned int milliseconds) {
    void* queue = createdQueue("timedPush");
    if (!queue) return false;
    const RingResult result = ring(queue)->push(item, detail::DeadlineAfter(milliseconds));
    if (result == RingResult::kDone) return true;
    if (result == RingResult::kTimedOut) return timedOut("full", milliseconds, "timedPush");
    return failed(result, "Could not timedPush SafeFIFO.");
}

bool SafeFIFO::pop(void** item) {
    void* queue = createdQueue("pop");
    if (!queue) return false;
    void* value = nullptr;
    const RingResult result = ring(queue)->pop(&value, 0);
    if (result != RingResult::kDone) return failed(result, "Could not pop SafeFIFO.");
    *item = value;
    return true;
}

bool SafeFIFO::tryPop(void** item) {
    void* queue = createdQueue("tryPop");
    if (!queue) return false;
    void* value = nullptr;
    const RingResult result = ring(queue)->tryPop(&value);
    if (result != RingResult::kDone) return failed(result, "Could not tryPop SafeFIFO.");
    *item = value;
    return true;
}

bool SafeFIFO::timedPop(void** item, unsigned int milliseconds) {
    void* queue = createdQueue("timedPop");
    if (!queue) return false;
    void* value = nullptr;
    const RingResult result = ring(queue)->pop(&value, detail::DeadlineAfter(milliseconds));
    if (result == RingResult::kTimedOut) return timedOut("empty", milliseconds, "timedPop");
    if (result != RingResult::kDone) return failed(result, "Could not timedPop SafeFIFO.");
    *item = value;
    return true;
}

unsigned int SafeFIFO::getSize() const {
    void* queue = createdQueue("get size");
    return queue ? ring(queue)->size() : 0;
}

bool SafeFIFO::destroy() {
    // Taken out for every copy at once; of two destroy() calls at the same
    // time, one ends the queue and the other finds it not created.
    FifoRing* queue = _handle ? _handle->queue.exchange(nullptr, std::memory_order_acq_rel) : nullptr;
    if (!queue) {
        // No line for a queue not created, but the failure is recorded.
        detail::recordFailure(EINVAL, "WARN: SafeFIFO not created. Could not destroy.");
        return false;
    }
    // The ring stays with the handle, so waiters woken by the end can still
    // leave it.
    queue->end();
    return true;
}

}  // namespace base
}  // namespace zolvi
