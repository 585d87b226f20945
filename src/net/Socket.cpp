// Socket.cpp: TCP connections and listening sockets over the runtime's
// sockets, with the data moved by net_platform.h.
//
// Every socket lives in a private pool held by its SocketHolder, so
// connections made or accepted in a loop give their memory back. Transfers go
// straight between the caller's buffer and the system.
#include "zolvi/base/Socket.h"

#include <apr_network_io.h>
#include <apr_portable.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "core/pool.h"
#include "core/report.h"
#include "net/net_platform.h"
#include "net/net_report.h"
#include "net/resolve.h"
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
    // A TLS connection says goodbye first, so that the peer can tell this
    // end from a connection cut short.
    if (closedHere && _descriptor >= 0) {
        if (TlsConnection* connection = tls()) TlsCloseNotify(*connection);
        ShutdownSocket(_descriptor);
    }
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

Socket::Socket() : _timeout(-1), _idleTimeout(-1) {}

Socket::Socket(const Socket& other)
    : Referenced(other),
      Archive(other),
      _address(other._address),
      _holder(other._holder),
      _timeout(other._timeout),
      _idleTimeout(other._idleTimeout) {}

Socket& Socket::operator=(const Socket& other) {
    Referenced::operator=(other);
    _address = other._address;
    _holder = other._holder;
    _timeout = other._timeout;
    _idleTimeout = other._idleTimeout;
    return *this;
}

Socket::~Socket() { destroy(); }

namespace {

using detail::NetLine;

// Records "WARN: Could not <verb> <preposition> <endpoint>. <why>" for a
// failure of a socket operation ("Could not connect to 127.0.0.1:80.
// Connection refused"); without an address the sentence stops after the
// verb. `reason` is the why, or null for the runtime's text of `code`.
void recordSocketFailure(const char* verb, const char* preposition, const InetAddress* address,
                         int code, const char* reason) noexcept {
    NetLine where;
    where.endpoint(address);
    NetLine what;
    what << "Could not " << verb;
    if (where.c_str()[0]) what << " " << preposition << " " << where.c_str();
    if (reason) {
        detail::RecordNetFailure(what, code, reason);
    } else {
        detail::RecordNetFailure(what, code);
    }
}

}  // namespace

bool Socket::create(InetAddress* address, int timeout) {
    if (!address) {
        NetLine what;
        what << "Could not create a socket";
        detail::RecordNetFailure(what, EINVAL, "No address given");
        return false;
    }
    ref_ptr<InetAddress> keep(address);  // may be this socket's own address
    destroy();
    auto* record = static_cast<apr_sockaddr_t*>(address->record());
    if (!record) {
        NetLine what;
        what << "Could not create a socket";
        detail::RecordNetFailure(what, EINVAL, "The address did not resolve");
        return false;
    }
    NetLine what;
    what << "Could not create a socket for ";
    what.endpoint(address);
    detail::PoolRef pool = detail::NewPool();
    if (!pool || !pool->get()) {
        detail::reportOutOfMemory(what.c_str());
        return false;
    }
    apr_socket_t* socket = nullptr;
    apr_status_t status =
        apr_socket_create(&socket, record->family, SOCK_STREAM, APR_PROTO_TCP, pool->get());
    if (status != APR_SUCCESS || !socket) {
        detail::RecordNetFailure(what, status != APR_SUCCESS ? status : APR_ENOMEM);
        return false;
    }
    try {
        // A holder that cannot be made leaves the socket to its pool, which
        // closes it as it goes.
        _holder = std::make_shared<detail::SocketHolder>(std::move(pool), socket);
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory(what.c_str());
        return false;
    }
    _address = address;
    _timeout = timeout;
    _idleTimeout = -1;
    return true;
}

bool Socket::create(void* aprSocket) {
    if (!aprSocket) {
        NetLine what;
        what << "Could not adopt a socket";
        detail::RecordNetFailure(what, EINVAL, "No socket given");
        return false;
    }
    destroy();
    std::shared_ptr<detail::SocketHolder> holder;
    try {
        holder =
            std::make_shared<detail::SocketHolder>(nullptr, static_cast<apr_socket_t*>(aprSocket));
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not adopt a socket");
        return false;
    }
    if (adopt(holder, true)) return true;
    // Not taken over: the socket stays its caller's, open.
    holder->disown();
    return false;
}

