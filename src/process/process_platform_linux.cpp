// process_platform_linux.cpp: the Linux implementation of process_platform.h.
//
// Children start through posix_spawn: glibc makes the child with clone and a
// shared address space until the exec (CLONE_VM | CLONE_VFORK), so the
// parent's page tables are never copied, and it hands an exec failure back
// to the parent as the call's result. Ends are awaited with waitid's
// WNOWAIT, which leaves the child uncollected, and bounded waits poll a
// pidfd where the kernel offers one.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "core/descriptor.h"
#include "core/monotonic_clock.h"
#include "process/process_platform.h"

extern char** environ;

namespace zolvi {
namespace base {
namespace detail {

namespace {

constexpr int kStepCount = 7;
std::atomic<int> g_injected[kStepCount] = {};

long long monotonicNanoseconds() { return MonotonicNanos(); }

// A bound in milliseconds (-1: none) turned into a point in time, so that a
// wait interrupted and resumed does not start its bound again.
class Deadline {
  public:
    explicit Deadline(int timeoutMs)
        : _unbounded(timeoutMs < 0),
          _end(timeoutMs < 0 ? 0 : monotonicNanoseconds() + timeoutMs * 1000000LL) {}

    // Milliseconds left, rounded up so that a wait never ends before the
    // bound; -1 without a bound.
    int remaining() const {
        if (_unbounded) return -1;
        const long long left = _end - monotonicNanoseconds();
        if (left <= 0) return 0;
        const long long ms = (left + 999999) / 1000000;
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    bool passed() const { return !_unbounded && monotonicNanoseconds() >= _end; }

  private:
    bool _unbounded;
    long long _end;
};

// Gives `fd` a number above the standard streams: a descriptor the parent
// got as 0, 1 or 2 (because it had closed its own) would otherwise be
// overwritten when the child's streams are connected, or left close-on-exec
// when connected to its own number.
int moveAboveStandardStreams(int* fd) {
    if (*fd > 2) return 0;
    const int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    CloseDescriptor(*fd);
    *fd = moved;
    return moved < 0 ? error : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes (ETIMEDOUT).
int awaitDescriptor(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int n = ::poll(&entry, 1, deadline.remaining());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) {
            if (deadline.remaining() == 0) return ETIMEDOUT;
            continue;
        }
        if (entry.revents & POLLNVAL) return EBADF;
        return 0;
    }
}

// Blocks SIGPIPE for the calling thread while it writes to a pipe, and takes
// back a SIGPIPE that a write raised, so that a reader that is gone gives
// EPIPE and the process's signal handling sees nothing.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&_pipe);
        sigaddset(&_pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &_pipe, &_previous);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        _wasPending = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() { ::pthread_sigmask(SIG_SETMASK, &_previous, nullptr); }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

