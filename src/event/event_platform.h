// event_platform.h: what the event server needs from the operating system.
//
// The event loop (EventServer.cpp) reaches the system only through these
// calls, implemented for Linux in event_platform_linux.cpp over epoll,
// eventfd and non-blocking sockets. A port provides:
//
//  - AllowedProcessors: how many processors this process may run on (at
//    least 1).
//  - OpenListener: a non-blocking, close-on-exec listening TCP socket on
//    `host` ("" every IPv4 address, "::" every IPv4 and IPv6 address, or a
//    local address's text or name) and `port`, shared with other listeners
//    of the same process on the same port (SO_REUSEPORT), so that each event
//    thread has its own and the system spreads connections over them.
//  - AcceptOne: one pending connection, non-blocking and close-on-exec, with
//    small writes sent at once; EAGAIN when none is pending.
//  - MakePoller / Watch / Rewatch / Unwatch / WaitEvents: a readiness set
//    (level-triggered) whose events carry a pointer-sized tag.
//  - MakeWaker / Wake / TakeWakes: a descriptor another thread can make
//    readable to wake a waiting loop.
//  - SendSome / ReceiveSome: one non-blocking transfer; EINTR is retried, a
//    send never raises SIGPIPE. ReceiveSome answers kEndOfInput at the
//    peer's orderly end.
//  - PeerEndpointText / LocalPortOf: the peer's "address:port" and the port
//    a socket is bound to.
//  - CloseDescriptor: releases a descriptor (EINTR is not retried: the
//    descriptor is gone either way).
//
// Every call answers 0 or an errno value and throws nothing.
#ifndef ZOLVI_SRC_EVENT_EVENT_PLATFORM_H
#define ZOLVI_SRC_EVENT_EVENT_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace zolvi {
namespace base {
namespace detail {

constexpr int kEndOfInput = -1;

enum : unsigned int { kWantRead = 1, kWantWrite = 2 };

struct ReadyEvent {
    void* tag;
    bool readable;
    bool writable;
    bool hangup;  // error or hang-up on the descriptor
};

unsigned int AllowedProcessors() noexcept;

int OpenListener(const char* host, int port, int* descriptor) noexcept;
int AcceptOne(int listener, int* descriptor) noexcept;

int MakePoller(int* descriptor) noexcept;
int Watch(int poller, int descriptor, unsigned int interest, void* tag) noexcept;
int Rewatch(int poller, int descriptor, unsigned int interest, void* tag) noexcept;
int Unwatch(int poller, int descriptor) noexcept;
// Waits up to `timeoutMs` (below 0: without limit) and fills at most `max`
// events; `*count` gets how many.
int WaitEvents(int poller, ReadyEvent* events, int max, int timeoutMs, int* count) noexcept;

int MakeWaker(int* descriptor) noexcept;
void Wake(int waker) noexcept;
void TakeWakes(int waker) noexcept;

int SendSome(int descriptor, const void* data, std::size_t size, std::size_t* sent) noexcept;
int ReceiveSome(int descriptor, void* data, std::size_t size, std::size_t* received) noexcept;

// "<address>:<port>" ("[<address>]:<port>" for IPv6, an IPv4 client of an
// IPv6 socket as its IPv4 text) into `text` (at least 64 bytes); "" when the
// system cannot tell.
void PeerEndpointText(int descriptor, char* text, std::size_t size) noexcept;
unsigned int LocalPortOf(int descriptor) noexcept;

void CloseDescriptor(int descriptor) noexcept;

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_EVENT_EVENT_PLATFORM_H