bool Socket::adopt(const std::shared_ptr<detail::SocketHolder>& holder, bool connection) {
    ref_ptr<InetAddress> address;
    if (connection) {
        // The peer's address; without it (memory ran out, which InetAddress
        // reports) the connection is not taken over.
        address = new (std::nothrow) InetAddress(holder->socket());
        if (!address) {
            detail::reportOutOfMemory("Could not get the peer address of a socket");
            return false;
        }
        if (!address->record()) return false;
    }
    holder->setConnected();
    _address = address;
    _holder = holder;
    _timeout = -1;
    _idleTimeout = -1;
    return true;
}

bool Socket::connect() {
    detail::SocketHolder* holder = _holder.get();
    if (!holder) {
        recordSocketFailure("connect", "to", nullptr, EINVAL, "The socket is not created");
        return false;
    }
    if (holder->isClosed()) {
        recordSocketFailure("connect", "to", _address.get(), EINVAL,
                            "The socket is closed: create it again");
        return false;
    }
    if (holder->connected()) {
        recordSocketFailure("connect", "to", _address.get(), EINVAL,
                            "The socket is connected already");
        return false;
    }
    if (!_address || !_address->record()) {
        recordSocketFailure("connect", "to", nullptr, EINVAL, "The address did not resolve");
        return false;
    }
    if (!holder->enter()) {
        recordSocketFailure("connect", "to", _address.get(), EINVAL,
                            "The socket is closed: create it again");
        return false;
    }
    apr_socket_t* socket = holder->socket();
    if (_timeout != -1) {
        apr_socket_timeout_set(socket, static_cast<apr_interval_time_t>(_timeout) * 1000);
    }
    // The connect itself is made here rather than by the runtime, whose wait
    // starts again in full after every interruption: the time-out bounds
    // the whole call.
    const apr_sockaddr_t* record = static_cast<apr_sockaddr_t*>(_address->record());
    int status = detail::ConnectSocket(holder->descriptor(), &record->sa,
                                       static_cast<unsigned int>(record->salen), _timeout);
    // A close() from another thread may have cut the wait short.
    if (status == 0 && holder->isClosed()) status = ENOTCONN;
    if (status == 0) {
        detail::ConfigureConnection(holder->descriptor());
        holder->setConnected();
    }
    holder->leave();
    if (status != 0) {
        if (holder->isClosed()) {
            recordSocketFailure("connect", "to", _address.get(), ENOTCONN,
                                "The socket was closed meanwhile");
        } else {
            recordSocketFailure("connect", "to", _address.get(), status, nullptr);
        }
    }
    return status == 0;
}

