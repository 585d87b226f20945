// file_platform_linux.cpp: the Linux side of the files subsystem
// (file_platform.h states the contract).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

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

Injection g_syncInjection;
std::atomic<bool> g_useUnnamed{true};

int syncFile(int fd) {
    int injected;
    if (g_syncInjection.take(&injected)) return injected;
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// Copies the content of the regular source `in` (described by `source`) into
// the empty regular file `out`.
int copyContent(int in, const struct stat& source, int out) {
    Buffer buffer;
    // A size of 0 may still hide content (files of /proc): read to the end.
    return source.st_size > 0 ? copySparse(in, out, source.st_size, buffer)
                              : copySequential(in, out, buffer);
}

// Writes the source into the existing target `to` itself, as an ordinary
// open would: devices and FIFOs, and regular files whose directory allows no
// temporary. 0 or errno.
int writeInPlace(int in, const struct stat& source, const std::string& to) {
    UniqueDescriptor out(openPath(to, O_WRONLY | O_NONBLOCK, 0));
    if (out.get() < 0) return errno;
    struct stat target;
    if (::fstat(out.get(), &target) != 0) return errno;
    if (target.st_dev == source.st_dev && target.st_ino == source.st_ino) return EINVAL;
    // The source may have been read once already (a temporary given up).
    if (::lseek(in, 0, SEEK_SET) < 0) return errno;
    Buffer buffer;
    int error = 0;
    if (S_ISREG(target.st_mode)) {
        // The source's bits where the process may set them: another user's
        // file that it may write keeps its own (EPERM), as an ordinary open
        // and write would leave them. Set before truncating, so that a
        // refusal leaves the content.
        const mode_t permissions = source.st_mode & 0777;
        if ((target.st_mode & 07777) != permissions && ::fchmod(out.get(), permissions) != 0 &&
            errno != EPERM) {
            return errno;
        }
        if (target.st_size != 0 && ::ftruncate(out.get(), 0) != 0) return errno;
        error = copyContent(in, source, out.get());
    } else {
        int flags = ::fcntl(out.get(), F_GETFL);
        if (flags < 0 || ::fcntl(out.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
        error = copySequential(in, out.get(), buffer);
    }
    if (error) return error;
    return out.close();
}

// Where an entry lives: the directory (a descriptor, or AT_FDCWD and its
// path) and the text that turns a name into a path there.
struct Place {
    int directory = AT_FDCWD;
    std::string directoryPath;  // what openat() takes with `directory`
    std::string prefix;         // prepended to a name in the directory
    std::string name;           // the entry's own name
};

// The place of `path`, taken as relative to the working directory.
// `path` has no trailing "/".
void placeOf(const std::string& path, Place* place) {
    const size_t slash = path.rfind('/');
    place->directory = AT_FDCWD;
    if (slash == std::string::npos) {
        place->directoryPath = ".";
        place->prefix.clear();
        place->name = path;
    } else {
        place->directoryPath = slash == 0 ? "/" : path.substr(0, slash);
        place->prefix = path.substr(0, slash + 1);
        place->name = path.substr(slash + 1);
    }
}

// A name for a temporary beside `name`: "." + name + "." + 8 random
// characters, the name cut so that the whole fits into one component.
void temporaryName(const Place& place, std::string* out) {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<unsigned long long> counter{0};
    unsigned char random[8];
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        unsigned long long seed = ++counter * 0x9E3779B97F4A7C15ULL ^
                                  static_cast<unsigned long long>(::getpid()) << 32 ^
                                  reinterpret_cast<unsigned long long>(out);
        std::memcpy(random, &seed, sizeof random);
    }
    const size_t keep = std::min<size_t>(place.name.size(), NAME_MAX - 10);
    out->assign(place.prefix);
    out->push_back('.');
    out->append(place.name, 0, keep);
    out->push_back('.');
    for (unsigned char c : random) out->push_back(kAlphabet[c % (sizeof kAlphabet - 1)]);
}

// Bounded: a clash of 8 random characters is already unlikely.
const int kNameAttempts = 32;

// Whether linking a descriptor by AT_EMPTY_PATH is allowed to this process.
enum { kUntried, kAllowed, kRefused };
std::atomic<int> g_emptyPathLink{kUntried};

bool unnamedAvailable() {
    // The unnamed file gets its name through its /proc entry.
    static const bool procfs = ::access("/proc/self/fd", X_OK) == 0;
    return procfs && g_useUnnamed.load();
}

// Every temporary is locked by its maker for as long as it lives, so that a
// later save can tell a temporary whose process was killed (the system
// drops the lock with the process) from one still being written. An
// open-file-description lock, not a process one: closing another descriptor
// of the same file (a reader in another thread) does not drop it.
int lockTemporary(int fd, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// Whether `name` in `directory` is still the file open at `fd`.
bool stillNamed(int directory, const char* name, int fd) {
    struct stat named;
    struct stat open;
    return ::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// A new file in a directory that has no name, or a temporary one, until it
// is published; discarded (the name removed) unless published.
class Temporary {
  public:
    Temporary() = default;
    ~Temporary() { discard(); }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    int create(const Place& place, mode_t mode) {
        _directory = place.directory;
        if (unnamedAvailable()) {
            int fd;
            do {
                fd = ::openat(place.directory, place.directoryPath.c_str(),
                              O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
            } while (fd < 0 && errno == EINTR);
            if (fd >= 0) {
                _fd.reset(fd);
                // Locked before it has a name; a file system without such
                // locks leaves it unlocked, and its leftovers to the user.
                lockTemporary(fd, F_WRLCK);
                return 0;
            }
            // The file system has no unnamed files: a named one instead.
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
        }
        std::string name;
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            temporaryName(place, &name);
            int fd;
            do {
                fd = ::openat(place.directory, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            } while (fd < 0 && errno == EINTR);
            if (fd >= 0) {
                // Between its creation and the lock a cleaner may take the
                // unlocked file for a leftover: one that holds it now, or
                // has removed it already, makes this a lost name.
                const int lockError = lockTemporary(fd, F_WRLCK);
                if (lockError == EAGAIN || lockError == EACCES ||
                    !stillNamed(place.directory, name.c_str(), fd)) {
                    CloseDescriptor(fd);
                    continue;
                }
                _fd.reset(fd);
                _named.swap(name);
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
        return EEXIST;
    }

    int fd() const { return _fd.get(); }

    // Hand-over to and from PendingSave, which keeps the file for a while.
    std::string takeName() {
        std::string name;
        name.swap(_named);
        return name;
    }
    int release() { return _fd.release(); }
    void adopt(int directory, int fd, std::string named) {
        discard();
        _directory = directory;
        _fd.reset(fd);
        _named = std::move(named);
    }

    // Gives the file the name `target` (relative to the place's directory):
    // over what is there when `replace`, else only where nothing is.
    int publish(const Place& place, const std::string& target, bool replace) {
        if (!_named.empty()) {
            int rc = replace ? ::renameat(_directory, _named.c_str(), _directory, target.c_str())
                             : ::renameat2(_directory, _named.c_str(), _directory, target.c_str(),
                                           RENAME_NOREPLACE);
            if (rc != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
                // Without an exclusive rename: a link fails where a name is.
                rc = ::linkat(_directory, _named.c_str(), _directory, target.c_str(), 0);
                if (rc == 0) ::unlinkat(_directory, _named.c_str(), 0);
            }
            if (rc != 0) return errno;
            _named.clear();
            return 0;
        }
        if (!replace) return linkUnnamed(target.c_str());
        // A link cannot replace a name: a temporary name first, then the
        // rename over the target, which is atomic.
        std::string name;
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            temporaryName(place, &name);
            const int error = linkUnnamed(name.c_str());
            if (error == 0) {
                if (::renameat(_directory, name.c_str(), _directory, target.c_str()) != 0) {
                    int error = errno;
                    ::unlinkat(_directory, name.c_str(), 0);
                    return error;
                }
                return 0;
            }
            if (error != EEXIST) return error;
        }
        return EEXIST;
    }

    void discard() {
        _fd.reset();
        if (!_named.empty()) {
            ::unlinkat(_directory, _named.c_str(), 0);
            _named.clear();
        }
    }

  private:
    // Gives the unnamed file the name `name` in its directory; 0 or errno.
    int linkUnnamed(const char* name) {
        // Straight from the descriptor where the process may (it takes the
        // right to look up any file: root), else through its /proc entry,
        // which costs a walk through /proc.
        if (g_emptyPathLink.load() != kRefused) {
            if (::linkat(_fd.get(), "", _directory, name, AT_EMPTY_PATH) == 0) {
                g_emptyPathLink = kAllowed;
                return 0;
            }
            if (errno != ENOENT) return errno;
        }
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", _fd.get());
        if (::linkat(AT_FDCWD, self, _directory, name, AT_SYMLINK_FOLLOW) != 0) return errno;
        // ENOENT above was the missing right, not a missing directory.
        g_emptyPathLink = kRefused;
        return 0;
    }

    UniqueDescriptor _fd;
    int _directory = AT_FDCWD;
    std::string _named;  // the temporary's name while it has one
};

struct timespec toTimespec(long long seconds, long long nanoseconds) {
    struct timespec t;
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>(nanoseconds);
    return t;
}

// One end of an attribute copy: an open descriptor, or a path whose final
// link is followed or not.
struct AttributeEnd {
    int fd = -1;
    const char* path = nullptr;
    bool follow = true;

    ssize_t list(char* names, size_t size) const {
        if (fd >= 0) return ::flistxattr(fd, names, size);
        return follow ? ::listxattr(path, names, size) : ::llistxattr(path, names, size);
    }
    ssize_t get(const char* name, void* value, size_t size) const {
        if (fd >= 0) return ::fgetxattr(fd, name, value, size);
        return follow ? ::getxattr(path, name, value, size) : ::lgetxattr(path, name, value, size);
    }
    int set(const char* name, const void* value, size_t size) const {
        int rc;
        if (fd >= 0) {
            rc = ::fsetxattr(fd, name, value, size, 0);
        } else {
            rc = follow ? ::setxattr(path, name, value, size, 0)
                        : ::lsetxattr(path, name, value, size, 0);
        }
        return rc == 0 ? 0 : errno;
    }
};

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Reads what `read(buffer, size)` gives into `*out`: a first try in the
// stack buffer `small`, then, when it is too small (ERANGE), at the size the
// system names. Answers the length, or -1 with errno.
template <class Read>
ssize_t readSized(Read read, char* small, size_t smallSize, std::vector<char>* large,
                  const char** out) {
    ssize_t n;
    do {
        n = read(small, smallSize);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 || errno != ERANGE) {
        *out = small;
        return n;
    }
    // The value may grow between the two calls: bounded retries.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = read(nullptr, 0);
        if (size < 0) return size;
        large->resize(static_cast<size_t>(size) + 256);
        n = read(large->data(), large->size());
        if (n >= 0 || errno != ERANGE) {
            *out = large->data();
            return n;
        }
    }
    errno = ERANGE;
    return -1;
}

// Copies the attributes CopyAttributes names from `from` to `to`.
// `takesUser` tells whether the kind of file holds "user." attributes
// (regular files and directories; the system refuses them elsewhere).
int copyAttributeSet(const AttributeEnd& from, const AttributeEnd& to, bool takesUser,
                     std::string* failed) {
    char smallNames[1024];
    std::vector<char> largeNames;
    const char* names = nullptr;
    ssize_t length =
        readSized([&from](char* buffer, size_t size) { return from.list(buffer, size); },
                  smallNames, sizeof smallNames, &largeNames, &names);
    if (length < 0) return errno == ENOTSUP ? 0 : errno;
    char smallValue[4096];
    std::vector<char> largeValue;
    for (ssize_t at = 0; at < length;) {
        const char* name = names + at;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
        const bool user = startsWith(name, "user.");
        const bool privileged = startsWith(name, "security.") || startsWith(name, "trusted.");
        const bool acl = std::strcmp(name, "system.posix_acl_access") == 0 ||
                         std::strcmp(name, "system.posix_acl_default") == 0;
        if (!(user && takesUser) && !privileged && !acl) continue;
        const char* value = nullptr;
        ssize_t size = readSized(
            [&from, name](char* buffer, size_t room) { return from.get(name, buffer, room); },
            smallValue, sizeof smallValue, &largeValue, &value);
        if (size < 0) {
            if (errno == ENODATA) continue;  // removed meanwhile
            if (privileged && (errno == EPERM || errno == EACCES)) continue;
            if (failed) failed->assign(name);
            return errno;
        }
        int error = to.set(name, value, static_cast<size_t>(size));
        if (error == 0) continue;
        if (privileged && (error == EPERM || error == EACCES)) continue;
        if (failed) failed->assign(name);
        return error;
    }
    return 0;
}

// Owner, permission bits and times of the copy `out` of `source`. With
// `target` (an existing file being replaced, settings without keepOwner)
// the owner and group of that target are given instead; `*refused` is set
// when the process may not.
int settleCopy(int in, int out, const struct stat& source, const CopySettings& settings,
               const struct stat* target, bool* refused) {
    mode_t permissions = source.st_mode & 0777;
    if (settings.keepOwner && static_cast<long long>(source.st_uid) == settings.newUid &&
        static_cast<long long>(source.st_gid) == settings.newGid) {
        permissions = source.st_mode & 07777;  // already the source's owner and group
    } else if (settings.keepOwner) {
        if (::fchown(out, source.st_uid, source.st_gid) == 0) {
            permissions = source.st_mode & 07777;
        } else if (errno == EPERM) {
            // The group alone may be permitted (a group the process is in).
            if (::fchown(out, static_cast<uid_t>(-1), source.st_gid) != 0 && errno != EPERM) {
                return errno;
            }
        } else {
            return errno;
        }
    } else if (target) {
        struct stat made;
        if (::fstat(out, &made) != 0) return errno;
        if (made.st_uid != target->st_uid || made.st_gid != target->st_gid) {
            if (::fchown(out, target->st_uid, target->st_gid) != 0) {
                if (errno != EPERM) return errno;
                *refused = true;
                return 0;
            }
        }
    }
    if (settings.keepAttributes) {
        // After the owner (a change of owner drops file capabilities), and
        // while the owner may still write the file: setting an attribute
        // needs that right.
        if ((source.st_mode & S_IWUSR) == 0 &&
            ::fchmod(out, (source.st_mode & 0777) | S_IWUSR) != 0) {
            return errno;
        }
        AttributeEnd from;
        from.fd = in;
        AttributeEnd to;
        to.fd = out;
        if (int error = copyAttributeSet(from, to, true, settings.failedAttribute)) return error;
    }
    if (::fchmod(out, permissions) != 0) return errno;
    if (settings.keepTimes) {
        const struct timespec times[2] = {source.st_atim, source.st_mtim};
        if (::futimens(out, times) != 0) return errno;
    }
    return 0;
}

// A complete copy under a temporary, published at `target` (a path); over
// an existing `existing` target when that is given.
int copyViaTemporary(int in, const struct stat& source, const std::string& target,
                     const CopySettings& settings, const struct stat* existing,
                     bool inPlaceAllowed) {
    Place place;
    placeOf(target, &place);
    Temporary temporary;
    if (int error = temporary.create(place, source.st_mode & 0777)) {
        // A directory the process may not add to, holding a file it may
        // write: written in place, as before there were temporaries.
        if (inPlaceAllowed && (error == EACCES || error == EPERM)) {
            return writeInPlace(in, source, target);
        }
        return error;
    }
    if (int error = copyContent(in, source, temporary.fd())) return error;
    bool refused = false;
    if (int error = settleCopy(in, temporary.fd(), source, settings,
                               inPlaceAllowed ? existing : nullptr, &refused)) {
        return error;
    }
    if (refused) {
        // The replaced file would change owner: keep it by writing in place.
        temporary.discard();
        return writeInPlace(in, source, target);
    }
    return temporary.publish(place, target, existing != nullptr);
}

void fillStatus(const struct stat& info, FileStatus* status) {
    status->mode = static_cast<unsigned int>(info.st_mode);
    status->kind = S_ISREG(info.st_mode)   ? FileKind::kRegular
                   : S_ISDIR(info.st_mode) ? FileKind::kDirectory
                   : S_ISLNK(info.st_mode) ? FileKind::kLink
                                           : FileKind::kOther;
    status->identity.device = static_cast<unsigned long long>(info.st_dev);
    status->identity.inode = static_cast<unsigned long long>(info.st_ino);
    status->size = static_cast<unsigned long long>(info.st_size);
    status->links = static_cast<unsigned long long>(info.st_nlink);
    status->uid = static_cast<unsigned long long>(info.st_uid);
    status->gid = static_cast<unsigned long long>(info.st_gid);
    status->accessSeconds = static_cast<long long>(info.st_atim.tv_sec);
    status->accessNanoseconds = static_cast<long long>(info.st_atim.tv_nsec);
    status->modifySeconds = static_cast<long long>(info.st_mtim.tv_sec);
    status->modifyNanoseconds = static_cast<long long>(info.st_mtim.tv_nsec);
    status->changeSeconds = static_cast<long long>(info.st_ctim.tv_sec);
    status->changeNanoseconds = static_cast<long long>(info.st_ctim.tv_nsec);
    status->specialDevice = static_cast<unsigned long long>(info.st_rdev);
}

int statOf(const std::string& path, bool follow, struct stat* info) {
    return (follow ? ::stat(path.c_str(), info) : ::lstat(path.c_str(), info)) == 0 ? 0 : errno;
}

int copyFile(const std::string& from, const std::string& to, const CopySettings& settings) {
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
    if (settings.sourceStatus || settings.reuse) {
        FileStatus status;
        fillStatus(source, &status);
        if (settings.sourceStatus) *settings.sourceStatus = status;
        if (settings.reuse) {
            if (const std::string* earlier = settings.reuse(status)) {
                in.reset();
                return LinkFile(*earlier, to, settings.rule);
            }
        }
    }
    if (to.empty()) return ENOENT;
    // A name with a final "/" can only be a directory.
    if (to.back() == '/') return EISDIR;
    auto isSource = [&source](const struct stat& t) {
        return t.st_dev == source.st_dev && t.st_ino == source.st_ino;
    };

    // A new name needs no look first: publishing fails where one is taken.
    if (settings.rule == TargetRule::kCreate) {
        return copyViaTemporary(in.get(), source, to, settings, nullptr, false);
    }
    struct stat target;
    int error = statOf(to, false, &target);
    if (error == ENOENT) return copyViaTemporary(in.get(), source, to, settings, nullptr, false);
    if (error) return error;
    if (settings.rule == TargetRule::kReplace) {
        if (S_ISDIR(target.st_mode)) return EISDIR;
        if (isSource(target)) return EINVAL;
        return copyViaTemporary(in.get(), source, to, settings, &target, false);
    }

    // The single-file copy. A link is followed where it leads to a file, so
    // that the file is replaced and the link stays; never where it leads
    // nowhere, which would create a file wherever the link points.
    std::string resolved;
    const std::string* path = &to;
    if (S_ISLNK(target.st_mode)) {
        error = statOf(to, true, &target);
        if (error == ENOENT) return kDanglingLink;
        if (error) return error;
        if (S_ISREG(target.st_mode)) {
            if ((error = ResolvePath(to, &resolved))) return error;
            path = &resolved;
        }
    }
    if (isSource(target)) return EINVAL;
    if (S_ISDIR(target.st_mode)) return EISDIR;
    if (!S_ISREG(target.st_mode)) return writeInPlace(in.get(), source, to);
    return copyViaTemporary(in.get(), source, *path, settings, &target, true);
}

FileKind kindOfEntry(unsigned char type) {
    switch (type) {
        case DT_REG:
            return FileKind::kRegular;
        case DT_DIR:
            return FileKind::kDirectory;
        case DT_LNK:
            return FileKind::kLink;
        case DT_UNKNOWN:
            return FileKind::kUnknown;
        default:
            return FileKind::kOther;
    }
}

// Reads the text of the link `path`, whose lstat size is `size`.
int readLink(const std::string& path, size_t size, std::string* text) {
    // The size may be 0 (links of /proc) or out of date: grow until it fits.
    size_t room = std::max<size_t>(size + 1, 256);
    for (int attempt = 0; attempt < 8; ++attempt) {
        text->resize(room);
        ssize_t n = ::readlink(path.c_str(), &(*text)[0], room);
        if (n < 0) return errno;
        if (static_cast<size_t>(n) < room) {
            text->resize(static_cast<size_t>(n));
            return 0;
        }
        room *= 4;
    }
    return ENAMETOOLONG;
}

// Renames a new entry made under a temporary name beside `to` over `to`.
// `make` makes the entry at the name it is given.
int replaceByRename(const std::string& to, const std::function<int(const char*)>& make) {
    Place place;
    placeOf(to, &place);
    std::string name;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        temporaryName(place, &name);
        int error = make(name.c_str());
        if (error == EEXIST) continue;
        if (error) return error;
        if (::rename(name.c_str(), to.c_str()) != 0) {
            error = errno;
            ::unlink(name.c_str());
            return error;
        }
        return 0;
    }
    return EEXIST;
}

// Makes an entry at `to` by `make`, by the rule: directly where nothing is
// (kCreate), or by a rename over what is there (kReplace; EISDIR for a
// directory).
int makeEntry(const std::string& to, TargetRule rule, const std::function<int(const char*)>& make) {
    if (to.empty()) return ENOENT;
    if (rule == TargetRule::kCreate) return make(to.c_str());
    struct stat target;
    int error = statOf(to, false, &target);
    if (error == ENOENT) return make(to.c_str());
    if (error) return error;
    if (S_ISDIR(target.st_mode)) return EISDIR;
    return replaceByRename(to, make);
}

}  // namespace

int StatPath(const std::string& path, bool followLinks, FileStatus* status) {
    struct stat info;
    if (int error = statOf(path, followLinks, &info)) return error;
    fillStatus(info, status);
    return 0;
}

int StatDescriptor(int fd, FileStatus* status) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return errno;
    fillStatus(info, status);
    return 0;
}

namespace {

// Calls `visit(record)` for every entry of the open directory `fd` but "."
// and "..", listed with getdents64 into `buffer`: no DIR to allocate, and a
// larger buffer than readdir's needs fewer calls for wide directories.
// Answers 0, or the errno of a failed read.
template <std::size_t Size, class Visit>
int forEachEntry(int fd, char (&buffer)[Size], Visit visit) {
    for (;;) {
        ssize_t n = ::getdents64(fd, buffer, Size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        for (ssize_t at = 0; at < n;) {
            const struct dirent64* record = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += record->d_reclen;
            const char* name = record->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue;
            }
            visit(*record);
        }
    }
}

}  // namespace

int ReadDirectory(const std::string& path, bool followLink, std::vector<DirectoryEntry>* entries,
                  FileStatus* directory, ListingStage* stage) {
    *stage = ListingStage::kOpen;
    UniqueDescriptor fd(openPath(path, O_RDONLY | O_DIRECTORY | (followLink ? 0 : O_NOFOLLOW), 0));
    if (fd.get() < 0) return errno;
    *stage = ListingStage::kDescribe;
    if (int error = StatDescriptor(fd.get(), directory)) return error;
    *stage = ListingStage::kRead;
    try {
        alignas(8) char buffer[32768];
        return forEachEntry(fd.get(), buffer, [entries](const struct dirent64& record) {
            entries->push_back(DirectoryEntry{record.d_name, kindOfEntry(record.d_type)});
        });
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int CopyFileContents(const std::string& from, const std::string& to, const CopySettings& settings) {
    try {
        return copyFile(from, to, settings);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int CopyLink(const std::string& from, const std::string& to, const CopySettings& settings) {
    try {
        struct stat source;
        if (int error = statOf(from, false, &source)) return error;
        if (!S_ISLNK(source.st_mode)) return EINVAL;
        std::string text;
        if (int error = readLink(from, static_cast<size_t>(source.st_size), &text)) return error;
        int error = makeEntry(to, settings.rule, [&text](const char* name) {
            return ::symlink(text.c_str(), name) == 0 ? 0 : errno;
        });
        if (error) return error;
        if (settings.keepOwner && ::fchownat(AT_FDCWD, to.c_str(), source.st_uid, source.st_gid,
                                             AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != EPERM) return errno;
            if (::fchownat(AT_FDCWD, to.c_str(), static_cast<uid_t>(-1), source.st_gid,
                           AT_SYMLINK_NOFOLLOW) != 0 &&
                errno != EPERM) {
                return errno;
            }
        }
        if (settings.keepAttributes) {
            AttributeEnd fromEnd;
            fromEnd.path = from.c_str();
            fromEnd.follow = false;
            AttributeEnd toEnd;
            toEnd.path = to.c_str();
            toEnd.follow = false;
            if (int error = copyAttributeSet(fromEnd, toEnd, false, settings.failedAttribute)) {
                return error;
            }
        }
        if (settings.keepTimes) {
            const struct timespec times[2] = {source.st_atim, source.st_mtim};
            if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int CopySpecial(const std::string& from, const std::string& to, const CopySettings& settings) {
    try {
        struct stat source;
        if (int error = statOf(from, settings.followSource, &source)) return error;
        const mode_t type = source.st_mode & S_IFMT;
        if (type != S_IFIFO && type != S_IFSOCK && type != S_IFCHR && type != S_IFBLK) {
            return EINVAL;
        }
        // Made for the owner only until its final bits are set: a FIFO or
        // device must not be usable by others before that.
        int error = makeEntry(to, settings.rule, [&source, type](const char* name) {
            const int rc = type == S_IFIFO
                               ? ::mkfifo(name, S_IRUSR | S_IWUSR)
                               : ::mknod(name, type | S_IRUSR | S_IWUSR, source.st_rdev);
            return rc == 0 ? 0 : errno;
        });
        if (error) return error;
        mode_t permissions = source.st_mode & 01777;
        if (settings.keepOwner) {
            if (::fchownat(AT_FDCWD, to.c_str(), source.st_uid, source.st_gid,
                           AT_SYMLINK_NOFOLLOW) == 0) {
                permissions = source.st_mode & 07777;
            } else if (errno != EPERM) {
                return errno;
            } else if (::fchownat(AT_FDCWD, to.c_str(), static_cast<uid_t>(-1), source.st_gid,
                                  AT_SYMLINK_NOFOLLOW) != 0 &&
                       errno != EPERM) {
                return errno;
            }
        }
        if (settings.keepAttributes) {
            AttributeEnd fromEnd;
            fromEnd.path = from.c_str();
            fromEnd.follow = settings.followSource;
            AttributeEnd toEnd;
            toEnd.path = to.c_str();
            toEnd.follow = false;
            if ((error = copyAttributeSet(fromEnd, toEnd, false, settings.failedAttribute))) {
                return error;
            }
        }
        if (::chmod(to.c_str(), permissions) != 0) return errno;
        if (settings.keepTimes) {
            const struct timespec times[2] = {source.st_atim, source.st_mtim};
            if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int CopyAttributes(const std::string& from, const std::string& to, bool follow,
                   std::string* failed) {
    try {
        AttributeEnd fromEnd;
        fromEnd.path = from.c_str();
        fromEnd.follow = follow;
        AttributeEnd toEnd;
        toEnd.path = to.c_str();
        toEnd.follow = follow;
        struct stat info;
        if (int error = statOf(from, follow, &info)) return error;
        const bool takesUser = S_ISREG(info.st_mode) || S_ISDIR(info.st_mode);
        return copyAttributeSet(fromEnd, toEnd, takesUser, failed);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int LinkFile(const std::string& existing, const std::string& to, TargetRule rule) {
    try {
        if (rule != TargetRule::kCreate) {
            // Already the same file: a rename between two names of one file
            // would do nothing and leave the temporary name behind.
            struct stat a;
            struct stat b;
            if (statOf(existing, false, &a) == 0 && statOf(to, false, &b) == 0 &&
                a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
                return 0;
            }
        }
        return makeEntry(to, rule, [&existing](const char* name) {
            return ::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, name, 0) == 0 ? 0 : errno;
        });
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

void NewFileOwner(const FileStatus& directory, long long* uid, long long* gid) {
    *uid = static_cast<long long>(::geteuid());
    *gid = (directory.mode & S_ISGID) ? static_cast<long long>(directory.gid)
                                      : static_cast<long long>(::getegid());
}

int MakeDirectory(const std::string& path) {
    return ::mkdir(path.c_str(), S_IRWXU) == 0 ? 0 : errno;
}

int ApplyDirectoryStatus(const std::string& path, const FileStatus& source, bool keepTimes,
                         bool keepOwner) {
    mode_t permissions = static_cast<mode_t>(source.mode & 01777);
    if (keepOwner) {
        const uid_t uid = static_cast<uid_t>(source.uid);
        const gid_t gid = static_cast<gid_t>(source.gid);
        if (::chown(path.c_str(), uid, gid) == 0) {
            permissions = static_cast<mode_t>(source.mode & 07777);
        } else if (errno == EPERM) {
            if (::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0 && errno != EPERM) {
                return errno;
            }
        } else {
            return errno;
        }
    }
    if (::chmod(path.c_str(), permissions) != 0) return errno;
    if (keepTimes) {
        const struct timespec times[2] = {
            toTimespec(source.accessSeconds, source.accessNanoseconds),
            toTimespec(source.modifySeconds, source.modifyNanoseconds)};
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return errno;
    }
    return 0;
}

namespace {

// Whether `entry` has the form of a temporary beside `name` (temporaryName).
bool isTemporaryOf(const char* entry, const std::string& name) {
    const size_t keep = std::min<size_t>(name.size(), NAME_MAX - 10);
    if (std::strlen(entry) != keep + 10) return false;
    if (entry[0] != '.' || entry[keep + 1] != '.') return false;
    if (std::memcmp(entry + 1, name.data(), keep) != 0) return false;
    for (size_t at = keep + 2; at < keep + 10; ++at) {
        const char c = entry[at];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

// Removes the temporary `entry` of `directory` when no live process holds
// its lock; true when it was removed.
bool removeIfAbandoned(int directory, const char* entry, int* error) {
    struct stat info;
    // Only regular files are opened: opening a device may have effects.
    if (::fstatat(directory, entry, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    int fd;
    do {
        fd = ::openat(directory, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    UniqueDescriptor file(fd);
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
    // Held while the name goes, so that a saver that has just made this
    // name, and not yet locked it, sees it lost and takes another.
    if (lockTemporary(fd, F_RDLCK) != 0) return false;
    if (!stillNamed(directory, entry, fd)) return false;
    if (::unlinkat(directory, entry, 0) != 0) {
        if (errno != ENOENT && !*error) *error = errno;
        return false;
    }
    return true;
}

// RemoveLeftoverTemporaries in the open `directory`, for the target `name`.
int removeLeftoversIn(int directory, const std::string& name, unsigned int* removed) {
    int fd;
    do {
        fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    UniqueDescriptor listing(fd);
    int error = 0;
    alignas(8) char buffer[32768];
    if (int failed = forEachEntry(fd, buffer, [&](const struct dirent64& record) {
            if (record.d_type != DT_REG && record.d_type != DT_UNKNOWN) return;
            if (!isTemporaryOf(record.d_name, name)) return;
            if (removeIfAbandoned(directory, record.d_name, &error) && removed) ++*removed;
        })) {
        return failed;
    }
    return error;
}

}  // namespace

int RemoveLeftoverTemporaries(const std::string& path, unsigned int* removed) {
    try {
        if (removed) *removed = 0;
        if (path.empty()) return ENOENT;
        if (path.back() == '/') return EISDIR;
        // Beside the file a final link leads to, where saves make them.
        std::string resolved;
        const std::string* where = &path;
        struct stat target;
        if (statOf(path, false, &target) == 0 && S_ISLNK(target.st_mode) &&
            statOf(path, true, &target) == 0 && S_ISREG(target.st_mode)) {
            if (int error = ResolvePath(path, &resolved)) return error;
            where = &resolved;
        }
        Place place;
        placeOf(*where, &place);
        if (place.name.empty()) return ENOENT;
        UniqueDescriptor directory(openPath(place.directoryPath, O_RDONLY | O_DIRECTORY, 0));
        if (directory.get() < 0) return errno;
        return removeLeftoversIn(directory.get(), place.name, removed);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int PendingSave::begin(const std::string& path) {
    abandon();
    try {
        if (path.empty()) return ENOENT;
        if (path.back() == '/') return EISDIR;
        struct stat target;
        int error = statOf(path, false, &target);
        const bool existing = error == 0;
        if (error && error != ENOENT) return error;
        std::string resolved;
        const std::string* where = &path;
        if (existing && S_ISLNK(target.st_mode)) {
            error = statOf(path, true, &target);
            if (error == ENOENT) return kDanglingLink;
            if (error) return error;
            if (S_ISREG(target.st_mode)) {
                if ((error = ResolvePath(path, &resolved))) return error;
                where = &resolved;
            }
        }
        if (existing && S_ISDIR(target.st_mode)) return EISDIR;
        if (existing && !S_ISREG(target.st_mode)) return kNotRegular;

        Place place;
        placeOf(*where, &place);
        UniqueDescriptor directory(openPath(place.directoryPath, O_RDONLY | O_DIRECTORY, 0));
        if (directory.get() < 0) return errno;
        Place inside;
        inside.directory = directory.get();
        inside.directoryPath = ".";
        inside.name = place.name;
        // What saves of this target killed before left behind goes first;
        // a failure to remove it does not stop this save.
        removeLeftoversIn(directory.get(), place.name, nullptr);
        Temporary temporary;
        if ((error = temporary.create(inside, existing ? (target.st_mode & 0777) : 0666))) {
            return error;
        }
        if (existing) {
            // The saved file stays the file it was: its permissions, and
            // its owner and group where this process may set them (the
            // set-id bits only with the owner they belong to).
            mode_t permissions = target.st_mode & 0777;
            struct stat made;
            if (::fstat(temporary.fd(), &made) != 0) return errno;
            if (made.st_uid == target.st_uid && made.st_gid == target.st_gid) {
                permissions = target.st_mode & 07777;
            } else if (::fchown(temporary.fd(), target.st_uid, target.st_gid) == 0) {
                permissions = target.st_mode & 07777;
            } else if (errno == EPERM) {
                if (::fchown(temporary.fd(), static_cast<uid_t>(-1), target.st_gid) != 0 &&
                    errno != EPERM) {
                    return errno;
                }
            } else {
                return errno;
            }
            if (::fchmod(temporary.fd(), permissions) != 0) return errno;
        }
        // Handed over to this object; the temporary's name (if any) with it.
        _name = place.name;
        _named = temporary.takeName();
        _file = temporary.release();
        _directory = directory.release();
        return 0;
    } catch (const std::bad_alloc&) {
        abandon();
        return ENOMEM;
    }
}

int PendingSave::write(const void* data, size_t size) {
    if (_file < 0) return EBADF;
    return writeAll(_file, static_cast<const char*>(data), size, -1);
}

int PendingSave::commit() {
    if (_file < 0) return EBADF;
    int error = syncFile(_file);
    if (!error) {
        try {
            Place inside;
            inside.directory = _directory;
            inside.directoryPath = ".";
            inside.name = _name;
            Temporary temporary;
            temporary.adopt(_directory, _file, std::move(_named));
            _file = -1;
            _named.clear();
            error = temporary.publish(inside, _name, true);
            // Discarded here when publishing failed.
        } catch (const std::bad_alloc&) {
            error = ENOMEM;
        }
        // The rename is on the disk only once the directory is. A file
        // system that cannot flush a directory (EINVAL) has nothing more
        // to be asked.
        if (!error) {
            error = syncFile(_directory);
            if (error == EINVAL || error == EOPNOTSUPP) error = 0;
        }
    }
    abandon();
    return error;
}

void PendingSave::abandon() {
    if (_file >= 0) {
        CloseDescriptor(_file);
        _file = -1;
    }
    if (!_named.empty()) {
        ::unlinkat(_directory, _named.c_str(), 0);
        _named.clear();
    }
    if (_directory >= 0) {
        CloseDescriptor(_directory);
        _directory = -1;
    }
    _name.clear();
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
        if (int error = forEachEntry(fd, buffer, [&](const struct dirent64& record) {
                if (int failed = removeEntryAt(fd, record.d_name)) {
                    if (!first) first = failed;
                    failedAny = true;
                } else {
                    removedAny = true;
                }
            })) {
            return error;
        }
        if (!removedAny || failedAny) break;
    }
    directory.reset();
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && !first) first = errno;
    return first;
}

}  // namespace

int RemoveTree(const std::string& path) { return removeEntryAt(AT_FDCWD, path.c_str()); }

int ReadLinkText(const std::string& path, std::string* text) {
    try {
        struct stat info;
        if (int error = statOf(path, false, &info)) return error;
        if (!S_ISLNK(info.st_mode)) return EINVAL;
        return readLink(path, static_cast<size_t>(info.st_size), text);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int ListDirectoryStated(const std::string& path, bool followDirectory, bool followEntries,
                        std::vector<StatedEntry>* entries, FileStatus* directory,
                        ListingStage* stage) {
    const bool follow = followEntries;
    *stage = ListingStage::kOpen;
    UniqueDescriptor fd(
        openPath(path, O_RDONLY | O_DIRECTORY | (followDirectory ? 0 : O_NOFOLLOW), 0));
    if (fd.get() < 0) return errno;
    *stage = ListingStage::kDescribe;
    if (int error = StatDescriptor(fd.get(), directory)) return error;
    *stage = ListingStage::kRead;
    try {
        alignas(8) char buffer[32768];
        return forEachEntry(fd.get(), buffer, [&](const struct dirent64& record) {
            const char* name = record.d_name;
            entries->emplace_back();
            StatedEntry& entry = entries->back();
            entry.name = name;
            struct stat info;
            int rc = ::fstatat(fd.get(), name, &info, follow ? 0 : AT_SYMLINK_NOFOLLOW);
            if (rc != 0 && follow && errno == ENOENT) {
                // A link that leads nowhere is described itself.
                rc = ::fstatat(fd.get(), name, &info, AT_SYMLINK_NOFOLLOW);
            }
            if (rc == 0) {
                fillStatus(info, &entry.status);
            } else {
                entry.error = errno;
            }
        });
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

namespace {

int openDirectoryAt(int parent, const char* name) {
    int fd;
    do {
        fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// One directory being emptied: its descriptor (-1 while closed to save
// descriptors), its identity, its path for the reports, and its names.
struct RemovalFrame {
    int fd = -1;
    FileIdentity identity;
    std::string path;
    std::string name;  // in the parent
    std::vector<DirectoryEntry> entries;
    size_t next = 0;
    unsigned long long troubleBefore = 0;  // failed + skipped when it was entered
};

// Reads every name of the open directory `fd` but "." and "..".
int readNamesAt(int fd, std::vector<DirectoryEntry>* entries) {
    alignas(8) char buffer[32768];
    return forEachEntry(fd, buffer, [entries](const struct dirent64& record) {
        entries->push_back(DirectoryEntry{record.d_name, kindOfEntry(record.d_type)});
    });
}

}  // namespace

namespace {

void noteRemovalFailure(TreeRemoval& self, const std::string& where, int error, bool other) {
    if (other) {
        ++self.skipped;
    } else {
        ++self.failed;
    }
    if (self.onFailure) self.onFailure(TreeRemoval::Failure{where, error, other});
}

int enterRemovalFrame(RemovalFrame& frame) {
    struct stat info;
    if (::fstat(frame.fd, &info) != 0) return errno;
    frame.identity.device = info.st_dev;
    frame.identity.inode = info.st_ino;
    return readNamesAt(frame.fd, &frame.entries);
}

// Opens the directory `name` of the open directory `parent` (whose path is
// `parentPath`) and puts it on `stack`; false when it was not entered (its
// failure noted, or, when it had become something else, removed as that).
bool descend(TreeRemoval& self, std::vector<RemovalFrame>& stack, int parent,
             const std::string& parentPath, std::string& name, dev_t device) {
    UniqueDescriptor opened(openDirectoryAt(parent, name.c_str()));
    if (opened.get() < 0) {
        int error = errno;
        // A directory swapped for a link or a file since it was listed.
        if (error == ENOTDIR || error == ELOOP) {
            if (::unlinkat(parent, name.c_str(), 0) == 0) {
                ++self.removed;
                return false;
            }
            error = errno;
        }
        noteRemovalFailure(self, parentPath + "/" + name, error, false);
        return false;
    }
    std::string childPath = parentPath + "/" + name;
    if (self.oneFileSystem) {
        struct stat info;
        if (::fstat(opened.get(), &info) != 0 || info.st_dev != device) {
            opened.reset();
            noteRemovalFailure(self, childPath, EXDEV, true);
            return false;
        }
    }
    const unsigned long long troubleBefore = self.failed + self.skipped;
    stack.emplace_back();
    RemovalFrame& child = stack.back();
    child.fd = opened.release();
    child.path.swap(childPath);
    child.name.swap(name);
    child.troubleBefore = troubleBefore;
    // At most kKeptOpen descriptors: the oldest parent still open is
    // closed, and reopened from its child on the way back.
    if (stack.size() > TreeRemoval::kKeptOpen) {
        RemovalFrame& old = stack[stack.size() - 1 - TreeRemoval::kKeptOpen];
        CloseDescriptor(old.fd);
        old.fd = -1;
    }
    if (int error = enterRemovalFrame(child)) {
        noteRemovalFailure(self, child.path, error, false);
    } else if (self.onDirectoryRead) {
        self.onDirectoryRead(child.path);
    }
    return true;
}

// Empties every directory on `stack` depth first and removes it; the
// bottom one is `baseName` in `baseParent`. Without `removeBase`, the
// bottom frame's subdirectories are left to others (the workers of a
// parallel removal), its other entries removed, and the bottom frame left
// on the stack.
void drainRemoval(TreeRemoval& self, std::vector<RemovalFrame>& stack, int baseParent,
                  const std::string& baseName, dev_t device, bool removeBase = true) {
    while (!stack.empty()) {
        RemovalFrame& frame = stack.back();
        if (frame.next == frame.entries.size()) {
            if (stack.size() == 1 && !removeBase) return;
            // Emptied: closed, then removed from its parent.
            RemovalFrame done = std::move(frame);
            stack.pop_back();
            int parent = baseParent;
            const char* name = baseName.c_str();
            if (!stack.empty()) {
                RemovalFrame& up = stack.back();
                if (up.fd < 0) {
                    // Reopened from the child, and checked to be the parent
                    // it was: a tree moved meanwhile is not followed.
                    up.fd = openDirectoryAt(done.fd, "..");
                    struct stat info;
                    if (up.fd < 0 || ::fstat(up.fd, &info) != 0 ||
                        info.st_dev != up.identity.device || info.st_ino != up.identity.inode) {
                        const int error = up.fd < 0 ? errno : ESTALE;
                        CloseDescriptor(done.fd);
                        noteRemovalFailure(self, up.path, error, false);
                        // The rest of the tree cannot be reached safely.
                        return;
                    }
                }
                parent = up.fd;
                name = done.name.c_str();
            }
            CloseDescriptor(done.fd);
            done.fd = -1;
            if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) {
                // A directory left with entries that failed or were skipped
                // is not full for a reason of its own: not counted again.
                const int error = errno;
                if (self.failed + self.skipped == done.troubleBefore || error != ENOTEMPTY) {
                    noteRemovalFailure(self, done.path, error, false);
                }
            } else {
                ++self.removed;
            }
            continue;
        }
        DirectoryEntry& entry = frame.entries[frame.next++];
        if (!removeBase && stack.size() == 1 && entry.kind == FileKind::kDirectory) continue;
        std::string name;
        name.swap(entry.name);
        bool directory = entry.kind == FileKind::kDirectory;
        if (!directory) {
            if (::unlinkat(frame.fd, name.c_str(), 0) == 0) {
                ++self.removed;
                continue;
            }
            // A directory whose type the listing did not tell.
            if (errno != EISDIR && !(errno == EPERM && entry.kind == FileKind::kUnknown)) {
                noteRemovalFailure(self, frame.path + "/" + name, errno, false);
                continue;
            }
        }
        // May push a frame: `frame` is not used after this.
        descend(self, stack, frame.fd, frame.path, name, device);
    }
}

}  // namespace

void TreeRemoval::run(const std::string& path) {
    // The top: a link, a file or an empty directory goes at once.
    struct stat top;
    if (int error = statOf(path, false, &top)) {
        noteRemovalFailure(*this, path, error, false);
        return;
    }
    if (!S_ISDIR(top.st_mode)) {
        if (::unlink(path.c_str()) != 0) {
            noteRemovalFailure(*this, path, errno, false);
        } else {
            ++removed;
        }
        return;
    }
    std::vector<RemovalFrame> stack;
    // Every descriptor of the stack is closed however the removal ends.
    struct Closer {
        std::vector<RemovalFrame>& stack;
        ~Closer() {
            for (RemovalFrame& frame : stack) CloseDescriptor(frame.fd);
        }
    } closer{stack};
    {
        UniqueDescriptor fd(openDirectoryAt(AT_FDCWD, path.c_str()));
        if (fd.get() < 0) {
            noteRemovalFailure(*this, path, errno, false);
            return;
        }
        stack.emplace_back();
        stack.back().fd = fd.release();
    }
    const dev_t device = top.st_dev;
    RemovalFrame& root = stack.back();
    root.path = path;
    if (int error = enterRemovalFrame(root)) {
        noteRemovalFailure(*this, path, error, false);
        return;
    }
    if (onDirectoryRead) onDirectoryRead(path);

    // The top's subdirectories shared out between threads, each removing
    // whole subtrees from the top's descriptor; the top's other entries,
    // and the top itself once they are done, here.
    std::vector<std::string> subdirectories;
    if (threads > 1) {
        for (DirectoryEntry& entry : root.entries) {
            if (entry.kind == FileKind::kDirectory) subdirectories.push_back(entry.name);
        }
    }
    if (subdirectories.size() < 2) {
        drainRemoval(*this, stack, AT_FDCWD, path, device);
        return;
    }
    const int rootFd = root.fd;
    const std::string rootPath = path;
    std::mutex lock;
    std::atomic<size_t> next{0};
    std::atomic<bool> outOfMemory{false};
    struct Share {
        unsigned long long removed = 0, skipped = 0, failed = 0;
    };
    auto work = [&](Share* share) {
        TreeRemoval local;
        local.oneFileSystem = oneFileSystem;
        local.onFailure = [this, &lock](const Failure& failure) {
            std::lock_guard<std::mutex> guard(lock);
            if (onFailure) onFailure(failure);
        };
        try {
            for (size_t at; !outOfMemory && (at = next++) < subdirectories.size();) {
                std::vector<RemovalFrame> own;
                struct OwnCloser {
                    std::vector<RemovalFrame>& stack;
                    ~OwnCloser() {
                        for (RemovalFrame& frame : stack) CloseDescriptor(frame.fd);
                    }
                } ownCloser{own};
                std::string name = subdirectories[at];
                if (!descend(local, own, rootFd, rootPath, name, device)) continue;
                const std::string base = own.front().name;
                drainRemoval(local, own, rootFd, base, device);
            }
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
        share->removed = local.removed;
        share->skipped = local.skipped;
        share->failed = local.failed;
    };
    const size_t workers = std::min<size_t>(threads, subdirectories.size()) - 1;
    std::vector<Share> shares(workers + 1);
    std::vector<std::thread> pool;
    pool.reserve(workers);  // before any thread runs: growing cannot fail later
    for (size_t i = 0; i < workers; ++i) {
        try {
            pool.emplace_back(work, &shares[i]);
        } catch (const std::exception&) {
            // Fewer threads than asked (no memory, no thread): the ones
            // there share the work.
            break;
        }
    }
    work(&shares[workers]);
    for (std::thread& thread : pool) thread.join();
    for (const Share& share : shares) {
        removed += share.removed;
        skipped += share.skipped;
        failed += share.failed;
    }
    if (outOfMemory) throw std::bad_alloc();
    // The top's own entries but its subdirectories, then the top.
    drainRemoval(*this, stack, AT_FDCWD, path, device, false);
    stack.back().next = 0;
    // The subdirectories are gone (or counted): what is left is the top.
    stack.back().entries.clear();
    drainRemoval(*this, stack, AT_FDCWD, path, device);
}

void FailNextCopyRange(int error, int count) {
    g_copyRangeInjection.error = error;
    g_copyRangeInjection.count = count;
}

void FailNextWrite(int error, int count) {
    g_writeInjection.error = error;
    g_writeInjection.count = count;
}

void FailNextSync(int error, int count) {
    g_syncInjection.error = error;
    g_syncInjection.count = count;
}

void UseUnnamedTemporaries(bool use) { g_useUnnamed = use; }

}  // namespace detail
}  // namespace base
}  // namespace zolvi
