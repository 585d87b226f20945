#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/net_test_support.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "zolvi/base/ConcurrentServer.h"
#include "zolvi/base/Error.h"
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

// Whether a TCP socket of this machine listens on `port` at the local
// address `hexAddress`, as /proc/net/tcp writes it ("0100007F" for
// 127.0.0.1, "00000000" for every address).
bool listensAt(unsigned int port, const std::string& hexAddress) {
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%s:%04X", hexAddress.c_str(), port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;  // 0A: listening
    }
    return false;
}

TEST_F(ConcurrentServerTest, ServesOnOneLocalAddressOrOnAll) {
    server = new TestServer(echoThenWait);
    ASSERT_TRUE(server->serve("127.0.0.1", 0));
    port = server->getLocalPort();
    EXPECT_TRUE(listensAt(port, "0100007F"));
    EXPECT_FALSE(listensAt(port, "00000000"));
    EXPECT_TRUE(server->serve("no-such-host.invalid", 1));  // serving: changes nothing
    Fd client = rawConnect(port);
    writeAll(client.get(), bytes({0, 0, 0, 5, 'x'}));
    EXPECT_EQ(hex(bytes({0, 0, 0, 5})), hex(readUpTo(client.get(), 4)));
    EXPECT_TRUE(server->stop());

    ASSERT_TRUE(server->serve(0));
    EXPECT_TRUE(listensAt(server->getLocalPort(), "00000000"));
    EXPECT_TRUE(server->stop());
    ref_ptr<TestServer> unresolved = new TestServer(blockReading);
    EXPECT_FALSE(unresolved->serve("no-such-host.invalid", 0));
    EXPECT_EQ(0u, unresolved->getLocalPort());
    EXPECT_TRUE(log.lines().empty());
}

// At the limit of clients the next ones wait, unanswered but not turned
// away, and are served in turn as handlers return.
TEST_F(ConcurrentServerTest, MaxClientsHoldsFurtherClientsUntilASlotFrees) {
    server = new TestServer(echoThenWait);
    server->setMaxClients(2);
    ASSERT_TRUE(server->serve("127.0.0.1", 0));
    port = server->getLocalPort();
    std::vector<Fd> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(rawConnect(port));
        ASSERT_GE(clients.back().get(), 0);
        writeAll(clients.back().get(), bytes({0, 0, 0, i}));
    }
    EXPECT_EQ(4u, readUpTo(clients[0].get(), 4).size());
    EXPECT_EQ(4u, readUpTo(clients[1].get(), 4).size());
    // The other two wait: no answer while both slots are taken.
    EXPECT_EQ("", readUpTo(clients[2].get(), 4, 300));
    EXPECT_EQ("", readUpTo(clients[3].get(), 4, 10));
    EXPECT_EQ(2, server->started.load());

    writeAll(clients[0].get(), "x");  // the first handler returns
    EXPECT_TRUE(seesEnd(clients[0].get()));
    EXPECT_EQ(hex(bytes({0, 0, 0, 2})), hex(readUpTo(clients[2].get(), 4)));
    EXPECT_EQ("", readUpTo(clients[3].get(), 4, 100));

    server->setMaxClients(0);  // no limit: the last one goes at once
    EXPECT_EQ(hex(bytes({0, 0, 0, 3})), hex(readUpTo(clients[3].get(), 4)));
    for (int i = 1; i < 4; ++i) writeAll(clients[i].get(), "x");
    EXPECT_TRUE(eventually([&] { return server->returned.load() == 4; }));
    EXPECT_TRUE(server->stop());
    const std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
}

// stop() also ends a server whose accept loop waits for a free slot.
TEST_F(ConcurrentServerTest, StopEndsAServerAtItsLimit) {
    server = new TestServer(blockReading);
    server->setMaxClients(1);
    ASSERT_TRUE(server->serve("127.0.0.1", 0));
    port = server->getLocalPort();
    Fd a = rawConnect(port), b = rawConnect(port);
    ASSERT_TRUE(eventually([&] { return server->started.load() == 1; }));
    EXPECT_TRUE(server->stop());
    EXPECT_EQ(1, server->returned.load());
    EXPECT_TRUE(seesEnd(a.get()));
    EXPECT_TRUE(seesEnd(b.get()));  // never accepted: gone with the listener
}

