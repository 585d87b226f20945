// ipc_platform_linux.cpp: named pipes, named semaphores and the objects
// behind shared memory on Linux.
//
// Pipes are Unix-domain stream sockets, one per created name, in the user's
// private directory. A lock file beside each socket (flock, held by the
// creator for as long as the pipe exists) makes the creator unique across
// processes and tells a socket left by a dead creator from a live one.
//
// Semaphores are POSIX named semaphores used as the sleeping place of a
// count kept in a small shared-memory object of the same name:
//
//   count > 0   that many units are free, nobody sleeps
//   count <= 0  no unit is free; -count waiters sleep without a wake-up yet
//
// post raises the count with one compare-and-swap that refuses to pass the
// maximum (so the maximum holds however many processes post at once), and
// posts the named semaphore only when a waiter sleeps; wait lowers it and
// sleeps on the named semaphore only when nothing was free. A waiter whose
// time runs out takes its place back, unless a poster has already sent its
// wake-up, which it then consumes (it has the unit). The uncontended paths
// are one atomic operation each, as with a bare semaphore.
//
// Lifetime: every holder keeps a shared open-file-description lock on byte 1
// of the shared-memory object; byte 0 is locked exclusively around opening
// and closing. The holder that closes and finds no other lock on byte 1 is
// the last one and unlinks both objects; a holder that dies loses its lock
// with its descriptors, so what a crashed process leaves is recognised and
// started afresh by the next create.
//
// Shared segments are POSIX shared-memory objects under a name of the user's
// own, with the same two locks on the object itself: byte 0 exclusively
// around opening and closing, byte 1 shared by every holder. The size is the
// object's own; a held object always has it, because the creator gives it
// before it lets others look. What is found unheld is the remains of holders
// that all died (or, while its size is 0, a creator's object that it has not
// locked yet: that creator finds it gone and starts again).
//
// Message queues are System V queues, which select by type in the system
// call and keep a message that a receiver's buffer cannot take. Such a
// queue has no name, only an identifier: the name is a shared-memory object
// like a segment's, with the same two locks and the same rules for holders
// and remains, that holds the identifier (and the queue's creation time, to
// know it again) and two wake-up words. The first holder makes the queue
// under the open-close lock; the last one removes it; the next open after
// holders that all died removes what they left. The system calls wait
// without limit by themselves; a wait that must end (a time-out, a listener
// that is replaced or closed) tries without waiting and sleeps on a
// wake-up word instead, which senders and receivers touch only when
// somebody sleeps there.
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "core/descriptor.h"
#include "core/monotonic_clock.h"
#include "ipc/ipc_platform.h"

namespace zolvi {
namespace base {
namespace detail {

namespace {

std::atomic<int> g_failCount[static_cast<int>(IpcCall::kCount)];
std::atomic<int> g_failError[static_cast<int>(IpcCall::kCount)];

// True (with the error in `*error`) when the test seam fails this call.
bool injected(IpcCall call, int* error) {
    std::atomic<int>& count = g_failCount[static_cast<int>(call)];
    int left = count.load(std::memory_order_acquire);
    while (left > 0) {
        if (count.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
            *error = g_failError[static_cast<int>(call)].load(std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

// A path of the private directory is checked, not trusted: it must be a
// real directory (not a link to one) of this user.
int checkDirectory(const std::string& path, bool mustBePrivate) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return EPERM;
    if (mustBePrivate && (info.st_mode & 077) != 0) return EPERM;
    return 0;
}

int makePrivateDirectory(const std::string& path) {
    int error = 0;
    if (injected(IpcCall::kCreateDirectory, &error)) return error;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return checkDirectory(path, true);
}

bool socketAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

int pipeSocketPath(const std::string& name, std::string* path) {
    std::string directory;
    if (int error = PrivateRuntimeDirectory(&directory)) return error;
    *path = directory + "/pipe-" + EscapeIpcName(name);
    sockaddr_un address;
    return socketAddress(*path, &address) ? 0 : ENAMETOOLONG;
}

// The user id of the process at the other end of a connected socket.
int peerUser(int fd, uid_t* user) {
    ucred credentials;
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return errno;
    *user = credentials.uid;
    return 0;
}

// Takes the creator's lock of a pipe: EADDRINUSE when another holds it. The
// file is unlinked by the creator that lets go, so a lock won on a file that
// is no longer under its name is worthless and is taken again.
int lockPipeName(const std::string& lockPath, UniqueDescriptor* lock) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        UniqueDescriptor fd(
            ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        int status;
        do {
            status = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        } while (status != 0 && errno == EINTR);
        if (status != 0) return errno == EWOULDBLOCK ? EADDRINUSE : errno;
        struct stat held, named;
        if (::fstat(fd.get(), &held) != 0) return errno;
        if (::lstat(lockPath.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            lock->reset(fd.release());
            return 0;
        }
    }
    return EAGAIN;
}

// --- Semaphore layout and locks ---------------------------------------------

constexpr std::uint32_t kStateMagic = 0x5a534d31;  // "ZSM1"

struct SharedState {
    std::atomic<std::uint32_t> magic;
    std::atomic<std::int32_t> count;
};
static_assert(std::atomic<std::int32_t>::is_always_lock_free,
              "the shared count is updated by several processes");

constexpr off_t kOpenCloseByte = 0;
constexpr off_t kHolderByte = 1;

int lockByte(int fd, short type, off_t byte, bool wait) {
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EACCES ? EAGAIN : errno;
    }
}

// System names: one shared-memory object and one semaphore per name, both
// in the user's own part of the namespace.
int semaphoreNames(const std::string& name, std::string* shared, std::string* wake) {
    std::string base = "/zolvi-sem-" + std::to_string(::geteuid()) + "-" + EscapeIpcName(name);
    // The semaphore's file carries the system's "sem." prefix and must fit
    // in one directory entry.
    if (base.size() - 1 + 4 > NAME_MAX) return ENAMETOOLONG;
    *shared = base;
    *wake = base;
    return 0;
}

}  // namespace

class PlatformSemaphore {
  public:
    int fd = -1;
    pid_t opener = ::getpid();
    SharedState* state = nullptr;
    sem_t* wake = SEM_FAILED;
    std::string sharedName;
    std::string wakeName;

    ~PlatformSemaphore() {
        if (wake != SEM_FAILED) ::sem_close(wake);
        if (state) ::munmap(state, sizeof(SharedState));
        CloseDescriptor(fd);
    }

    // A waiter gives up its place: true when it did, false when a wake-up
    // is already on its way to it.
    bool withdraw() {
        std::int32_t count = state->count.load(std::memory_order_relaxed);
        do {
            if (count >= 0) return false;
        } while (!state->count.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                                     std::memory_order_relaxed));
        return true;
    }

    // Consumes the wake-up a poster has sent or is about to send.
    void takePendingWakeUp() {
        while (::sem_wait(wake) != 0 && errno == EINTR) {
        }
    }
};

// --- Names and the directory -------------------------------------------------

std::string EscapeIpcName(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(name.size());
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-') {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += kHex[c >> 4];
            escaped += kHex[c & 15];
        }
    }
    return escaped;
}

int PrivateRuntimeDirectory(std::string* path) try {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        std::string base(runtime);
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        if (int error = checkDirectory(base, false)) return error;
        std::string directory = base + "/zolvi-base";
        if (int error = makePrivateDirectory(directory)) return error;
        *path = std::move(directory);
        return 0;
    }
    const char* temporary = std::getenv("TMPDIR");
    std::string base = temporary && temporary[0] == '/' ? temporary : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string directory = base + "/zolvi-base-" + std::to_string(::geteuid());
    if (int error = makePrivateDirectory(directory)) return error;
    *path = std::move(directory);
    return 0;
} catch (const std::bad_alloc&) {
    return ENOMEM;
}

// --- Pipes -------------------------------------------------------------------

// The paths are made before anything is taken from the system, and handed
// over by moves that cannot fail, so memory that runs out (ENOMEM) leaves
// nothing behind.
int CreatePipeServer(const std::string& name, PipeServerFiles* files) try {
    if (name.empty()) return EINVAL;
    std::string socketPath;
    if (int error = pipeSocketPath(name, &socketPath)) return error;
    std::string lockPath = socketPath + ".lock";

    UniqueDescriptor lock;
    if (int error = lockPipeName(lockPath, &lock)) return error;
    // From here on the name is ours; a failure gives it back by removing the
    // lock file while still holding it.
    struct Release {
        const std::string& path;
        bool keep = false;
        ~Release() {
            if (!keep) ::unlink(path.c_str());
        }
    } release{lockPath};

    int error = 0;
    if (injected(IpcCall::kSocket, &error)) return error;
    UniqueDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return errno;
    // Whatever is under the socket's name was left by a creator that is gone
    // (a live one would hold the lock).
    ::unlink(socketPath.c_str());
    sockaddr_un address;
    socketAddress(socketPath, &address);
    if (injected(IpcCall::kBind, &error)) return error;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return errno;
    }
    if (::listen(listener.get(), 16) != 0) {
        error = errno;
        ::unlink(socketPath.c_str());
        return error;
    }
    release.keep = true;
    files->listenFd = listener.release();
    files->lockFd = lock.release();
    files->socketPath = std::move(socketPath);
    files->lockPath = std::move(lockPath);
    return 0;
} catch (const std::bad_alloc&) {
    return ENOMEM;
}

