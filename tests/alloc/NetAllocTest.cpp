// Out-of-memory paths of the networking classes: an address, a loopback
// connection with a StreamSocket exchange, a small file transfer and a
// served connection, each run with every one of its allocations failing in
// turn. Each run succeeds or reports ENOMEM, and leaves no descriptor, no
// object, no thread and no memory behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "net/tls_test_support.h"
#include "support/alloc_fail.h"
#include "support/temp_dir.h"
#include "zolvi/base/ConcurrentServer.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/EventServer.h"
#include "zolvi/base/File.h"
#include "zolvi/base/FileSocket.h"
#include "zolvi/base/InetAddress.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/StreamSocket.h"
#include "zolvi/base/TlsContext.h"
#include "zolvi/base/TypedWire.h"
#include "zolvi/base/ref_ptr.h"

using namespace zolvi::base;
using zolvi::test::SweepAllocationFailures;
using zolvi::test::SweepResult;

namespace {

// Longer than any string kept inside std::string itself, so that reading it
// allocates.
const char kText[] = "a string of some length, sent through the stream";

// Counts the log lines of a sweep, and keeps them off the terminal.
void countLines(NotifySeverity, const std::string&, void* context) {
    ++*static_cast<long*>(context);
}

class NetAllocTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setNotifyHandler(&countLines, &lines);
        threads = threadCount();
    }
    void TearDown() override {
        setNotifyHandler(nullptr);
        EXPECT_EQ(threads, threadCount()) << "a thread was left behind";
    }

    // Prints the figures of a sweep, for the record.
    static void report(const char* what, const SweepResult& result) {
        std::printf("[ sweep    ] %s: %ld allocations, %ld failed runs reported ENOMEM\n", what,
                    result.allocations, result.failures);
    }

    static int threadCount() {
        int count = 0;
        if (DIR* tasks = ::opendir("/proc/self/task")) {
            while (dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
            ::closedir(tasks);
        }
        return count;
    }

    long lines = 0;
    int threads = 0;
};

