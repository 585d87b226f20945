// IPv6 beside IPv4: addresses of either family, connections and servers on
// ::1, a dual-stack server on "::", and peers named in their family's text.
// Tests that need an IPv6 loopback address skip, saying so, on a machine
// without one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "net/net_test_support.h"
#include "support/log_capture.h"
#include "zolvi/base/ConcurrentServer.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/InetAddress.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/StreamSocket.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::bytes;
using test::Fd;
using test::rawConnect;
using test::rawConnect6;
using test::readUpTo;
using test::seesEnd;
using test::writeAll;

#define REQUIRE_IPV6_LOOPBACK()                                                     \
    do {                                                                            \
        if (!test::hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address here"; \
    } while (0)

class IPv6Test : public ::testing::Test {
  protected:
    test::LogCapture log;
};

// The text forms `host` resolves to in `family`, in the resolver's order.
std::vector<std::string> addressesOf(const std::string& host, int family) {
    std::vector<std::string> texts;
    addrinfo hints = {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return texts;
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw =
            entry->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr);
        ::inet_ntop(entry->ai_family, raw, text, sizeof text);
        texts.push_back(text);
    }
    ::freeaddrinfo(list);
    return texts;
}

TEST_F(IPv6Test, AddressesOfEitherFamilyResolveIPv4First) {
    REQUIRE_IPV6_LOOPBACK();
    struct Case {
        const char* host;
        const char* ip;
    } cases[] = {
        {"::1", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"::", "::"},
        {"127.0.0.1", "127.0.0.1"},
        {"localhost", "127.0.0.1"},  // a name with both families keeps its IPv4 address
        {"", "0.0.0.0"},             // the wildcard address stays IPv4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        ref_ptr<InetAddress> address = new InetAddress(c.host, 4242);
        EXPECT_EQ(c.ip, address->getIPAddress());
        EXPECT_EQ(4242u, address->getPort());
        EXPECT_EQ(c.ip, InetAddress::GetIPAddress(c.host));
    }
    EXPECT_FALSE(ref_ptr<InetAddress>(new InetAddress("::1", 1))->getHostName().empty());
    EXPECT_TRUE(log.lines().empty());
}

// A name whose only addresses are IPv6 resolves to the first of them.
TEST_F(IPv6Test, ANameWithOnlyIPv6AddressesResolvesToTheFirst) {
    REQUIRE_IPV6_LOOPBACK();
    for (const char* name : {"ip6-localhost", "ip6-loopback", "localhost6"}) {
        if (!addressesOf(name, AF_INET).empty()) continue;
        const std::vector<std::string> six = addressesOf(name, AF_INET6);
        if (six.empty()) continue;
        ref_ptr<InetAddress> address = new InetAddress(name, 80);
        EXPECT_EQ(six.front(), address->getIPAddress()) << name;
        return;
    }
    GTEST_SKIP() << "no name here resolves to IPv6 addresses alone";
}

TEST_F(IPv6Test, SocketsConnectAndMoveBytesOverIPv6) {
    REQUIRE_IPV6_LOOPBACK();
    test::RawListener6 listener;
    ref_ptr<InetAddress> address = new InetAddress("::1", listener.port());
    ref_ptr<Socket> socket = new Socket;
    ASSERT_TRUE(socket->create(address.get(), 5000));
    ASSERT_TRUE(socket->connect());
    Fd peer = listener.accept();
    ASSERT_GE(peer.get(), 0);
    EXPECT_EQ(4u, socket->write("ping", 4));
    EXPECT_EQ("ping", readUpTo(peer.get(), 4));
    writeAll(peer.get(), "pong");
    char buffer[4];
    EXPECT_EQ(4u, socket->read(buffer, 4));
    EXPECT_EQ("pong", std::string(buffer, 4));
    EXPECT_EQ("::1", socket->getInetAddress()->getIPAddress());

    // Failures name the endpoint with the address in brackets.
    peer.reset();
    socket->close();
    ref_ptr<Socket> refused = new Socket;
    ref_ptr<InetAddress> nowhere;
    {
        // Nothing listens on the port once this listener is gone.
        test::RawListener6 other;
        nowhere = new InetAddress("::1", other.port());
    }
    ASSERT_TRUE(refused->create(nowhere.get(), 2000));
    Error::Clear();
    EXPECT_FALSE(refused->connect());
    EXPECT_EQ(ECONNREFUSED, Error::LastCode());
    EXPECT_EQ("WARN: Could not connect to [::1]:" + std::to_string(nowhere->getPort()) +
                  ". Connection refused",
              Error::LastMessage());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(IPv6Test, ServerSocketOnTheIPv6LoopbackTakesIPv6Clients) {
    REQUIRE_IPV6_LOOPBACK();
    ref_ptr<ServerSocket> server = new ServerSocket;
    ASSERT_TRUE(server->create("::1", 0));
    const unsigned int port = server->getLocalPort();
    ASSERT_NE(0u, port);
    Fd client = rawConnect6(port);
    ASSERT_GE(client.get(), 0);
    ref_ptr<Socket> accepted = server->accept();
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ("::1", accepted->getInetAddress()->getIPAddress());
    EXPECT_LT(rawConnect(port).get(), 0);  // not listening on IPv4

    // A port in use is named with the address in brackets.
    ref_ptr<ServerSocket> second = new ServerSocket;
    Error::Clear();
    EXPECT_FALSE(second->create("::1", port));
    EXPECT_EQ(EADDRINUSE, Error::LastCode());
    EXPECT_EQ("WARN: Could not listen on [::1]:" + std::to_string(port) + ". Address already in use",
              Error::LastMessage());
    EXPECT_TRUE(log.lines().empty());
}

// A server on "::" takes IPv4 and IPv6 clients alike, each peer in its own
// family's text.
TEST_F(IPv6Test, ServerSocketOnTheIPv6WildcardIsDualStack) {
    REQUIRE_IPV6_LOOPBACK();
    ref_ptr<ServerSocket> server = new ServerSocket;
    ASSERT_TRUE(server->create("::", 0));
    const unsigned int port = server->getLocalPort();
    Fd four = rawConnect(port);
    ASSERT_GE(four.get(), 0);
    ref_ptr<Socket> first = server->accept();
    ASSERT_TRUE(first.valid());
    EXPECT_EQ("127.0.0.1", first->getInetAddress()->getIPAddress());
    Fd six = rawConnect6(port);
    ASSERT_GE(six.get(), 0);
    ref_ptr<Socket> second = server->accept();
    ASSERT_TRUE(second.valid());
    EXPECT_EQ("::1", second->getInetAddress()->getIPAddress());
    writeAll(four.get(), "4");
    writeAll(six.get(), "6");
    char a = 0, b = 0;
    EXPECT_EQ(1u, first->read(&a, 1));
    EXPECT_EQ(1u, second->read(&b, 1));
    EXPECT_EQ('4', a);
    EXPECT_EQ('6', b);
    EXPECT_TRUE(log.lines().empty());
}

class Greedy : public ConcurrentServer {
  public:
    // Reads one string; the peer announces more than the limit allows.
    void handleClient(Socket* socket) override {
        ref_ptr<StreamSocket> stream = new StreamSocket(socket);
        std::string text;
        *stream >> text;
        ++served;
    }
    std::atomic<int> served{0};

  protected:
    ~Greedy() override = default;
};

// Whether an IPv4 client on 127.0.0.1 reaches a listener on `port`. A
// connect to a port nobody listens on can still succeed: the client's own
// ephemeral port may be `port`, and the socket is then connected to itself.
bool ipv4ListenerOn(unsigned int port) {
    Fd fd = rawConnect(port);
    if (fd.get() < 0) return false;
    sockaddr_in self{}, peer{};
    socklen_t selfLength = sizeof self, peerLength = sizeof peer;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&self), &selfLength) != 0 ||
        ::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return true;
    return self.sin_port != peer.sin_port || self.sin_addr.s_addr != peer.sin_addr.s_addr;
}

