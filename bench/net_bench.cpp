// Costs of the networking subsystem against hand-written POSIX code doing the
// same job on 127.0.0.1:
//  - FileSocket::send to FileSocket::receive of a file in the page cache
//    (2 GiB; ZOLVI_NET_BENCH_FILE_MIB sets another size in MiB) against a
//    raw loop that reads the file and sends it in 1 MiB buffers from malloc,
//    the receiver writing it to a file; the same raw loop with page-aligned
//    buffers is shown beside it; and against the same work written by hand
//    in whole 1 MiB blocks (read into the buffer, send, receive the block,
//    write it out), in throughput;
//  - a request of an int and a 16-byte string answered by an int, written
//    with StreamSocket operators on both ends, against the same exchange on
//    raw sockets with TCP_NODELAY and one write per value;
//  - short connections (connect, one int echoed, close) served by a
//    ConcurrentServer against a hand-written thread-per-client server, and
//    the resident memory of the server after 100,000 of them.
// The files live in a temporary directory under /tmp, removed at exit.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "support/bench_files.h"
#include "support/compare.h"
#include "support/raw_socket.h"
#include "zolvi/base/ConcurrentServer.h"
#include "zolvi/base/File.h"
#include "zolvi/base/FileSocket.h"
#include "zolvi/base/InetAddress.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/StreamSocket.h"
#include "zolvi/base/ref_ptr.h"

namespace {

namespace zb = zolvi::base;

// The unit for the test file's size and the resident memory figures, and also the buffer size of
// both hand-written transfer loops, so changing it changes what those loops measure.
const std::size_t kMiB = 1 << 20;

// ---------------------------------------------------------------------------
// Raw sockets

using zolvi::bench::rawConnect;
using zolvi::bench::rawListen;
using zolvi::bench::recvAll;
using zolvi::bench::sendAll;

// Closes without lingering in TIME_WAIT, so that 100,000 short connections
// do not run out of ports.
void abortiveClose(int fd) {
    // With lingering on and a zero timeout, close resets the connection instead of going through
    // the normal shutdown, and so skips TIME_WAIT. A reset can discard data still in flight, so
    // call this only once the whole answer has been read.
    linger off = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(fd);
}

// A library connection pair: client and accepted server end.
struct LibraryPair {
    zb::ref_ptr<zb::Socket> client;
    zb::ref_ptr<zb::Socket> server;
};

// One thread can do both ends here because the kernel completes the connect from the listen queue
// before accept is called. Port 0 lets the system pick a free port, which is read back for the
// client's address. The listener is dropped on return, and the accepted socket lives on without
// it.
LibraryPair libraryPair() {
    LibraryPair pair;
    zb::ref_ptr<zb::ServerSocket> listener = new zb::ServerSocket;
    if (!listener->create("127.0.0.1", 0)) std::abort();
    zb::ref_ptr<zb::InetAddress> address =
        new zb::InetAddress("127.0.0.1", listener->getLocalPort());
    pair.client = new zb::Socket;
    if (!pair.client->create(address.get(), -1) || !pair.client->connect()) std::abort();
    pair.server = listener->accept();
    if (!pair.server) std::abort();
    return pair;
}

// ---------------------------------------------------------------------------
// File transfer

class Workspace {
  public:
    // Built on first use, which creates the directory and writes the source file. The benchmarks
    // call this before their timed loop, so that preparation is not measured.
    static Workspace& Get() {
        static Workspace workspace;
        return workspace;
    }
    // The files go first because rmdir only removes an empty directory. A target that was never
    // written just makes remove fail, which is ignored.
    ~Workspace() {
        if (!_source.empty()) std::remove(_source.c_str());
        if (!_target.empty()) std::remove(_target.c_str());
        if (!_root.empty()) ::rmdir(_root.c_str());
    }
    std::size_t fileSize() const { return _size; }
    const std::string& source() const { return _source; }
    const std::string& target() const { return _target; }

