// A ConcurrentServer under load, against a hand-written thread-per-client
// server doing the same job on 127.0.0.1: 1,000 clients connect, and once
// all of them are served at the same time each makes 100 request/answer
// exchanges. A request is (client, exchange, text), the answer (client,
// exchange, checksum of the text, the text); every answer is checked.
//
// Ours: StreamSocket on both ends, a ConcurrentServer subclass as the
// server. The baseline: raw sockets with TCP_NODELAY and one write per value
// on both ends, an accept loop and one thread per client. The time measured
// is that of the exchanges (from the moment every client may go until the
// last has finished); connecting and stopping are outside it, the time
// stop() takes is shown as a counter.
//
// Both ends live in this process, so it needs a descriptor for each end of
// every connection: the soft limit is raised to the hard one, and the
// benchmarks are skipped with a message when that is not enough.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/compare.h"
#include "support/raw_socket.h"
#include "zolvi/base/ConcurrentServer.h"
#include "zolvi/base/InetAddress.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/StreamSocket.h"
#include "zolvi/base/ref_ptr.h"

namespace {

namespace zb = zolvi::base;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 1000;
constexpr int kExchanges = 100;
// Two ends per connection, and some to spare for the rest of the process.
constexpr rlim_t kDescriptorsNeeded = 2 * kClients + 256;
constexpr int kReadyTimeoutSeconds = 120;

// Raises the soft descriptor limit to the hard one when it is below what
// the run needs; false (with the reason) when the run cannot have enough.
bool enoughDescriptors(std::string* why) {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        *why = "the descriptor limit cannot be read";
        return false;
    }
    if (limit.rlim_cur >= kDescriptorsNeeded) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kDescriptorsNeeded) {
        *why = "needs " + std::to_string(kDescriptorsNeeded) +
               " descriptors, the hard limit (ulimit -Hn) is " + std::to_string(limit.rlim_max);
        return false;
    }
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kDescriptorsNeeded : limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        *why = "the descriptor limit cannot be raised to " + std::to_string(limit.rlim_cur);
        return false;
    }
    return true;
}

std::uint32_t checksum(const std::string& text) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    return hash;
}

// 8 to 127 bytes that tell client and exchange apart.
std::string requestText(int client, int exchange) {
    std::size_t length = 8 + static_cast<std::size_t>(client * 7 + exchange * 13) % 120;
    std::string text(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        text[i] = static_cast<char>(client * 7 + exchange * 13 + i * 31);
    }
    return text;
}

// What every client of one run shares: the gate they wait at, and the
// counts of what they did.
class Run {
  public:
    void ready() { ++_ready; }
    int readyCount() const { return _ready.load(); }
    void open() {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = true;
        _opened.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(_mutex);
        _opened.wait(lock, [&] { return _open; });
    }
    std::atomic<int> exchanges{0};
    std::atomic<int> errors{0};

  private:
    std::atomic<int> _ready{0};
    std::mutex _mutex;
    std::condition_variable _opened;
    bool _open = false;
};

// Runs one load: starts the clients, waits until every one is connected and
// `served()` says every one is being served, opens the gate and times the
// exchanges. `stop` ends the server. Reports into `state`.
template <class Client, class Served, class Stop>
void runLoad(benchmark::State& state, unsigned int port, Client client, Served served, Stop stop) {
    Run run;
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int id = 0; id < kClients; ++id) clients.emplace_back(client, port, id, &run);
    const auto deadline = Clock::now() + std::chrono::seconds(kReadyTimeoutSeconds);
    bool ready = false;
    while (!(ready = run.readyCount() == kClients && served()) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = Clock::now();
    run.open();
    for (std::thread& thread : clients) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto stopStart = Clock::now();
    stop();
    const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopStart).count();

    state.SetIterationTime(seconds);
    state.counters["exchanges_per_second"] = run.exchanges.load() / seconds;
    state.counters["stop_ms"] = stopSeconds * 1e3;
    if (!ready) {
        state.SkipWithError("not every client was connected and served at once");
    } else if (run.errors.load() != 0 || run.exchanges.load() != kClients * kExchanges) {
        char message[128];
        std::snprintf(message, sizeof message, "%d exchanges of %d, %d wrong or failed",
                      run.exchanges.load(), kClients * kExchanges, run.errors.load());
        state.SkipWithError(message);
    }
}

