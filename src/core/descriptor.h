// descriptor.h: operating-system descriptors owned by one scope.
//
// The subsystems that work on descriptors directly (files, pipes,
// semaphores, child processes) release them through these two, so that
// every error path gives its descriptors back.
#ifndef ZOLVI_SRC_CORE_DESCRIPTOR_H
#define ZOLVI_SRC_CORE_DESCRIPTOR_H

#include <unistd.h>

#include <cerrno>

namespace zolvi {
namespace base {
namespace detail {

// Releases `fd` unless it is negative; 0 or the errno of a failed close.
// EINTR is not retried and counts as success: on Linux the descriptor is
// released even then, and a retry could close one that another thread has
// just been given.
inline int CloseDescriptor(int fd) noexcept {
    if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return 0;
    return errno;
}

// A descriptor released when the owner goes, unless it is handed out.
class UniqueDescriptor {
  public:
    explicit UniqueDescriptor(int fd = -1) noexcept : _fd(fd) {}
    ~UniqueDescriptor() { CloseDescriptor(_fd); }
    UniqueDescriptor(const UniqueDescriptor&) = delete;
    UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;

    int get() const noexcept { return _fd; }
    // Gives the descriptor up without closing it.
    int release() noexcept {
        int fd = _fd;
        _fd = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept {
        CloseDescriptor(_fd);
        _fd = fd;
    }
    // Closes now and answers the close's error: some file systems report a
    // failed write only here.
    int close() noexcept { return CloseDescriptor(release()); }

  private:
    int _fd;
};

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_CORE_DESCRIPTOR_H