  private:
    Workspace() {
        std::size_t mib = 2048;
        if (const char* env = std::getenv("ZOLVI_NET_BENCH_FILE_MIB")) {
            // Text that is not a number parses as 0, and 0 is raised to 1 so that there is always
            // something to transfer. The default of 2048 gives 2048 * 1,048,576 = 2,147,483,648
            // bytes.
            mib = std::strtoul(env, nullptr, 10);
            if (mib == 0) mib = 1;
        }
        _size = mib * kMiB;
        // Must be a writable array, since mkdtemp replaces the six X characters in place with the
        // name it chose.
        char pattern[] = "/tmp/zolvi-net-bench-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        _root = pattern;
        _source = _root + "/source";
        _target = _root + "/target";
        zolvi::bench::WriteVariedFile(_source, mib);
    }

    std::string _root, _source, _target;
    std::size_t _size = 0;
};

// Connection setup, opening both files and closing the target all fall inside the timed iteration,
// as they do in the hand-written transfers it is compared with.
void BM_FileSocketTransfer(benchmark::State& state) {
    Workspace& ws = Workspace::Get();
    for (auto _ : state) {
        LibraryPair pair = libraryPair();
        zb::ref_ptr<zb::File> target = new zb::File;
        if (!target->open(ws.target(), zb::File::WRITE | zb::File::CREATE | zb::File::TRUNCATE))
            std::abort();
        // Sending needs its own thread: the file is far larger than the socket buffers at the
        // default size, so a single thread would block in send with nobody receiving.
        std::thread sender([&] {
            zb::ref_ptr<zb::File> source = new zb::File;
            if (!source->open(ws.source(), zb::File::READ)) std::abort();
            zb::ref_ptr<zb::FileSocket> out = new zb::FileSocket(pair.client.get());
            if (!out->send(source, 3)) std::abort();
        });
        zb::ref_ptr<zb::FileSocket> in = new zb::FileSocket(pair.server.get());
        if (!in->receive(target, 3)) std::abort();
        // The sender uses the pair by reference, so it must have ended before the pair goes out of
        // scope at the end of the iteration.
        sender.join();
        target->close();
    }
    // Each file byte counts once, although it is read, sent, received and written.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ws.fileSize()));
}
BENCHMARK(BM_FileSocketTransfer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The raw loop: read the file and send it in 1 MiB buffers; the receiver
// writes what arrives to a file.
void rawTransfer(benchmark::State& state, bool aligned) {
    Workspace& ws = Workspace::Get();
    // Both kinds of buffer are released with free, which also accepts memory from posix_memalign.
    // The sender and the receiver each allocate their own.
    auto allocate = [aligned]() -> char* {
        if (!aligned) return static_cast<char*>(std::malloc(kMiB));
        void* p = nullptr;
        if (::posix_memalign(&p, 4096, kMiB) != 0) std::abort();
        return static_cast<char*>(p);
    };
    for (auto _ : state) {
        unsigned int port;
        int listener = rawListen(&port);
        if (listener < 0) std::abort();
        int client = rawConnect(port);
        int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        int out = ::open(ws.target().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::thread sender([&] {
            char* buffer = allocate();
            int in = ::open(ws.source().c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t n;
            // A short read is sent as it is, and the loop ends at end of file. The shutdown of the
            // write side that follows is what lets the receiver's recv return 0 and stop.
            while ((n = ::read(in, buffer, kMiB)) > 0) {
                if (!sendAll(client, buffer, static_cast<std::size_t>(n))) std::abort();
            }
            ::close(in);
            ::shutdown(client, SHUT_WR);
            std::free(buffer);
        });
        char* buffer = allocate();
        ssize_t n;
        // Writes after every recv, however little it returned, so the number of writes depends on
        // how the data arrives. The block transfer below fills its buffer first.
        while ((n = ::recv(server, buffer, kMiB, 0)) > 0) {
            if (::write(out, buffer, static_cast<std::size_t>(n)) != n) std::abort();
        }
        std::free(buffer);
        sender.join();
        ::close(out);
        ::close(client);
        ::close(server);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ws.fileSize()));
}

void BM_RawTransferMalloc(benchmark::State& state) { rawTransfer(state, false); }
BENCHMARK(BM_RawTransferMalloc)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawTransferAligned(benchmark::State& state) { rawTransfer(state, true); }
BENCHMARK(BM_RawTransferAligned)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same work as FileSocket, written by hand: the sender reads the file
// into a 1 MiB buffer and sends it whole, block after block; the receiver
// takes each whole block into its own 1 MiB buffer and writes it out.
void BM_HandWrittenBlockTransfer(benchmark::State& state) {
    Workspace& ws = Workspace::Get();
    for (auto _ : state) {
        unsigned int port;
        int listener = rawListen(&port);
        if (listener < 0) std::abort();
        int client = rawConnect(port);
        int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        int out = ::open(ws.target().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::thread sender([&] {
            char* buffer = static_cast<char*>(std::malloc(kMiB));
            int in = ::open(ws.source().c_str(), O_RDONLY | O_CLOEXEC);
            for (;;) {
                std::size_t filled = 0;
                ssize_t n;
                // Keeps reading until the block is full or the file ends. If the first read gave
                // 600,000 bytes, the next would ask for the remaining 448,576 at that offset.
                while (filled < kMiB && (n = ::read(in, buffer + filled, kMiB - filled)) > 0) {
                    filled += static_cast<std::size_t>(n);
                }
                // Nothing read at all means the end of the file. A partly filled last block is
                // still sent, and the next pass then finds 0.
                if (filled == 0) break;
                if (!sendAll(client, buffer, filled)) std::abort();
            }
            ::close(in);
            ::shutdown(client, SHUT_WR);
            std::free(buffer);
        });
        char* buffer = static_cast<char*>(std::malloc(kMiB));
        for (;;) {
            std::size_t filled = 0;
            ssize_t n;
            // Asks only for what is missing from the block, so recv cannot run past the buffer. It
            // returns 0 once the sender has shut down its side and everything has been taken.
            while (filled < kMiB && (n = ::recv(server, buffer + filled, kMiB - filled, 0)) > 0) {
                filled += static_cast<std::size_t>(n);
            }
            if (filled == 0) break;
            if (::write(out, buffer, filled) != static_cast<ssize_t>(filled)) std::abort();
        }
        std::free(buffer);
        sender.join();
        ::close(out);
        ::close(client);
        ::close(server);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ws.fileSize()));
}
BENCHMARK(BM_HandWrittenBlockTransfer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The names must match those the benchmark library builds: Iterations(1) appends "/iterations:1"
// and UseRealTime appends "/real_time". Changing either setting on a benchmark means changing
// these strings too.
ZOLVI_BENCH_COMPARE("FileSocket send/receive vs hand-written 1 MiB blocks (throughput)",
                    "BM_FileSocketTransfer/iterations:1/real_time",
                    "BM_HandWrittenBlockTransfer/iterations:1/real_time", Goal::kSpeedupAtLeast,
                    0.9);
ZOLVI_BENCH_COMPARE("FileSocket send/receive vs raw 1 MiB malloc loop (time)",
                    "BM_FileSocketTransfer/iterations:1/real_time",
                    "BM_RawTransferMalloc/iterations:1/real_time", Goal::kSlowdownAtMost, 1.25);
ZOLVI_BENCH_COMPARE("FileSocket send/receive vs raw page-aligned loop (time)",
                    "BM_FileSocketTransfer/iterations:1/real_time",
                    "BM_RawTransferAligned/iterations:1/real_time", Goal::kSlowdownAtMost, 1.25);

// ---------------------------------------------------------------------------
// Request and answer

const std::string kText = "0123456789abcdef";

void BM_StreamSocketRoundTrip(benchmark::State& state) {
    LibraryPair pair = libraryPair();
    // Serves the other end of the pair until the client closes. The closed check comes right after
    // the first read of a request, because that is where the thread waits between round trips.
    std::thread server([&] {
        zb::ref_ptr<zb::StreamSocket> stream = new zb::StreamSocket(pair.server.get());
        int value = 0;
        std::string text;
        for (;;) {
            *stream >> value;
            if (pair.server->isClosed()) break;  // the client has gone
            *stream >> text;
            *stream << value + 1;
        }
    });
    zb::ref_ptr<zb::StreamSocket> stream = new zb::StreamSocket(pair.client.get());
    int value = 0, answer = 0;
    for (auto _ : state) {
        *stream << value << kText;
        *stream >> answer;
        // The answer must be the value sent plus one, so an answer that belongs to an earlier
        // request is caught: after sending 7, only 8 is accepted.
        if (answer != value + 1) std::abort();
        ++value;
    }
    // Closing the client wakes the server thread from its pending read. Joining first would wait
    // forever.
    pair.client->close();
    server.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamSocketRoundTrip)->UseRealTime();

void BM_RawRoundTrip(benchmark::State& state) {
    unsigned int port;
    int listener = rawListen(&port);
    if (listener < 0) std::abort();
    int client = rawConnect(port);
    int serverFd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    // Turns off Nagle's algorithm on the answering side, so that a 4-byte answer is not held back
    // while earlier data awaits its acknowledgement.
    int on = 1;
    ::setsockopt(serverFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread server([&] {
        for (;;) {
            uint32_t value, length;
            char text[64];
            if (!recvAll(serverFd, &value, 4) || !recvAll(serverFd, &length, 4)) break;
            length = ntohl(length);
            // The length comes from the wire, so it is checked against the 64-byte buffer before
            // the text is read into it. The benchmark sends 16.
            if (length > sizeof text || !recvAll(serverFd, text, length)) break;
            // Values travel in network byte order, so the number is converted, increased and
            // converted back: a request of 41 is answered with 42.
            uint32_t answer = htonl(ntohl(value) + 1);
            if (!sendAll(serverFd, &answer, 4)) break;
        }
    });
    uint32_t value = 0;
    // One write per value: the int, then the string with its length.
    std::string framed(4 + kText.size(), '\0');
    // The frame is built once, outside the timed loop: 4 bytes of length and 16 of text make 20.
    // With the separate 4-byte value, each request is 24 bytes in two writes.
    uint32_t length = htonl(static_cast<uint32_t>(kText.size()));
    std::memcpy(&framed[0], &length, 4);
    std::memcpy(&framed[4], kText.data(), kText.size());
    for (auto _ : state) {
        uint32_t wire = htonl(value);
        if (!sendAll(client, &wire, 4) || !sendAll(client, framed.data(), framed.size()))
            std::abort();
        uint32_t answer;
        if (!recvAll(client, &answer, 4) || ntohl(answer) != value + 1) std::abort();
        ++value;
    }
    ::shutdown(client, SHUT_RDWR);
    server.join();
    ::close(client);
    ::close(serverFd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime();

ZOLVI_BENCH_COMPARE("StreamSocket int+string request, int answer (time per round trip)",
                    "BM_StreamSocketRoundTrip/real_time", "BM_RawRoundTrip/real_time",
                    Goal::kSlowdownAtMost, 1.25);

// ---------------------------------------------------------------------------
// Short connections

class EchoServer : public zb::ConcurrentServer {
  public:
    // Keeps nothing in the server object; all state is local to the one connection being served.
    void handleClient(zb::Socket* socket) override {
        zb::ref_ptr<zb::StreamSocket> stream = new zb::StreamSocket(socket);
        int value = 0;
        *stream >> value;
        *stream << value;
    }

  protected:
    // Protected, so code outside the class can neither put an EchoServer on the stack nor delete
    // one directly. The benchmarks hold it through a ref_ptr.
    ~EchoServer() override = default;
};

// One client connection: connect, send an int, read it back, close.
void shortConnection(unsigned int port, uint32_t value) {
    int fd = rawConnect(port);
    if (fd < 0) std::abort();
    uint32_t wire = htonl(value), back = 0;
    // The echo is compared in network byte order, since the same four bytes must come back. The
    // connection is reset only after they have been read.
    if (!sendAll(fd, &wire, 4) || !recvAll(fd, &back, 4) || back != wire) std::abort();
    abortiveClose(fd);
}

void BM_ConcurrentServerShortConnections(benchmark::State& state) {
    zb::ref_ptr<EchoServer> server = new EchoServer;
    // Port 0 asks for a free port, which is then read back for the clients. Starting and stopping
    // the server stay outside the timed loop.
    if (!server->serve(0)) std::abort();
    unsigned int port = server->getLocalPort();
    uint32_t value = 0;
    for (auto _ : state) shortConnection(port, ++value);
    server->stop();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConcurrentServerShortConnections)->UseRealTime();

// The hand-written server: an accept loop and one detached thread per client.
class RawThreadServer {
  public:
    // Relies on the order in which the members are declared: _port is set to 0 before rawListen
    // fills it in, and _acceptor comes last, so its thread starts when the listener, the flag and
    // the counter are ready.
    RawThreadServer() : _listener(rawListen(&_port)), _acceptor([this] { acceptLoop(); }) {}
    ~RawThreadServer() {
        // The flag is set before the shutdown that wakes accept, so the acceptor sees it on its
        // next check. Once the acceptor is joined _active can only fall, and waiting for 0 keeps
        // the object alive for the detached threads that still use it.
        _stopping = true;
        ::shutdown(_listener, SHUT_RDWR);
        _acceptor.join();
        ::close(_listener);
        while (_active.load() != 0) std::this_thread::yield();
    }
    unsigned int port() const { return _port; }

  private:
    struct Client {
        RawThreadServer* server;
        int fd;
    };
    static void* serveClient(void* data) {
        Client* client = static_cast<Client*>(data);
        uint32_t value;
        if (recvAll(client->fd, &value, 4)) sendAll(client->fd, &value, 4);
        ::close(client->fd);
        // The last use of the server object: once the count reaches 0 the destructor may finish.
        // Only the thread's own Client is touched afterwards.
        client->server->_active.fetch_sub(1);
        delete client;
        return nullptr;
    }
    void acceptLoop() {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // Detached threads release their resources by themselves and cannot be joined, which is
        // why _active counts them instead.
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        while (!_stopping) {
            int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept goes back to the test of _stopping, which is how the loop ends after
            // the destructor shuts the listener down.
            if (fd < 0) continue;
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // Counted before the thread exists, so that a quick client cannot decrease the count
            // first and the destructor cannot miss a thread about to start.
            _active.fetch_add(1);
            pthread_t thread;
            // The new thread owns the Client and deletes it.
            if (pthread_create(&thread, &attr, &serveClient, new Client{this, fd}) != 0) {
                std::abort();
            }
        }
        pthread_attr_destroy(&attr);
    }

    unsigned int _port = 0;
    int _listener;
    std::atomic<bool> _stopping{false};
    std::atomic<int> _active{0};
    std::thread _acceptor;
};

void BM_RawThreadServerShortConnections(benchmark::State& state) {
    RawThreadServer server;
    uint32_t value = 0;
    for (auto _ : state) shortConnection(server.port(), ++value);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawThreadServerShortConnections)->UseRealTime();

ZOLVI_BENCH_COMPARE("ConcurrentServer short connections vs raw thread-per-client (time)",
                    "BM_ConcurrentServerShortConnections/real_time",
                    "BM_RawThreadServerShortConnections/real_time", Goal::kSlowdownAtMost, 1.25);

// The second number in statm is the resident size in pages: 25,600 pages of 4,096 bytes give 100
// MiB. Returns 0 when the file cannot be opened or parsed.
double residentMiB() {
    long pages = 0, resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
           static_cast<double>(kMiB);
}

// Resident memory of the process (server and client) after the first 1,000
// and after 100,000 short connections to one ConcurrentServer.
void BM_ConcurrentServerMemory(benchmark::State& state) {
    double first = 0, last = 0;
    for (auto _ : state) {
        zb::ref_ptr<EchoServer> server = new EchoServer;
        if (!server->serve(0)) std::abort();
        unsigned int port = server->getLocalPort();
        for (uint32_t i = 1; i <= 100000; ++i) {
            shortConnection(port, i);
            // The baseline is taken after 1,000 connections rather than at the start, so that
            // one-time costs such as first allocations do not count as growth.
            if (i == 1000) first = residentMiB();
        }
        // Measured before stop, so that whatever the server still holds for finished connections
        // is included.
        last = residentMiB();
        server->stop();
    }
    state.counters["rss_after_1000_MiB"] = first;
    state.counters["rss_after_100000_MiB"] = last;
    state.counters["growth_MiB"] = last - first;
    std::printf(
        "ConcurrentServer resident memory: %.1f MiB after 1,000 connections, %.1f MiB "
        "after 100,000 (growth %.1f MiB, limit 10 MiB: %s)\n",
        first, last, last - first, last - first <= 10.0 ? "met" : "NOT met");
}
BENCHMARK(BM_ConcurrentServerMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
