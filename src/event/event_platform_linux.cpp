// event_platform_linux.cpp: the calls of event_platform.h over epoll,
// eventfd and non-blocking sockets.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "event/event_platform.h"

namespace zolvi {
namespace base {
namespace detail {

// Puts the Linux calls for listening, accepting, polling and transferring behind functions that
// hand back plain error codes. A descriptor from OpenListener or AcceptOne is registered with a
// poller through Watch, and WaitEvents returns the tag given there; SendSome and ReceiveSome then
// move bytes until they answer EAGAIN. Wake makes an eventfd readable from another thread, and
// TakeWakes resets it. Nothing is remembered between calls: the caller owns the descriptors and
// gives them back with CloseDescriptor.
unsigned int AllowedProcessors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask can allow fewer processors than the machine has: 16 online with 4 allowed
    // gives 4.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned int>(count);
    }
    // Reached when the mask cannot be read, for instance because the kernel's is larger than
    // cpu_set_t.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned int>(online) : 1u;
}

int OpenListener(const char* host, int port, int* descriptor) noexcept {
    *descriptor = -1;
    // Checked before the casts to 16 bits below, which would turn 65536 into 0. Port 0 itself is
    // allowed: the system picks a free one, and LocalPortOf() tells which.
    if (port < 0 || port > 65535) return EINVAL;
    sockaddr_storage address;
    std::memset(&address, 0, sizeof address);
    socklen_t length;
    if (!host || !*host || std::strcmp(host, "0.0.0.0") == 0) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        v4->sin_port = htons(static_cast<unsigned short>(port));
        length = sizeof *v4;
    } else {
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        const int resolved = ::getaddrinfo(host, nullptr, &hints, &found);
        // The resolver has its own error numbers, which must not pass for errno values, so they
        // are mapped here.
        if (resolved != 0 || !found) {
            if (found) ::freeaddrinfo(found);
            return resolved == EAI_MEMORY ? ENOMEM : EADDRNOTAVAIL;
        }
        // Copied out before the list is freed. Just the first address found is used.
        std::memcpy(&address, found->ai_addr, found->ai_addrlen);
        length = found->ai_addrlen;
        ::freeaddrinfo(found);
        // The resolver was given no service, so the port is still 0 and is filled in where the
        // address family keeps it.
        if (address.ss_family == AF_INET) {
            reinterpret_cast<sockaddr_in*>(&address)->sin_port =
                htons(static_cast<unsigned short>(port));
        } else {
            reinterpret_cast<sockaddr_in6*>(&address)->sin6_port =
                htons(static_cast<unsigned short>(port));
        }
    }
    // Setting both flags as the socket is made leaves no moment in which another thread's fork and
    // exec could inherit the descriptor.
    const int s = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
    const int on = 1;
    const int off = 0;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // Lets an IPv6 socket take IPv4 clients too, whatever the system default is. Like the reuse
    // options, it has to be set before bind().
    if (address.ss_family == AF_INET6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(s, SOMAXCONN) != 0) {
        // Saved first, because close() may overwrite errno.
        const int code = errno;
        ::close(s);
        return code;
    }
    *descriptor = s;
    return 0;
}

int AcceptOne(int listener, int* descriptor) noexcept {
    for (;;) {
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the
        // flags are given again.
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c >= 0) {
            const int on = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            *descriptor = c;
            return 0;
        }
        // A client that gave up while queued is no fault of the listener: the next one is tried,
        // until EAGAIN says the queue is empty.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        *descriptor = -1;
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
}

int MakePoller(int* descriptor) noexcept {
    *descriptor = ::epoll_create1(EPOLL_CLOEXEC);
    return *descriptor < 0 ? errno : 0;
}

namespace {

int control(int poller, int operation, int descriptor, unsigned int interest, void* tag) {
    epoll_event event;
    std::memset(&event, 0, sizeof event);
    // EPOLLRDHUP goes with reading, so a peer's half-close is not reported while reading is
    // switched off. Errors and full hang-ups come unasked, even with an interest of 0.
    event.events = ((interest & kWantRead) ? EPOLLIN | EPOLLRDHUP : 0u) |
                   ((interest & kWantWrite) ? EPOLLOUT : 0u);
    event.data.ptr = tag;
    return ::epoll_ctl(poller, operation, descriptor, &event) == 0 ? 0 : errno;
}

}  // namespace

int Watch(int poller, int descriptor, unsigned int interest, void* tag) noexcept {
    return control(poller, EPOLL_CTL_ADD, descriptor, interest, tag);
}