    // After EPIPE: the signal the write raised is pending for this thread;
    // one that was pending before belongs to someone else and stays.
    void takeRaisedSignal() {
        if (_wasPending) return;
        const timespec zero{0, 0};
        while (::sigtimedwait(&_pipe, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }

  private:
    sigset_t _pipe;
    sigset_t _previous;
    bool _wasPending = false;
};

// Both spawn objects, destroyed on every path.
class SpawnSetup {
  public:
    SpawnSetup() = default;
    ~SpawnSetup() {
        if (_actionsMade) ::posix_spawn_file_actions_destroy(&actions);
        if (_attributesMade) ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int init() {
        int status = ::posix_spawnattr_init(&attributes);
        if (status != 0) return status;
        _attributesMade = true;
        status = ::posix_spawn_file_actions_init(&actions);
        if (status != 0) return status;
        _actionsMade = true;
        return 0;
    }

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;

  private:
    bool _attributesMade = false;
    bool _actionsMade = false;
};

// Collects a child that is known to end (it was sent SIGKILL).
void collectKilledChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

int SpawnChild(const SpawnRequest& request, int* pid, SpawnFailure* failure) {
    *pid = -1;
    *failure = SpawnFailure::kAttributes;
    if (int injected = TakeInjectedFailure(ProcessStep::kAttributes)) return injected;
    SpawnSetup setup;
    int status = setup.init();
    if (status != 0) return status;

    // The signal state comes from the exec rules otherwise: blocked and
    // ignored signals stay so in the new program, which a program written
    // for the usual defaults does not expect. glibc's sigfillset leaves out
    // the two signals glibc reserves for itself (32 and 33), and its spawn
    // would then leave them ignored in the child; every bit set resets
    // those too.
    short flags = 0;
    if (request.resetSignals) {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        std::memset(&all, 0xff, sizeof all);
        status = ::posix_spawnattr_setsigmask(&setup.attributes, &none);
        if (status == 0) status = ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
        flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    }
    if (status == 0 && request.newProcessGroup) {
        status = ::posix_spawnattr_setpgroup(&setup.attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (status == 0 && flags != 0) status = ::posix_spawnattr_setflags(&setup.attributes, flags);
    if (status != 0) return status;

    *failure = SpawnFailure::kActions;
    // The actions run in order in the child: the streams first, so that a
    // merge copies the output as connected, then the directory, which
    // cannot affect descriptors that are open already.
    for (int stream = 0; stream < 3 && status == 0; ++stream) {
        if (request.streams[stream] >= 0) {
            status =
                ::posix_spawn_file_actions_adddup2(&setup.actions, request.streams[stream], stream);
        }
    }
    if (status == 0 && request.mergeErrorIntoOutput) {
        status = ::posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
    }
    if (status == 0 && request.directory) {
        status = ::posix_spawn_file_actions_addchdir_np(&setup.actions, request.directory);
    }
    if (status != 0) return status;

    *failure = SpawnFailure::kStart;
    if (int injected = TakeInjectedFailure(ProcessStep::kStart)) return injected;
    pid_t child = 0;
    status = ::posix_spawnp(&child, request.program, &setup.actions, &setup.attributes,
                            request.argv, request.envp ? request.envp : environ);
    if (status != 0) return status;
    if (int injected = TakeInjectedFailure(ProcessStep::kExecResult)) {
        // Whether the child runs the program is not known: it must not pass
        // for started, nor be left behind.
        ::kill(child, SIGKILL);
        collectKilledChild(child);
        return injected;
    }
    *pid = child;
    return 0;
}

int CheckDirectory(const char* path) {
    struct stat status;
    if (::stat(path, &status) != 0) return errno;
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    if (::access(path, X_OK) != 0) return errno;
    return 0;
}

char* const* CallerEnvironment() { return environ; }

int OpenStreamFile(const char* path, bool forWriting, bool append, int* fd) {
    *fd = -1;
    int flags = O_CLOEXEC | O_NOCTTY;
    if (forWriting) {
        flags |= O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    } else {
        flags |= O_RDONLY;
    }
    int opened;
    // Opening a FIFO waits for its peer, and a signal may interrupt that.
    while ((opened = ::open(path, flags, 0666)) < 0 && errno == EINTR) {
    }
    if (opened < 0) return errno;
    *fd = opened;
    return moveAboveStandardStreams(fd);
}

int OpenNullDevice(int* fd) {
    *fd = -1;
    const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (opened < 0) return errno;
    *fd = opened;
    return moveAboveStandardStreams(fd);
}

int AwaitChildEnd(int pid) {
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int OpenChildHandle(int pid, int* handle) {
    *handle = -1;
    if (int injected = TakeInjectedFailure(ProcessStep::kChildHandle)) return injected;
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return errno;
    // A pidfd is close-on-exec by nature.
    *handle = static_cast<int>(fd);
    return 0;
#else
    (void)pid;
    return ENOSYS;
#endif
}

int AwaitChildEndFor(int pid, int handle, int timeoutMs, bool* ended) {
    *ended = false;
    const Deadline deadline(timeoutMs);
    if (handle >= 0) {
        const int status = awaitDescriptor(handle, POLLIN, deadline);
        if (status == ETIMEDOUT) return 0;
        if (status != 0) return status;
        // A child handle is readable once the child has ended.
        *ended = true;
        return 0;
    }
    // No handle: look, then sleep a little longer each time, up to 50 ms,
    // so that short waits stay short and long ones cost little.
    long pauseMs = 1;
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (info.si_pid != 0) {
            *ended = true;
            return 0;
        }
        const int left = deadline.remaining();
        if (left == 0) return 0;
        const long sleepMs = left < 0 || left > pauseMs ? pauseMs : left;
        const timespec pause{sleepMs / 1000, (sleepMs % 1000) * 1000000L};
        ::nanosleep(&pause, nullptr);
        if (pauseMs < 50) pauseMs *= 2;
    }
}

int CollectChildEnd(int pid, bool* ended, EndReason* reason, int* code) {
    *ended = false;
    siginfo_t info;
    for (;;) {
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0) break;
        if (errno != EINTR) return errno;
    }
    if (info.si_pid == 0) return 0;
    *ended = true;
    *code = info.si_status;
    switch (info.si_code) {
        case CLD_EXITED:
            *reason = EndReason::kExited;
            break;
        case CLD_KILLED:
            *reason = EndReason::kSignal;
            break;
        case CLD_DUMPED:
            *reason = EndReason::kCore;
            break;
        default:
            *reason = EndReason::kUnknown;
            break;
    }
    return 0;
}

int SignalChild(int pid, int signal) {
    return ::kill(static_cast<pid_t>(pid), signal) == 0 ? 0 : errno;
}

int SignalProcessGroup(int group, int signal) {
    return ::killpg(static_cast<pid_t>(group), signal) == 0 ? 0 : errno;
}

int AwaitFirstChildEnd(const ChildWatch* watches, int count, int timeoutMs, int* index) {
    *index = -1;
    if (count <= 0) return EINVAL;
    const Deadline deadline(timeoutMs);
    std::vector<pollfd> entries;
    std::vector<int> owners;  // the watch of each entry
    bool anyWithoutHandle = false;
    try {
        for (int i = 0; i < count; ++i) {
            if (watches[i].handle >= 0) {
                entries.push_back(pollfd{watches[i].handle, POLLIN, 0});
                owners.push_back(i);
            } else {
                anyWithoutHandle = true;
            }
        }
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    // Children without a handle are looked at, then slept on a little
    // longer each time, up to 50 ms, as AwaitChildEndFor does.
    long pauseMs = 1;
    for (;;) {
        int found = -1;
        if (anyWithoutHandle) {
            for (int i = 0; i < count && found < 0; ++i) {
                if (watches[i].handle >= 0) continue;
                siginfo_t info;
                int result;
                do {
                    std::memset(&info, 0, sizeof info);
                    result = ::waitid(P_PID, static_cast<id_t>(watches[i].pid), &info,
                                      WEXITED | WNOHANG | WNOWAIT);
                } while (result != 0 && errno == EINTR);
                if (result != 0) return errno;
                if (info.si_pid != 0) found = i;
            }
        }
        const int left = deadline.remaining();
        int waitMs = left;
        if (found >= 0) {
            waitMs = 0;  // only to see whether one before it has ended too
        } else if (anyWithoutHandle && (left < 0 || left > pauseMs)) {
            waitMs = static_cast<int>(pauseMs);
        }
        const int n = ::poll(entries.data(), static_cast<nfds_t>(entries.size()), waitMs);
        if (n < 0 && errno != EINTR) return errno;
        for (std::size_t e = 0; n > 0 && e < entries.size(); ++e) {
            if (entries[e].revents & POLLNVAL) return EBADF;
            // A child handle is readable once the child has ended.
            if (entries[e].revents != 0 && (found < 0 || owners[e] < found)) found = owners[e];
        }
        if (found >= 0) {
            *index = found;
            return 0;
        }
        if (deadline.passed() || left == 0) return 0;
        if (anyWithoutHandle && pauseMs < 50) pauseMs *= 2;
    }
}

int OpenPipe(int* readEnd, int* writeEnd) {
    *readEnd = -1;
    *writeEnd = -1;
    if (int injected = TakeInjectedFailure(ProcessStep::kPipe)) return injected;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    UniqueDescriptor readOwner(fds[0]);
    UniqueDescriptor writeOwner(fds[1]);
    int r = readOwner.release();
    int status = moveAboveStandardStreams(&r);
    readOwner.reset(r);
    if (status != 0) return status;
    int w = writeOwner.release();
    status = moveAboveStandardStreams(&w);
    writeOwner.reset(w);
    if (status != 0) return status;
    *readEnd = readOwner.release();
    *writeEnd = writeOwner.release();
    return 0;
}

int SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    return 0;
}

int ReadPipe(int fd, void* data, std::size_t size, int timeoutMs, std::size_t* got, bool* end) {
    *got = 0;
    *end = false;
    const Deadline deadline(timeoutMs);
    for (;;) {
        // A reading end is left blocking: with no bound, or once poll has
        // seen data or the end, one read does it (nobody else reads this
        // end, so what poll saw is still there).
        if (timeoutMs >= 0) {
            const int status = awaitDescriptor(fd, POLLIN, deadline);
            if (status != 0) return status;
        }
        const ssize_t n = ::read(fd, data, size);
        if (n > 0) {
            *got = static_cast<std::size_t>(n);
            return 0;
        }
        if (n == 0) {
            *end = true;
            return 0;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return errno;
    }
}

int WritePipe(int fd, const void* data, std::size_t size, int timeoutMs, std::size_t* written) {
    *written = 0;
    if (size == 0) return 0;
    SigpipeGuard guard;
    const Deadline deadline(timeoutMs);
    const char* bytes = static_cast<const char*>(data);
    while (*written < size) {
        const ssize_t n = ::write(fd, bytes + *written, size - *written);
        if (n > 0) {
            *written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int status = awaitDescriptor(fd, POLLOUT, deadline);
            if (status != 0) return status;
            continue;
        }
        const int status = n < 0 ? errno : EIO;
        if (status == EPIPE) guard.takeRaisedSignal();
        return status;
    }
    return 0;
}

int AvailableInPipe(int fd, unsigned int* count) {
    *count = 0;
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0) return errno;
    *count = available > 0 ? static_cast<unsigned int>(available) : 0;
    return 0;
}

int AwaitPipes(PipeWait* waits, int count, int timeoutMs) {
    constexpr int kMaxPipes = 8;
    if (count < 0 || count > kMaxPipes) return EINVAL;
    pollfd entries[kMaxPipes];
    for (int i = 0; i < count; ++i) {
        entries[i] =
            pollfd{waits[i].fd, static_cast<short>(waits[i].forWriting ? POLLOUT : POLLIN), 0};
        waits[i].ready = false;
    }
    const int n = ::poll(entries, static_cast<nfds_t>(count), timeoutMs);
    if (n < 0) return errno == EINTR ? 0 : errno;
    if (n == 0) return ETIMEDOUT;
    for (int i = 0; i < count; ++i) {
        if (entries[i].revents & POLLNVAL) return EBADF;
        // Hang-up and error count as ready: the read or write that follows
        // meets the end or the error.
        waits[i].ready = entries[i].revents != 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The reaper: one thread for the whole process, started by the first child
// that asks for it. It waits in poll on the handles of the children it
// holds and on an eventfd that announces new ones; a child without a handle
// is looked at every 100 ms. It is never stopped: it may have children to
// collect until the process ends, and its state is allocated once and never
// freed, so static destruction at exit cannot pull it away from under the
// thread.

namespace {

struct Reaper {
    std::mutex lock;
    ReapNode* pending = nullptr;  // guarded by lock
    bool running = false;         // guarded by lock
    int wake = -1;                // eventfd; guarded by lock
};

Reaper& reaper() {
    static Reaper* const instance = new Reaper;
    return *instance;
}

constexpr int kPollWithoutHandleMs = 100;

void freeNode(ReapNode* node) noexcept {
    CloseDescriptor(node->handle);
    delete node;
}

void* reapLoop(void* argument) {
    Reaper& state = *static_cast<Reaper*>(argument);
    std::vector<pollfd> entries;
    for (;;) {
        bool lookAgainSoon = false;
        nfds_t used = 0;
        int wake = -1;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            ReapNode** link = &state.pending;
            std::size_t count = 0;
            while (ReapNode* node = *link) {
                siginfo_t info;
                std::memset(&info, 0, sizeof info);
                const int result =
                    ::waitid(P_PID, static_cast<id_t>(node->pid), &info, WEXITED | WNOHANG);
                // Collected now, or not a child any more: either way done.
                if ((result == 0 && info.si_pid != 0) || (result != 0 && errno == ECHILD)) {
                    *link = node->next;
                    freeNode(node);
                    continue;
                }
                ++count;
                link = &node->next;
            }
            wake = state.wake;
            try {
                if (entries.size() < count + 1) entries.resize(count + 1);
            } catch (const std::bad_alloc&) {
                // Without room for every handle, the rest are looked at on
                // the timer.
                lookAgainSoon = true;
            }
            if (entries.empty()) {
                lookAgainSoon = true;
            } else {
                entries[used++] = pollfd{wake, POLLIN, 0};
                for (ReapNode* node = state.pending; node; node = node->next) {
                    if (node->handle >= 0 && used < entries.size()) {
                        entries[used++] = pollfd{node->handle, POLLIN, 0};
                    } else {
                        lookAgainSoon = true;
                    }
                }
            }
        }
        if (used == 0) {
            const timespec pause{0, kPollWithoutHandleMs * 1000000L};
            ::nanosleep(&pause, nullptr);
            continue;
        }
        const int n = ::poll(entries.data(), used, lookAgainSoon ? kPollWithoutHandleMs : -1);
        if (n > 0 && (entries[0].revents & POLLIN)) {
            std::uint64_t announced = 0;
            while (::read(wake, &announced, sizeof announced) < 0 && errno == EINTR) {
            }
        }
    }
    return nullptr;
}

void lockBeforeFork() { reaper().lock.lock(); }
void unlockInParent() { reaper().lock.unlock(); }
// The child of a fork has none of the threads, and none of the children,
// of its parent: it starts with no reaper and forgets the parent's list.
void resetInChild() {
    Reaper& state = reaper();
    ReapNode* node = state.pending;
    while (node) {
        ReapNode* next = node->next;
        freeNode(node);
        node = next;
    }
    state.pending = nullptr;
    state.running = false;
    CloseDescriptor(state.wake);
    state.wake = -1;
    state.lock.unlock();
}

}  // namespace

int StartReaper() {
    if (int injected = TakeInjectedFailure(ProcessStep::kReaper)) return injected;
    Reaper* state = nullptr;
    try {
        state = &reaper();
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    static std::once_flag forkHandlers;
    int status = 0;
    std::call_once(forkHandlers, [&status] {
        status = ::pthread_atfork(&lockBeforeFork, &unlockInParent, &resetInChild);
    });
    if (status != 0) return status;

    std::lock_guard<std::mutex> guard(state->lock);
    if (state->running) return 0;
    if (state->wake < 0) {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return errno;
        state->wake = fd;
    }
    pthread_attr_t attributes;
    status = ::pthread_attr_init(&attributes);
    if (status != 0) return status;
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // The thread takes every signal blocked, so that none meant for the
    // program's own threads (a sigwait loop, a handler) lands on it.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    status = ::pthread_create(&thread, &attributes, &reapLoop, state);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::pthread_attr_destroy(&attributes);
    if (status != 0) return status;
    state->running = true;
    return 0;
}

void HandOverForReaping(ReapNode* node) noexcept {
    Reaper& state = reaper();
    if (node->handle < 0) {
        int handle = -1;
        if (OpenChildHandle(node->pid, &handle) == 0) node->handle = handle;
    }
    int wake = -1;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.running) {
            // Only in the child of a fork, which has no reaper and whose
            // children were its parent's.
            freeNode(node);
            return;
        }
        node->next = state.pending;
        state.pending = node;
        wake = state.wake;
    }
    const std::uint64_t one = 1;
    while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void* FindSymbol(void* osHandle, const std::string& symbol) {
    if (!osHandle) return nullptr;
    return ::dlsym(osHandle, symbol.c_str());
}

LoadRefusal ClassifyLoadFailure(const std::string& candidate, const char* loaderText, int error) {
    // The loader's texts are "<file>: <what>[: <system error text>]"; when
    // memory for the text itself ran out, the system error is left out (and
    // errno says ENOMEM) or the text is "out of memory".
    if (error == ENOMEM || std::strstr(loaderText, std::strerror(ENOMEM)) ||
        std::strcmp(loaderText, "out of memory") == 0) {
        return LoadRefusal::kNoMemory;
    }
    // Not found: the text names the candidate itself (a dependency that is
    // missing names the dependency) and ends in the text of ENOENT.
    const char* notFound = std::strerror(ENOENT);
    const std::size_t length = std::strlen(loaderText);
    const std::size_t tail = std::strlen(notFound);
    const bool namesCandidate =
        length > candidate.size() + 1 &&
        std::strncmp(loaderText, candidate.c_str(), candidate.size()) == 0 &&
        loaderText[candidate.size()] == ':';
    if (!namesCandidate || length < tail ||
        std::strcmp(loaderText + length - tail, notFound) != 0) {
        return LoadRefusal::kRefused;
    }
    // The loader keeps an errno of its own, and reports a failed allocation
    // on its way to the file (the copy of the name) with whatever that held
    // last, often the ENOENT of an earlier candidate. A file given with its
    // directory that is there after all was therefore lost for memory.
    struct stat status;
    if (candidate.find('/') != std::string::npos && ::stat(candidate.c_str(), &status) == 0 &&
        S_ISREG(status.st_mode)) {
        return LoadRefusal::kNoMemory;
    }
    return LoadRefusal::kNotFound;
}

void FailNextForTesting(ProcessStep step, int status) {
    g_injected[static_cast<int>(step)].store(status, std::memory_order_relaxed);
}

int TakeInjectedFailure(ProcessStep step) {
    std::atomic<int>& slot = g_injected[static_cast<int>(step)];
    if (slot.load(std::memory_order_relaxed) == 0) return 0;
    return slot.exchange(0, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
