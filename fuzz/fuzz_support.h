// fuzz_support.h: what the fuzz targets share: a silent log, and a library
// Socket whose peer feeds it the fuzzer's input.
//
// SocketFeed connects a library Socket to a raw peer over a socket pair (no
// port, no handshake, nothing left behind in the system after the input), so
// each input gets a fresh connection in microseconds. The peer writes the
// input and then shuts its sending side down, so the reader meets the end of
// the connection after the last byte. Input that fits in the pair's buffer
// is written at once; the rest goes from a writer thread, so a reader that
// stops early never deadlocks with the writer: closing the library socket
// makes the writer's next send fail. The destructor closes both ends, joins
// the writer and releases every descriptor and pool, so one input leaves
// nothing behind for the next. The runtime socket lives in a private pool
// of the library's own (core/pool.h), which carries the library's abort
// function like every pool of the library, so that memory running out is
// recorded rather than ending the process.
#ifndef ZOLVI_FUZZ_FUZZ_SUPPORT_H
#define ZOLVI_FUZZ_FUZZ_SUPPORT_H

#include <apr_network_io.h>
#include <apr_portable.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/pool.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace fuzz {

// Every fuzz target calls this first. The log is discarded (warnings for
// hostile input are the normal case and would cost most of the time), unless
// ZOLVI_FUZZ_LOG is set, which keeps the library's log on standard error
// at every level: for looking at what one reproducer does.
inline void QuietLog() {
    if (std::getenv("ZOLVI_FUZZ_LOG")) {
        base::setNotifyOutputBuffer(base::STDERR);
        base::setNotifyLevel(base::DEBUG);
        return;
    }
    base::setNotifyLevel(base::ALWAYS);
    // Outside 0..3: the null sink for every severity, ALWAYS included.
    base::setNotifyOutputBuffer(static_cast<base::NotifyOutputBuffer>(-1));
}

// Stops the target: a broken promise of the library that the sanitizers
// cannot see themselves.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "zolvi fuzz: %s\n", what);
    std::abort();
}

// A Socket that takes over an already connected runtime socket.
class AdoptedSocket : public base::Socket {
  public:
    bool adopt(apr_socket_t* socket) { return create(socket); }

  protected:
    ~AdoptedSocket() override = default;
};

class SocketFeed {
  public:
    // Connects socket() to a peer that sends `size` bytes of `data`, then
    // the end of the connection. `data` must outlive this object. Aborts
    // the process when the pair cannot be made (no input is at fault then).
    SocketFeed(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            Fail("socketpair failed");
        }
        _peer = ends[1];
        _pool = base::detail::NewPool();
        if (!_pool || !_pool->get()) Fail("no pool could be made");
        apr_socket_t* runtime = nullptr;
        apr_os_sock_t descriptor = ends[0];
        if (apr_os_sock_put(&runtime, &descriptor, _pool->get()) != APR_SUCCESS) {
            Fail("apr_os_sock_put failed");
        }
        _socket = new AdoptedSocket;
        if (!_socket->adopt(runtime)) Fail("Socket::create(apr_socket_t*) refused");
        start();
    }

    SocketFeed(const SocketFeed&) = delete;
    SocketFeed& operator=(const SocketFeed&) = delete;

    ~SocketFeed() {
        // Ends a writer blocked on a reader that stopped early.
        _socket->close();
        if (_writer.joinable()) _writer.join();
        ::close(_peer);
        // The runtime socket lives in _pool: the Socket goes first.
        _socket = nullptr;
        _pool.reset();
    }

    base::Socket* socket() const { return _socket.get(); }

  private:
    // Writes what fits now; a thread writes the rest.
    void start() {
        const int flags = ::fcntl(_peer, F_GETFL);
        ::fcntl(_peer, F_SETFL, flags | O_NONBLOCK);
        std::size_t done = 0;
        while (done < _size) {
            ssize_t n = ::send(_peer, _data + done, _size - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        if (done == _size) {
            ::shutdown(_peer, SHUT_WR);
            return;
        }
        ::fcntl(_peer, F_SETFL, flags);
        _writer = std::thread([this, done]() {
            std::size_t sent = done;
            while (sent < _size) {
                ssize_t n = ::send(_peer, _data + sent, _size - sent, MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                } else if (!(n < 0 && errno == EINTR)) {
                    break;  // the reader has closed
                }
            }
            ::shutdown(_peer, SHUT_WR);
        });
    }

    const std::uint8_t* _data;
    std::size_t _size;
    int _peer = -1;
    base::detail::PoolRef _pool;
    base::ref_ptr<AdoptedSocket> _socket;
    std::thread _writer;
};

}  // namespace fuzz
}  // namespace zolvi

#endif  // ZOLVI_FUZZ_FUZZ_SUPPORT_H
