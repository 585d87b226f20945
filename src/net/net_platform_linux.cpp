// net_platform_linux.cpp: the networking calls of net_platform.h on Linux.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "core/monotonic_clock.h"
#include "net/net_platform.h"

namespace zolvi {
namespace base {
namespace detail {

namespace {

// Each pair of error and count serves the calls of one direction. They are atomic because the
// thread that sets a failure need not be the one that moves the data.
std::atomic<int> g_sendError{0};
std::atomic<int> g_sendCount{0};
std::atomic<int> g_receiveError{0};
std::atomic<int> g_receiveCount{0};
std::atomic<int> g_closeError{0};

// Claims one injected failure, or answers 0 when none is left. A failed exchange reloads the
// count, so with a count of 1 and two threads calling at once, one gets the error and the other
// sees 0 and goes on to the system call.
int takeInjected(std::atomic<int>& error, std::atomic<int>& count) {
    int left = count.load();
    while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0 ? error.load() : 0;
}

long long nowMs() { return MonotonicMs(); }

// Waits until `descriptor` is ready for `events` or `timeoutMs` has passed
// (measured from `start`, so that interrupted waits do not stretch it);
// below 0 without limit, 0 not at all.
int waitReady(int descriptor, short events, int timeoutMs, long long start) {
    for (;;) {
        // These are poll's own values: -1 waits without limit, 0 only looks. A positive time-out
        // replaces them below.
        int left = timeoutMs < 0 ? -1 : 0;
        if (timeoutMs > 0) {
            // Worked out anew on each round: with 500 ms allowed and an interruption after 200 ms,
            // the next poll gets 300.
            long long remaining = timeoutMs - (nowMs() - start);
            if (remaining <= 0) return ETIMEDOUT;
            left = static_cast<int>(remaining);
        }
        pollfd entry = {descriptor, events, 0};
        int ready = ::poll(&entry, 1, left);
        // Any event counts as ready, an error or hang-up on the descriptor included; the caller's
        // next system call finds out which it is.
        if (ready > 0) return 0;
        if (ready == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

// The division drops the fraction: 1,999,999 nanoseconds read as 1 millisecond.
long long MonotonicMs() { return MonotonicNanos() / 1000000; }

int WaitUntilReady(int descriptor, bool forWriting, int timeoutMs, long long startMs) {
    return waitReady(descriptor, forWriting ? POLLOUT : POLLIN, timeoutMs, startMs);
}

int ConnectSocket(int descriptor, const void* address, unsigned int length, int timeoutMs) {
    // Read before connect, so that time spent inside the call counts against the time-out.
    const long long start = nowMs();
    if (::connect(descriptor, static_cast<const sockaddr*>(address), length) == 0) return 0;
    const int error = errno;
    // An interrupted connect goes on by itself (calling connect again would
    // only answer EALREADY): its outcome is waited for like one in progress.
    if (error != EINPROGRESS && error != EINTR) return error;
    // An interrupted connect ends here too when the time-out is 0, with the same answer as one in
    // progress.
    if (timeoutMs == 0) return EINPROGRESS;
    // A descriptor turns writable when the attempt has ended, whether it succeeded or failed, so
    // readiness alone does not mean connected.
    if (int waited = waitReady(descriptor, POLLOUT, timeoutMs, start)) return waited;
    int outcome = 0;
    socklen_t size = sizeof outcome;
    // SO_ERROR holds the result of the finished attempt: 0 when connected, otherwise its errno
    // value, such as ECONNREFUSED.
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &outcome, &size) != 0) return errno;
    return outcome;
}

int SendSome(int descriptor, const void* data, std::size_t size, int timeoutMs, std::size_t* sent) {
    *sent = 0;
    // Taken before the system call, so an injected failure moves no byte and the count stays 0.
    if (int injected = takeInjected(g_sendError, g_sendCount)) return injected;
    // The clock is read only for a real deadline; waitReady does not look at the start otherwise.
    long long start = timeoutMs > 0 ? nowMs() : 0;
    for (;;) {
        // MSG_NOSIGNAL: a closed peer is an EPIPE result, not a SIGPIPE.
        ssize_t n = ::send(descriptor, data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            *sent = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno == EINTR) continue;
        // With a time-out below 0, a non-blocking descriptor that would block goes on to a wait
        // without limit.
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || timeoutMs == 0) return errno;
        // Being ready is no promise that the send succeeds, so the loop tries again. Every wait
        // measures from the same start, which keeps the whole call within one time-out.
        if (int error = waitReady(descriptor, POLLOUT, timeoutMs, start)) return error;
    }
}

int ReceiveSome(int descriptor, void* data, std::size_t size, int timeoutMs,
                std::size_t* received) {
    *received = 0;
    if (int injected = takeInjected(g_receiveError, g_receiveCount)) return injected;
    long long start = timeoutMs > 0 ? nowMs() : 0;
    for (;;) {
        ssize_t n = ::recv(descriptor, data, size, 0);
        if (n > 0) {
            *received = static_cast<std::size_t>(n);
            return 0;
        }
        // The end of the connection leaves errno unset, so it is sorted out before errno is looked
        // at.
        if (n == 0) return kPeerClosed;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || timeoutMs == 0) return errno;
        if (int error = waitReady(descriptor, POLLIN, timeoutMs, start)) return error;
    }
}

int ShutdownSocket(int descriptor) { return ::shutdown(descriptor, SHUT_RDWR) == 0 ? 0 : errno; }

int ConfigureConnection(int descriptor) {
    int on = 1;
    return ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : errno;
}

int LocalPort(int descriptor, unsigned int* port) {
    // Large enough for either family; the family the system fills in decides how the port is read.
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return errno;
    }
    if (address.ss_family == AF_INET) {
        *port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    } else if (address.ss_family == AF_INET6) {
        *port = ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    } else {
        return EAFNOSUPPORT;
    }
    return 0;
}

int ReverseLookup(const void* address, unsigned int length, char* name, std::size_t size,
                  int* systemError) {
    *systemError = 0;
    // Cleared first, so that an errno left by an earlier call is not passed on as the resolver's.
    errno = 0;
    int answer = ::getnameinfo(static_cast<const sockaddr*>(address), length, name,
                               static_cast<socklen_t>(size), nullptr, 0, 0);
    // errno means something only for EAI_SYSTEM; the other answers speak for themselves and leave
    // the system error at 0.
    if (answer == EAI_SYSTEM) *systemError = errno;
    return answer;
}

void FailNextSend(int error, int count) {
    // The error is stored before the count, because a positive count is what lets takeInjected
    // read the error.
    g_sendError.store(error);
    g_sendCount.store(count);
}

void FailNextReceive(int error, int count) {
    g_receiveError.store(error);
    g_receiveCount.store(count);
}

void FailNextSocketClose(int error) { g_closeError.store(error); }

// Reads and clears in one step, so a single release takes the failure.
int TakeInjectedCloseFailure() { return g_closeError.exchange(0); }

}  // namespace detail
}  // namespace base
}  // namespace zolvi