void RemovePipeServer(PipeServerFiles* files) {
    if (files->lockFd < 0) return;
    ::unlink(files->socketPath.c_str());
    ::unlink(files->lockPath.c_str());
    CloseDescriptor(files->lockFd);
    files->lockFd = -1;
    // Wakes a thread blocked in accept(); new clients are refused.
    if (files->listenFd >= 0) ::shutdown(files->listenFd, SHUT_RDWR);
}

void ClosePipeListener(PipeServerFiles* files) {
    CloseDescriptor(files->listenFd);
    files->listenFd = -1;
}

int AcceptPipeClient(int listenFd, int* fd) {
    for (;;) {
        int error = 0;
        if (injected(IpcCall::kAccept, &error)) return error;
        UniqueDescriptor client(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() < 0) {
            // A client that gave up before it was taken is no reason to stop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return errno;
        }
        uid_t user = 0;
        if (peerUser(client.get(), &user) != 0 || user != ::geteuid()) continue;
        *fd = client.release();
        return 0;
    }
}

int ConnectPipeClient(const std::string& name, int* fd) try {
    if (name.empty()) return EINVAL;
    std::string socketPath;
    if (int error = pipeSocketPath(name, &socketPath)) return error;
    sockaddr_un address;
    socketAddress(socketPath, &address);
    for (int attempt = 0; attempt < 100; ++attempt) {
        int error = 0;
        if (injected(IpcCall::kSocket, &error)) return error;
        UniqueDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (client.get() < 0) return errno;
        if (injected(IpcCall::kConnect, &error)) return error;
        if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // An interrupted connect may still complete in the background;
            // a fresh socket makes the outcome plain.
            if (errno == EINTR) continue;
            return errno;
        }
        uid_t user = 0;
        if (int status = peerUser(client.get(), &user)) return status;
        if (user != ::geteuid()) return EPERM;
        *fd = client.release();
        return 0;
    }
    return EINTR;
} catch (const std::bad_alloc&) {
    return ENOMEM;
}

