// io_loops.h: the whole-transfer loops of the tests, over interruptions and
// short counts (which the I/O-injection run causes on purpose).
#ifndef ZOLVI_TESTS_SUPPORT_IO_LOOPS_H
#define ZOLVI_TESTS_SUPPORT_IO_LOOPS_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>

namespace zolvi {
namespace test {

// Writes all `size` bytes to the file, pipe or socket `fd` (sockets with
// MSG_NOSIGNAL, `send` true); false when the system refuses.
inline bool writeFully(int fd, const void* data, std::size_t size, bool send = false) {
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = send ? ::send(fd, bytes + done, size - done, MSG_NOSIGNAL)
                         : ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

inline bool writeFully(int fd, const std::string& data) {
    return writeFully(fd, data.data(), data.size());
}

// Up to `limit` bytes of `fd` from its current position; fewer only at the
// end (or a failure).
inline std::string readFully(int fd, std::size_t limit) {
    std::string data;
    char buffer[65536];
    while (data.size() < limit) {
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// Exactly `size` bytes of `fd`, all within `timeoutMs`; false when they did
// not come in time or the other end closed or failed.
inline bool readExactly(int fd, void* data, std::size_t size, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char* bytes = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd entry = {fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1) return false;
        const ssize_t n = ::read(fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads from a stream of the library (an Archive, a NamedPipe: `read`
// gives a count, 0 at the end or on failure) until `size` bytes came; the
// count.
template <class Stream>
std::size_t readStreamFully(Stream* stream, void* data, std::size_t size) {
    std::size_t got = 0;
    // Bounded: every turn but the last brings at least one byte.
    while (got < size) {
        unsigned int n =
            stream->read(static_cast<char*>(data) + got, static_cast<unsigned int>(size - got));
        if (n == 0) break;
        got += n;
    }
    return got;
}

}  // namespace test
}  // namespace zolvi

#endif  // ZOLVI_TESTS_SUPPORT_IO_LOOPS_H
