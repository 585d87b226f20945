// net_test_support.h: a raw POSIX peer for the networking tests.
//
// The library is checked against plain system sockets on 127.0.0.1, never
// against itself, so that the bytes on the wire are what the tests say.
// Every wait is bounded.
#ifndef ZOLVI_TESTS_NET_NET_TEST_SUPPORT_H
#define ZOLVI_TESTS_NET_NET_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"
#include "support/io_loops.h"
#include "support/temp_dir.h"
#include "zolvi/base/InetAddress.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace test {

// Generous bound for anything that should happen at once.
constexpr int kPromptMs = 10000;

inline std::string bytes(std::initializer_list<int> values) {
    std::string result;
    for (int v : values) result.push_back(static_cast<char>(v));
    return result;
}

inline std::string hex(const std::string& data) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : data) {
        if (!text.empty()) text += ' ';
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// An owned descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : _fd(other._fd) { other._fd = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            _fd = other._fd;
            other._fd = -1;
        }
        return *this;
    }
    int get() const { return _fd; }
    void reset() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

  private:
    int _fd;
};

// Waits up to `timeoutMs` for `events` on `fd`.
inline bool waitFor(int fd, short events, int timeoutMs = kPromptMs) {
    pollfd entry = {fd, events, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

inline void writeAll(int fd, const std::string& data) {
    ASSERT_TRUE(writeFully(fd, data.data(), data.size(), true)) << "raw send failed: " << errno;
}

// Reads until `count` bytes arrived, the peer closed or the time passed.
inline std::string readUpTo(int fd, std::size_t count, int timeoutMs = kPromptMs) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (data.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || !waitFor(fd, POLLIN, static_cast<int>(left))) break;
        char buffer[65536];
        std::size_t want = std::min(sizeof buffer, count - data.size());
        ssize_t n = ::recv(fd, buffer, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// True when the peer has closed (end of stream seen within the time).
inline bool seesEnd(int fd, int timeoutMs = kPromptMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || !waitFor(fd, POLLIN, static_cast<int>(left))) return false;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// A raw listening socket on 127.0.0.1 at a port the system picks.
class RawListener {
  public:
    RawListener() : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_fd.get(), 128) != 0) {
            ADD_FAILURE() << "raw listener: " << errno;
            return;
        }
        socklen_t length = sizeof address;
        ::getsockname(_fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
    }
    unsigned int port() const { return _port; }
    int fd() const { return _fd.get(); }
    // The next connection, or an invalid Fd after the time.
    Fd accept(int timeoutMs = kPromptMs) {
        if (!waitFor(_fd.get(), POLLIN, timeoutMs)) return Fd();
        return Fd(::accept4(_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

  private:
    Fd _fd;
    unsigned int _port = 0;
};

// A raw client connected to 127.0.0.1:port (invalid on failure).
inline Fd rawConnect(unsigned int port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fd();
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Whether this machine has an IPv6 loopback address to test with.
inline bool hasIPv6Loopback() {
    Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A raw listening socket on ::1 at a port the system picks.
class RawListener6 {
  public:
    RawListener6() : _fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in6 address = {};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        if (::bind(_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_fd.get(), 128) != 0) {
            ADD_FAILURE() << "raw IPv6 listener: " << errno;
            return;
        }
        socklen_t length = sizeof address;
        ::getsockname(_fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin6_port);
    }
    unsigned int port() const { return _port; }
    Fd accept(int timeoutMs = kPromptMs) {
        if (!waitFor(_fd.get(), POLLIN, timeoutMs)) return Fd();
        return Fd(::accept4(_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

  private:
    Fd _fd;
    unsigned int _port = 0;
};

// A raw client connected to [::1]:port (invalid on failure).
inline Fd rawConnect6(unsigned int port) {
    Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fd();
    return fd;
}

// A library Socket connected to a raw peer.
struct ConnectedPair {
    base::ref_ptr<base::Socket> socket;
    Fd peer;
};

inline ConnectedPair connectToRawPeer(RawListener& listener, int timeout = -1) {
    ConnectedPair pair;
    pair.socket = new base::Socket;
    base::ref_ptr<base::InetAddress> address = new base::InetAddress("127.0.0.1", listener.port());
    EXPECT_TRUE(pair.socket->create(address.get(), timeout));
    EXPECT_TRUE(pair.socket->connect());
    pair.peer = listener.accept();
    EXPECT_GE(pair.peer.get(), 0);
    return pair;
}

// The descriptors of this process that are sockets, with their close-on-exec
// flag.
inline std::vector<bool> socketDescriptors() {
    std::vector<bool> cloexec;
    for (const OpenDescriptor& open : OpenDescriptors()) {
        if (open.target.rfind("socket:", 0) == 0) cloexec.push_back(open.closeOnExec);
    }
    return cloexec;
}

// Polls `condition` every millisecond until it holds (true) or `timeoutMs`
// have passed (false).
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = kPromptMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The kernel's id of the calling thread.
inline pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True when thread `tid` of this process sleeps in the kernel (state S), as
// a thread blocked in a socket call does.
inline bool threadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // "tid (name) S ...": the name may hold blanks and parentheses.
    std::size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// Every descriptor this process has open.
inline std::size_t openDescriptors() { return OpenDescriptors().size(); }

// The wire bytes of a file block's header: the file size, the block size,
// the block number and the data length, big-endian.
inline std::string blockHeader(unsigned long long fileSize, unsigned int blockSize,
                               long long number, unsigned int length) {
    auto be = [](unsigned long long v, int width) {
        std::string out(width, '\0');
        for (int i = width - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xFF);
        return out;
    };
    return be(fileSize, 8) + be(blockSize, 4) + be(static_cast<unsigned long long>(number), 8) +
           be(length, 4);
}

// Where a file transfer can stop short on the receiving side: the bytes that
// arrived before it did, for a block of 50 bytes of a 100-byte file.
struct PartialTransfer {
    const char* what;
    std::string sent;
};
inline std::vector<PartialTransfer> partialTransfers() {
    return {
        {"before any block", ""},
        {"in the header", blockHeader(100, 50, 0, 50).substr(0, 10)},
        {"in the data", blockHeader(100, 50, 0, 50) + "only ten b"},
        {"after a block", blockHeader(100, 50, 0, 50) + std::string(50, 'x')},
    };
}

}  // namespace test
}  // namespace zolvi

#endif  // ZOLVI_TESTS_NET_NET_TEST_SUPPORT_H