int SendAll(int fd, const void* data, unsigned int size, unsigned int* sent) {
    *sent = 0;
    const char* bytes = static_cast<const char*>(data);
    while (*sent < size) {
        int error = 0;
        if (injected(IpcCall::kSend, &error)) return error;
        ssize_t n = ::send(fd, bytes + *sent, size - *sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        *sent += static_cast<unsigned int>(n);
    }
    return 0;
}

int ReceiveSome(int fd, void* data, unsigned int size, unsigned int* received) {
    *received = 0;
    if (size == 0) return 0;
    for (;;) {
        int error = 0;
        if (injected(IpcCall::kReceive, &error)) return error;
        ssize_t n = ::recv(fd, data, size, 0);
        if (n >= 0) {
            *received = static_cast<unsigned int>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

void WaitUntilPeerHasRead(int fd, const std::atomic<bool>* abandon) {
    // The bytes of a Unix-domain stream stay charged to the sender until the
    // receiver has read them, so the send queue empties exactly when the
    // peer has consumed everything. There is no event for it; the queue is
    // looked at again after short, growing pauses, cut short when the peer
    // goes away.
    int pause = 1;
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= 0) return;
        if (abandon && abandon->load(std::memory_order_acquire)) return;
        pollfd peer = {fd, POLLRDHUP, 0};
        int ready = ::poll(&peer, 1, pause);
        if (ready > 0 && (peer.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))) return;
        pause = std::min(pause * 2, 10);
    }
}

void ShutdownConnection(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// --- Semaphores ----------------------------------------------------------------

// Memory is needed only before the system objects are opened; running out
// (ENOMEM) leaves nothing behind.
int OpenPlatformSemaphore(const std::string& name, bool create, unsigned int initialValue,
                          PlatformSemaphore** result) try {
    if (name.empty()) return EINVAL;
    if (initialValue > kSemaphoreMaximum) return EINVAL;
    std::string sharedName, wakeName;
    if (int error = semaphoreNames(name, &sharedName, &wakeName)) return error;

    for (int attempt = 0; attempt < 16; ++attempt) {
        int error = 0;
        if (injected(IpcCall::kSemaphoreOpen, &error)) return error;
        std::unique_ptr<PlatformSemaphore> semaphore(new (std::nothrow) PlatformSemaphore);
        if (!semaphore) return ENOMEM;
        semaphore->sharedName = sharedName;
        semaphore->wakeName = wakeName;
        // shm_open opens close-on-exec.
        semaphore->fd = ::shm_open(sharedName.c_str(), O_RDWR | O_NOFOLLOW | (create ? O_CREAT : 0),
                                   S_IRUSR | S_IWUSR);
        if (semaphore->fd < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        const int fd = semaphore->fd;
        if (int status = lockByte(fd, F_WRLCK, kOpenCloseByte, true)) return status;
        struct stat info;
        if (::fstat(fd, &info) != 0) return errno;
        // The last holder unlinked the object between our open and our lock:
        // what we hold is on its way out, the name may be made anew.
        if (info.st_nlink == 0) continue;
        if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) return EACCES;

        const bool held = lockByte(fd, F_WRLCK, kHolderByte, false) == EAGAIN;
        if (!held) {
            // New, or left behind by holders that are all gone.
            if (!create) {
                ::sem_unlink(wakeName.c_str());
                ::shm_unlink(sharedName.c_str());
                return ENOENT;
            }
            if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, sizeof(SharedState)) != 0) {
                error = errno;
                ::shm_unlink(sharedName.c_str());
                return error;
            }
        } else if (info.st_size < static_cast<off_t>(sizeof(SharedState))) {
            return EINVAL;
        }
        void* mapped =
            ::mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED) {
            error = errno;
            if (!held) ::shm_unlink(sharedName.c_str());
            return error;
        }
        semaphore->state = static_cast<SharedState*>(mapped);
        if (!held) {
            ::sem_unlink(wakeName.c_str());
            semaphore->wake = ::sem_open(wakeName.c_str(), O_CREAT | O_EXCL, S_IRUSR | S_IWUSR, 0);
            if (semaphore->wake == SEM_FAILED) {
                // A failed sem_open may have left its file under the name.
                error = errno;
                ::sem_unlink(wakeName.c_str());
                ::shm_unlink(sharedName.c_str());
                return error;
            }
            semaphore->state->count.store(static_cast<std::int32_t>(initialValue),
                                          std::memory_order_relaxed);
            semaphore->state->magic.store(kStateMagic, std::memory_order_release);
        } else {
            if (semaphore->state->magic.load(std::memory_order_acquire) != kStateMagic)
                return EINVAL;
            semaphore->wake = ::sem_open(wakeName.c_str(), 0);
            if (semaphore->wake == SEM_FAILED) return errno;
        }
        // Mark this holder (a shared lock, turned from the exclusive one
        // when we are the first), then let others open and close again.
        if (int status = lockByte(fd, F_RDLCK, kHolderByte, false)) return status;
        lockByte(fd, F_UNLCK, kOpenCloseByte, false);
        *result = semaphore.release();
        return 0;
    }
    return EAGAIN;
} catch (const std::bad_alloc&) {
    return ENOMEM;
}

std::atomic<std::int32_t>* PlatformSemaphoreCount(PlatformSemaphore* semaphore) {
    return &semaphore->state->count;
}

