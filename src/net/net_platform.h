// net_platform.h: what the networking classes need beyond the runtime's
// socket calls.
//
// Sockets are made, bound, connected and accepted through the runtime; the
// data moves, the shut-downs and the connection options go through the calls
// below, on the operating system's descriptor of a runtime socket. Nothing
// else in src/net touches the operating system directly. A port provides:
//
//  - SendSome / ReceiveSome: one transfer of at most `size` bytes. A send to
//    a connection the peer has closed answers an error (EPIPE) and never
//    raises a signal, without touching the process's signal dispositions.
//    EINTR is retried. `timeoutMs` is what is left of the time-out of the
//    whole transfer: below 0 the call may block without limit; 0 means the
//    descriptor is non-blocking and a call that would block fails with
//    EAGAIN; above 0 a call that would block waits up to that long for the
//    descriptor to become ready and fails with ETIMEDOUT after that.
//  - ConnectSocket: connects a stream socket to an address within
//    `timeoutMs`, measured from the call (below 0: without limit; 0: the
//    descriptor is non-blocking and a connection that cannot complete at
//    once fails with EINPROGRESS). Interruptions do not stretch the wait.
//    Fails with the connection's own error (ECONNREFUSED, ...) or ETIMEDOUT.
//  - WaitUntilReady: waits until a descriptor can be read (or written)
//    without blocking, within `timeoutMs` measured from `startMs` (a
//    MonotonicMs reading), so that interruptions do not stretch the wait;
//    below 0 without limit. Fails with ETIMEDOUT after that.
//  - MonotonicMs: a clock in milliseconds that never goes back, for the
//    deadlines of whole calls.
//  - ShutdownSocket: ends both directions of a connection at once, so that a
//    call blocked on it in another thread (receive, send, accept on a
//    listening socket) returns. It does not release the descriptor.
//  - ConfigureConnection: connection options every stream socket gets
//    (no coalescing of small writes: values go out as they are written).
//  - LocalPort: the port a socket is bound to.
//  - ReverseLookup: the name of an address (its numeric text when it has
//    none), as the system resolver answers it.
//
// Every function but ReverseLookup returns 0 on success or an errno value,
// which the failure report accepts as a status. None throws.
#ifndef ZOLVI_SRC_NET_NET_PLATFORM_H
#define ZOLVI_SRC_NET_NET_PLATFORM_H

#include <cstddef>

namespace zolvi {
namespace base {
namespace detail {

// Status of ReceiveSome when the peer has ended the connection (no byte was
// received); distinct from every errno value.
constexpr int kPeerClosed = -1;

// Sends at most `size` bytes; `*sent` gets the count sent (0 on failure).
int SendSome(int descriptor, const void* data, std::size_t size, int timeoutMs, std::size_t* sent);

// Receives at most `size` bytes; `*received` gets the count (0 on failure and
// at the end of the connection, which answers kPeerClosed).
int ReceiveSome(int descriptor, void* data, std::size_t size, int timeoutMs, std::size_t* received);

int ConnectSocket(int descriptor, const void* address, unsigned int length, int timeoutMs);

long long MonotonicMs();

int WaitUntilReady(int descriptor, bool forWriting, int timeoutMs, long long startMs);

int ShutdownSocket(int descriptor);

int ConfigureConnection(int descriptor);

int LocalPort(int descriptor, unsigned int* port);

// The name of the socket address at `address` (`length` bytes) into `name`
// (`size` bytes). Answers the resolver's own code (0 on success, an EAI_
// value otherwise); for EAI_SYSTEM `*systemError` gets the errno value.
int ReverseLookup(const void* address, unsigned int length, char* name, std::size_t size,
                  int* systemError);

// Test seams, for tests only: the next `count` calls of SendSome (or
// ReceiveSome) fail with `error` as though the system had answered it,
// moving no byte. FailNextSocketClose makes the next release of a socket
// report `error` (the descriptor is closed all the same).
void FailNextSend(int error, int count = 1);
void FailNextReceive(int error, int count = 1);
void FailNextSocketClose(int error);
// The injected failure for the socket release now due (0 when none).
int TakeInjectedCloseFailure();

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_NET_NET_PLATFORM_H
