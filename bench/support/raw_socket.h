// raw_socket.h: plain POSIX loopback sockets, for the baselines that the
// networking benchmarks measure the library against.
#ifndef ZOLVI_BENCH_SUPPORT_RAW_SOCKET_H
#define ZOLVI_BENCH_SUPPORT_RAW_SOCKET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace zolvi {
namespace bench {

// A socket listening on 127.0.0.1 at a free port (written to `*port`), or -1.
inline int rawListen(unsigned int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port stays 0 from the initialiser, which makes bind choose a free one; getsockname then
    // reads the choice back into `address`.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// A connection to 127.0.0.1:`port` with TCP_NODELAY, or -1.
inline int rawConnect(unsigned int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    // Turns off Nagle's algorithm, so that small messages leave at once instead of waiting for
    // earlier data to be acknowledged.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Loops because send may take only part of the data: if 6 of 10 bytes go out, `p` moves on by 6
// and 4 remain. On false, some bytes may already have been sent.
inline bool sendAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // With MSG_NOSIGNAL, a connection closed by the peer shows up as an error and a false
        // result, not as a SIGPIPE that would end the process.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Keeps reading until exactly `size` bytes have arrived, since TCP doesn't preserve the sender's
// message boundaries. A size of 0 succeeds without touching the socket.
inline bool recvAll(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer has closed its side, so the remaining bytes will never come; what
        // was received so far stays in `data`.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace bench
}  // namespace zolvi

#endif  // ZOLVI_BENCH_SUPPORT_RAW_SOCKET_H