int Rewatch(int poller, int descriptor, unsigned int interest, void* tag) noexcept {
    // Replaces the whole registration: a caller that adds kWantWrite must pass kWantRead again to
    // go on reading, and the tag as well.
    return control(poller, EPOLL_CTL_MOD, descriptor, interest, tag);
}

int Unwatch(int poller, int descriptor) noexcept {
    return ::epoll_ctl(poller, EPOLL_CTL_DEL, descriptor, nullptr) == 0 ? 0 : errno;
}

int WaitEvents(int poller, ReadyEvent* events, int max, int timeoutMs, int* count) noexcept {
    constexpr int kBatch = 256;
    epoll_event raw[kBatch];
    // Bounds the batch by the stack array. Descriptors left over stay ready and come with a later
    // wait.
    if (max > kBatch) max = kBatch;
    const int n = ::epoll_wait(poller, raw, max, timeoutMs);
    // A signal ends the wait as EINTR with a count of 0; it is not retried here, so the caller has
    // to expect it.
    if (n < 0) {
        *count = 0;
        return errno;
    }
    for (int i = 0; i < n; ++i) {
        events[i].tag = raw[i].data.ptr;
        // A half-close counts as readable, so that the loop calls ReceiveSome(), gets the bytes
        // still waiting and then kEndOfInput.
        events[i].readable = (raw[i].events & (EPOLLIN | EPOLLRDHUP)) != 0;
        events[i].writable = (raw[i].events & EPOLLOUT) != 0;
        events[i].hangup = (raw[i].events & (EPOLLERR | EPOLLHUP)) != 0;
    }
    *count = n;
    return 0;
}

// The counter starts at 0, not readable. Non-blocking mode lets TakeWakes() return when there is
// nothing to take.
int MakeWaker(int* descriptor) noexcept {
    *descriptor = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return *descriptor < 0 ? errno : 0;
}

void Wake(int waker) noexcept {
    // An eventfd takes 8-byte values and adds them to its counter.
    const std::uint64_t one = 1;
    // A full counter (never in practice) already wakes the loop.
    while (::write(waker, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void TakeWakes(int waker) noexcept {
    std::uint64_t count;
    // One read returns the whole counter and sets it to 0, so three wakes are taken together.
    // Without it the level-triggered poller would report the waker again at once.
    while (::read(waker, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

int SendSome(int descriptor, const void* data, std::size_t size, std::size_t* sent) noexcept {
    for (;;) {
        // With MSG_NOSIGNAL a closed peer shows up as EPIPE instead of a signal that could end the
        // process.
        const ssize_t n = ::send(descriptor, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        // May be less than `size` when the socket's buffer fills; the caller keeps the rest.
        if (n >= 0) {
            *sent = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno == EINTR) continue;
        *sent = 0;
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
}

int ReceiveSome(int descriptor, void* data, std::size_t size, std::size_t* received) noexcept {
    for (;;) {
        const ssize_t n = ::recv(descriptor, data, size, MSG_DONTWAIT);
        if (n > 0) {
            *received = static_cast<std::size_t>(n);
            return 0;
        }
        *received = 0;
        // recv() also answers 0 when asked for 0 bytes, so `size` must be above 0 for this to mean
        // the peer's end.
        if (n == 0) return kEndOfInput;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
}

void PeerEndpointText(int descriptor, char* text, std::size_t size) noexcept {
    // Set first, so that the early return and an unknown family leave an empty string.
    text[0] = '\0';
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char host[INET6_ADDRSTRLEN] = {0};
    if (address.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        std::snprintf(text, size, "%s:%u", host, ntohs(v4->sin_port));
    } else if (address.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        // An IPv4 client of an IPv6 socket: its address is the last 4 of the 16 bytes, hence
        // offset 12.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], host, sizeof host);
            std::snprintf(text, size, "%s:%u", host, ntohs(v6->sin6_port));
        } else {
            ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
            // The brackets keep the port's colon apart from those of the address. The longest text
            // takes 45 characters, two brackets, a colon, 5 digits and the terminator: 54 of the
            // 64 bytes.
            std::snprintf(text, size, "[%s]:%u", host, ntohs(v6->sin6_port));
        }
    }
}

// Gives the port in host order, or 0 when the socket cannot be asked or is not an IP socket.
unsigned int LocalPortOf(int descriptor) noexcept {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    return 0;
}

void CloseDescriptor(int descriptor) noexcept {
    // The calls that make descriptors leave -1 on failure, which may be passed here unchecked.
    if (descriptor >= 0) ::close(descriptor);
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
