/*
 * Checks how InetAddress turns names and dotted text into an IPv4 address and port, and back into
 * host names, through objects and static calls alike. Each fixture holds a log capture, which
 * shows the calls that must stay silent and those that must warn. Results that vary by machine are
 * compared with a second lookup, checked only for being non-empty, or skipped. The last tests
 * cover copies that outlive their source and reads from several threads.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "zolvi/base/InetAddress.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

// A name in the reserved .invalid domain never resolves.
const char* const kUnresolvable = "no-such-host.invalid";

class InetAddressTest : public ::testing::Test {
  protected:
    test::LogCapture log;
};

TEST_F(InetAddressTest, ResolvesNamesAndDottedText) {
    struct Case {
        const char* host;
        unsigned int port;
        const char* ip;
        // Differs from port only in the last row: 65536 + 80 is 65616, whose low 16 bits are 80.
        unsigned int expectedPort;
    } cases[] = {
        {"127.0.0.1", 80, "127.0.0.1", 80},
        {"localhost", 4242, "127.0.0.1", 4242},
        {"", 8080, "0.0.0.0", 8080},                 // the wildcard address
        {"127.0.0.1", 65536 + 80, "127.0.0.1", 80},  // the port keeps 16 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("host '") + c.host + "' port " + std::to_string(c.port));
        ref_ptr<InetAddress> address = new InetAddress(c.host, c.port);
        EXPECT_EQ(c.ip, address->getIPAddress());
        EXPECT_EQ(c.expectedPort, address->getPort());
    }
    EXPECT_TRUE(log.lines().empty());
}

// The failure shows only in the values: empty texts, and port 0 although 80 was passed in.
TEST_F(InetAddressTest, UnresolvableNameGivesAnEmptyAddressSilently) {
    ref_ptr<InetAddress> address = new InetAddress(kUnresolvable, 80);
    EXPECT_EQ("", address->getIPAddress());
    EXPECT_EQ("", address->getHostName());
    EXPECT_EQ(0u, address->getPort());
    EXPECT_EQ("", InetAddress::GetIPAddress(kUnresolvable));
    EXPECT_EQ("", InetAddress::GetHostName(kUnresolvable));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(InetAddressTest, ReverseLookupsOfTheLoopbackAddress) {
    ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", 1);
    // The name found for the loopback address depends on the machine, so it is compared with the
    // static lookup instead of a fixed text.
    std::string name = address->getHostName();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name, InetAddress::GetHostName("127.0.0.1"));
    EXPECT_EQ("127.0.0.1", InetAddress::GetIPAddress("localhost"));
    EXPECT_EQ("0.0.0.0", InetAddress::GetIPAddress(""));
}

TEST_F(InetAddressTest, LocalHostNameIsTheSystemsName) {
    char expected[256] = {};
    // The zeroed array and the byte held back keep the text terminated even if the name fills the
    // buffer.
    ASSERT_EQ(0, ::gethostname(expected, sizeof expected - 1));
    EXPECT_EQ(expected, InetAddress::GetHostName());
}

// The interfaces are the IPv4 addresses of the local host name, in the
// resolver's order.
TEST_F(InetAddressTest, InterfacesAreTheAddressesOfTheLocalHostName) {
    std::vector<std::string> expected;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(InetAddress::GetHostName().c_str(), nullptr, &hints, &list) != 0) {
        EXPECT_EQ(0u, InetAddress::GetNumInterfaces());
        GTEST_SKIP() << "the local host name does not resolve here";
    }
    ::freeaddrinfo(list);

    unsigned int count = InetAddress::GetNumInterfaces();
    ASSERT_GE(count, 1u);
    for (unsigned int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(InetAddress::GetIPAddress(i).empty());
    }
    // The comparison below expects exactly one line, so anything captured up to here is taken out
    // first.
    log.lines();
    // Indexes start at 0, so count is the first one past the end: with 2 interfaces, 0 and 1 are
    // valid and 2 gives the warning.
    EXPECT_EQ("", InetAddress::GetIPAddress(count));
    EXPECT_EQ(std::vector<std::string>{"WARN: Could not get IP address. No such interface."},
              log.lines());
}

TEST_F(InetAddressTest, CopiesShareTheAddress) {
    ref_ptr<InetAddress> original = new InetAddress("127.0.0.1", 99);
    {
        ref_ptr<InetAddress> copy = new InetAddress(*original);
        EXPECT_EQ("127.0.0.1", copy->getIPAddress());
        EXPECT_EQ(99u, copy->getPort());
    }
    ref_ptr<InetAddress> assigned = new InetAddress("", 1);
    *assigned = *original;
    // Drops this test's reference to the source, so the assigned object must still give its
    // address and port without it.
    original = nullptr;
    EXPECT_EQ("127.0.0.1", assigned->getIPAddress());
    EXPECT_EQ(99u, assigned->getPort());
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("WARN: Copy constructor not implemented for Referenced objects", lines[0]);
    EXPECT_EQ("WARN: Assignment operator not implemented for Referenced objects", lines[1]);
}

TEST_F(InetAddressTest, OneAddressIsReadFromManyThreads) {
    ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", 7);
    std::vector<std::thread> readers;
    // One counter per thread, sized before the threads start: each thread writes only its own
    // element, so no lock is needed, and the totals are read after the joins.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The index t is captured by value because the loop goes on changing it while the threads
        // run.
        readers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (address->getIPAddress() == "127.0.0.1" && address->getPort() == 7 &&
                    !address->getHostName().empty()) {
                    ++good[t];
                }
            }
        });
    }
    for (auto& r : readers) r.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(50, good[t]);
}

}  // namespace
}  // namespace base
}  // namespace zolvi