// Objects the test itself makes come from nothrow new: when their own
// allocation is the one that fails, the run has nothing to prove.
template <class T, class... Args>
ref_ptr<T> make(Args&&... args) {
    return ref_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

// A loopback connection made by the library on both ends.
struct Loopback {
    ref_ptr<ServerSocket> server;
    ref_ptr<Socket> client;
    ref_ptr<Socket> accepted;
    bool testOwnAllocationFailed = false;

    // False when the library failed (the failure is then recorded).
    bool connect() {
        Error::Clear();
        server = make<ServerSocket>();
        if (!server) return ownFailure();
        if (!server->create("127.0.0.1", 0)) return false;
        const unsigned int port = server->getLocalPort();
        if (port == 0) return false;
        ref_ptr<InetAddress> address = make<InetAddress>("127.0.0.1", port);
        if (!address) return ownFailure();
        if (Error::LastCode() != 0) return false;  // the address did not resolve
        client = make<Socket>();
        if (!client) return ownFailure();
        if (!client->create(address.get(), 10000) || !client->connect()) return false;
        accepted = server->accept();
        return accepted.valid();
    }
    bool ownFailure() {
        testOwnAllocationFailed = true;
        return false;
    }
};

TEST_F(NetAllocTest, InetAddressOfTheLoopbackAddress) {
    SweepResult result = SweepAllocationFailures([] {
        Error::Clear();
        ref_ptr<InetAddress> address = make<InetAddress>("127.0.0.1", 80);
        if (!address) return true;
        if (Error::LastCode() != 0) return false;
        return address->getIPAddress() == "127.0.0.1" && address->getPort() == 80;
    });
    report("InetAddress(\"127.0.0.1\", 80)", result);
    EXPECT_EQ("", result.problem);
    EXPECT_GT(result.allocations, 0);
    EXPECT_GT(result.failures, 0);
}

TEST_F(NetAllocTest, InetAddressOfTheIPv6LoopbackAddress) {
    SweepResult result = SweepAllocationFailures([] {
        Error::Clear();
        ref_ptr<InetAddress> address = make<InetAddress>("::1", 80);
        if (!address) return true;
        if (Error::LastCode() != 0) return false;
        return address->getIPAddress() == "::1" && address->getPort() == 80;
    });
    report("InetAddress(\"::1\", 80)", result);
    EXPECT_EQ("", result.problem);
    EXPECT_GT(result.failures, 0);
}

TEST_F(NetAllocTest, LookupsOfTheLoopbackAddress) {
    SweepResult result = SweepAllocationFailures([] {
        return InetAddress::GetIPAddress("127.0.0.1") == "127.0.0.1" &&
               !InetAddress::GetHostName("127.0.0.1").empty();
    });
    report("GetIPAddress + GetHostName of 127.0.0.1", result);
    EXPECT_EQ("", result.problem);
    EXPECT_GT(result.failures, 0);
}

TEST_F(NetAllocTest, LoopbackConnectionWithAStreamExchange) {
    SweepResult result = SweepAllocationFailures([] {
        Loopback loop;
        if (!loop.connect()) return loop.testOwnAllocationFailed;
        ref_ptr<StreamSocket> out = make<StreamSocket>(loop.client.get());
        ref_ptr<StreamSocket> in = make<StreamSocket>(loop.accepted.get());
        if (!out || !in) return true;
        *out << 42 << kText;
        int value = 0;
        std::string text;
        *in >> value >> text;
        return value == 42 && text == kText;
    });
    report("ServerSocket create + connect + accept + StreamSocket int and string", result);
    EXPECT_EQ("", result.problem);
    EXPECT_GT(result.allocations, 0);
    EXPECT_GT(result.failures, 0);
    EXPECT_GT(lines, 0);
}

TEST_F(NetAllocTest, SmallFileTransfer) {
    zolvi::test::TempDir dir;
    zolvi::test::writeText(dir / "source", "the contents of a small file");
    ref_ptr<File> source = new File;
    ref_ptr<File> target = new File;
    ASSERT_TRUE(source->open(dir / "source", File::READ));
    ASSERT_TRUE(target->open(dir / "target", File::WRITE | File::CREATE | File::TRUNCATE));
    SweepResult result = SweepAllocationFailures([&] {
        unsigned long long start = 0;
        source->seek(start, 0);
        start = 0;
        target->seek(start, 0);
        Loopback loop;
        if (!loop.connect()) return loop.testOwnAllocationFailed;
        ref_ptr<FileSocket> out = make<FileSocket>(loop.client.get());
        ref_ptr<FileSocket> in = make<FileSocket>(loop.accepted.get());
        if (!out || !in) return true;
        // One block of a few bytes fits the connection's buffers: no second
        // thread is needed.
        if (!out->send(source, 3)) return false;
        return in->receive(target, 3);
    });
    report("FileSocket send + receive of 28 bytes over a loopback connection", result);
    EXPECT_EQ("", result.problem);
    EXPECT_GT(result.failures, 0);
    target->close();
    EXPECT_EQ("the contents of a small file", zolvi::test::readText(dir / "target"));
}

class Echo : public ConcurrentServer {
  public:
    void handleClient(Socket* socket) override {
        char byte = 0;
        if (socket->read(&byte, 1) == 1) socket->write(&byte, 1);
    }

  protected:
    ~Echo() override = default;
};

// The server's threads record their failures for themselves, where this
// thread cannot see them: the exchange may fail any way it likes. What
// counts is that serve() fails with ENOMEM or serves, and that stop() leaves
// nothing behind.
TEST_F(NetAllocTest, ServingOneClient) {
    SweepResult result = SweepAllocationFailures([] {
        ref_ptr<Echo> server = make<Echo>();
        if (!server) return true;
        if (!server->serve(0)) return false;
        const unsigned int port = server->getLocalPort();
        ref_ptr<InetAddress> address = make<InetAddress>("127.0.0.1", port);
        ref_ptr<Socket> client = make<Socket>();
        if (address && client && client->create(address.get(), 10000) && client->connect()) {
            char byte = 'x';
            if (client->write(&byte, 1) == 1) client->read(&byte, 1);
        }
        server->stop();
        return true;
    });
    report("ConcurrentServer serve + one client + stop", result);
    EXPECT_EQ("", result.problem);
    EXPECT_GT(result.failures, 0);
}

// The same with the server's controls set, on the IPv6 wildcard address
// (dual stack), and a client over IPv4.
TEST_F(NetAllocTest, ServingOneClientWithControlsOnTheIPv6Wildcard) {
    {
        ref_ptr<ServerSocket> probe = new ServerSocket;
        if (!probe->create("::1", 0)) GTEST_SKIP() << "no IPv6 loopback address here";
    }
    SweepResult result = SweepAllocationFailures([] {
        ref_ptr<Echo> server = make<Echo>();
        if (!server) return true;
        server->setMaxClients(1);
        server->setClientTimeout(10000);
        if (!server->serve("::", 0)) return false;
        const unsigned int port = server->getLocalPort();
        ref_ptr<InetAddress> address = make<InetAddress>("127.0.0.1", port);
        ref_ptr<Socket> client = make<Socket>();
        if (address && client && client->create(address.get(), 10000) && client->connect()) {
            char byte = 'x';
            if (client->write(&byte, 1) == 1) client->read(&byte, 1);
        }
        return server->stop();
    });
    report("ConcurrentServer with limits on :: + one IPv4 client + stop", result);
    EXPECT_EQ("", result.problem);
    EXPECT_GT(result.failures, 0);
}

// A transfer that the receiver refuses (a block out of order) under every
// failing allocation: it fails with its own code, or with ENOMEM.
TEST_F(NetAllocTest, ReceiveOfAFileOutOfOrder) {
    zolvi::test::TempDir dir;
    ref_ptr<File> target = new File;
    ASSERT_TRUE(target->open(dir / "target", File::WRITE | File::CREATE | File::TRUNCATE));
    // The header of block 1 of an 8-byte file in blocks of 4, and its data.
    const unsigned char wire[] = {0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0,   4,   0,   0,
                                  0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 'e', 'f', 'g', 'h'};
    SweepResult result = SweepAllocationFailures([&] {
        Loopback loop;
        if (!loop.connect()) return loop.testOwnAllocationFailed;
        if (loop.client->write(wire, sizeof wire) != sizeof wire) return false;
        ref_ptr<FileSocket> in = make<FileSocket>(loop.accepted.get());
        if (!in) return true;
        Error::Clear();
        // Refused as out of order: the run did what it should.
        if (!in->receive(target, 3)) return Error::LastCode() == EPROTO;
        return false;
    });
    report("FileSocket receive refusing a block out of order", result);
    EXPECT_EQ("", result.problem);
    EXPECT_GT(result.failures, 0);
}

// A TLS handshake between the library's client and server, then a write and a read each way through
// TLS. The server's side runs on a thread of its own and records its failures there: when its
// allocation was the one that failed, it must say ENOMEM, and the client's failure that follows is
// its consequence.
TEST_F(NetAllocTest, TlsHandshakeWithAReadAndAWriteEachWay) {
    zolvi::test::TestPki& pki = zolvi::test::TestPki::Get();
    ASSERT_TRUE(pki.ok()) << pki.log();
    TlsOptions clientOptions;
    clientOptions.caFile = pki / "ca.pem";
    // Each run meets a server on a port of its own, and a client context
    // keeps the last session of each (up to its limit): which ones it holds
    // at the end of a sweep depends on which runs got their tickets before
    // they closed (timing, under load), which the comparison of the two
    // sweeps' blocks would take for a leak.
    clientOptions.resumeSessions = false;
    TlsOptions serverOptions;
    serverOptions.certificateFile = pki / "server.pem";
    serverOptions.keyFile = pki / "server.key";
    // The contexts are settings made once: the TLS library does not report
    // every allocation that fails while it loads them (some only leave a
    // cipher or a certificate out), so they are made before the sweep.
    ref_ptr<TlsContext> clientContext = new TlsContext;
    ASSERT_TRUE(clientContext->create(TlsContext::CLIENT, clientOptions));
    ref_ptr<TlsContext> serverContext = new TlsContext;
    ASSERT_TRUE(serverContext->create(TlsContext::SERVER, serverOptions));
    SweepResult result = SweepAllocationFailures([&] {
        Loopback loop;
        if (!loop.connect()) return loop.testOwnAllocationFailed;
        int serverCode = 0;
        bool serverOk = false;
        std::thread serverSide;
        try {
            serverSide = std::thread([&] {
                char buffer[sizeof kText] = {};
                serverOk = loop.accepted->startTls(serverContext, "") &&
                           loop.accepted->read(buffer, sizeof buffer) == sizeof buffer &&
                           loop.accepted->write(buffer, sizeof buffer) == sizeof buffer;
                serverCode = serverOk ? 0 : Error::LastCode();
                // The client learns of a failure here at once.
                loop.accepted->close();
            });
        } catch (const std::exception&) {
            return true;
        }
        char back[sizeof kText] = {};
        const bool clientOk = loop.client->startTls(clientContext, "localhost") &&
                              loop.client->write(kText, sizeof kText) == sizeof kText &&
                              loop.client->read(back, sizeof back) == sizeof back;
        const int clientCode = Error::LastCode();
        if (!clientOk) loop.client->close();
        serverSide.join();
        if (clientOk && serverOk) return std::strcmp(back, kText) == 0;
        // The side whose allocation failed reports ENOMEM; the other then
        // sees the connection fail.
        if (serverCode == ENOMEM || clientCode == ENOMEM) return true;
        // Inside the handshake the TLS library reports some failed
        // allocations as a failure of its own ("internal error", even a
        // certificate "key too weak" when the check of its key ran out of
        // memory): such a run must still fail closed and cleanly, which the
        // sweep checks (no descriptor, object or block left behind).
        auto tlsCode = [](int code) {
            return code == 0 || code == EPROTO || code == ECONNRESET || code == ECONNABORTED ||
                   code == ESHUTDOWN || code == EKEYREJECTED || code == EKEYEXPIRED;
        };
        const bool tlsFailure = tlsCode(clientCode) && (serverOk || tlsCode(serverCode));
        return tlsFailure && zolvi::test::AllocationFailureHappened();
    });
    report("TLS handshake, then a TLS write and read each way", result);
    EXPECT_EQ("", result.problem);
    EXPECT_GT(result.allocations, 0);
    EXPECT_GT(result.failures, 0);
}

}  // namespace

