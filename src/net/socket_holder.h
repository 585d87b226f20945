// socket_holder.h: the shared holder of a runtime socket.
//
// Socket and ServerSocket keep their runtime socket in a SocketHolder that
// copies share (core/shared_handle.h). The holder solves the one hard part
// of sockets used from two threads: close() from one thread while another is
// blocked in a call on the same socket.
//
// Every call on the descriptor runs between enter() and leave(). close()
// first marks the holder closed, so that no new call starts, then shuts the
// connection down, which makes a blocked receive, send or accept return at
// once. The descriptor itself is released by whoever leaves last: close()
// when no call is running, otherwise the call that returns last. A call can
// therefore never act on a descriptor number that was closed and handed to
// a new connection meanwhile.
//
// A connection that has started TLS keeps its TLS state here too, so that
// copies of a Socket share it, close() sends the close notification before
// the shutdown, and the state goes only after the last call has left.
//
// The runtime socket lives in the holder's pool, which goes with the holder;
// a socket adopted from outside (no pool) is closed but its memory is left to
// its owner.
#ifndef ZOLVI_SRC_NET_SOCKET_HOLDER_H
#define ZOLVI_SRC_NET_SOCKET_HOLDER_H

#include <apr_network_io.h>

#include <atomic>

#include "core/pool.h"
#include "net/tls_platform.h"

namespace zolvi {
namespace base {
namespace detail {

class SocketHolder {
  public:
    SocketHolder(PoolRef pool, apr_socket_t* socket);
    ~SocketHolder();
    SocketHolder(const SocketHolder&) = delete;
    SocketHolder& operator=(const SocketHolder&) = delete;

    // Starts a call on the socket: true while it is not closed; a true
    // answer must be matched by leave().
    bool enter() noexcept;
    void leave() noexcept;

    // Marks the socket closed and shuts it down; the descriptor is released
    // now or when the last running call leaves. True for the call that
    // closed it; false when it was closed already. `*releaseStatus` (when
    // given) gets the result of the release when it happened here, else 0.
    bool close(int* releaseStatus = nullptr) noexcept;
    bool isClosed() const noexcept { return _state.load(std::memory_order_acquire) & kClosed; }

    // Gives the socket back to whoever handed it in: the holder will neither
    // shut it down nor release it. For an adoption that did not take place,
    // before any call was made on it.
    void disown() noexcept {
        _released.store(true, std::memory_order_release);
        _state.fetch_or(kClosed, std::memory_order_acq_rel);
    }

    // Valid between enter() and leave().
    apr_socket_t* socket() const noexcept { return _socket; }
    int descriptor() const noexcept { return _descriptor; }

    // Whether the socket is connected (a made socket is not, until connect).
    bool connected() const noexcept { return _connected.load(std::memory_order_acquire); }
    void setConnected() noexcept { _connected.store(true, std::memory_order_release); }

    // The TLS state of the connection, null before startTls. Set once, by
    // the thread that owns the socket, while it is inside a call.
    TlsConnection* tls() const noexcept { return _tlsView.load(std::memory_order_acquire); }
    void setTls(TlsConnectionPtr connection) noexcept {
        _tls = std::move(connection);
        _tlsView.store(_tls.get(), std::memory_order_release);
    }

  private:
    static constexpr unsigned int kClosed = 1;
    static constexpr unsigned int kUser = 2;

    int release() noexcept;

    PoolRef _pool;
    apr_socket_t* _socket;
    int _descriptor;
    // Bit 0: closed; the rest counts running calls (in steps of kUser).
    std::atomic<unsigned int> _state{0};
    std::atomic<bool> _released{false};
    std::atomic<bool> _connected{false};
    TlsConnectionPtr _tls;
    std::atomic<TlsConnection*> _tlsView{nullptr};
};

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_NET_SOCKET_HOLDER_H