// ---------------------------------------------------------------------------
// Ours

class LoadServer : public zb::ConcurrentServer {
  public:
    void handleClient(zb::Socket* socket) override {
        zb::ref_ptr<zb::StreamSocket> stream = new zb::StreamSocket(socket);
        for (;;) {
            int client = -1, exchange = -1;
            std::string text;
            *stream >> client;
            if (socket->isClosed()) break;  // the client has gone
            *stream >> exchange >> text;
            if (socket->isClosed()) break;
            *stream << client << exchange << checksum(text) << text;
            if (socket->isClosed()) break;
        }
    }

  protected:
    ~LoadServer() override = default;
};

void libraryClient(unsigned int port, int id, Run* run) {
    zb::ref_ptr<zb::Socket> socket = new zb::Socket;
    zb::ref_ptr<zb::InetAddress> address = new zb::InetAddress("127.0.0.1", port);
    const bool connected = socket->create(address.get(), -1) && socket->connect();
    run->ready();
    run->wait();
    if (!connected) {
        ++run->errors;
        return;
    }
    zb::ref_ptr<zb::StreamSocket> stream = new zb::StreamSocket(socket.get());
    for (int i = 0; i < kExchanges; ++i) {
        const std::string text = requestText(id, i);
        *stream << id << i << text;
        int client = -1, exchange = -1;
        unsigned int sum = 0;
        std::string echo;
        *stream >> client >> exchange >> sum >> echo;
        if (socket->isClosed() || client != id || exchange != i || sum != checksum(text) ||
            echo != text) {
            ++run->errors;
            return;
        }
        ++run->exchanges;
    }
    socket->close();
}