unsigned int Socket::transfer(bool sending, void* data, unsigned int size) {
    const char* verb = sending ? "send" : "receive";
    const char* preposition = sending ? "to" : "from";
    if (size == 0) return 0;
    if (!data) {
        recordSocketFailure(verb, preposition, _address.get(), EINVAL,
                            sending ? "No data given" : "No buffer given");
        return 0;
    }
    detail::SocketHolder* holder = _holder.get();
    if (isClosed() || !holder->enter()) {
        recordSocketFailure(verb, preposition, _address.get(), ENOTCONN, "The socket is not open");
        return 0;
    }
    const int descriptor = holder->descriptor();
    detail::TlsConnection* tls = holder->tls();
    unsigned char* bytes = static_cast<unsigned char*>(data);
    unsigned int done = 0;
    // The time-out bounds the whole call: a peer that trickles its bytes
    // cannot hold a transfer beyond it.
    const long long deadline = _timeout > 0 ? detail::MonotonicMs() + _timeout : 0;
    while (done < size) {
        std::size_t moved = 0;
        int wait = _timeout;
        int status = 0;
        if (_timeout > 0) {
            const long long left = deadline - detail::MonotonicMs();
            wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
            if (left <= 0) status = ETIMEDOUT;
        }
        // Each step may wait at most the idle time-out for its first byte.
        if (_idleTimeout > 0 && wait != 0 && (wait < 0 || wait > _idleTimeout)) wait = _idleTimeout;
        detail::TlsFailure failure;
        if (status == 0) {
            if (tls) {
                status = sending ? detail::TlsSendSome(*tls, bytes + done, size - done, wait,
                                                       &moved, &failure)
                                 : detail::TlsReceiveSome(*tls, bytes + done, size - done, wait,
                                                          &moved, &failure);
            } else {
                status =
                    sending
                        ? detail::SendSome(descriptor, bytes + done, size - done, wait, &moved)
                        : detail::ReceiveSome(descriptor, bytes + done, size - done, wait, &moved);
            }
        }
        done += static_cast<unsigned int>(moved);
        if (status != 0 || moved == 0) {
            // The end of the connection, an error or the time-out: the
            // connection is of no further use.
            const bool closedHere = holder->close();
            if (!closedHere) {
                // close() from another thread ended the call.
                recordSocketFailure(verb, preposition, _address.get(), ENOTCONN,
                                    "The socket was closed meanwhile");
            } else if (status == detail::kPeerClosed || status == detail::kTlsClosed) {
                // An orderly end where a new value would begin is the clean
                // end of the stream; anywhere else the value is cut short.
                recordSocketFailure(verb, preposition, _address.get(),
                                    !sending && done == 0 ? ESHUTDOWN : ECONNRESET,
                                    "The peer closed the connection");
            } else if (status == 0 || status == EPIPE || status == ECONNRESET) {
                recordSocketFailure(verb, preposition, _address.get(), ECONNRESET,
                                    "The peer closed the connection");
            } else if (tls) {
                recordSocketFailure(verb, preposition, _address.get(), failure.code,
                                    failure.reason);
            } else {
                recordSocketFailure(verb, preposition, _address.get(), status, nullptr);
            }
            break;
        }
    }
    holder->leave();
    return done;
}

void Socket::applyTimeout(int timeout, int idle) {
    _timeout = timeout < 0 ? -1 : timeout;
    _idleTimeout = idle <= 0 ? -1 : idle;
    if (!_holder || !_holder->enter()) return;
    // A socket with a time-out (or an idle time-out) is non-blocking
    // underneath, and waits for readiness within the deadline itself.
    const int bound = _timeout >= 0 ? _timeout : _idleTimeout;
    apr_socket_timeout_set(_holder->socket(),
                           bound < 0 ? -1 : static_cast<apr_interval_time_t>(bound) * 1000);
    _holder->leave();
}

void Socket::setTimeout(int timeout) { applyTimeout(timeout, _idleTimeout); }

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
    _idleTimeout = -1;
}

bool Socket::isClosed() const { return !_holder || !_holder->connected() || _holder->isClosed(); }

InetAddress* Socket::getInetAddress() { return _address.get(); }

// ---------------------------------------------------------------------------
// TLS

namespace {

// "WARN: Could not start TLS with <endpoint>. <reason>", logged with `code`.
bool tlsFailed(const InetAddress* address, int code, const char* reason) {
    NetLine what;
    what << "Could not start TLS";
    NetLine where;
    where.endpoint(address);
    if (where.c_str()[0]) what << " with " << where.c_str();
    if (code == ENOMEM) {
        detail::reportOutOfMemory(what.c_str());
        return false;
    }
    NetLine line;
    line << "WARN: " << what.c_str() << ". " << reason;
    detail::ReportNetFailure(code, line);
    return false;
}

}  // namespace

bool Socket::startTls(const ref_ptr<TlsContext>& context, const std::string& serverName) {
    return startTlsWithin(context, serverName, _timeout);
}