namespace {

// Echoes whole typed strings.
class TypedEcho : public EventHandler {
  public:
    void onData(EventConnection& connection, EventBuffer& input) override {
        for (;;) {
            TypedReader reader(connection, input);
            std::string value;
            if (!(reader >> value)) return;
            reader.commit();
            TypedWriter(connection) << value;
        }
    }

  protected:
    ~TypedEcho() override = default;
};

}  // namespace

// An event server accepting one connection, reading a value and writing it
// back, then stopping. Its event thread's failures close the connection
// (the client then sees the end), never the server; serve() fails with
// ENOMEM or serves.
TEST_F(NetAllocTest, EventServerAcceptReadWrite) {
    SweepResult result = SweepAllocationFailures([] {
        ref_ptr<EventServer> server = make<EventServer>();
        ref_ptr<TypedEcho> handler = make<TypedEcho>();
        if (!server || !handler) return true;
        EventServerOptions options;
        options.threads = 1;
        if (!server->serve("127.0.0.1", 0, handler.get(), options)) return false;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(server->getLocalPort()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const char value[] = "\0\0\0\x30" "a value long enough to be kept on the heap!!!!!";
            if (::send(fd, value, 4 + 0x30, MSG_NOSIGNAL) == 4 + 0x30) {
                char answer[4 + 0x30];
                std::size_t got = 0;
                while (got < sizeof answer) {
                    pollfd entry = {fd, POLLIN, 0};
                    if (::poll(&entry, 1, 10000) <= 0) break;
                    const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
                    if (n <= 0) break;
                    got += static_cast<std::size_t>(n);
                }
            }
        }
        if (fd >= 0) ::close(fd);
        server->stop();
        return true;
    });
    report("EventServer serve + accept + a value read and written + stop", result);
    EXPECT_EQ("", result.problem);
    EXPECT_GT(result.failures, 0);
}
