// file_platform_linux.cpp: the Linux side of the files subsystem
// (file_platform.h states the contract).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "core/descriptor.h"
#include "file/file_platform.h"

namespace zolvi {
namespace base {
namespace detail {

namespace {

// Size of the bounce buffer of the read/write fallback.
const size_t kBufferSize = 1 << 20;
// Below this size a source is copied as one piece: looking for holes costs
// two extra calls and a hole smaller than this saves next to nothing.
const off_t kSparseThreshold = 1 << 20;
// Largest piece handed to one in-kernel copy call.
const size_t kMaxChunk = 1 << 30;

// Test seam state: how many of the next calls fail, and with what.
struct Injection {
    std::atomic<int> count{0};
    std::atomic<int> error{0};

    bool take(int* injected) {
        int n = count.load();
        while (n > 0) {
            if (count.compare_exchange_weak(n, n - 1)) {
                *injected = error.load();
                return true;
            }
        }
        return false;
    }
};
Injection g_copyRangeInjection;
Injection g_writeInjection;

int openPath(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t kernelCopy(int in, off_t* inOffset, int out, off_t* outOffset, size_t length) {
    int injected;
    if (g_copyRangeInjection.take(&injected)) {
        errno = injected;
        return -1;
    }
    ssize_t n;
    do {
        n = ::copy_file_range(in, inOffset, out, outOffset, length, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Writes all `length` bytes, at `offset` when it is not negative, else at the
// descriptor's position. 0 or errno.
int writeAll(int fd, const char* data, size_t length, off_t offset) {
    while (length > 0) {
        int injected;
        if (g_writeInjection.take(&injected)) return injected;
        ssize_t n = offset >= 0 ? ::pwrite(fd, data, length, offset) : ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data += n;
        length -= static_cast<size_t>(n);
        if (offset >= 0) offset += n;
    }
    return 0;
}

// The bounce buffer, allocated on first use only: the in-kernel copy needs
// none.
class Buffer {
  public:
    char* get() {
        if (!_data) _data.reset(new (std::nothrow) char[kBufferSize]);
        return _data.get();
    }

  private:
    std::unique_ptr<char[]> _data;
};

// Copies everything `in` still gives to `out`, both at their positions.
int copySequential(int in, int out, Buffer& buffer) {
    char* data = buffer.get();
    if (!data) return ENOMEM;
    for (;;) {
        ssize_t n = ::read(in, data, kBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (int error = writeAll(out, data, static_cast<size_t>(n), -1)) return error;
    }
}

bool kernelCopyUnavailable(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
           error == EBADF;
}

// Copies the bytes [offset, end) of `in` to the same offsets of `out`.
// `*kernel` is cleared for good when the in-kernel copy is not available for
// this pair; `*reached` is where the copy stopped (earlier than `end` when
// the source shrank meanwhile).
int copyRegion(int in, int out, off_t offset, off_t end, bool* kernel, Buffer& buffer,
               off_t* reached) {
    while (offset < end) {
        size_t length = static_cast<size_t>(std::min<off_t>(end - offset, kMaxChunk));
        if (*kernel) {
            off_t inOffset = offset;
            off_t outOffset = offset;
            ssize_t n = kernelCopy(in, &inOffset, out, &outOffset, length);
            if (n > 0) {
                offset += n;
                continue;
            }
            if (n == 0) break;
            if (!kernelCopyUnavailable(errno)) return errno;
            *kernel = false;
        }
        char* data = buffer.get();
        if (!data) return ENOMEM;
        ssize_t n = ::pread(in, data, std::min(length, kBufferSize), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        if (int error = writeAll(out, data, static_cast<size_t>(n), offset)) return error;
        offset += n;
    }
    *reached = offset;
    return 0;
}

// Copies a regular source of `size` bytes into the empty regular target,
// data region by data region, so that holes stay holes.
int copySparse(int in, int out, off_t size, Buffer& buffer) {
    bool kernel = true;
    off_t position = 0;
    off_t reached = 0;
    off_t written = 0;  // the end of the last data region copied
    while (position < size) {
        off_t data = position;
        off_t hole = size;
        if (size >= kSparseThreshold) {
            data = ::lseek(in, position, SEEK_DATA);
            if (data < 0) {
                if (errno == ENXIO) break;  // only a hole is left
                if (errno != EINVAL && errno != EOPNOTSUPP) return errno;
                data = position;  // the file system cannot tell: all data
            } else {
                hole = ::lseek(in, data, SEEK_HOLE);
                if (hole < 0 || hole > size) hole = size;
            }
        }
        if (int error = copyRegion(in, out, data, hole, &kernel, buffer, &reached)) return error;
        written = reached;
        if (reached < hole) {  // the source shrank: it ends here
            size = reached;
            break;
        }
        position = hole;
    }
    // A trailing hole (or a source that was all hole) is made by the size.
    if (written != size && ::ftruncate(out, size) != 0) return errno;
    return 0;
}

// Copies the regular source `in` (described by `source`) into the open
// target `out` and closes it. 0 or errno.
int copyInto(int in, const struct stat& source, UniqueDescriptor& out) {
    const mode_t permissions = source.st_mode & 0777;
    struct stat target;
    if (::fstat(out.get(), &target) != 0) return errno;
    if (target.st_dev == source.st_dev && target.st_ino == source.st_ino) return EINVAL;

    Buffer buffer;
    int error = 0;
    if (S_ISREG(target.st_mode)) {
        if (target.st_size != 0 && ::ftruncate(out.get(), 0) != 0) return errno;
        if ((target.st_mode & 07777) != permissions && ::fchmod(out.get(), permissions) != 0) {
            return errno;
        }
        // A size of 0 may still hide content (files of /proc): read to the end.
        error = source.st_size > 0 ? copySparse(in, out.get(), source.st_size, buffer)
                                   : copySequential(in, out.get(), buffer);
    } else {
        int flags = ::fcntl(out.get(), F_GETFL);
        if (flags < 0 || ::fcntl(out.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
        error = copySequential(in, out.get(), buffer);
    }
    if (error) return error;
    return out.close();
}

}  // namespace

int CopyFileContents(const std::string& from, const std::string& to) {
    // Non-blocking opens: a FIFO source or target must not hang the copy
    // (a FIFO source is refused below, a FIFO target without a reader fails).
    UniqueDescriptor in(openPath(from, O_RDONLY | O_NONBLOCK, 0));
    if (in.get() < 0) return errno;
    struct stat source;
    if (::fstat(in.get(), &source) != 0) return errno;
    if (S_ISDIR(source.st_mode)) return EISDIR;
    // Devices, FIFOs and sockets have no content to copy: some never end
    // (/dev/zero), others would block or take another process's data.
    if (!S_ISREG(source.st_mode)) return EINVAL;
    const mode_t permissions = source.st_mode & 0777;

    // Not truncated at open: the target may turn out to be the source. Made
    // exclusively where it is new, so that a failed copy knows whether the
    // target is its own to remove again.
    bool created = true;
    UniqueDescriptor out(openPath(to, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, permissions));
    if (out.get() < 0 && errno == EEXIST) {
        created = false;
        out.reset(openPath(to, O_WRONLY | O_NONBLOCK, 0));
        // A link to a missing file: it is made through the link, as an
        // ordinary open would; the link stays either way.
        if (out.get() < 0 && errno == ENOENT) {
            out.reset(openPath(to, O_WRONLY | O_CREAT | O_NONBLOCK, permissions));
        }
    }
    if (out.get() < 0) return errno;
    int error = copyInto(in.get(), source, out);
    if (error && created) ::unlink(to.c_str());
    return error;
}

int DescribeOpenDirectory(void* osDirectory, FileIdentity* identity, unsigned int* mode) {
    DIR* listing = static_cast<DIR*>(osDirectory);
    int fd = listing ? ::dirfd(listing) : -1;
    if (fd < 0) return EBADF;
    struct stat info;
    if (::fstat(fd, &info) != 0) return errno;
    identity->device = static_cast<unsigned long long>(info.st_dev);
    identity->inode = static_cast<unsigned long long>(info.st_ino);
    *mode = static_cast<unsigned int>(info.st_mode);
    return 0;
}

int SetPermissions(const std::string& path, unsigned int mode) {
    int rc;
    do {
        rc = ::chmod(path.c_str(), static_cast<mode_t>(mode & 07777));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

namespace {

int realPath(const std::string& path, std::string* resolved) {
    // Released also when the copy into `resolved` runs out of memory.
    std::unique_ptr<char, void (*)(void*)> text(::realpath(path.c_str(), nullptr), &::free);
    if (!text) return errno;
    resolved->assign(text.get());
    return 0;
}

}  // namespace

int ResolvePath(const std::string& path, std::string* resolved) {
    if (path.empty()) return ENOENT;
    try {
        int error = realPath(path, resolved);
        if (error != ENOENT) return error;
        // The last component does not exist yet: resolve its parent.
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        size_t slash = trimmed.rfind('/');
        std::string parent =
            slash == std::string::npos ? "." : trimmed.substr(0, slash ? slash : 1);
        std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
        if (last.empty() || last == "." || last == "..") return ENOENT;
        std::string base;
        if (int parentError = realPath(parent, &base)) return parentError;
        if (base.back() != '/') base += '/';
        *resolved = base + last;
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int SameFile(const std::string& a, const std::string& b, bool* same) {
    *same = false;
    struct stat first;
    struct stat second;
    if (::stat(a.c_str(), &first) != 0) return errno == ENOENT ? 0 : errno;
    if (::stat(b.c_str(), &second) != 0) return errno == ENOENT ? 0 : errno;
    *same = first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    return 0;
}

namespace {

int removeEntryAt(int parent, const char* name) {
    if (::unlinkat(parent, name, 0) == 0) return 0;
    if (errno != EISDIR && errno != EPERM) return errno;
    int fd;
    do {
        fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    UniqueDescriptor directory(fd);
    ::fchmod(fd, 0700);
    int first = 0;
    // Removing entries while reading the listing may make the listing skip
    // some: read it again until a pass finds nothing left (or stops making
    // progress).
    for (int pass = 0; pass < 16; ++pass) {
        bool removedAny = false;
        bool failedAny = false;
        if (::lseek(fd, 0, SEEK_SET) < 0) return errno;
        alignas(8) char buffer[2048];
        for (;;) {
            // getdents64 rather than readdir: a DIR takes memory of its own.
            ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) break;
            for (ssize_t at = 0; at < n;) {
                const struct dirent64* record =
                    reinterpret_cast<const struct dirent64*>(buffer + at);
                at += record->d_reclen;
                const char* entry = record->d_name;
                if (entry[0] == '.' &&
                    (entry[1] == '\0' || (entry[1] == '.' && entry[2] == '\0'))) {
                    continue;
                }
                if (int error = removeEntryAt(fd, entry)) {
                    if (!first) first = error;
                    failedAny = true;
                } else {
                    removedAny = true;
                }
            }
        }
        if (!removedAny || failedAny) break;
    }
    directory.reset();
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && !first) first = errno;
    return first;
}

}  // namespace

int RemoveTree(const std::string& path) { return removeEntryAt(AT_FDCWD, path.c_str()); }

void FailNextCopyRange(int error, int count) {
    g_copyRangeInjection.error = error;
    g_copyRangeInjection.count = count;
}

void FailNextWrite(int error, int count) {
    g_writeInjection.error = error;
    g_writeInjection.count = count;
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