bool Socket::startTlsWithin(const ref_ptr<TlsContext>& context, const std::string& serverName,
                            int timeoutMs) {
    if (!context || !context->_state) {
        return tlsFailed(_address.get(), EINVAL, "The TLS context is not created");
    }
    detail::SocketHolder* holder = _holder.get();
    if (isClosed() || !holder->enter()) {
        return tlsFailed(_address.get(), ENOTCONN, "The socket is not open");
    }
    if (holder->tls()) {
        holder->leave();
        return tlsFailed(_address.get(), EINVAL, "TLS is started already");
    }
    const std::shared_ptr<detail::TlsContextState>& state = context->_state;
    const bool server = detail::IsServerContext(*state);
    std::string name;
    std::string sessionKey;
    if (!server) {
        try {
            name = serverName.empty() && _address ? _address->getIPAddress() : serverName;
            // Sessions are resumed with the same server only: the same name
            // at the same address.
            NetLine where;
            where.endpoint(_address.get());
            sessionKey = name + "|" + where.c_str();
        } catch (const std::bad_alloc&) {
            holder->leave();
            return tlsFailed(_address.get(), ENOMEM, "");
        }
        if (name.empty()) {
            holder->leave();
            return tlsFailed(_address.get(), EINVAL,
                             "No server name to check the certificate against");
        }
    }
    detail::TlsFailure failure;
    detail::TlsConnectionPtr connection = detail::StartTls(
        state, holder->descriptor(), name.c_str(), sessionKey.c_str(), timeoutMs, &failure);
    if (!connection) {
        const bool closedHere = holder->close();
        holder->leave();
        if (!closedHere)
            return tlsFailed(_address.get(), ENOTCONN, "The socket was closed meanwhile");
        return tlsFailed(_address.get(), failure.code, failure.reason);
    }
    holder->setTls(std::move(connection));
    holder->leave();
    return true;
}

bool Socket::isTls() const { return _holder && _holder->tls(); }

namespace {

// What a TLS accessor answers, or "" when memory runs out (reported).
template <class Query>
std::string askTls(detail::SocketHolder* holder, Query query) {
    detail::TlsConnection* connection = holder ? holder->tls() : nullptr;
    if (!connection) return std::string();
    try {
        return query(*connection);
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not describe the TLS connection");
        return std::string();
    }
}

}  // namespace

std::string Socket::getTlsVersion() const { return askTls(_holder.get(), detail::TlsVersionOf); }

std::string Socket::getTlsCipher() const { return askTls(_holder.get(), detail::TlsCipherOf); }

std::string Socket::getAlpnProtocol() const { return askTls(_holder.get(), detail::TlsAlpnOf); }

std::string Socket::getPeerSubject() const {
    return askTls(_holder.get(), detail::TlsPeerSubjectOf);
}

bool Socket::isTlsResumed() const {
    detail::TlsConnection* connection = _holder ? _holder->tls() : nullptr;
    return connection && detail::TlsResumed(*connection);
}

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

namespace {

// "Could not listen on <host>:<port>" ("0.0.0.0" for every local address,
// an IPv6 address in brackets: "[::1]:80").
void listenWhat(NetLine& what, const std::string& host, unsigned int port) {
    const bool six = host.find(':') != std::string::npos;
    what << "Could not listen on " << (six ? "[" : "") << (host.empty() ? "0.0.0.0" : host.c_str())
         << (six ? "]" : "") << ":" << static_cast<unsigned int>(static_cast<apr_port_t>(port));
}

}  // namespace