// Every accepted connection gets the time-out: a client that sends nothing
// cannot hold its handler.
TEST_F(ConcurrentServerTest, ClientTimeoutBoundsEveryConnection) {
    std::atomic<int> code{0};
    std::atomic<unsigned int> got{99};
    server = new TestServer([&](Socket* socket) {
        char buffer[4];
        got = socket->read(buffer, sizeof buffer);
        code = Error::LastCode();
    });
    server->setClientTimeout(200);
    ASSERT_TRUE(server->serve("127.0.0.1", 0));
    port = server->getLocalPort();
    Fd silent = rawConnect(port);
    EXPECT_TRUE(seesEnd(silent.get()));
    EXPECT_TRUE(eventually([&] { return server->returned.load() == 1; }));
    EXPECT_EQ(0u, got.load());
    EXPECT_EQ(ETIMEDOUT, code.load());

    // Back to none: a connection waits for its client as long as it takes.
    server->setClientTimeout(-1);
    Fd slow = rawConnect(port);
    ASSERT_TRUE(eventually([&] { return server->started.load() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    writeAll(slow.get(), "data");
    EXPECT_TRUE(seesEnd(slow.get()));
    EXPECT_EQ(4u, got.load());
}

// The idle time-out ends a client that goes silent, and lets one that
// keeps its bytes coming take longer than the time-out as a whole.
TEST_F(ConcurrentServerTest, IdleTimeoutEndsSilenceButNotASteadyTrickle) {
    std::atomic<int> code{0};
    std::atomic<unsigned int> got{99};
    server = new TestServer([&](Socket* socket) {
        char buffer[8];
        got = socket->read(buffer, sizeof buffer);
        code = Error::LastCode();
    });
    server->setClientIdleTimeout(300);
    ASSERT_TRUE(server->serve("127.0.0.1", 0));
    port = server->getLocalPort();

    Fd trickle = rawConnect(port);
    ASSERT_TRUE(eventually([&] { return server->started.load() == 1; }));
    // Eight bytes, one every 100 ms: 800 ms in all, never 300 ms without one.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        writeAll(trickle.get(), "x");
    }
    EXPECT_TRUE(eventually([&] { return server->returned.load() == 1; }));
    EXPECT_EQ(8u, got.load());

    Fd silent = rawConnect(port);
    EXPECT_TRUE(seesEnd(silent.get()));
    EXPECT_TRUE(eventually([&] { return server->returned.load() == 2; }));
    EXPECT_EQ(0u, got.load());
    EXPECT_EQ(ETIMEDOUT, code.load());
}

// stop() from a handler would wait for that handler itself: it is refused.
TEST_F(ConcurrentServerTest, StopFromAHandlerIsRefused) {
    std::atomic<int> answer{-1};
    std::atomic<int> code{0};
    TestServer* self = nullptr;
    server = new TestServer([&](Socket*) {
        answer = self->stop() ? 1 : 0;
        code = Error::LastCode();
    });
    self = server.get();
    ASSERT_TRUE(server->serve("127.0.0.1", 0));
    port = server->getLocalPort();
    Fd client = rawConnect(port);
    EXPECT_TRUE(seesEnd(client.get()));
    ASSERT_TRUE(eventually([&] { return server->returned.load() == 1; }));
    EXPECT_EQ(0, answer.load());
    EXPECT_EQ(EDEADLK, code.load());
    EXPECT_EQ((std::vector<std::string>{"WARN: Could not stop the server from one of its own "
                                        "handlers: it would wait for that handler to return"}),
              log.lines());
    // Still serving.
    Fd next = rawConnect(port);
    EXPECT_TRUE(seesEnd(next.get()));
    EXPECT_TRUE(eventually([&] { return server->returned.load() == 2; }));
    EXPECT_TRUE(server->stop());
}

// ---------------------------------------------------------------------------
// At the descriptor limit (in a child process, whose limit it lowers)

double cpuSeconds() {
    timespec ts;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Takes every free descriptor (up to a bound), so that the next accept fails
// with EMFILE.
std::vector<Fd> exhaustDescriptors() {
    std::vector<Fd> taken;
    for (int i = 0; i < 4096; ++i) {
        Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) break;
        taken.push_back(std::move(fd));
    }
    return taken;
}

std::size_t acceptWarnings(test::LogCapture& log, std::size_t* total) {
    for (const std::string& line : log.lines()) {
        if (line.find("WARN: Could not accept a connection on port ") == 0 &&
            line.find("Too many open files. Pausing until it can accept again") !=
                std::string::npos) {
            ++*total;
        }
    }
    return *total;
}

// Two episodes: each time two clients connect while no descriptor is free,
// then some are freed. (An accept that waits holds a descriptor of its own
// for the connection to come, so the first client may be taken with that;
// the second then meets the limit.) Prints, one per line: the warnings after
// the first episode's wait, the CPU seconds the process spent in that wait,
// whether both clients were served, the warnings after the second episode,
// whether its clients were served, and the warnings at the end.
ZOLVI_CHILD_SCENARIO(net_server_at_descriptor_limit) {
    test::LogCapture log;
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, test::openDescriptors() + 64);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    ref_ptr<TestServer> server = new TestServer([](Socket* socket) {
        ref_ptr<StreamSocket> stream = new StreamSocket(socket);
        int value = 0;
        *stream >> value;
        *stream << value;
    });
    if (!server->serve("127.0.0.1", 0)) return 3;
    const unsigned int port = server->getLocalPort();
    std::size_t warnings = 0;
    for (int episode = 0; episode < 2; ++episode) {
        // The clients' descriptors are made before every free one is taken.
        Fd first(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        Fd second(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        std::vector<Fd> taken = exhaustDescriptors();
        if (taken.empty()) return 4;
        for (Fd* client : {&first, &second}) {
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(client->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) !=
                0) {
                return 5;
            }
        }
        const double before = cpuSeconds();
        // The server meets the limit and pauses; say half a second of it.
        eventually(
            [&] { return acceptWarnings(log, &warnings) > static_cast<std::size_t>(episode); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double spent = cpuSeconds() - before;
        std::printf("warnings %zu\n", acceptWarnings(log, &warnings));
        if (episode == 0) std::printf("cpu %.3f\n", spent);
        taken.resize(taken.size() - std::min<std::size_t>(taken.size(), 16));
        bool served = true;
        for (Fd* client : {&first, &second}) {
            writeAll(client->get(), bytes({0, 0, 0, 9}));
            served = served && readUpTo(client->get(), 4) == bytes({0, 0, 0, 9});
            seesEnd(client->get());
        }
        std::printf("served %d\n", served ? 1 : 0);
    }
    server->stop();
    std::printf("warnings %zu\n", acceptWarnings(log, &warnings));
    return 0;
}

// Accepting at the descriptor limit neither spins nor floods the log: one
// warning per episode, and the waiting client is served once descriptors
// free up.
TEST(ConcurrentServerLimitTest, AcceptAtTheDescriptorLimitPausesAndResumes) {
#if defined(__SANITIZE_ADDRESS__)
    // The address build carries UndefinedBehaviorSanitizer, whose type
    // checks open a descriptor of their own to look at memory: with none
    // left they report every virtual call as made on a broken object.
    GTEST_SKIP() << "the sanitizers' own checks need free descriptors";
#endif
    test::ChildResult child = test::runChild("net_server_at_descriptor_limit");
    ASSERT_EQ(0, child.exitCode) << child.out << child.err;
    std::istringstream out(child.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_EQ(6u, lines.size()) << child.out;
    // One line per episode, where a line per attempt would give one per
    // pause (a dozen in the half second). A descriptor that something else
    // in the process frees for a moment lets one accept through and starts
    // a second episode: at most two lines per episode.
    auto warnings = [&](const std::string& line) {
        int n = -1;
        EXPECT_EQ(1, std::sscanf(line.c_str(), "warnings %d", &n)) << line;
        return n;
    };
    const int first = warnings(lines[0]);
    EXPECT_TRUE(first >= 1 && first <= 2) << child.out;
    double cpu = 1;
    ASSERT_EQ(1, std::sscanf(lines[1].c_str(), "cpu %lf", &cpu)) << lines[1];
    // A spinning accept loop takes a whole core for the whole wait.
    EXPECT_LT(cpu, 0.25) << child.out;
    EXPECT_EQ("served 1", lines[2]);
    const int second = warnings(lines[3]);
    EXPECT_TRUE(second >= first + 1 && second <= first + 2) << child.out;
    EXPECT_EQ("served 1", lines[4]);
    EXPECT_EQ(second, warnings(lines[5])) << child.out;
}

}  // namespace
}  // namespace base
}  // namespace zolvi