void BM_ConcurrentServerLoad(benchmark::State& state) {
    std::string why;
    if (!enoughDescriptors(&why)) {
        std::fprintf(stderr, "BM_ConcurrentServerLoad skipped: %s\n", why.c_str());
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        zb::ref_ptr<LoadServer> server = new LoadServer;
        if (!server->serve(0)) {
            state.SkipWithError("the server cannot listen");
            return;
        }
        runLoad(
            state, server->getLocalPort(), libraryClient,
            [&] { return server->getNumberOfClients() == kClients; }, [&] { server->stop(); });
    }
    state.SetItemsProcessed(state.iterations() * kClients * kExchanges);
}
BENCHMARK(BM_ConcurrentServerLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The baseline: raw sockets, a thread per client

using zolvi::bench::rawConnect;
using zolvi::bench::rawListen;
using zolvi::bench::recvAll;
using zolvi::bench::sendAll;

bool sendNumber(int fd, std::uint32_t value) {
    const std::uint32_t wire = htonl(value);
    return sendAll(fd, &wire, 4);
}

bool recvNumber(int fd, std::uint32_t* value) {
    std::uint32_t wire;
    if (!recvAll(fd, &wire, 4)) return false;
    *value = ntohl(wire);
    return true;
}

// A string with its length prefix, in one write.
bool sendText(int fd, const std::string& text) {
    std::string framed(4 + text.size(), '\0');
    const std::uint32_t length = htonl(static_cast<std::uint32_t>(text.size()));
    std::memcpy(&framed[0], &length, 4);
    std::memcpy(&framed[4], text.data(), text.size());
    return sendAll(fd, framed.data(), framed.size());
}

bool recvText(int fd, std::string* text) {
    std::uint32_t length;
    if (!recvNumber(fd, &length) || length > 65536) return false;
    text->resize(length);
    return length == 0 || recvAll(fd, &(*text)[0], length);
}

// An accept loop and one thread per client; stop() shuts every connection
// down and joins every thread.
class RawLoadServer {
  public:
    RawLoadServer() : _listener(rawListen(&_port)) {
        if (_listener >= 0) _acceptor = std::thread([this] { acceptLoop(); });
    }
    ~RawLoadServer() { stop(); }
    bool listening() const { return _listener >= 0; }
    unsigned int port() const { return _port; }
    int served() const { return _served.load(); }
    void stop() {
        if (_listener < 0) return;
        _stopping = true;
        ::shutdown(_listener, SHUT_RDWR);
        _acceptor.join();
        ::close(_listener);
        _listener = -1;
        std::vector<Client> clients;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            clients.swap(_clients);
        }
        for (Client& client : clients) ::shutdown(client.fd, SHUT_RDWR);
        for (Client& client : clients) {
            client.thread.join();
            ::close(client.fd);
        }
    }

  private:
    struct Client {
        int fd;
        std::thread thread;
    };
    void serve(int fd) {
        ++_served;
        for (;;) {
            std::uint32_t client, exchange;
            std::string text;
            if (!recvNumber(fd, &client) || !recvNumber(fd, &exchange) || !recvText(fd, &text) ||
                !sendNumber(fd, client) || !sendNumber(fd, exchange) ||
                !sendNumber(fd, checksum(text)) || !sendText(fd, text)) {
                break;
            }
        }
    }
    void acceptLoop() {
        while (!_stopping) {
            int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard<std::mutex> lock(_mutex);
            _clients.push_back(Client{fd, std::thread([this, fd] { serve(fd); })});
        }
    }

    unsigned int _port = 0;
    int _listener;
    std::atomic<bool> _stopping{false};
    std::atomic<int> _served{0};
    std::mutex _mutex;
    std::vector<Client> _clients;
    std::thread _acceptor;
};

void rawClient(unsigned int port, int id, Run* run) {
    const int fd = rawConnect(port);
    run->ready();
    run->wait();
    if (fd < 0) {
        ++run->errors;
        return;
    }
    for (int i = 0; i < kExchanges; ++i) {
        const std::string text = requestText(id, i);
        std::uint32_t client, exchange, sum;
        std::string echo;
        if (!sendNumber(fd, static_cast<std::uint32_t>(id)) ||
            !sendNumber(fd, static_cast<std::uint32_t>(i)) || !sendText(fd, text) ||
            !recvNumber(fd, &client) || !recvNumber(fd, &exchange) || !recvNumber(fd, &sum) ||
            !recvText(fd, &echo) || client != static_cast<std::uint32_t>(id) ||
            exchange != static_cast<std::uint32_t>(i) || sum != checksum(text) || echo != text) {
            ++run->errors;
            ::close(fd);
            return;
        }
        ++run->exchanges;
    }
    ::close(fd);
}

void BM_RawThreadPerClientLoad(benchmark::State& state) {
    std::string why;
    if (!enoughDescriptors(&why)) {
        std::fprintf(stderr, "BM_RawThreadPerClientLoad skipped: %s\n", why.c_str());
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        RawLoadServer server;
        if (!server.listening()) {
            state.SkipWithError("the server cannot listen");
            return;
        }
        runLoad(
            state, server.port(), rawClient, [&] { return server.served() == kClients; },
            [&] { server.stop(); });
    }
    state.SetItemsProcessed(state.iterations() * kClients * kExchanges);
}
BENCHMARK(BM_RawThreadPerClientLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

ZOLVI_BENCH_COMPARE("ConcurrentServer 1,000 clients x 100 exchanges vs raw thread-per-client",
                    "BM_ConcurrentServerLoad/iterations:1/manual_time",
                    "BM_RawThreadPerClientLoad/iterations:1/manual_time", Goal::kSpeedupAtLeast,
                    0.8);

}  // namespace
