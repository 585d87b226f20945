#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/net_test_support.h"
#include "support/log_capture.h"
#include "zolvi/base/ConcurrentServer.h"
#include "zolvi/base/StreamSocket.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::bytes;
using test::Fd;
using test::hex;
using test::rawConnect;
using test::readUpTo;
using test::seesEnd;
using test::writeAll;

// Polls `condition` every millisecond for up to `timeoutMs`.
bool eventually(const std::function<bool()>& condition, int timeoutMs = test::kPromptMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class TestServer : public ConcurrentServer {
  public:
    explicit TestServer(std::function<void(Socket*)> handler) : _handler(std::move(handler)) {}
    void handleClient(Socket* socket) override {
        ++started;
        _handler(socket);
        ++returned;
    }
    std::atomic<int> started{0};
    std::atomic<int> returned{0};

  protected:
    ~TestServer() override = default;

  private:
    std::function<void(Socket*)> _handler;
};

// Echoes one int, then waits for one byte before returning (so a test
// decides when each handler ends).
void echoThenWait(Socket* socket) {
    ref_ptr<StreamSocket> stream = new StreamSocket(socket);
    int value = 0;
    *stream >> value;
    *stream << value;
    char byte;
    *stream >> byte;
}

// Blocks reading until the connection ends.
void blockReading(Socket* socket) {
    char buffer[1];
    socket->read(buffer, 1);
}

class ConcurrentServerTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (server) server->stop();
    }
    void startServer(std::function<void(Socket*)> handler) {
        server = new TestServer(std::move(handler));
        ASSERT_TRUE(server->serve(0));
        port = server->getLocalPort();
        ASSERT_NE(0u, port);
    }

    test::LogCapture log;
    ref_ptr<TestServer> server;
    unsigned int port = 0;
};