bool ServerSocket::create(const std::string& host, unsigned int port) {
    std::lock_guard<std::mutex> lock(_mutex);
    NetLine what;
    listenWhat(what, host, port);
    if (!_closed) {
        detail::RecordNetFailure(what, EINVAL, "The server socket is listening already");
        return false;
    }
    _port = static_cast<int>(port);
    detail::PoolRef pool = detail::NewPool();
    if (!pool || !pool->get()) {
        detail::reportOutOfMemory(what.c_str());
        return false;
    }
    apr_sockaddr_t* address = nullptr;
    apr_status_t status = detail::ResolveAddress(&address, host.empty() ? nullptr : host.c_str(),
                                                 APR_UNSPEC, port, pool->get());
    if (status == APR_SUCCESS && !address) status = APR_EGENERAL;
    if (status != APR_SUCCESS) {
        detail::RecordNetFailure(what, status);
        return false;
    }
    apr_socket_t* socket = nullptr;
    status = apr_socket_create(&socket, address->family, SOCK_STREAM, APR_PROTO_TCP, pool->get());
    if (status == APR_SUCCESS && !socket) status = APR_ENOMEM;
    if (status != APR_SUCCESS) {
        detail::RecordNetFailure(what, status);
        return false;
    }
    // From here on the holder closes the socket on every path (and when it
    // cannot be made, the pool closes the socket as it goes).
    std::shared_ptr<detail::SocketHolder> holder;
    try {
        holder = std::make_shared<detail::SocketHolder>(std::move(pool), socket);
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory(what.c_str());
        return false;
    }
    apr_socket_opt_set(socket, APR_SO_NONBLOCK, 0);
    apr_socket_timeout_set(socket, -1);
    apr_socket_opt_set(socket, APR_SO_REUSEADDR, 1);
    // An IPv6 socket takes IPv4 connections too (as mapped addresses), so a
    // server on "::" serves both families, whatever the system's default.
    if (address->family == APR_INET6) apr_socket_opt_set(socket, APR_IPV6_V6ONLY, 0);
    status = apr_socket_bind(socket, address);
    if (status == APR_SUCCESS) status = apr_socket_listen(socket, 2147483647);
    if (status != APR_SUCCESS) {
        detail::RecordNetFailure(what, status);
        return false;
    }
    ref_ptr<Socket> listener = new (std::nothrow) Socket;
    if (!listener) {
        detail::reportOutOfMemory(what.c_str());
        return false;
    }
    listener->adopt(holder, false);
    _listener = listener;
    _closed = false;
    return true;
}

Socket* ServerSocket::accept() {
    ref_ptr<Socket> listener;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_closed || !_listener) {
            NetLine what;
            what << "Could not accept a connection";
            detail::RecordNetFailure(what, EINVAL, "The server socket is not listening");
            return nullptr;
        }
        listener = _listener;
    }
    std::shared_ptr<detail::SocketHolder> holder = listener->_holder;
    NetLine what;
    what << "Could not accept a connection";
    detail::PoolRef pool = detail::NewPool();
    if (!pool || !pool->get()) {
        detail::reportOutOfMemory(what.c_str());
        return nullptr;
    }
    if (!holder || !holder->enter()) {
        detail::RecordNetFailure(what, EINVAL, "The server socket was closed");
        return nullptr;
    }
    apr_socket_t* connection = nullptr;
    apr_status_t status;
    do {
        status = apr_socket_accept(&connection, holder->socket(), pool->get());
    } while (APR_STATUS_IS_EINTR(status) && !holder->isClosed());
    holder->leave();
    if (status == APR_SUCCESS && !connection) status = APR_ENOMEM;
    if (status != APR_SUCCESS) {
        if (holder->isClosed()) {
            detail::RecordNetFailure(what, EINVAL, "The server socket was closed");
        } else {
            detail::RecordNetFailure(what, status);
        }
        return nullptr;
    }
    // From here on the holder closes the connection on every path that does
    // not hand it out (and when it cannot be made, the pool closes it).
    std::shared_ptr<detail::SocketHolder> accepted;
    try {
        accepted = std::make_shared<detail::SocketHolder>(std::move(pool), connection);
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory(what.c_str());
        return nullptr;
    }
    apr_socket_opt_set(connection, APR_SO_NONBLOCK, 0);
    apr_socket_timeout_set(connection, -1);
    detail::ConfigureConnection(accepted->descriptor());
    ref_ptr<Socket> socket = new (std::nothrow) Socket;
    if (!socket) {
        detail::reportOutOfMemory(what.c_str());
        return nullptr;
    }
    if (!socket->adopt(accepted, true)) return nullptr;
    return socket.release();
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
        detail::ReportNetPlatformFailure(WARN, "Could not close correctly server socket.", status);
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
    NetLine what;
    what << "Could not get the local port";
    ref_ptr<Socket> listener;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        listener = _closed ? nullptr : _listener;
    }
    std::shared_ptr<detail::SocketHolder> holder = listener ? listener->_holder : nullptr;
    if (!holder || !holder->enter()) {
        detail::RecordNetFailure(what, EINVAL, "The server socket is not listening");
        return 0;
    }
    unsigned int port = 0;
    const int status = detail::LocalPort(holder->descriptor(), &port);
    holder->leave();
    if (status != 0) {
        detail::RecordNetFailure(what, status);
        return 0;
    }
    return port;
}

}  // namespace base
}  // namespace zolvi
