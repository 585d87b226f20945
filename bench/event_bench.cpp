// event_bench.cpp: EventServer against a hand-written epoll loop doing the
// same work in the same run (and Boost.Asio as a peer, when its headers are
// there): memory per idle connection, plain and TLS, resident memory of a
// burst for EventServer and ConcurrentServer, echo of 64-byte typed values
// with 1,000 clients, and the latency of good clients beside slow ones.
//
// Memory figures are resident-set growth of this process divided by the
// connections; the clients live in a child process (forked while this
// process has no other thread), so their memory is not counted.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef ZOLVI_BENCH_HAVE_ASIO
#include <boost/asio.hpp>
#endif

#include "support/compare.h"
#include "zolvi/base/ConcurrentServer.h"
#include "zolvi/base/EventServer.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/TlsContext.h"
#include "zolvi/base/TypedWire.h"

using namespace zolvi::base;

namespace {

// The three loop servers get this same thread count, so a comparison shows the cost of the loops
// and not of extra threads.
constexpr int kServerThreads = 2;

// The second field of statm is the resident set in pages, so 2,560 pages of 4,096 bytes give
// 10,485,760 bytes. An unreadable file gives 0 and no error.
long residentBytes() {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

// Raises the soft limit to the hard one, which needs no privilege. Server and clients each hold
// one descriptor per connection, so runs of 5,000 and more would pass a soft limit of 1,024.
void raiseDescriptorLimit() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Opens a blocking connection on the loopback address. The caller owns the descriptor; -1 means
// the connection failed and nothing is left open.
int connectTo(unsigned int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Turns off Nagle's algorithm, so that a small request leaves at once and its round trip holds
    // no wait for an earlier acknowledgement.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// TCP keeps no message borders, so 64 bytes may come in several pieces and the loop adds them up.
// False means an error or the peer's end came first; part of the buffer may be filled by then.
bool readExactly(int fd, void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, at, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, std::size_t size) {
    auto* at = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; the default SIGPIPE
        // would end the whole benchmark process.
        ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The one request of the memory runs: the 64-byte typed value (a string of
// 60 bytes behind its length), answered with the same bytes.
std::string typedValue() {
    std::string wire(4, '\0');
    // The length is big-endian, so 60 fits in the last of the four bytes and the other three stay
    // zero. 4 + 60 makes the 64 bytes that both sides count on.
    wire[3] = 60;
    wire += std::string(60, 'v');
    return wire;
}

// ---------------------------------------------------------------------------
// The clients of the memory runs, in a child process: `count` connections,
// one request each (through TLS with `tls`), then held until the parent
// writes to `control`; the child says "R" when all are answered, "D" when
// all are closed.

struct ClientChild {
    pid_t pid = -1;
    int control = -1;  // parent writes
    int status = -1;   // parent reads

    // Waits at most 300,000 ms, five minutes. A child that failed has exited without writing,
    // which closes the pipe's last write end: poll returns, read gives 0 and the result is false.
    // This needs the parent to have closed its own copy of that end.
    bool waitFor(char what) {
        char c = 0;
        pollfd entry = {status, POLLIN, 0};
        if (::poll(&entry, 1, 300000) <= 0) return false;
        return ::read(status, &c, 1) == 1 && c == what;
    }
    // One byte ends the child's wait with all connections open; it then closes them and answers
    // "D".
    void release() {
        char go = 'g';
        (void)!::write(control, &go, 1);
    }
    // The control pipe has to be closed before waitpid: the child's last read returns on that end
    // of file and lets it exit. The other way round both processes would wait for each other.
    void finish() {
        ::close(control);
        ::close(status);
        int ignored;
        ::waitpid(pid, &ignored, 0);
    }
};

// Never returns: every path ends in _exit, which skips the exit handlers and the stdio buffers
// copied from the parent, so no report text is printed twice. The exit code tells the step: 2
// connecting, 3 TLS handshake or request, 4 plain request or any answer, 5 the control pipe.
void runClients(unsigned int port, int count, bool tls, int control, int status) {
    raiseDescriptorLimit();
    SSL_CTX* ctx = nullptr;
    if (tls) {
        ctx = SSL_CTX_new(TLS_client_method());
        // The server's certificate is self-signed and made for the run, so no chain could be
        // verified.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    std::vector<int> fds;
    std::vector<SSL*> ssls;
    const std::string request = typedValue();
    char answer[64];
    // One connection after another, each answered before the next is opened. When the loop ends,
    // the server has accepted and served all of them, so its memory holds the state of `count`
    // connections.
    for (int i = 0; i < count; ++i) {
        int fd = connectTo(port);
        if (fd < 0) _exit(2);
        fds.push_back(fd);
        if (tls) {
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) != 1 || SSL_write(ssl, request.data(), 64) != 64) _exit(3);
            int got = 0;
            // SSL_read may return fewer bytes than asked for, so the answer is gathered until all
            // 64 are there.
            while (got < 64) {
                int n = SSL_read(ssl, answer + got, 64 - got);
                if (n <= 0) _exit(4);
                got += n;
            }
            ssls.push_back(ssl);
        } else if (!writeAll(fd, request.data(), 64) || !readExactly(fd, answer, 64)) {
            _exit(4);
        }
    }
    (void)!::write(status, "R", 1);
    // This blocking read is what keeps the connections open and idle while the parent measures.
    char go;
    if (::read(control, &go, 1) != 1) _exit(5);
    // Only the descriptors are closed. No TLS closing message is sent, so the server sees the
    // plain end of the stream; the SSL objects go with the process.
    for (int fd : fds) ::close(fd);
    (void)!::write(status, "D", 1);
    ::read(control, &go, 1);
    // Reached when the parent's finish() closes the control pipe, since the one byte of release()
    // was already taken by the read before.
    _exit(0);
}

// ---------------------------------------------------------------------------
// The handlers

// Echoes whole typed strings, decoded and encoded again.
class TypedEcho : public EventHandler {
  public:
    void onData(EventConnection& c, EventBuffer& in) override {
        // One call may find several values in the buffer, or only part of one. The loop echoes
        // until no whole string can be read; commit() is reached only after a successful read.
        for (;;) {
            TypedReader reader(c, in);
            std::string value;
            if (!(reader >> value)) return;
            reader.commit();
            TypedWriter(c) << value;
        }
    }

  protected:
    // Being protected, it keeps outside code from deleting a handler or putting one on the stack;
    // the benchmarks pass `new TypedEcho` to serve() and keep no pointer.
    ~TypedEcho() override = default;
};

// The hand-written epoll server: a thread per processor share, each with
// its own SO_REUSEPORT listener and epoll set; a connection is its
// descriptor alone, plus the bytes of a value cut in two (rare) in a small
// table by descriptor. Whole length-prefixed values are echoed at once.
class EpollServer {
  public:
    // All listeners are bound before any thread starts. The first binds port 0 and the kernel
    // picks a number, say 40001; getsockname puts it in _port, and the next round binds 40001 too.
    // The kernel then spreads new connections over the listeners.
    explicit EpollServer(int threads) {
        for (int i = 0; i < threads; ++i) {
            Loop* loop = new Loop;
            loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
            // Sits in the same epoll set as the sockets, so that a write to it wakes a loop that
            // waits without a timeout.
            loop->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            loop->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // Has to be set before bind, and on the first listener too; without it the second bind
            // to the same port would fail.
            int on = 1;
            ::setsockopt(loop->listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(_port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(loop->listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::listen(loop->listener, SOMAXCONN);
            socklen_t length = sizeof address;
            ::getsockname(loop->listener, reinterpret_cast<sockaddr*>(&address), &length);
            _port = ntohs(address.sin_port);
            epoll_event event = {};
            event.events = EPOLLIN;
            event.data.fd = loop->listener;
            ::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->listener, &event);
            event.data.fd = loop->stop;
            ::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->stop, &event);
            _loops.push_back(loop);
        }
        // Each thread touches only its own Loop, so the tables need no lock. The loops are on the
        // heap, and the pointers stay good whatever the vector does.
        for (Loop* loop : _loops) _threads.emplace_back([loop] { loop->run(); });
    }
    // Stop, join, delete, in that order: ~Loop closes descriptors and frees tables that run() uses
    // until its thread has ended.
    ~EpollServer() {
        for (Loop* loop : _loops) {
            // An eventfd takes writes of eight bytes, hence the uint64_t.
            uint64_t one = 1;
            (void)!::write(loop->stop, &one, sizeof one);
        }
        for (auto& t : _threads) t.join();
        for (Loop* loop : _loops) delete loop;
    }
    unsigned int port() const { return _port; }

  private:
    struct Loop {
        int epoll = -1, listener = -1, stop = -1;
        std::vector<std::string*> partial;  // by descriptor, only while a value is cut
        ~Loop() {
            for (std::size_t fd = 0; fd < partial.size(); ++fd) {
                if (partial[fd]) delete partial[fd];
            }
            for (int fd = 0; fd < static_cast<int>(open.size()); ++fd) {
                if (open[fd]) ::close(fd);
            }
            ::close(epoll);
            ::close(listener);
            ::close(stop);
        }
        // Marks by descriptor the connections this loop accepted and has not closed, so that the
        // destructor can close those left at shutdown. At one bit each, 20,000 descriptors take
        // about 2,500 bytes.
        std::vector<bool> open;
        void run() {
            epoll_event events[256];
            // One 64 KiB buffer per thread serves all its connections in turn, so an idle
            // connection owns no buffer. Bytes that must outlive the current event are copied to
            // `partial`.
            static thread_local char buffer[65536];
            for (;;) {
                // An interrupted wait returns -1; the inner loop then runs zero times and the wait
                // starts again.
                int n = ::epoll_wait(epoll, events, 256, -1);
                for (int i = 0; i < n; ++i) {
                    int fd = events[i].data.fd;
                    if (fd == stop) return;
                    if (fd == listener) {
                        // The listener is non-blocking, so the loop takes all waiting connections
                        // and ends when accept4 has no more. The epoll set is level-triggered: a
                        // connection left over is reported again.
                        for (;;) {
                            int c =
                                ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                            if (c < 0) break;
                            int on = 1;
                            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                            epoll_event event = {};
                            event.events = EPOLLIN;
                            event.data.fd = c;
                            ::epoll_ctl(epoll, EPOLL_CTL_ADD, c, &event);
                            // The descriptor is the index. The kernel hands out the lowest free
                            // number, which keeps the table about as long as the number of open
                            // descriptors.
                            if (open.size() <= static_cast<std::size_t>(c)) open.resize(c + 1);
                            open[c] = true;
                        }
                        continue;
                    }
                    // One recv per event is enough: if more than the buffer holds is waiting,
                    // level-triggered epoll reports the socket again.
                    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                    // Zero is the peer's end and a negative result an error, both of which close
                    // the connection; EAGAIN only means there is nothing to read now.
                    if (got <= 0) {
                        if (got < 0 && errno == EAGAIN) continue;
                        ::close(fd);
                        open[fd] = false;
                        // The number will be given to a later connection. Bytes left here would be
                        // put in front of the new client's first value.
                        if (static_cast<std::size_t>(fd) < partial.size() && partial[fd]) {
                            delete partial[fd];
                            partial[fd] = nullptr;
                        }
                        continue;
                    }
                    const char* data = buffer;
                    std::size_t size = static_cast<std::size_t>(got);
                    std::string* kept =
                        static_cast<std::size_t>(fd) < partial.size() ? partial[fd] : nullptr;
                    // The new bytes go behind the kept ones, and parsing starts again at the head
                    // of the joined string. From here `data` points into `kept`, not into the
                    // buffer.
                    if (kept) {
                        kept->append(data, size);
                        data = kept->data();
                        size = kept->size();
                    }
                    std::size_t whole = 0;
                    // Counts the bytes of complete values. With 150 bytes of 64-byte values, two
                    // fit and `whole` is 128; the third has its prefix but only 18 of 60 bytes, so
                    // the loop stops and 22 bytes remain.
                    while (size - whole >= 4) {
                        uint32_t length;
                        std::memcpy(&length, data + whole, 4);
                        length = ntohl(length);
                        if (size - whole - 4 < length) break;
                        whole += 4 + length;
                    }
                    if (whole) writeAll(fd, data, whole);
                    // A copy, because `data` may point into the kept string that the swap below
                    // replaces.
                    std::string rest(data + whole, size - whole);
                    if (!rest.empty()) {
                        if (partial.size() <= static_cast<std::size_t>(fd)) partial.resize(fd + 1);
                        if (!partial[fd]) partial[fd] = new std::string;
                        partial[fd]->swap(rest);
                    } else if (kept) {
                        // Nothing is cut any more, so the string is freed and a connection between
                        // values goes back to owning no heap memory here.
                        delete kept;
                        partial[fd] = nullptr;
                    }
                }
            }
        }
    };
    unsigned int _port = 0;
    std::vector<Loop*> _loops;
    std::vector<std::thread> _threads;
};

#ifdef ZOLVI_BENCH_HAVE_ASIO
// Boost.Asio's echo of length-prefixed values: an io_context per thread,
// each with its own SO_REUSEPORT acceptor, a session per connection reading
// the prefix and the value, writing both back.
class AsioServer {
  public:
    explicit AsioServer(int threads) {
        using boost::asio::ip::tcp;
        for (int i = 0; i < threads; ++i) {
            // The hint 1 tells Asio that a single thread will run this context.
            auto* context = new boost::asio::io_context(1);
            auto* acceptor = new tcp::acceptor(*context);
            tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(),
                                   static_cast<unsigned short>(_port));
            acceptor->open(endpoint.protocol());
            // Comes after open, which creates the socket, and before bind, which checks the option
            // when a second acceptor takes the same port.
            acceptor->set_option(
                boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
            acceptor->bind(endpoint);
            acceptor->listen();
            _port = acceptor->local_endpoint().port();
            _contexts.push_back(context);
            _acceptors.push_back(acceptor);
            // The first accept is queued before run() is called; a context without work would make
            // run() return at once.
            accept(*acceptor);
        }
        for (auto* context : _contexts) _threads.emplace_back([context] { context->run(); });
    }
    // The threads are joined before anything they use is deleted, and acceptors go before the
    // contexts they belong to. Deleting a context destroys its waiting handlers, and with them the
    // last references to their sessions.
    ~AsioServer() {
        for (auto* context : _contexts) context->stop();
        for (auto& t : _threads) t.join();
        for (auto* a : _acceptors) delete a;
        for (auto* c : _contexts) delete c;
    }
    unsigned int port() const { return _port; }

  private:
    // A session is owned by the handler of its pending operation, through `self`. Prefix, value
    // and write follow one another in a ring, so `head` and `body` are used by one operation at a
    // time. On an error the handler starts nothing new, the last reference goes and the socket
    // closes.
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
        void start() { readHead(); }
        void readHead() {
            auto self = shared_from_this();
            boost::asio::async_read(socket, boost::asio::buffer(head, 4),
                                    [self](boost::system::error_code e, std::size_t) {
                                        if (e) return;
                                        uint32_t length;
                                        std::memcpy(&length, self->head, 4);
                                        // Room for prefix and value together, 4 + 60 = 64 bytes,
                                        // so that one write can return both.
                                        self->body.resize(4 + ntohl(length));
                                        std::memcpy(&self->body[0], self->head, 4);
                                        self->readBody();
                                    });
        }
        void readBody() {
            auto self = shared_from_this();
            // A value of length 0 leaves nothing to read here; the read completes at once and the
            // bare prefix is echoed.
            boost::asio::async_read(socket, boost::asio::buffer(&body[4], body.size() - 4),
                                    [self](boost::system::error_code e, std::size_t) {
                                        if (e) return;
                                        boost::asio::async_write(
                                            self->socket, boost::asio::buffer(self->body),
                                            [self](boost::system::error_code e2, std::size_t) {
                                                // The next read starts only when the write is done,
                                                // since `body` is the write's buffer and the next
                                                // prefix would resize it.
                                                if (!e2) self->readHead();
                                            });
                                    });
        }
        boost::asio::ip::tcp::socket socket;
        char head[4];
        std::string body;
    };
    void accept(boost::asio::ip::tcp::acceptor& acceptor) {
        acceptor.async_accept(
            [this, &acceptor](boost::system::error_code e, boost::asio::ip::tcp::socket s) {
                if (!e) {
                    s.set_option(boost::asio::ip::tcp::no_delay(true));
                    std::make_shared<Session>(std::move(s))->start();
                }
                // An accept operation serves one connection, so it is started anew each time. The
                // captured acceptor lives until the destructor has joined the threads.
                accept(acceptor);
            });
    }
    unsigned int _port = 0;
    std::vector<boost::asio::io_context*> _contexts;
    std::vector<boost::asio::ip::tcp::acceptor*> _acceptors;
    std::vector<std::thread> _threads;
};
#endif

// ---------------------------------------------------------------------------
// Idle memory per connection

enum Kind { kEvent, kEpoll, kEventTls };

// Made on the first call and kept for later ones. A failure returns null and leaves the static
// empty, so the next call tries again.
ref_ptr<TlsContext> benchServerContext() {
    static ref_ptr<TlsContext> context;
    if (context) return context;
    // A writable array, since mkdtemp puts the real name in place of the X's.
    char dir[] = "/tmp/zolvi-event-bench-XXXXXX";
    if (!::mkdtemp(dir)) return nullptr;
    const std::string d = dir;
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=localhost -keyout " +
        d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return nullptr;
    TlsOptions options;
    options.certificateFile = d + "/cert.pem";
    options.keyFile = d + "/key.pem";
    context = new TlsContext;
    if (!context->create(TlsContext::SERVER, options)) context = nullptr;
    // Runs whether create() succeeded or not, so the key does not stay on disk.
    std::system(("rm -rf " + d).c_str());
    return context;
}

// The figure is the growth between two readings, one with the server up and no clients, one with
// all clients answered and idle. Growth of 20,480,000 bytes over 10,000 connections gives 2,048
// bytes each.
void BM_IdleMemory(benchmark::State& state, Kind kind) {
    raiseDescriptorLimit();
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        ref_ptr<EventServer> server;
        EpollServer* epoll = nullptr;
        // The clients' child is forked before any server thread exists.
        int pipeToChild[2], pipeFromChild[2];
        if (::pipe(pipeToChild) != 0 || ::pipe(pipeFromChild) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        // The port is not known before the server listens, so the child
        // waits to be told it.
        const pid_t pid = ::fork();
        // The child closes the parent's ends first. If it kept the write end of its own control
        // pipe, it would never see the end of file that finish() relies on.
        if (pid == 0) {
            ::close(pipeToChild[1]);
            ::close(pipeFromChild[0]);
            unsigned int port = 0;
            if (::read(pipeToChild[0], &port, sizeof port) != sizeof port) _exit(1);
            runClients(port, count, kind == kEventTls, pipeToChild[0], pipeFromChild[1]);
        }
        ::close(pipeToChild[0]);
        ::close(pipeFromChild[1]);
        ClientChild child;
        child.pid = pid;
        child.control = pipeToChild[1];
        child.status = pipeFromChild[0];
        unsigned int port;
        if (kind == kEpoll) {
            epoll = new EpollServer(kServerThreads);
            port = epoll->port();
        } else {
            server = new EventServer;
            EventServerOptions options;
            options.threads = kServerThreads;
            if (kind == kEventTls) options.tls = benchServerContext();
            if (!server->serve("127.0.0.1", 0, new TypedEcho, options)) {
                state.SkipWithError("serve");
                return;
            }
            port = server->getLocalPort();
        }
        // Gives the server threads time to start, so that their own memory falls into `before` and
        // is not charged to the connections.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long before = residentBytes();
        (void)!::write(child.control, &port, sizeof port);
        if (!child.waitFor('R')) {
            state.SkipWithError("clients failed");
            child.finish();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long during = residentBytes();
        child.release();
        child.waitFor('D');
        child.finish();
        // Just one of the two servers exists; deleting the null `epoll` does nothing.
        if (server) server->stop();
        delete epoll;
        state.counters["bytes_per_connection"] =
            static_cast<double>(during - before) / static_cast<double>(count);
        state.counters["rss_before_MB"] = before / 1048576.0;
        state.counters["rss_during_MB"] = during / 1048576.0;
    }
}
// The counters are the result here, not the time. One iteration is enough, as each forks a child
// and opens all connections anew, and a further one would overwrite the counters.
BENCHMARK_CAPTURE(BM_IdleMemory, event, kEvent)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(19000)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IdleMemory, epoll, kEpoll)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(19000)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);
// The child completes a handshake on each connection, so this figure includes the server's TLS
// state.
BENCHMARK_CAPTURE(BM_IdleMemory, event_tls, kEventTls)
    ->Arg(5000)
    ->Arg(10000)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// A burst: resident memory before, with the clients, and after they left.

class PingHandler : public ConcurrentServer {
  public:
    // Serves one client until it closes or an answer cannot be written. It moves fixed blocks of
    // 64 bytes and never looks at the length prefix, which works because the clients send nothing
    // but 64-byte values.
    void handleClient(Socket* socket) override {
        char request[64];
        while (socket->read(request, 64) == 64) {
            if (socket->write(request, 64) != 64) return;
        }
    }

  protected:
    ~PingHandler() override = default;
};

void BM_Burst(benchmark::State& state, bool event) {
    raiseDescriptorLimit();
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            unsigned int port = 0;
            if (::read(toChild[0], &port, sizeof port) != sizeof port) _exit(1);
            runClients(port, count, false, toChild[0], fromChild[1]);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        ClientChild child;
        child.pid = pid;
        child.control = toChild[1];
        child.status = fromChild[0];
        ref_ptr<EventServer> eventServer;
        ref_ptr<PingHandler> threaded;
        unsigned int port;
        if (event) {
            eventServer = new EventServer;
            EventServerOptions options;
            options.threads = kServerThreads;
            eventServer->serve("127.0.0.1", 0, new TypedEcho, options);
            port = eventServer->getLocalPort();
        } else {
            threaded = new PingHandler;
            threaded->serve("127.0.0.1", 0);
            port = threaded->getLocalPort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long before = residentBytes();
        (void)!::write(child.control, &port, sizeof port);
        if (!child.waitFor('R')) {
            state.SkipWithError("clients failed");
        }
        const long during = residentBytes();
        child.release();
        child.waitFor('D');
        // The clients have gone: the server sees their ends.
        for (int i = 0; i < 200; ++i) {
            // Polls up to 200 times, 50 ms apart, so ten seconds at most, and goes on as soon as
            // the server counts no connection.
            const int left = event ? static_cast<int>(eventServer->getConnectionCount())
                                   : threaded->getNumberOfClients();
            if (left == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The last client threads end and give their memory back.
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        const long after = residentBytes();
        // Only after the last reading: until now the child sat in its final read, and its exit
        // cannot disturb the figures.
        child.finish();
        if (event)
            eventServer->stop();
        else
            threaded->stop();
        state.counters["rss_before_MB"] = before / 1048576.0;
        state.counters["rss_during_MB"] = during / 1048576.0;
        state.counters["rss_after_MB"] = after / 1048576.0;
        // 1.0 means the burst left nothing behind; 8 MB before and 10 MB after give 1.25.
        state.counters["after_over_before"] = static_cast<double>(after) / before;
    }
}
BENCHMARK_CAPTURE(BM_Burst, event, true)
    ->Arg(10000)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Burst, concurrent_server, false)
    ->Arg(10000)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Echo of 64-byte typed values: 1,000 clients, each 200 round trips, driven
// by two client threads with epoll sets of their own.

constexpr int kEchoClients = 1000;
// With 1,000 clients this makes 200,000 round trips in one run, the number behind messages_per_s.
constexpr int kRoundTrips = 200;

// Runs the clients; `slow` more connections hold a value half sent the
// whole time. Returns the median round trip of the good clients in
// microseconds.
double driveEcho(unsigned int port, int slow, int clientCount = kEchoClients,
                 int roundTrips = kRoundTrips) {
    // The slow connections come first, so they are in place before any good client is timed.
    std::vector<int> slowFds;
    for (int i = 0; i < slow; ++i) {
        int fd = connectTo(port);
        // The prefix promises 60 bytes and only four follow, so the server has to keep this value
        // open. The size is given because the text begins with zero bytes.
        writeAll(fd,
                 "\0\0\0\x3c"
                 "slow",
                 8);
        slowFds.push_back(fd);
    }
    const std::string request = typedValue();
    // One vector per driver thread, so the threads record without a lock; they are merged after
    // the join.
    std::vector<std::vector<double>> latencies(2);
    std::vector<std::thread> drivers;
    for (int t = 0; t < 2; ++t) {
        drivers.emplace_back([&, t] {
            // Each driver takes half, so the count should be even: 1,000 gives 500 each, while
            // 1,001 would leave one client out.
            const int mine = clientCount / 2;
            int ep = ::epoll_create1(EPOLL_CLOEXEC);
            struct Client {
                int fd;
                int left;
                int got;
                std::chrono::steady_clock::time_point sent;
            };
            std::vector<Client> clients(mine);
            for (int i = 0; i < mine; ++i) {
                clients[i].fd = connectTo(port);
                clients[i].left = roundTrips;
                clients[i].got = 0;
                epoll_event event = {};
                event.events = EPOLLIN;
                // The index, not the descriptor, so that an event leads straight to its Client.
                event.data.u32 = static_cast<uint32_t>(i);
                ::epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &event);
            }
            std::vector<double>& mineLatency = latencies[t];
            // Reserved up front, 500 × 200 entries in the default run, so that no reallocation
            // falls into a measured round trip.
            mineLatency.reserve(static_cast<std::size_t>(mine) * roundTrips);
            // Requests start only when this thread's connections are all open. From then on a
            // client has one request under way at a time.
            for (Client& c : clients) {
                c.sent = std::chrono::steady_clock::now();
                writeAll(c.fd, request.data(), 64);
            }
            int active = mine;
            epoll_event events[256];
            char buffer[4096];
            while (active > 0) {
                // Ten seconds without any event end a stalled run; the median then comes from the
                // round trips finished so far.
                int n = ::epoll_wait(ep, events, 256, 10000);
                if (n <= 0) break;
                for (int i = 0; i < n; ++i) {
                    Client& c = clients[events[i].data.u32];
                    ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
                    if (got <= 0) {
                        // A closed socket stays readable, so it leaves the epoll set; otherwise it
                        // would be reported on every wait.
                        --active;
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                        continue;
                    }
                    c.got += static_cast<int>(got);
                    // An answer may come in pieces: 40 bytes and then 24 count as one round trip,
                    // timed at the second piece.
                    while (c.got >= 64) {
                        c.got -= 64;
                        const auto now = std::chrono::steady_clock::now();
                        mineLatency.push_back(
                            std::chrono::duration<double, std::micro>(now - c.sent).count());
                        if (--c.left == 0) {
                            --active;
                            ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                        } else {
                            // The same clock reading ends one round trip and starts the next,
                            // which saves a second call.
                            c.sent = now;
                            writeAll(c.fd, request.data(), 64);
                        }
                    }
                }
            }
            for (Client& c : clients) ::close(c.fd);
            ::close(ep);
        });
    }
    for (auto& d : drivers) d.join();
    for (int fd : slowFds) ::close(fd);
    std::vector<double> all = latencies[0];
    all.insert(all.end(), latencies[1].begin(), latencies[1].end());
    if (all.empty()) return 0;
    // Puts only the middle element in its place, which is cheaper than a full sort. For an even
    // count it is the upper of the two middle ones: index 100,000 of 200,000.
    std::nth_element(all.begin(), all.begin() + all.size() / 2, all.end());
    return all[all.size() / 2];
}

// BM_Echo knows all three; BM_Latency takes anything but kEchoEvent as the epoll server.
enum EchoKind { kEchoEvent, kEchoEpoll, kEchoAsio };

// The server is started once, outside the timed loop. An iteration is a whole driveEcho run, so
// its time includes opening the connections and starting the driver threads.
void BM_Echo(benchmark::State& state, EchoKind kind) {
    raiseDescriptorLimit();
    const int slow = static_cast<int>(state.range(0));
    ref_ptr<EventServer> server;
    EpollServer* epoll = nullptr;
#ifdef ZOLVI_BENCH_HAVE_ASIO
    AsioServer* asio = nullptr;
#endif
    unsigned int port = 0;
    if (kind == kEchoEvent) {
        server = new EventServer;
        EventServerOptions options;
        options.threads = kServerThreads;
        server->serve("127.0.0.1", 0, new TypedEcho, options);
        port = server->getLocalPort();
    } else if (kind == kEchoEpoll) {
        epoll = new EpollServer(kServerThreads);
        port = epoll->port();
    } else {
#ifdef ZOLVI_BENCH_HAVE_ASIO
        asio = new AsioServer(kServerThreads);
        port = asio->port();
#else
        // The asio row is registered in any build, and without the headers it reports this error
        // in place of a time.
        state.SkipWithError("Boost.Asio not found");
        return;
#endif
    }
    double median = 0;
    for (auto _ : state) median = driveEcho(port, slow);
    state.counters["median_latency_us"] = median;
    // The count is per iteration and the library turns it into a rate: 200,000 messages in half a
    // second show as 400,000 per second. Slow connections are not counted.
    state.counters["messages_per_s"] =
        benchmark::Counter(static_cast<double>(kEchoClients) * kRoundTrips,
                           benchmark::Counter::kIsIterationInvariantRate);
    if (server) server->stop();
    delete epoll;
#ifdef ZOLVI_BENCH_HAVE_ASIO
    delete asio;
#endif
}
// Good clients' round trip beside 64 slow connections that hold a value
// half sent: 64 good clients, each 2,000 round trips one after another. The
// time of an iteration is the median round trip.
void BM_Latency(benchmark::State& state, EchoKind kind) {
    raiseDescriptorLimit();
    ref_ptr<EventServer> server;
    EpollServer* epoll = nullptr;
    unsigned int port = 0;
    if (kind == kEchoEvent) {
        server = new EventServer;
        EventServerOptions options;
        options.threads = kServerThreads;
        server->serve("127.0.0.1", 0, new TypedEcho, options);
        port = server->getLocalPort();
    } else {
        epoll = new EpollServer(kServerThreads);
        port = epoll->port();
    }
    for (auto _ : state) {
        const double median = driveEcho(port, 64, 64, 2000);
        // Microseconds to the seconds the library expects: a median of 250 becomes 0.00025. It
        // counts only because the registration asks for manual time.
        state.SetIterationTime(median / 1e6);
    }
    if (server) server->stop();
    delete epoll;
}
BENCHMARK_CAPTURE(BM_Latency, event, kEchoEvent)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Latency, epoll, kEchoEpoll)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
// The names must be those the library builds from the registrations above, where Iterations(1) and
// UseManualTime() add the two suffixes; changing either call changes the name. The 1 ms target
// stands only in the label.
ZOLVI_BENCH_COMPARE(
    "EventServer median round trip of 64 good clients beside 64 slow ones vs hand-written epoll "
    "(target: ours < 1 ms)",
    "BM_Latency/event/iterations:1/manual_time", "BM_Latency/epoll/iterations:1/manual_time",
    Goal::kSlowdownAtMost, 1.25);

// The work is done by driver and server threads while this one waits in join, so its own CPU time
// would say little; wall time is used. That adds "/real_time" to the names compared below.
BENCHMARK_CAPTURE(BM_Echo, event, kEchoEvent)
    ->Arg(0)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Echo, epoll, kEchoEpoll)
    ->Arg(0)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Echo, asio, kEchoAsio)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

ZOLVI_BENCH_COMPARE(
    "EventServer echo of 64-byte typed values, 1,000 clients, vs hand-written epoll",
    "BM_Echo/event/0/real_time", "BM_Echo/epoll/0/real_time", Goal::kSpeedupAtLeast, 0.9);
ZOLVI_BENCH_COMPARE("EventServer echo, 1,000 clients and 64 slow ones, vs hand-written epoll",
                    "BM_Echo/event/64/real_time", "BM_Echo/epoll/64/real_time",
                    Goal::kSpeedupAtLeast, 0.9);
ZOLVI_BENCH_COMPARE("EventServer echo of 64-byte typed values, 1,000 clients, vs Boost.Asio",
                    "BM_Echo/event/0/real_time", "BM_Echo/asio/0/real_time", Goal::kSpeedupAtLeast,
                    1.0);

}  // namespace
