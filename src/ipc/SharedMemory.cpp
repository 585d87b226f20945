// SharedMemory.cpp: blocks of shared memory on the runtime's shm calls.
//
// Each block has its own pool, released with it, so creating and releasing
// blocks any number of times does not accumulate memory.
#include "zolvi/base/SharedMemory.h"

#include <apr_errno.h>
#include <apr_shm.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "core/pool.h"
#include "core/report.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {
namespace detail {
namespace {

// The messages of the platform-failure report, made once: a report of
// memory that ran out must not need memory for its own text.
const std::string kCreateFailed = "Could not create SharedMemory.";
const std::string kAttachFailed = "Could not attach SharedMemory.";
const std::string kDestroyFailed = "Could not destroy SharedMemory.";

}  // namespace

// A mapped block and the pool it was made in, shared by the copies of a
// SharedMemory.
class SegmentHolder {
  public:
    SegmentHolder(PoolRef pool, apr_shm_t* segment, bool attached)
        : _pool(std::move(pool)), _segment(segment), _attached(attached) {}
    ~SegmentHolder() { release(); }
    SegmentHolder(const SegmentHolder&) = delete;
    SegmentHolder& operator=(const SegmentHolder&) = delete;

    // The block, or null once released (or its pool was torn down at exit).
    apr_shm_t* get() const { return _segment && _pool && _pool->get() ? _segment : nullptr; }

    // The result of destroy(): true only for a creator whose block went.
    bool release() {
        apr_shm_t* segment = get();
        _segment = nullptr;
        if (!segment) return false;
        if (_attached) {
            // Answers false either way; a detach that failed is recorded
            // for Error, without a line.
            apr_status_t status = apr_shm_detach(segment);
            if (status != APR_SUCCESS) recordDetachFailure(status);
            return false;
        }
        apr_status_t status = apr_shm_destroy(segment);
        if (status != APR_SUCCESS) {
            reportPlatformFailure(WARN, kDestroyFailed, status);
            return false;
        }
        return true;
    }

  private:
    static void recordDetachFailure(apr_status_t status) noexcept {
        char text[256];
        apr_strerror(status, text, sizeof text);
        text[255] = '\0';
        char message[320];
        std::snprintf(message, sizeof message, "WARN: Could not detach SharedMemory. %s", text);
        recordFailure(status, message);
    }

    PoolRef _pool;
    apr_shm_t* _segment;
    bool _attached;
};

}  // namespace detail

SharedMemory::SharedMemory() = default;

SharedMemory::SharedMemory(const SharedMemory& other)
    : Referenced(other), _segment(other._segment) {}

SharedMemory& SharedMemory::operator=(const SharedMemory& other) {
    Referenced::operator=(other);
    _segment = other._segment;
    return *this;
}

SharedMemory::~SharedMemory() = default;

bool SharedMemory::create(unsigned int size, const std::string& filename) {
    if (_segment && _segment->get()) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: SharedMemory is already created. Could not create");
        return false;
    }
    if (size == 0) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not create shared memory with size=0");
        return false;
    }
    if (filename.empty()) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: Could not create shared memory without a filename");
        return false;
    }
    detail::PoolRef pool = detail::NewPool();
    apr_shm_t* segment = nullptr;
    apr_status_t status = APR_ENOMEM;
    if (pool && pool->get()) status = apr_shm_create(&segment, size, filename.c_str(), pool->get());
    if (status != APR_SUCCESS || !segment) {
        detail::reportPlatformFailure(WARN, detail::kCreateFailed, status);
        return false;
    }
    try {
        _segment = std::make_shared<detail::SegmentHolder>(std::move(pool), segment, false);
    } catch (const std::bad_alloc&) {
        apr_shm_destroy(segment);
        detail::reportPlatformFailure(WARN, detail::kCreateFailed, APR_ENOMEM);
        return false;
    }
    return true;
}

bool SharedMemory::attach(const std::string& filename) {
    if (_segment && _segment->get()) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: SharedMemory is already created. Could not attach");
        return false;
    }
    if (filename.empty()) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: Could not attach shared memory without a filename");
        return false;
    }
    detail::PoolRef pool = detail::NewPool();
    apr_shm_t* segment = nullptr;
    apr_status_t status = APR_ENOMEM;
    if (pool && pool->get()) status = apr_shm_attach(&segment, filename.c_str(), pool->get());
    if (status != APR_SUCCESS || !segment) {
        detail::reportPlatformFailure(WARN, detail::kAttachFailed, status);
        return false;
    }
    try {
        _segment = std::make_shared<detail::SegmentHolder>(std::move(pool), segment, true);
    } catch (const std::bad_alloc&) {
        apr_shm_detach(segment);
        detail::reportPlatformFailure(WARN, detail::kAttachFailed, APR_ENOMEM);
        return false;
    }
    return true;
}

bool SharedMemory::destroy() {
    if (!_segment || !_segment->get()) {
        // No line by rule; the record says why.
        _segment.reset();
        detail::recordFailure(EINVAL, "WARN: SharedMemory not created. Could not destroy.");
        return false;
    }
    bool destroyed = _segment->release();
    _segment.reset();
    return destroyed;
}

unsigned int SharedMemory::getSize() const {
    apr_shm_t* segment = _segment ? _segment->get() : nullptr;
    if (!segment) {
        detail::reportFailure(WARN, EINVAL, "WARN: SharedMemory not created. Could not getSize.");
        return 0;
    }
    return static_cast<unsigned int>(apr_shm_size_get(segment));
}

void* SharedMemory::getBaseAddress() const {
    apr_shm_t* segment = _segment ? _segment->get() : nullptr;
    if (!segment) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: SharedMemory not created. Could not getBaseAddress.");
        return nullptr;
    }
    return apr_shm_baseaddr_get(segment);
}

}  // namespace base
}  // namespace zolvi
