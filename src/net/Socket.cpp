// Socket.cpp: TCP connections and listening sockets over the runtime's
// sockets, with the data moved by net_platform.h.
//
// Every socket lives in a private pool held by its SocketHolder, so
// connections made or accepted in a loop give their memory back. Transfers go
// straight between the caller's buffer and the system.
#include "zolvi/base/Socket.h"

#include <apr_network_io.h>
#include <apr_portable.h>

#include <new>

#include "core/pool.h"
#include "core/report.h"
#include "net/net_platform.h"
#include "net/socket_holder.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

namespace detail {

namespace {

int descriptorOf(apr_socket_t* socket) {
    apr_os_sock_t descriptor = -1;
    if (!socket || apr_os_sock_get(&descriptor, socket) != APR_SUCCESS) return -1;
    return descriptor;
}

}  // namespace

SocketHolder::SocketHolder(PoolRef pool, apr_socket_t* socket)
    : _pool(std::move(pool)), _socket(socket), _descriptor(descriptorOf(socket)) {}

SocketHolder::~SocketHolder() {
    // No call can be running: every caller holds the holder.
    close();
}

bool SocketHolder::enter() noexcept {
    unsigned int before = _state.fetch_add(kUser, std::memory_order_acq_rel);
    if (before & kClosed) {
        leave();
        return false;
    }
    return true;
}

void SocketHolder::leave() noexcept {
    unsigned int after = _state.fetch_sub(kUser, std::memory_order_acq_rel) - kUser;
    if (after == kClosed) release();
}

bool SocketHolder::close(int* releaseStatus) noexcept {
    if (releaseStatus) *releaseStatus = 0;
    // Counted as a call itself, so the descriptor stays valid for the
    // shutdown even if the last running call leaves meanwhile.
    _state.fetch_add(kUser, std::memory_order_acq_rel);
    unsigned int before = _state.fetch_or(kClosed, std::memory_order_acq_rel);
    bool closedHere = !(before & kClosed);
    // Shut down before releasing: a call blocked on the connection in
    // another thread returns now, and the descriptor is closed only after it
    // has left.
    if (closedHere && _descriptor >= 0) ShutdownSocket(_descriptor);
    unsigned int after = _state.fetch_sub(kUser, std::memory_order_acq_rel) - kUser;
    if (after == kClosed) {
        int status = release();
        if (releaseStatus) *releaseStatus = status;
    }
    return closedHere;
}

int SocketHolder::release() noexcept {
    if (_released.exchange(true, std::memory_order_acq_rel)) return 0;
    // A pool destroyed from outside (the runtime torn down at exit) has
    // closed the socket with it.
    if (!_socket || (_pool && !_pool->get())) return 0;
    int injected = TakeInjectedCloseFailure();
    apr_status_t status = apr_socket_close(_socket);
    return injected ? injected : status;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Socket

Socket::Socket() : _timeout(-1) {}

Socket::Socket(const Socket& other)
    : Referenced(other),
      Archive(other),
      _address(other._address),
      _holder(other._holder),
      _timeout(other._timeout) {}

Socket& Socket::operator=(const Socket& other) {
    Referenced::operator=(other);
    _address = other._address;
    _holder = other._holder;
    _timeout = other._timeout;
    return *this;
}

Socket::~Socket() { destroy(); }

bool Socket::create(InetAddress* address, int timeout) {
    if (!address) return false;
    ref_ptr<InetAddress> keep(address);  // may be this socket's own address
    destroy();
    auto* record = static_cast<apr_sockaddr_t*>(address->record());
    if (!record) return false;
    try {
        detail::PoolRef pool = detail::NewPool();
        if (!pool || !pool->get()) return false;
        apr_socket_t* socket = nullptr;
        if (apr_socket_create(&socket, record->family, SOCK_STREAM, APR_PROTO_TCP, pool->get()) !=
                APR_SUCCESS ||
            !socket) {
            return false;
        }
        _holder = std::make_shared<detail::SocketHolder>(std::move(pool), socket);
    } catch (const std::bad_alloc&) {
        return false;
    }
    _address = address;
    _timeout = timeout;
    return true;
}

bool Socket::create(void* aprSocket) {
    if (!aprSocket) return false;
    destroy();
    try {
        adopt(
            std::make_shared<detail::SocketHolder>(nullptr, static_cast<apr_socket_t*>(aprSocket)));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void Socket::adopt(std::shared_ptr<detail::SocketHolder> holder) {
    holder->setConnected();
    _address = new InetAddress(holder->socket());
    _holder = std::move(holder);
    _timeout = -1;
}

bool Socket::connect() {
    detail::SocketHolder* holder = _holder.get();
    if (!holder || holder->connected() || holder->isClosed()) return false;
    if (!_address || !_address->record() || !holder->enter()) return false;
    apr_socket_t* socket = holder->socket();
    if (_timeout != -1) {
        apr_socket_timeout_set(socket, static_cast<apr_interval_time_t>(_timeout) * 1000);
    }
    apr_status_t status =
        apr_socket_connect(socket, static_cast<apr_sockaddr_t*>(_address->record()));
    if (status == APR_SUCCESS) {
        detail::ConfigureConnection(holder->descriptor());
        holder->setConnected();
    }
    holder->leave();
    return status == APR_SUCCESS;
}

unsigned int Socket::transfer(bool sending, void* data, unsigned int size) {
    if (!data || size == 0 || isClosed()) return 0;
    detail::SocketHolder* holder = _holder.get();
    if (!holder->enter()) return 0;
    const int descriptor = holder->descriptor();
    unsigned char* bytes = static_cast<unsigned char*>(data);
    unsigned int done = 0;
    while (done < size) {
        std::size_t moved = 0;
        int status =
            sending ? detail::SendSome(descriptor, bytes + done, size - done, _timeout, &moved)
                    : detail::ReceiveSome(descriptor, bytes + done, size - done, _timeout, &moved);
        done += static_cast<unsigned int>(moved);
        if (status != 0 || moved == 0) {
            // The end of the connection, an error or the time-out: the
            // connection is of no further use.
            holder->close();
            break;
        }
    }
    holder->leave();
    return done;
}

unsigned int Socket::write(const void* data, unsigned int size) {
    return transfer(true, const_cast<void*>(data), size);
}

unsigned int Socket::read(void* data, unsigned int size) { return transfer(false, data, size); }

unsigned int Socket::getAvailable() const { return 0; }

void Socket::close() {
    // Also a socket that is made but not connected: a connect() blocked in
    // another thread wakes up and fails, and the descriptor goes now.
    if (_holder && !_holder->isClosed()) _holder->close();
}

void Socket::destroy() {
    close();
    _holder.reset();
    _address = nullptr;
    _timeout = -1;
}

bool Socket::isClosed() const { return !_holder || !_holder->connected() || _holder->isClosed(); }

InetAddress* Socket::getInetAddress() { return _address.get(); }

// ---------------------------------------------------------------------------
// ServerSocket

ServerSocket::ServerSocket() : _port(0), _closed(true) {}

ServerSocket::ServerSocket(const ServerSocket& other) : Referenced(other) {
    std::lock_guard<std::mutex> lock(other._mutex);
    _listener = other._listener;
    _port = other._port;
    _closed = other._closed;
}

ServerSocket& ServerSocket::operator=(const ServerSocket& other) {
    Referenced::operator=(other);
    if (this == &other) return *this;
    ref_ptr<Socket> listener;
    int port;
    bool closed;
    {
        std::lock_guard<std::mutex> lock(other._mutex);
        listener = other._listener;
        port = other._port;
        closed = other._closed;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _listener.swap(listener);
    _port = port;
    _closed = closed;
    return *this;
}

ServerSocket::~ServerSocket() { close(); }

bool ServerSocket::create(unsigned int port) { return create("", port); }

bool ServerSocket::create(const std::string& host, unsigned int port) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_closed) return false;
    _port = static_cast<int>(port);
    try {
        detail::PoolRef pool = detail::NewPool();
        if (!pool || !pool->get()) return false;
        apr_sockaddr_t* address = nullptr;
        if (apr_sockaddr_info_get(&address, host.empty() ? nullptr : host.c_str(), APR_INET,
                                  static_cast<apr_port_t>(port), 0, pool->get()) != APR_SUCCESS ||
            !address) {
            return false;
        }
        apr_socket_t* socket = nullptr;
        if (apr_socket_create(&socket, address->family, SOCK_STREAM, APR_PROTO_TCP, pool->get()) !=
                APR_SUCCESS ||
            !socket) {
            return false;
        }
        // From here on the holder closes the socket on every path.
        auto holder = std::make_shared<detail::SocketHolder>(std::move(pool), socket);
        apr_socket_opt_set(socket, APR_SO_NONBLOCK, 0);
        apr_socket_timeout_set(socket, -1);
        apr_socket_opt_set(socket, APR_SO_REUSEADDR, 1);
        if (apr_socket_bind(socket, address) != APR_SUCCESS) return false;
        if (apr_socket_listen(socket, 2147483647) != APR_SUCCESS) return false;
        ref_ptr<Socket> listener = new Socket;
        listener->adopt(std::move(holder));
        _listener = listener;
        _closed = false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

Socket* ServerSocket::accept() {
    ref_ptr<Socket> listener;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_closed || !_listener) return nullptr;
        listener = _listener;
    }
    std::shared_ptr<detail::SocketHolder> holder = listener->_holder;
    if (!holder) return nullptr;
    try {
        detail::PoolRef pool = detail::NewPool();
        if (!pool || !pool->get() || !holder->enter()) return nullptr;
        apr_socket_t* connection = nullptr;
        apr_status_t status;
        do {
            status = apr_socket_accept(&connection, holder->socket(), pool->get());
        } while (APR_STATUS_IS_EINTR(status) && !holder->isClosed());
        holder->leave();
        if (status != APR_SUCCESS || !connection) return nullptr;
        auto accepted = std::make_shared<detail::SocketHolder>(std::move(pool), connection);
        apr_socket_opt_set(connection, APR_SO_NONBLOCK, 0);
        apr_socket_timeout_set(connection, -1);
        detail::ConfigureConnection(accepted->descriptor());
        ref_ptr<Socket> socket = new Socket;
        socket->adopt(std::move(accepted));
        return socket.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void ServerSocket::close() {
    ref_ptr<Socket> listener;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_closed) return;
        listener.swap(_listener);
        _closed = true;
    }
    int status = 0;
    if (listener && listener->_holder) listener->_holder->close(&status);
    if (status != 0) {
        detail::reportPlatformFailure(WARN, "Could not close correctly server socket.", status);
    }
}

void ServerSocket::destroy() { close(); }

bool ServerSocket::isClosed() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _closed;
}

int ServerSocket::getPort() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _port;
}

unsigned int ServerSocket::getLocalPort() const {
    ref_ptr<Socket> listener;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_closed) return 0;
        listener = _listener;
    }
    std::shared_ptr<detail::SocketHolder> holder = listener ? listener->_holder : nullptr;
    if (!holder || !holder->enter()) return 0;
    unsigned int port = 0;
    if (detail::LocalPort(holder->descriptor(), &port) != 0) port = 0;
    holder->leave();
    return port;
}

}  // namespace base
}  // namespace zolvi