TEST_F(ConcurrentServerTest, ServesEachClientOnItsOwnThread) {
    startServer(echoThenWait);
    Fd a = rawConnect(port), b = rawConnect(port);
    writeAll(a.get(), bytes({0, 0, 0, 0x2A}));
    writeAll(b.get(), bytes({0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(hex(bytes({0, 0, 0, 0x2A})), hex(readUpTo(a.get(), 4)));
    EXPECT_EQ(hex(bytes({0xFF, 0xFF, 0xFF, 0xFE})), hex(readUpTo(b.get(), 4)));
    EXPECT_EQ(2, server->getNumberOfClients());

    // One handler returns: its connection is closed, the count drops by one.
    writeAll(a.get(), "x");
    EXPECT_TRUE(seesEnd(a.get()));
    EXPECT_TRUE(eventually([&] { return server->getNumberOfClients() == 1; }));
    writeAll(b.get(), "x");
    EXPECT_TRUE(seesEnd(b.get()));
    EXPECT_TRUE(eventually([&] { return server->getNumberOfClients() == 0; }));
    server->stop();
    EXPECT_EQ(2, server->returned.load());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConcurrentServerTest, ServeWhileServingChangesNothing) {
    startServer(blockReading);
    EXPECT_TRUE(server->serve(1));
    EXPECT_EQ(port, server->getLocalPort());

    test::RawListener taken;
    ref_ptr<TestServer> other = new TestServer(blockReading);
    EXPECT_FALSE(other->serve(static_cast<int>(taken.port())));
    EXPECT_EQ(0u, other->getLocalPort());
    other->stop();  // a stopped server stops at once
    EXPECT_TRUE(log.lines().empty());
}

// stop() while handlers block on their connections, and with a client that
// connected and sends nothing: every handler returns, every thread is joined.
TEST_F(ConcurrentServerTest, StopWakesBlockedHandlers) {
    startServer(blockReading);
    std::vector<Fd> clients;
    for (int i = 0; i < 5; ++i) clients.push_back(rawConnect(port));
    ASSERT_TRUE(eventually([&] { return server->started.load() == 5; }));
    EXPECT_EQ(5, server->getNumberOfClients());
    server->stop();
    EXPECT_EQ(5, server->returned.load());
    EXPECT_EQ(0, server->getNumberOfClients());
    for (Fd& client : clients) EXPECT_TRUE(seesEnd(client.get()));
    EXPECT_EQ(0u, server->getLocalPort());
}

TEST_F(ConcurrentServerTest, StopWithAThousandBlockedClientsReturnsPromptly) {
    const int kClients = 1000;
    startServer(blockReading);
    std::vector<Fd> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(rawConnect(port));
        ASSERT_GE(clients.back().get(), 0) << i;
    }
    ASSERT_TRUE(eventually([&] { return server->started.load() == kClients; }, 60000));
    auto start = std::chrono::steady_clock::now();
    server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(kClients, server->returned.load());
}

TEST_F(ConcurrentServerTest, DisconnectAllClientsRestartsTheCount) {
    startServer(blockReading);
    Fd a = rawConnect(port), b = rawConnect(port);
    ASSERT_TRUE(eventually([&] { return server->getNumberOfClients() == 2; }));
    server->disconnectAllClients();
    EXPECT_TRUE(seesEnd(a.get()));
    EXPECT_TRUE(seesEnd(b.get()));
    // The two handlers were still running: each lowers the count as it ends.
    EXPECT_TRUE(eventually([&] { return server->returned.load() == 2; }));
    EXPECT_TRUE(eventually([&] { return server->getNumberOfClients() == -2; }));
    // The server goes on serving.
    Fd c = rawConnect(port);
    EXPECT_TRUE(eventually([&] { return server->getNumberOfClients() == -1; }));
}

TEST_F(ConcurrentServerTest, ServeAgainAfterStop) {
    startServer(echoThenWait);
    server->stop();
    ASSERT_TRUE(server->serve(0));
    unsigned int again = server->getLocalPort();
    Fd client = rawConnect(again);
    writeAll(client.get(), bytes({0, 0, 0, 7, 'x'}));
    EXPECT_EQ(hex(bytes({0, 0, 0, 7})), hex(readUpTo(client.get(), 4)));
    EXPECT_TRUE(seesEnd(client.get()));
}

// A long-running server lets go of finished clients: after many short
// connections the live objects are as many as after the first few.
TEST_F(ConcurrentServerTest, FinishedClientsAreReleasedWhileServing) {
    startServer([](Socket* socket) {
        ref_ptr<StreamSocket> stream = new StreamSocket(socket);
        int value = 0;
        *stream >> value;
        *stream << value;
    });
    auto shortConnection = [&] {
        Fd client = rawConnect(port);
        writeAll(client.get(), bytes({0, 0, 0, 1}));
        EXPECT_EQ(4u, readUpTo(client.get(), 4).size());
        EXPECT_TRUE(seesEnd(client.get()));
    };
    for (int i = 0; i < 10; ++i) shortConnection();
    ASSERT_TRUE(eventually([&] { return server->returned.load() == 10; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const unsigned int early = Referenced::InstanceCount();
    for (int i = 0; i < 300; ++i) shortConnection();
    ASSERT_TRUE(eventually([&] { return server->returned.load() == 310; }));
    // The last thread to end waits to be joined, with its connection.
    EXPECT_TRUE(eventually([&] { return Referenced::InstanceCount() <= early + 4; }))
        << Referenced::InstanceCount() << " live objects, " << early << " before";
}

TEST_F(ConcurrentServerTest, RegisteredConnectionsAreClosedTogether) {
    startServer(blockReading);
    test::RawListener peerListener;
    test::ConnectedPair pair = test::connectToRawPeer(peerListener);
    server->registerClient(pair.socket.get());
    EXPECT_EQ(1, server->getNumberOfClients());
    server->unregisterClient();
    EXPECT_EQ(0, server->getNumberOfClients());
    server->disconnectAllClients();
    EXPECT_TRUE(pair.socket->isClosed());
    EXPECT_TRUE(seesEnd(pair.peer.get()));
}

// Many threads using the count and the list at once (checked under TSan).
TEST_F(ConcurrentServerTest, ClientListIsSafeUnderConcurrentUse) {
    startServer([](Socket* socket) {
        char byte;
        socket->read(&byte, 1);
    });
    std::atomic<bool> done{false};
    std::thread poller([&] {
        while (!done) {
            server->getNumberOfClients();
            server->registerClient(nullptr);
            server->unregisterClient();
        }
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                Fd client = rawConnect(port);
                writeAll(client.get(), "x");
                seesEnd(client.get());
            }
        });
    }
    for (auto& c : clients) c.join();
    server->disconnectAllClients();
    done = true;
    poller.join();
    EXPECT_TRUE(eventually([&] { return server->returned.load() == 100; }));
}

}  // namespace
}  // namespace base
}  // namespace zolvi
