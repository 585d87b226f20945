// Many clients at once against one ConcurrentServer, each making a series of
// request/answer exchanges with StreamSocket on both ends: every answer is
// checked, nothing is lost, and stop() ends every thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/net_test_support.h"
#include "support/log_capture.h"
#include "zolvi/base/ConcurrentServer.h"
#include "zolvi/base/InetAddress.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/StreamSocket.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

constexpr int kClients = 50;
constexpr int kExchanges = 20;

unsigned int checksum(const std::string& text) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    return hash;
}

// The text of one request: its length runs from 1 byte to beyond the size
// written together with its length prefix, its bytes tell client and
// exchange apart.
std::string requestText(int client, int exchange) {
    std::size_t length = 1 + static_cast<std::size_t>(client * 97 + exchange * 131) % 3000;
    std::string text(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        text[i] = static_cast<char>(client * 7 + exchange * 13 + i * 31 + (i >> 8));
    }
    return text;
}

// Answers each request (client, exchange, text) with (client, exchange,
// checksum of the text, the text), until the client goes.
class ExchangeServer : public ConcurrentServer {
  public:
    void handleClient(Socket* socket) override {
        ++started;
        ref_ptr<StreamSocket> stream = new StreamSocket(socket);
        for (;;) {
            int client = -1, exchange = -1;
            std::string text;
            *stream >> client;
            if (socket->isClosed()) break;  // the client has gone
            *stream >> exchange >> text;
            if (socket->isClosed()) break;
            // Counted before it goes, so that no client has read an answer
            // the server has not counted.
            ++answered;
            *stream << client << exchange << checksum(text) << text;
            if (socket->isClosed()) break;
        }
        ++returned;
    }
    std::atomic<int> started{0};
    std::atomic<int> returned{0};
    std::atomic<int> answered{0};

  protected:
    ~ExchangeServer() override = default;
};

// A gate the client threads wait at until the test opens it.
class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = true;
        _opened.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(_mutex);
        _opened.wait(lock, [&] { return _open; });
    }

  private:
    std::mutex _mutex;
    std::condition_variable _opened;
    bool _open = false;
};

// What one client saw.
struct ClientRecord {
    bool connected = false;
    int exchanges = 0;   // answered and checked
    int corrupted = 0;   // answers that did not match the request
    bool ended = false;  // its connection ended (by the server) before the last
};

// One client: connects, waits at the gate, then makes up to `count`
// exchanges, checking every answer; stops at the first failed transfer.
void runClient(unsigned int port, int id, int count, Gate* gate, std::atomic<int>* connected,
               ClientRecord* record) {
    ref_ptr<Socket> socket = new Socket;
    ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", port);
    record->connected = socket->create(address.get(), -1) && socket->connect();
    ++*connected;
    gate->wait();
    if (!record->connected) return;
    ref_ptr<StreamSocket> stream = new StreamSocket(socket.get());
    for (int i = 0; i < count; ++i) {
        const std::string text = requestText(id, i);
        *stream << id << i << text;
        if (socket->isClosed()) break;
        int client = -1, exchange = -1;
        unsigned int sum = 0;
        std::string echo;
        *stream >> client;
        if (socket->isClosed()) break;
        *stream >> exchange >> sum >> echo;
        if (socket->isClosed()) break;
        if (client != id || exchange != i || sum != checksum(text) || echo != text) {
            ++record->corrupted;
        }
        ++record->exchanges;
    }
    record->ended = socket->isClosed();
    socket->close();
}

class LoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        instances = Referenced::InstanceCount();
        descriptors = test::openDescriptors();
        server = new ExchangeServer;
        ASSERT_TRUE(server->serve(0));
        port = server->getLocalPort();
        ASSERT_NE(0u, port);
    }
    void TearDown() override {
        if (server) server->stop();
        server = nullptr;
        // Everything the server and the clients made is gone again.
        EXPECT_TRUE(test::waitUntil([&] { return Referenced::InstanceCount() == instances; }))
            << Referenced::InstanceCount() << " live objects, " << instances << " before";
        EXPECT_TRUE(test::waitUntil([&] { return test::openDescriptors() == descriptors; }))
            << test::openDescriptors() << " open descriptors, " << descriptors << " before";
    }

    // Starts `kClients` client threads making `count` exchanges each, and
    // opens the gate once every client is connected and every handler runs,
    // so that all of them are served at the same time.
    void startClients(int count) {
        records.assign(kClients, ClientRecord());
        for (int id = 0; id < kClients; ++id) {
            clients.emplace_back(runClient, port, id, count, &gate, &connected, &records[id]);
        }
        bool allServed = test::waitUntil(
            [&] { return connected.load() == kClients && server->started.load() == kClients; },
            60000);
        EXPECT_TRUE(allServed) << connected.load() << " connected, " << server->started.load()
                               << " served";
        if (allServed) {
            EXPECT_EQ(kClients, server->getNumberOfClients());
        }
        gate.open();
    }
    void joinClients() {
        for (std::thread& client : clients) client.join();
        clients.clear();
    }

    test::LogCapture log;
    unsigned int instances = 0;
    std::size_t descriptors = 0;
    ref_ptr<ExchangeServer> server;
    unsigned int port = 0;
    Gate gate;
    std::atomic<int> connected{0};
    std::vector<ClientRecord> records;
    std::vector<std::thread> clients;
};

TEST_F(LoadTest, EveryExchangeOfManyConcurrentClientsArrivesIntact) {
    startClients(kExchanges);
    joinClients();
    int exchanges = 0;
    for (int id = 0; id < kClients; ++id) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(records[id].connected);
        EXPECT_EQ(kExchanges, records[id].exchanges);
        EXPECT_EQ(0, records[id].corrupted);
        EXPECT_FALSE(records[id].ended);
        exchanges += records[id].exchanges;
    }
    EXPECT_EQ(kClients * kExchanges, exchanges);

    server->stop();
    // stop() has joined every client thread: every handler has returned.
    EXPECT_EQ(kClients, server->started.load());
    EXPECT_EQ(kClients, server->returned.load());
    EXPECT_EQ(kClients * kExchanges, server->answered.load());
    EXPECT_EQ(0, server->getNumberOfClients());
    EXPECT_EQ(0u, server->getLocalPort());
    EXPECT_TRUE(log.lines().empty());
}

// stop() in the middle of the load: every client's connection ends, every
// answer that came before was intact, every handler returns.
TEST_F(LoadTest, StopDuringTheLoadEndsEveryClient) {
    const int kMany = 100000;  // more than the clients can make before the stop
    startClients(kMany);
    EXPECT_TRUE(test::waitUntil([&] { return server->answered.load() >= kClients * 10; }, 60000));
    server->stop();
    EXPECT_EQ(kClients, server->returned.load());
    EXPECT_EQ(0, server->getNumberOfClients());
    joinClients();
    int exchanges = 0;
    for (int id = 0; id < kClients; ++id) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(records[id].ended);
        EXPECT_LT(records[id].exchanges, kMany);
        EXPECT_EQ(0, records[id].corrupted);
        exchanges += records[id].exchanges;
    }
    // An answer is counted by the server before it is written, by the client
    // once read: the stop may fall between the two, once per client.
    EXPECT_LE(exchanges, server->answered.load());
    EXPECT_GE(exchanges, server->answered.load() - kClients);
    // Only the clients' operations cut short by the stop, and those chained
    // after them on the closed connection, report anything.
    const std::vector<std::string> expected = {
        "WARN: Error while reading string from socket",
        "WARN: Could not send string to the address 127.0.0.1",
        "WARN: Invalid or closed Socket",
    };
    for (const std::string& line : log.lines()) {
        EXPECT_NE(expected.end(), std::find(expected.begin(), expected.end(), line)) << line;
    }
}

}  // namespace
}  // namespace base
}  // namespace zolvi
