// tls_platform.h: TLS for the networking classes, over OpenSSL 3.
//
// TlsContext and Socket reach the TLS library only through this header,
// implemented in tls_platform_openssl.cpp, the one file that includes an
// OpenSSL header. A port to another TLS library provides:
//
//  - MakeTlsContext: the shared state of a TlsContext, from its options.
//    Loading failures are reported (logged and recorded) here, in the words
//    of TlsContext.h.
//  - StartTls: the handshake of one side over a connected stream socket,
//    within a time-out with the meaning of net_platform.h's (below 0 none, 0
//    never wait, else a deadline over the whole handshake). The descriptor's
//    own blocking mode is kept: without a time-out the TLS layer blocks in
//    the system call, with one it waits for readiness itself. A close from
//    another thread shuts the connection down, which ends either wait.
//  - TlsSendSome / TlsReceiveSome: one step of a transfer through TLS, with
//    the time-out of SendSome / ReceiveSome. EINTR and short counts of the
//    system calls are the layer's own business.
//  - TlsCloseNotify: sends the close notification if the connection is in a
//    state to send it; never waits. Called from another thread while a step
//    is running on the connection (each call on the TLS state is serialised
//    inside), it sends nothing: the connection is being cut. What has
//    arrived unread is dropped, so that the close that follows does not
//    reset the connection.
//
// Statuses are 0, an errno value, or one of the kTls... values below. On a
// failure a TlsFailure gets the code Error is to record and the reason in
// words (without a secret: the TLS library's reason texts and the
// verification result name no key material).
#ifndef ZOLVI_SRC_NET_TLS_PLATFORM_H
#define ZOLVI_SRC_NET_TLS_PLATFORM_H

#include <cstddef>
#include <memory>
#include <string>

#include "zolvi/base/TlsContext.h"

namespace zolvi {
namespace base {
namespace detail {

// The peer sent its close notification: an orderly end.
constexpr int kTlsClosed = -2;
// The connection ended (TCP) without the close notification: whatever was
// in flight may be cut short.
constexpr int kTlsTruncated = -3;

struct TlsFailure {
    int code = 0;
    char reason[320] = {0};
};

class TlsConnection;

// Frees a connection (not its descriptor).
struct TlsConnectionDeleter {
    void operator()(TlsConnection* connection) const noexcept;
};
using TlsConnectionPtr = std::unique_ptr<TlsConnection, TlsConnectionDeleter>;

// Null when the options do not load (reported).
std::shared_ptr<TlsContextState> MakeTlsContext(bool server, const TlsOptions& options);
bool IsServerContext(const TlsContextState& context);

// The handshake over `descriptor`; `serverName` (client only) is sent as SNI
// when it is a host name and checked against the certificate (a host name
// or an IP address); `sessionKey` (client only) names the session to resume
// and to remember. Null on failure, with `*failure` filled.
TlsConnectionPtr StartTls(const std::shared_ptr<TlsContextState>& context, int descriptor,
                          const char* serverName, const char* sessionKey, int timeoutMs,
                          TlsFailure* failure);

int TlsSendSome(TlsConnection& connection, const void* data, std::size_t size, int timeoutMs,
                std::size_t* sent, TlsFailure* failure);
int TlsReceiveSome(TlsConnection& connection, void* data, std::size_t size, int timeoutMs,
                   std::size_t* received, TlsFailure* failure);
void TlsCloseNotify(TlsConnection& connection) noexcept;

// For an event loop, which waits for readiness itself: PrepareTls makes the
// server side of a connection over the non-blocking `descriptor` without
// starting the handshake, with the TLS library's record buffers given back
// whenever they are empty (so an idle connection holds none);
// TlsHandshakeStep goes as far as it can without waiting: 0 when the
// handshake is done, EAGAIN when it must wait (`*wantsWrite` tells for
// what), otherwise the failure's status with `*failure` filled. After an
// EAGAIN of TlsSendSome / TlsReceiveSome with a time-out of 0,
// TlsLastWantedWrite tells whether the step waits to write (or to read).
// TlsHasPending: bytes the TLS layer holds that a receive would return
// without reading the descriptor.
TlsConnectionPtr PrepareTls(const std::shared_ptr<TlsContextState>& context, int descriptor,
                            TlsFailure* failure);
int TlsHandshakeStep(TlsConnection& connection, bool* wantsWrite, TlsFailure* failure);
bool TlsLastWantedWrite(TlsConnection& connection);
bool TlsHasPending(TlsConnection& connection);

// What the handshake settled: "TLSv1.3", "TLS_AES_128_GCM_SHA256", the ALPN
// protocol ("" for none), the peer certificate's subject in RFC 2253 form
// ("" for none), and whether the session was resumed. The subject throws
// std::bad_alloc when memory runs out.
std::string TlsVersionOf(TlsConnection& connection);
std::string TlsCipherOf(TlsConnection& connection);
std::string TlsAlpnOf(TlsConnection& connection);
std::string TlsPeerSubjectOf(TlsConnection& connection);
bool TlsResumed(TlsConnection& connection);

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_NET_TLS_PLATFORM_H
