// SharedMemory.cpp: blocks of shared memory: the system object and its
// holders through the platform's segment operations (ipc_platform.h), which
// keep the block exactly as long as some process holds it, and the mapping
// through the runtime's mmap.
//
// Each block has its own pool, released with it, so creating and releasing
// blocks any number of times does not accumulate memory.
#include "zolvi/base/SharedMemory.h"

#include <apr_errno.h>
#include <apr_mmap.h>
#include <apr_pools.h>
#include <apr_portable.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "core/pool.h"
#include "core/report.h"
#include "ipc/ipc_platform.h"
#include "ipc/ipc_report.h"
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

// A held, mapped block and the pool its mapping lives in, shared by the
// copies of a SharedMemory.
class SegmentHolder {
  public:
    SegmentHolder(PoolRef pool, bool attached) : _pool(std::move(pool)), _attached(attached) {}
    ~SegmentHolder() { release(); }
    SegmentHolder(const SegmentHolder&) = delete;
    SegmentHolder& operator=(const SegmentHolder&) = delete;

    // Creates (or attaches to) the block and maps it: 0 or the error, with
    // nothing held then.
    int open(const std::string& filename, unsigned int size, bool* removedLeftover) noexcept {
        *removedLeftover = false;
        apr_pool_t* pool = _pool ? _pool->get() : nullptr;
        if (!pool) return ENOMEM;
        PlatformSegment* platform = nullptr;
        int error = _attached ? AttachPlatformSegment(filename, &platform)
                              : CreatePlatformSegment(filename, size, &platform, removedLeftover);
        if (error) return error;
        // The descriptor stays the platform's: the runtime's file is only
        // the handle its mmap asks for, and closes nothing.
        apr_os_file_t fd = PlatformSegmentDescriptor(platform);
        apr_file_t* file = nullptr;
        apr_mmap_t* mapping = nullptr;
        void* base = nullptr;
        apr_status_t status = apr_os_file_put(&file, &fd, APR_FOPEN_READ | APR_FOPEN_WRITE, pool);
        if (status == APR_SUCCESS && !file) status = APR_ENOMEM;
        if (status == APR_SUCCESS) {
            status = apr_mmap_create(&mapping, file, 0, PlatformSegmentSize(platform),
                                     APR_MMAP_READ | APR_MMAP_WRITE, pool);
        }
        if (status == APR_SUCCESS) status = apr_mmap_offset(&base, mapping, 0);
        if (status != APR_SUCCESS) {
            if (mapping) apr_mmap_delete(mapping);
            ClosePlatformSegment(platform);
            return status;
        }
        _platform = platform;
        _mapping = mapping;
        _base = base;
        _size = PlatformSegmentSize(platform);
        // Should the pool go first (the runtime torn down at exit with the
        // block still held), the block is let go of with it, as by destroy.
        apr_pool_cleanup_register(pool, this, &SegmentHolder::onPoolDestroyed,
                                  apr_pool_cleanup_null);
        return 0;
    }

    bool held() const { return _platform && _pool && _pool->get(); }
    void* base() const { return held() ? _base : nullptr; }
    unsigned int size() const { return held() ? _size : 0; }

    // The result of destroy(): true for a creator that let go without a
    // failure.
    bool release() noexcept {
        if (!held()) return false;
        apr_pool_cleanup_kill(_pool->get(), this, &SegmentHolder::onPoolDestroyed);
        apr_status_t unmapped = apr_mmap_delete(_mapping);
        int closed = letGo();
        apr_status_t status = unmapped != APR_SUCCESS ? unmapped : closed;
        if (_attached) {
            // Answers false either way; a detach that failed is recorded
            // for Error, without a line.
            if (status != APR_SUCCESS) recordDetachFailure(status);
            return false;
        }
        if (status != APR_SUCCESS) {
            reportPlatformFailure(WARN, kDestroyFailed, status);
            return false;
        }
        return true;
    }

  private:
    int letGo() noexcept {
        PlatformSegment* platform = _platform;
        _platform = nullptr;
        _mapping = nullptr;
        _base = nullptr;
        _size = 0;
        return ClosePlatformSegment(platform);
    }

    // Runs before the runtime's own cleanup of the mapping unmaps it.
    static apr_status_t onPoolDestroyed(void* self) {
        static_cast<SegmentHolder*>(self)->letGo();
        return APR_SUCCESS;
    }

    static void recordDetachFailure(apr_status_t status) noexcept {
        char text[256];
        apr_strerror(status, text, sizeof text);
        text[255] = '\0';
        char message[320];
        std::snprintf(message, sizeof message, "WARN: Could not detach SharedMemory. %s", text);
        recordFailure(status, message);
    }

    PoolRef _pool;
    bool _attached;
    PlatformSegment* _platform = nullptr;
    apr_mmap_t* _mapping = nullptr;
    void* _base = nullptr;
    unsigned int _size = 0;
};

namespace {

// A new holder of the block `filename`, created (`attached` false) or
// attached, in `*holder`; 0 or the error, after the DEBUG line of remains
// that were removed.
int openHolder(const std::string& filename, unsigned int size, bool attached,
               std::shared_ptr<SegmentHolder>* holder) noexcept {
    std::shared_ptr<SegmentHolder> made;
    try {
        PoolRef pool = NewPool();
        if (!pool) return ENOMEM;
        made = std::make_shared<SegmentHolder>(std::move(pool), attached);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    bool removedLeftover = false;
    int error = made->open(filename, size, &removedLeftover);
    if (removedLeftover) {
        // Not a failure: a line for whoever looks into a crash, and memory
        // that runs out only costs the line.
        try {
            ZOLVI_NOTIFY(DEBUG) << "DEBUG: SharedMemory '" << filename
                                << "' was left by holders that are all gone. Removed it"
                                << (error ? "" : " and created it afresh") << std::endl;
        } catch (...) {
        }
    }
    if (error == 0) *holder = std::move(made);
    return error;
}

}  // namespace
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
    if (_segment && _segment->held()) {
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
    if (int error = detail::openHolder(filename, size, false, &_segment)) {
        detail::reportPlatformFailure(WARN, detail::kCreateFailed, error);
        return false;
    }
    return true;
}

bool SharedMemory::attach(const std::string& filename) {
    if (_segment && _segment->held()) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: SharedMemory is already created. Could not attach");
        return false;
    }
    if (filename.empty()) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: Could not attach shared memory without a filename");
        return false;
    }
    int error = detail::openHolder(filename, 0, true, &_segment);
    if (error == EOWNERDEAD) {
        detail::reportIpcFailure(error, "WARN: Could not attach SharedMemory. The block '",
                                 filename, "' was left by holders that are all gone");
        return false;
    }
    if (error) {
        detail::reportPlatformFailure(WARN, detail::kAttachFailed, error);
        return false;
    }
    return true;
}

bool SharedMemory::destroy() {
    if (!_segment || !_segment->held()) {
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
    if (!_segment || !_segment->held()) {
        detail::reportFailure(WARN, EINVAL, "WARN: SharedMemory not created. Could not getSize.");
        return 0;
    }
    return _segment->size();
}

void* SharedMemory::getBaseAddress() const {
    if (!_segment || !_segment->held()) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: SharedMemory not created. Could not getBaseAddress.");
        return nullptr;
    }
    return _segment->base();
}

}  // namespace base
}  // namespace zolvi