// A ConcurrentServer on "::" serves both families, and its warnings name
// each peer in its family's text.
TEST_F(IPv6Test, ConcurrentServerOnTheIPv6WildcardServesBothFamilies) {
    REQUIRE_IPV6_LOOPBACK();
    ref_ptr<Greedy> server = new Greedy;
    ASSERT_TRUE(server->serve("::", 0));
    const unsigned int port = server->getLocalPort();
    Fd six = rawConnect6(port);
    ASSERT_GE(six.get(), 0);
    writeAll(six.get(), bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(seesEnd(six.get()));
    ASSERT_TRUE(test::waitUntil([&] { return server->served.load() == 1; }));
    Fd four = rawConnect(port);
    ASSERT_GE(four.get(), 0);
    writeAll(four.get(), bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(seesEnd(four.get()));
    ASSERT_TRUE(test::waitUntil([&] { return server->served.load() == 2; }));
    EXPECT_TRUE(server->stop());
    const std::string limit = ": the limit is 268435456 bytes";
    EXPECT_EQ((std::vector<std::string>{
                  "WARN: Refused to receive 4294967295 bytes from the address ::1" + limit,
                  "WARN: Error while reading string from socket",
                  "WARN: Refused to receive 4294967295 bytes from the address 127.0.0.1" + limit,
                  "WARN: Error while reading string from socket"}),
              log.lines());

    // A server on "::1" takes IPv6 clients only. The port it got may be
    // taken for IPv4 by another program meanwhile, so a listener found there
    // is checked again on a new port.
    bool ipv6Only = false;
    for (int attempt = 0; attempt < 3 && !ipv6Only; ++attempt) {
        ref_ptr<Greedy> local = new Greedy;
        ASSERT_TRUE(local->serve("::1", 0));
        ipv6Only = !ipv4ListenerOn(local->getLocalPort());
        EXPECT_GE(rawConnect6(local->getLocalPort()).get(), 0);
        EXPECT_TRUE(local->stop());
    }
    EXPECT_TRUE(ipv6Only);
}

// The interfaces are the addresses of the local host name: its IPv4
// addresses first, then its IPv6 addresses.
TEST_F(IPv6Test, InterfacesListBothFamiliesIPv4First) {
    const std::string name = InetAddress::GetHostName();
    std::vector<std::string> expected = addressesOf(name, AF_INET);
    for (const std::string& six : addressesOf(name, AF_INET6)) expected.push_back(six);
    if (expected.empty()) GTEST_SKIP() << "the local host name does not resolve here";
    ASSERT_EQ(expected.size(), InetAddress::GetNumInterfaces());
    for (unsigned int i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i], InetAddress::GetIPAddress(i));
    }
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace base
}  // namespace zolvi