int PostPlatformSemaphore(PlatformSemaphore* semaphore) {
    int error = 0;
    if (injected(IpcCall::kSemaphorePost, &error)) return error;
    std::atomic<std::int32_t>& count = semaphore->state->count;
    std::int32_t before = count.load(std::memory_order_relaxed);
    do {
        if (before >= static_cast<std::int32_t>(kSemaphoreMaximum)) return EOVERFLOW;
    } while (!count.compare_exchange_weak(before, before + 1, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
    if (before < 0) {
        // A waiter sleeps without a wake-up: this post is its unit.
        while (::sem_post(semaphore->wake) != 0) {
            if (errno != EINTR) return errno;
        }
    }
    return 0;
}

int WaitPlatformSemaphore(PlatformSemaphore* semaphore, unsigned int milliseconds, bool* timedOut) {
    *timedOut = false;
    int error = 0;
    if (injected(IpcCall::kSemaphoreWait, &error)) return error;
    std::atomic<std::int32_t>& count = semaphore->state->count;
    if (milliseconds == 0) {
        std::int32_t before = count.load(std::memory_order_relaxed);
        do {
            if (before <= 0) {
                *timedOut = true;
                return 0;
            }
        } while (!count.compare_exchange_weak(before, before - 1, std::memory_order_acq_rel,
                                              std::memory_order_relaxed));
        return 0;
    }
    if (count.fetch_sub(1, std::memory_order_acq_rel) > 0) return 0;

    // Nothing was free: sleep until a poster sends this waiter's wake-up.
    const bool forever = milliseconds == kWaitForever;
    const timespec deadline = forever ? timespec{} : MonotonicDeadlineAfter(milliseconds);
    for (;;) {
        int status = forever ? ::sem_wait(semaphore->wake)
                             : ::sem_clockwait(semaphore->wake, CLOCK_MONOTONIC, &deadline);
        if (status == 0) return 0;
        if (errno == EINTR) continue;
        error = errno;
        if (!semaphore->withdraw()) {
            // A poster has already counted this waiter as served.
            semaphore->takePendingWakeUp();
            return 0;
        }
        if (error == ETIMEDOUT) {
            *timedOut = true;
            return 0;
        }
        return error;
    }
}

int ClosePlatformSemaphore(PlatformSemaphore* semaphore) {
    std::unique_ptr<PlatformSemaphore> owned(semaphore);
    const int fd = semaphore->fd;
    // A forked child shares its parent's open file description, and with it
    // the parent's holder lock: it only lets go of its copies.
    const bool opener = semaphore->opener == ::getpid();
    int status = opener ? lockByte(fd, F_WRLCK, kOpenCloseByte, true) : 0;
    if (status == 0 && opener) {
        lockByte(fd, F_UNLCK, kHolderByte, false);
        if (lockByte(fd, F_WRLCK, kHolderByte, false) == 0) {
            // No other holder on the machine: the semaphore goes with us.
            ::sem_unlink(semaphore->wakeName.c_str());
            ::shm_unlink(semaphore->sharedName.c_str());
        }
        // Released explicitly: a forked child may keep this open file
        // description, and its locks, alive after our close.
        lockByte(fd, F_UNLCK, kOpenCloseByte, false);
        lockByte(fd, F_UNLCK, kHolderByte, false);
    }
    if (semaphore->wake != SEM_FAILED && ::sem_close(semaphore->wake) != 0 && status == 0) {
        status = errno;
    }
    semaphore->wake = SEM_FAILED;
    // The seam fails the close after its work, as a failing sem_close would.
    int injectedError = 0;
    if (injected(IpcCall::kSemaphoreClose, &injectedError) && status == 0) status = injectedError;
    // Closing the descriptor (in the destructor) releases this holder's
    // locks, after the objects were unlinked.
    return status;
}

// --- Shared segments -----------------------------------------------------------

class PlatformSegment {
  public:
    int fd = -1;
    pid_t opener = ::getpid();
    unsigned int size = 0;
    std::string systemName;

    ~PlatformSegment() { CloseDescriptor(fd); }
};

namespace {

// Opens the object under `name`; with `fresh`, only a new one (EEXIST when
// there is one). shm_open opens close-on-exec.
int openSegmentObject(const char* name, bool fresh, UniqueDescriptor* fd) {
    for (;;) {
        int error = 0;
        if (injected(IpcCall::kSegmentOpen, &error)) return error;
        const int flags = O_RDWR | O_NOFOLLOW | (fresh ? O_CREAT | O_EXCL : 0);
        const int opened = ::shm_open(name, flags, S_IRUSR | S_IWUSR);
        if (opened >= 0) {
            fd->reset(opened);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

// The lock that orders opening and closing, held for one scope. It is
// released explicitly, never by closing the descriptor alone: a child forked
// meanwhile shares the open file description, and with it the lock.
class OpenCloseLock {
  public:
    explicit OpenCloseLock(int fd) : _fd(fd) {}
    ~OpenCloseLock() {
        if (_held) lockByte(_fd, F_UNLCK, kOpenCloseByte, false);
    }
    OpenCloseLock(const OpenCloseLock&) = delete;
    OpenCloseLock& operator=(const OpenCloseLock&) = delete;

    int take() {
        int status = lockByte(_fd, F_WRLCK, kOpenCloseByte, true);
        _held = status == 0;
        return status;
    }

  private:
    int _fd;
    bool _held = false;
};

// What an opened object is, looked at under the open-close lock.
struct SegmentLook {
    bool removed = false;  // no longer under its name: start again
    bool held = false;     // some holder holds it; else byte 1 is now ours
    off_t size = 0;
};

int lookAtSegment(int fd, SegmentLook* look) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return errno;
    if (info.st_nlink == 0) {
        look->removed = true;
        return 0;
    }
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) return EACCES;
    look->size = info.st_size;
    int status = lockByte(fd, F_WRLCK, kHolderByte, false);
    if (status != 0 && status != EAGAIN) return status;
    look->held = status == EAGAIN;
    return 0;
}

// A new holder: the shared lock on byte 1 (turned from the exclusive one
// when it is the first).
int becomeHolder(int fd) { return lockByte(fd, F_RDLCK, kHolderByte, false); }

}  // namespace

int SegmentSystemName(const std::string& filename, std::string* name) try {
    std::string system =
        "/zolvi-shm-" + std::to_string(::geteuid()) + "-" + EscapeIpcName(filename);
    if (system.size() - 1 > NAME_MAX) return ENAMETOOLONG;
    *name = std::move(system);
    return 0;
} catch (const std::bad_alloc&) {
    return ENOMEM;
}

// Memory is needed only before the system is asked; running out (ENOMEM)
// leaves nothing behind.
// Each attempt that finds the object removed under it (its last holder let
// go between our open and our lock) starts again. Under heavy churn of one
// name by many threads that can happen several times in a row, so the bound
// is generous; after a few attempts each one first yields the processor to
// whoever is releasing.
constexpr int kSegmentAttempts = 1024;

int CreatePlatformSegment(const std::string& filename, unsigned int size,
                          PlatformSegment** result, bool* removedLeftover) {
    *removedLeftover = false;
    if (filename.empty() || size == 0) return EINVAL;
    std::unique_ptr<PlatformSegment> segment(new (std::nothrow) PlatformSegment);
    if (!segment) return ENOMEM;
    if (int error = SegmentSystemName(filename, &segment->systemName)) return error;
    const char* name = segment->systemName.c_str();

    for (int attempt = 0; attempt < kSegmentAttempts; ++attempt) {
        if (attempt >= 4) ::sched_yield();
        UniqueDescriptor fd;
        int error = openSegmentObject(name, true, &fd);
        const bool made = error == 0;
        if (error == EEXIST) {
            error = openSegmentObject(name, false, &fd);
            // Its last holder removed it meanwhile: the name is free again.
            if (error == ENOENT) continue;
        }
        if (error) return error;
        OpenCloseLock order(fd.get());
        // What this call made goes again when the call fails, before the
        // lock is released: nobody else may look at it meanwhile.
        struct Unmake {
            const char* name;
            bool armed;
            ~Unmake() {
                if (armed) ::shm_unlink(name);
            }
        } unmake{name, made};
        if (int status = order.take()) return status;
        SegmentLook look;
        if (int status = lookAtSegment(fd.get(), &look)) return status;
        if (look.removed) {
            unmake.armed = false;  // no longer ours to remove
            continue;
        }
        if (look.held) return EEXIST;
        if (!made) {
            // Nobody holds it: left by holders that are all gone (or, with
            // size 0, a creator's that it has not locked yet; it will find
            // the object gone and start again). Removed, and made afresh.
            if (look.size > 0) *removedLeftover = true;
            ::shm_unlink(name);
            lockByte(fd.get(), F_UNLCK, kHolderByte, false);
            continue;
        }
        // The mode asked for exactly, whatever the process's umask: the
        // user's other processes must be able to attach.
        int status = ::fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 ? 0 : errno;
        if (status == 0 && !injected(IpcCall::kSegmentResize, &status)) {
            do {
                status = ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0 ? 0 : errno;
            } while (status == EINTR);
        }
        if (status == 0) status = becomeHolder(fd.get());
        if (status != 0) {
            lockByte(fd.get(), F_UNLCK, kHolderByte, false);
            return status;
        }
        unmake.armed = false;
        segment->fd = fd.release();
        segment->size = size;
        *result = segment.release();
        return 0;
    }
    return EAGAIN;
}

int AttachPlatformSegment(const std::string& filename, PlatformSegment** result) {
    if (filename.empty()) return EINVAL;
    std::unique_ptr<PlatformSegment> segment(new (std::nothrow) PlatformSegment);
    if (!segment) return ENOMEM;
    if (int error = SegmentSystemName(filename, &segment->systemName)) return error;
    const char* name = segment->systemName.c_str();

    for (int attempt = 0; attempt < kSegmentAttempts; ++attempt) {
        if (attempt >= 4) ::sched_yield();
        UniqueDescriptor fd;
        if (int error = openSegmentObject(name, false, &fd)) return error;
        OpenCloseLock order(fd.get());
        if (int status = order.take()) return status;
        SegmentLook look;
        if (int status = lookAtSegment(fd.get(), &look)) return status;
        // Removed by its last holder between our open and our lock; a
        // creator may have made a new one since.
        if (look.removed) continue;
        if (!look.held) {
            lockByte(fd.get(), F_UNLCK, kHolderByte, false);
            // Size 0: its creator has not finished making it.
            if (look.size == 0) return ENOENT;
            ::shm_unlink(name);
            return EOWNERDEAD;
        }
        if (look.size <= 0 || look.size > static_cast<off_t>(UINT_MAX)) return EINVAL;
        if (int status = becomeHolder(fd.get())) return status;
        segment->fd = fd.release();
        segment->size = static_cast<unsigned int>(look.size);
        *result = segment.release();
        return 0;
    }
    return EAGAIN;
}

int PlatformSegmentDescriptor(const PlatformSegment* segment) { return segment->fd; }

unsigned int PlatformSegmentSize(const PlatformSegment* segment) { return segment->size; }

int ClosePlatformSegment(PlatformSegment* segment) {
    std::unique_ptr<PlatformSegment> owned(segment);
    const int fd = segment->fd;
    int status = 0;
    // A forked child shares its parent's open file description, and with it
    // the parent's hold: it only lets go of its copies.
    if (segment->opener == ::getpid()) {
        OpenCloseLock order(fd);
        status = order.take();
        lockByte(fd, F_UNLCK, kHolderByte, false);
        if (status == 0 && lockByte(fd, F_WRLCK, kHolderByte, false) == 0) {
            // No other holder on the machine: the block goes with us.
            if (::shm_unlink(segment->systemName.c_str()) != 0 && errno != ENOENT) status = errno;
            lockByte(fd, F_UNLCK, kHolderByte, false);
        }
    }
    // The seam fails the close after its work, as a failing close would.
    int injectedError = 0;
    if (injected(IpcCall::kSegmentClose, &injectedError) && status == 0) status = injectedError;
    int closed = CloseDescriptor(segment->fd);
    segment->fd = -1;
    return status != 0 ? status : closed;
}

// --- Message queues ------------------------------------------------------------

namespace {

// Sleeping until a process of the machine says that what one waits for may
// have come (a message, room in the queue), with one read of a word to pay
// on the signalling side while nobody sleeps. The word lives in the queue's
// shared object: the epoch in its upper half, which the kernel sleeps on,
// the number of registered sleepers in its lower half. Every wake-up that
// finds sleepers moves the epoch on and sets the count to 0, so a sleeper
// that died leaves at most one needless wake-up behind.
//
//   sleeper                               signaller
//   key = prepareWait();                  make the state true (a system call);
//   test the state again;                 wakeAll();
//   wait(key, nanoseconds);
class SharedEvent {
  public:
    std::uint32_t prepareWait() noexcept {
        const std::uint64_t before = _word.fetch_add(1, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return static_cast<std::uint32_t>(before >> 32);
    }
    void cancelWait(std::uint32_t key) noexcept {
        std::uint64_t word = _word.load(std::memory_order_relaxed);
        while (static_cast<std::uint32_t>(word >> 32) == key && (word & kSleepers) != 0) {
            if (_word.compare_exchange_weak(word, word - 1, std::memory_order_relaxed)) return;
        }
    }
    // Sleeps at most `nanoseconds` while the epoch is `key`. The caller
    // tests its state again either way.
    void wait(std::uint32_t key, std::int64_t nanoseconds) noexcept {
        if (epoch() != key) return;
        timespec timeout;
        timeout.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
        timeout.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
        // Shared, not private: the sleepers are in other processes too.
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(epochWord()), FUTEX_WAIT, key,
                  &timeout, nullptr, 0);
    }
    void wakeAll() noexcept {
        std::uint64_t word = _word.load(std::memory_order_seq_cst);
        while ((word & kSleepers) != 0) {
            const std::uint64_t next = ((word >> 32) + 1) << 32;
            if (_word.compare_exchange_weak(word, next, std::memory_order_seq_cst)) {
                ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(epochWord()), FUTEX_WAKE,
                          INT_MAX, nullptr, nullptr, 0);
                return;
            }
        }
    }

  private:
    static constexpr std::uint64_t kSleepers = 0xffffffffu;
    std::uint32_t epoch() const noexcept {
        return static_cast<std::uint32_t>(_word.load(std::memory_order_acquire) >> 32);
    }
    std::atomic<std::uint32_t>* epochWord() noexcept {
        return reinterpret_cast<std::atomic<std::uint32_t>*>(reinterpret_cast<char*>(&_word) + 4);
    }
    std::atomic<std::uint64_t> _word;
};
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the epoch is the word's upper half");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the event word is shared between processes");

constexpr std::uint32_t kQueueMagic = 0x5a4d5131;  // "ZMQ1"

// The queue's shared object: which system queue the name stands for, and
// the two events. The maker writes the magic last.
struct QueueState {
    std::atomic<std::uint32_t> magic;
    std::int32_t queueId;
    std::int64_t madeAt;   // the system queue's creation time, to know it again
    SharedEvent arrived;   // a message was queued
    SharedEvent roomMade;  // a message was taken
};

// A sleeper looks again at least this often, whatever it waits for: a
// signaller that died between its system call and its wake-up costs a
// sleeper no more than this.
constexpr std::int64_t kLongestSleep = 200 * 1000000LL;

// The system's limit on one message, read once.
unsigned int systemMessageLimit() {
    static const unsigned int limit = [] {
        unsigned int value = kQueueMessageMaximum;
        int fd = ::open("/proc/sys/kernel/msgmax", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return value;
        // The number and its newline come in one read: the file gives
        // nothing at an offset past its start, so a read cut short is
        // tried again from the start.
        char text[32];
        ssize_t n = 0;
        bool whole = false;
        for (int attempt = 0; attempt < 8 && !whole; ++attempt) {
            n = ::pread(fd, text, sizeof text - 1, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            whole = std::memchr(text, '\n', static_cast<std::size_t>(n)) != nullptr;
        }
        ::close(fd);
        if (whole && n > 0) {
            text[n] = '\0';
            char* end = nullptr;
            unsigned long read = std::strtoul(text, &end, 10);
            if (end != text && read > 0 && read < value) value = static_cast<unsigned int>(read);
        }
        return value;
    }();
    return limit;
}

// Whether the system queue `id` is the one made at `madeAt` for this user,
// private to it: only such a queue is used or removed under our name.
bool isOurQueue(int id, std::int64_t madeAt, msqid_ds* info) {
    if (::msgctl(id, IPC_STAT, info) != 0) return false;
    return info->msg_perm.cuid == ::geteuid() && info->msg_perm.uid == ::geteuid() &&
           info->msg_perm.__key == IPC_PRIVATE && (info->msg_perm.mode & 0777) == 0600 &&
           static_cast<std::int64_t>(info->msg_ctime) == madeAt;
}

// A message as the system takes and gives it: the type, then the bytes.
struct QueueMessage {
    long type;
    char text[kQueueMessageMaximum + 1];
};

}  // namespace

class PlatformQueue {
  public:
    int fd = -1;
    pid_t opener = ::getpid();
    int id = -1;
    unsigned int largest = 0;
    QueueState* state = nullptr;
    std::string systemName;

    ~PlatformQueue() {
        if (state) ::munmap(state, sizeof(QueueState));
        CloseDescriptor(fd);
    }
};

int QueueSystemName(const std::string& name, std::string* systemName) try {
    std::string system = "/zolvi-mq-" + std::to_string(::geteuid()) + "-" + EscapeIpcName(name);
    if (system.size() - 1 > NAME_MAX) return ENAMETOOLONG;
    *systemName = std::move(system);
    return 0;
} catch (const std::bad_alloc&) {
    return ENOMEM;
}

namespace {

QueueState* mapQueueState(int fd) {
    void* mapped = ::mmap(nullptr, sizeof(QueueState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<QueueState*>(mapped);
}

// Removes the system queue that the remains of holders that all died name,
// when it is still ours.
void removeLeftQueue(int fd, off_t size) {
    if (size != static_cast<off_t>(sizeof(QueueState))) return;
    QueueState* state = mapQueueState(fd);
    if (!state) return;
    msqid_ds info;
    if (state->magic.load(std::memory_order_acquire) == kQueueMagic &&
        isOurQueue(state->queueId, state->madeAt, &info)) {
        ::msgctl(state->queueId, IPC_RMID, nullptr);
    }
    ::munmap(state, sizeof(QueueState));
}

// Makes the system queue of a new object and writes the state; 0 or the
// error, with nothing made then.
int makeQueue(int fd, PlatformQueue* queue) {
    int status = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? 0 : errno;
    while (status == 0 && ::ftruncate(fd, sizeof(QueueState)) != 0) {
        if (errno != EINTR) status = errno;
    }
    if (status) return status;
    QueueState* state = mapQueueState(fd);
    if (!state) return errno;
    int id = -1;
    if (!injected(IpcCall::kQueueCreate, &status)) {
        id = ::msgget(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | S_IRUSR | S_IWUSR);
        if (id < 0) status = errno;
    }
    msqid_ds info;
    if (id >= 0 && ::msgctl(id, IPC_STAT, &info) != 0) {
        status = errno;
        ::msgctl(id, IPC_RMID, nullptr);
    }
    if (status) {
        ::munmap(state, sizeof(QueueState));
        return status;
    }
    state->queueId = id;
    state->madeAt = static_cast<std::int64_t>(info.msg_ctime);
    state->magic.store(kQueueMagic, std::memory_order_release);
    queue->id = id;
    queue->state = state;
    queue->largest = std::min<unsigned long>(systemMessageLimit(), info.msg_qbytes);
    return 0;
}

// Joins the queue of a held object.
int joinQueue(int fd, off_t size, PlatformQueue* queue) {
    if (size != static_cast<off_t>(sizeof(QueueState))) return EINVAL;
    QueueState* state = mapQueueState(fd);
    if (!state) return errno;
    msqid_ds info;
    int status = 0;
    if (state->magic.load(std::memory_order_acquire) != kQueueMagic) {
        status = EINVAL;
    } else if (!isOurQueue(state->queueId, state->madeAt, &info)) {
        status = EIDRM;
    }
    if (status) {
        ::munmap(state, sizeof(QueueState));
        return status;
    }
    queue->id = state->queueId;
    queue->state = state;
    queue->largest = std::min<unsigned long>(systemMessageLimit(), info.msg_qbytes);
    return 0;
}

}  // namespace

// The object and its holders follow the shared segments exactly (the same
// two locks, the same attempts); what it adds is the system queue, made by
// the first holder under the open-close lock and removed by the last.
int OpenPlatformQueue(const std::string& name, PlatformQueue** result, bool* removedLeftover) {
    *removedLeftover = false;
    if (name.empty()) return EINVAL;
    std::unique_ptr<PlatformQueue> queue(new (std::nothrow) PlatformQueue);
    if (!queue) return ENOMEM;
    if (int error = QueueSystemName(name, &queue->systemName)) return error;
    const char* system = queue->systemName.c_str();

    for (int attempt = 0; attempt < kSegmentAttempts; ++attempt) {
        if (attempt >= 4) ::sched_yield();
        UniqueDescriptor fd;
        int error = openSegmentObject(system, true, &fd);
        const bool made = error == 0;
        if (error == EEXIST) {
            error = openSegmentObject(system, false, &fd);
            if (error == ENOENT) continue;
        }
        if (error) return error;
        OpenCloseLock order(fd.get());
        struct Unmake {
            const char* name;
            bool armed;
            ~Unmake() {
                if (armed) ::shm_unlink(name);
            }
        } unmake{system, made};
        if (int status = order.take()) return status;
        SegmentLook look;
        if (int status = lookAtSegment(fd.get(), &look)) return status;
        if (look.removed) {
            unmake.armed = false;
            continue;
        }
        if (!look.held && !made) {
            // Left by holders that are all gone (or, with size 0, a maker's
            // that it has not locked yet: it will find it gone and start
            // again).
            if (look.size > 0) *removedLeftover = true;
            removeLeftQueue(fd.get(), look.size);
            ::shm_unlink(system);
            lockByte(fd.get(), F_UNLCK, kHolderByte, false);
            continue;
        }
        int status = look.held ? joinQueue(fd.get(), look.size, queue.get())
                               : makeQueue(fd.get(), queue.get());
        if (status == 0) status = becomeHolder(fd.get());
        if (status != 0) {
            if (!look.held) {
                lockByte(fd.get(), F_UNLCK, kHolderByte, false);
                if (queue->state) ::msgctl(queue->id, IPC_RMID, nullptr);
            }
            return status;
        }
        unmake.armed = false;
        queue->fd = fd.release();
        *result = queue.release();
        return 0;
    }
    return EAGAIN;
}

unsigned int PlatformQueueLargestMessage(const PlatformQueue* queue) { return queue->largest; }

int PlatformQueueIdentifier(const PlatformQueue* queue) { return queue->id; }

namespace {

// A queue whose identifier no longer names it (EIDRM, or EINVAL once the
// identifier is gone) was removed.
int queueError(int error) { return error == EINVAL ? EIDRM : error; }

}  // namespace

int SendQueueMessage(PlatformQueue* queue, long type, const void* data, unsigned int size,
                     QueueWait wait, unsigned int milliseconds,
                     const std::atomic<std::uint32_t>* changes, std::uint32_t seen) {
    if (size > queue->largest) return EMSGSIZE;
    QueueMessage message;
    message.type = type;
    if (size) std::memcpy(message.text, data, size);
    const std::int64_t deadline =
        wait == QueueWait::kInterrupted && milliseconds != kWaitForever
            ? MonotonicNanos() + static_cast<std::int64_t>(milliseconds) * 1000000LL
            : 0;
    const int flags = wait == QueueWait::kForever ? 0 : IPC_NOWAIT;
    for (;;) {
        int error = 0;
        if (injected(IpcCall::kQueueSend, &error)) return error;
        if (::msgsnd(queue->id, &message, size, flags) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return queueError(errno);
        if (wait == QueueWait::kNone) return EAGAIN;
        // Full: sleep until a receiver takes a message (or the time is up).
        SharedEvent& roomMade = queue->state->roomMade;
        const std::uint32_t key = roomMade.prepareWait();
        if (::msgsnd(queue->id, &message, size, IPC_NOWAIT) == 0) {
            roomMade.cancelWait(key);
            break;
        }
        error = errno;
        if (error == EINTR) {
            roomMade.cancelWait(key);
            continue;
        }
        if (error != EAGAIN) {
            roomMade.cancelWait(key);
            return queueError(error);
        }
        if (changes && changes->load(std::memory_order_acquire) != seen) {
            roomMade.cancelWait(key);
            return ECANCELED;
        }
        std::int64_t sleep = kLongestSleep;
        if (deadline) {
            const std::int64_t left = deadline - MonotonicNanos();
            if (left <= 0) {
                roomMade.cancelWait(key);
                return ETIMEDOUT;
            }
            sleep = std::min(sleep, left);
        }
        roomMade.wait(key, sleep);
    }
    queue->state->arrived.wakeAll();
    return 0;
}

namespace {

// The length of the first queued message of `type` (0: any), looked at
// without taking it: 0 with `*length`, ENOMSG when there is none any more,
// E2BIG when it is longer than the largest message, ENOSYS when the system
// cannot look (a kernel without MSG_COPY).
int lengthOfFirst(PlatformQueue* queue, long type, QueueMessage* buffer, unsigned int* length) {
    msqid_ds info;
    if (::msgctl(queue->id, IPC_STAT, &info) != 0) return queueError(errno);
    const unsigned long count = std::min<unsigned long>(info.msg_qnum, 1UL << 16);
    for (unsigned long index = 0; index < count; ++index) {
        ssize_t n = ::msgrcv(queue->id, buffer, queue->largest, static_cast<long>(index),
                             IPC_NOWAIT | MSG_COPY);
        if (n < 0) {
            if (errno == EINTR) {
                --index;
                continue;
            }
            if (errno == E2BIG) {
                if (type != 0) return ENOSYS;  // its type is unknown: cannot tell
                return E2BIG;
            }
            return errno == ENOMSG ? ENOMSG : errno;
        }
        if (type == 0 || buffer->type == type) {
            *length = static_cast<unsigned int>(n);
            return 0;
        }
    }
    return ENOMSG;
}

}  // namespace

int ReceiveQueueMessage(PlatformQueue* queue, long type, void* data, unsigned int* size,
                        long* gotType, QueueWait wait, const std::atomic<std::uint32_t>* changes,
                        std::uint32_t seen) {
    QueueMessage message;
    const unsigned int largest = queue->largest;
    const unsigned int capacity = std::min(*size, largest);
    const int flags = wait == QueueWait::kForever ? 0 : IPC_NOWAIT;
    // A registration for the arrival of a message, withdrawn on every way
    // out.
    struct Registration {
        SharedEvent& event;
        std::uint32_t key = 0;
        bool on = false;
        ~Registration() {
            if (on) event.cancelWait(key);
        }
    } registration{queue->state->arrived};
    for (;;) {
        int error = 0;
        if (injected(IpcCall::kQueueReceive, &error)) return error;
        ssize_t n = ::msgrcv(queue->id, &message, capacity, type, flags);
        if (n >= 0) {
            queue->state->roomMade.wakeAll();
            *gotType = message.type;
            *size = static_cast<unsigned int>(n);
            if (message.type > INT_MAX) return EBADMSG;
            if (n) std::memcpy(data, message.text, static_cast<size_t>(n));
            return 0;
        }
        error = errno;
        if (error == EINTR) continue;
        if (error == E2BIG) {
            if (capacity < largest) {
                // Too long for this buffer: it stays, and the caller learns
                // how long it is.
                unsigned int length = 0;
                const int look = lengthOfFirst(queue, type, &message, &length);
                if (look == 0 && length > *size) {
                    *size = length;
                    return EMSGSIZE;
                }
                // Taken by another receiver, or a shorter one came first.
                if (look == 0 || look == ENOMSG) continue;
                if (look == ENOSYS || look == E2BIG) {
                    *size = largest;
                    return EMSGSIZE;
                }
                return queueError(look);
            }
            // Longer than any message of ours: it cannot be right, and it
            // would block its type for ever. Out with it. Should another
            // receiver have taken it meanwhile, what comes out is the next
            // message, which fits and is delivered as usual.
            n = ::msgrcv(queue->id, &message, largest + 1, type, IPC_NOWAIT | MSG_NOERROR);
            if (n < 0) {
                if (errno == ENOMSG || errno == EINTR) continue;
                return queueError(errno);
            }
            queue->state->roomMade.wakeAll();
            *gotType = message.type;
            *size = static_cast<unsigned int>(n);
            if (static_cast<unsigned int>(n) > largest || message.type > INT_MAX) return EBADMSG;
            if (n) std::memcpy(data, message.text, static_cast<size_t>(n));
            return 0;
        }
        if (error != ENOMSG) return queueError(error);
        if (wait == QueueWait::kNone) return EAGAIN;
        if (changes && changes->load(std::memory_order_acquire) != seen) return ECANCELED;
        if (!registration.on) {
            // Registered first, then looked at again: a message queued from
            // here on wakes the sleep below.
            registration.key = registration.event.prepareWait();
            registration.on = true;
            continue;
        }
        registration.event.wait(registration.key, kLongestSleep);
        registration.event.cancelWait(registration.key);
        registration.on = false;
    }
}

void WakeQueueWaiters(PlatformQueue* queue) {
    queue->state->arrived.wakeAll();
    queue->state->roomMade.wakeAll();
}

int ClosePlatformQueue(PlatformQueue* queue) {
    std::unique_ptr<PlatformQueue> owned(queue);
    const int fd = queue->fd;
    int status = 0;
    if (queue->opener == ::getpid()) {
        OpenCloseLock order(fd);
        status = order.take();
        lockByte(fd, F_UNLCK, kHolderByte, false);
        if (status == 0 && lockByte(fd, F_WRLCK, kHolderByte, false) == 0) {
            // No other holder on the machine: the queue goes with us, and
            // wakes whoever of this process still waits in it.
            if (::msgctl(queue->id, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM) {
                status = errno;
            }
            if (::shm_unlink(queue->systemName.c_str()) != 0 && errno != ENOENT && status == 0) {
                status = errno;
            }
            lockByte(fd, F_UNLCK, kHolderByte, false);
        }
    }
    int closed = CloseDescriptor(queue->fd);
    queue->fd = -1;
    return status != 0 ? status : closed;
}

// --- Test seam -----------------------------------------------------------------

void FailNextIpcCall(IpcCall call, int error, int count) {
    g_failError[static_cast<int>(call)].store(error, std::memory_order_relaxed);
    g_failCount[static_cast<int>(call)].store(count, std::memory_order_release);
    bool armed = false;
    for (const std::atomic<int>& left : g_failCount) armed = armed || left.load() > 0;
    g_ipcSeamArmed.store(armed, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
