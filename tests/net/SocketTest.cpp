/*
 * Drives Socket and ServerSocket over real loopback connections, mostly with a raw descriptor at
 * the other end, so that bytes and the end of a stream are seen from outside the classes. A Socket
 * is empty until create() makes it and open after connect(); close(), a vanished peer or an
 * expired time-out closes it, and the tests check what each state allows. Calls that block run
 * beside a second thread, which is joined before its plain results are read. Several tests also
 * require that failures write nothing to the log.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/net_test_support.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/InetAddress.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::bytes;
using test::ConnectedPair;
using test::connectToRawPeer;
using test::Fd;
using test::rawConnect;
using test::RawListener;
using test::readUpTo;
using test::seesEnd;
using test::writeAll;

// Each test gets a new fixture, so it starts with an empty log and a listener with no connections
// left in its queue.
class SocketTest : public ::testing::Test {
  protected:
    test::LogCapture log;
    RawListener listener;
};

TEST_F(SocketTest, WriteAndReadMoveExactlyTheBytes) {
    ConnectedPair pair = connectToRawPeer(listener);
    ASSERT_FALSE(pair.socket->isClosed());
    // Includes a zero byte and values above 0x7F, so a transfer that stopped at a terminator or
    // mishandled the sign would show.
    const std::string out = bytes({0x00, 0x01, 0xFF, 0x7F, 0x80});
    EXPECT_EQ(5u, pair.socket->write(out.data(), 5));
    EXPECT_EQ(out, readUpTo(pair.peer.get(), 5));

    // A read asks for the whole size: it collects bytes that arrive in
    // several pieces.
    std::thread writer([&] {
        // The pause between the pieces makes it likely that the reader gets "abc" alone first and
        // has to wait again for the other 4 of its 7 bytes.
        writeAll(pair.peer.get(), "abc");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writeAll(pair.peer.get(), "defg");
    });
    char in[7] = {};
    EXPECT_EQ(7u, pair.socket->read(in, 7));
    writer.join();
    EXPECT_EQ("abcdefg", std::string(in, 7));
    EXPECT_FALSE(pair.socket->isClosed());
    EXPECT_EQ("127.0.0.1", pair.socket->getInetAddress()->getIPAddress());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SocketTest, NothingMovesForEmptyRequestsOrASocketNotOpen) {
    ConnectedPair pair = connectToRawPeer(listener);
    char buffer[4] = {};
    // A null buffer with a size and a buffer with size 0 are both refused without harm: the count
    // is 0 and the connection stays open, unlike the failures further down that close it.
    EXPECT_EQ(0u, pair.socket->write(nullptr, 4));
    EXPECT_EQ(0u, pair.socket->write(buffer, 0));
    EXPECT_EQ(0u, pair.socket->read(nullptr, 4));
    EXPECT_EQ(0u, pair.socket->read(buffer, 0));
    EXPECT_FALSE(pair.socket->isClosed());

    ref_ptr<Socket> empty = new Socket;
    EXPECT_TRUE(empty->isClosed());
    EXPECT_EQ(nullptr, empty->getInetAddress());
    EXPECT_EQ(0u, empty->write(buffer, 4));
    EXPECT_EQ(0u, empty->read(buffer, 4));

    // Created but never connected. isClosed() is true in this state too, so it means "not open"
    // rather than "was closed".
    ref_ptr<Socket> made = new Socket;
    ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", listener.port());
    ASSERT_TRUE(made->create(address.get(), -1));
    EXPECT_TRUE(made->isClosed());
    EXPECT_EQ(0u, made->write(buffer, 4));

    pair.socket->close();
    EXPECT_EQ(0u, pair.socket->write(buffer, 4));
    EXPECT_EQ(0u, pair.socket->read(buffer, 4));
    EXPECT_TRUE(seesEnd(pair.peer.get()));
}

TEST_F(SocketTest, PeerClosingMidReadGivesTheBytesSoFarAndClosesTheSocket) {
    ConnectedPair pair = connectToRawPeer(listener);
    writeAll(pair.peer.get(), "xyz");
    // The close is queued behind the three bytes, so they are still delivered. The read then
    // returns the short count 3 rather than 0, and only the next read gives 0.
    pair.peer.reset();
    char buffer[8] = {};
    EXPECT_EQ(3u, pair.socket->read(buffer, 8));
    EXPECT_EQ("xyz", std::string(buffer, 3));
    EXPECT_TRUE(pair.socket->isClosed());
    EXPECT_EQ(0u, pair.socket->read(buffer, 8));
}

// Writing into a connection the peer has gone from ends with a short count
// and a closed socket: the process gets no SIGPIPE (which would end it).
TEST_F(SocketTest, WritingToAVanishedPeerEndsShortWithoutASignal) {
    ConnectedPair pair = connectToRawPeer(listener);
    pair.peer.reset();
    std::string block(1 << 20, 'x');
    unsigned int last = 0;
    // One write is not enough: the system may accept data before it learns that the peer is gone.
    // The loop ends with the write that closed the socket, so last holds that write's count, and
    // the limit of 64 keeps a broken close from looping for ever.
    for (int i = 0; i < 64 && !pair.socket->isClosed(); ++i) {
        last = pair.socket->write(block.data(), static_cast<unsigned int>(block.size()));
    }
    EXPECT_TRUE(pair.socket->isClosed());
    EXPECT_LT(last, block.size());
}

// In a fresh process with the default SIGPIPE disposition (which would end
// it): writes into a vanished peer leave the process alive and the
// disposition untouched.
ZOLVI_CHILD_SCENARIO(net_write_to_vanished_peer) {
    struct sigaction before = {};
    ::sigaction(SIGPIPE, nullptr, &before);
    // If SIGPIPE were already ignored or handled, surviving the writes would prove nothing.
    if (before.sa_handler != SIG_DFL) return 2;
    RawListener listener;
    ConnectedPair pair = connectToRawPeer(listener);
    pair.peer.reset();
    std::string block(1 << 16, 'x');
    for (int i = 0; i < 1000 && !pair.socket->isClosed(); ++i) {
        pair.socket->write(block.data(), static_cast<unsigned int>(block.size()));
    }
    if (!pair.socket->isClosed()) return 3;
    struct sigaction after = {};
    ::sigaction(SIGPIPE, nullptr, &after);
    return after.sa_handler == SIG_DFL ? 0 : 4;
}

TEST_F(SocketTest, NoSigpipeAndNoChangedSignalDisposition) {
    test::ChildResult child = test::runChild("net_write_to_vanished_peer");
    // A child ended by SIGPIPE shows up here as a signal and not as an exit code, so both are
    // checked.
    EXPECT_EQ(0, child.signal);
    EXPECT_EQ(0, child.exitCode) << child.err;
}

TEST_F(SocketTest, ConnectOnlyFromTheMadeState) {
    ConnectedPair pair = connectToRawPeer(listener);
    EXPECT_FALSE(pair.socket->connect());  // open
    pair.socket->close();
    EXPECT_FALSE(pair.socket->connect());  // closed: create again first
    ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", listener.port());
    // create() takes the closed socket back to the state from which connect() is allowed.
    ASSERT_TRUE(pair.socket->create(address.get(), -1));
    EXPECT_TRUE(pair.socket->connect());
    // The first connection was already taken from the listener when the pair was made, so this
    // accept() can only return the new one.
    Fd second = listener.accept();
    EXPECT_GE(second.get(), 0);
    EXPECT_FALSE(pair.socket->isClosed());
}

// The two refusals differ in what they leave behind. A null address is turned away before anything
// is touched, while an unresolved one costs the socket its connection and its address.
TEST_F(SocketTest, CreateRefusesMissingAndUnresolvedAddresses) {
    ConnectedPair pair = connectToRawPeer(listener);
    EXPECT_FALSE(pair.socket->create(nullptr, -1));
    EXPECT_FALSE(pair.socket->isClosed());  // a null address changes nothing

    ref_ptr<InetAddress> unresolved = new InetAddress("no-such-host.invalid", 80);
    EXPECT_FALSE(pair.socket->create(unresolved.get(), -1));
    EXPECT_TRUE(pair.socket->isClosed());
    EXPECT_EQ(nullptr, pair.socket->getInetAddress());
    EXPECT_TRUE(seesEnd(pair.peer.get()));  // the previous connection was closed
}

TEST_F(SocketTest, CreateWithItsOwnAddressReconnects) {
    ConnectedPair pair = connectToRawPeer(listener);
    // The socket's own address: create must keep it alive through destroy().
    ASSERT_TRUE(pair.socket->create(pair.socket->getInetAddress(), -1));
    // create() by itself ends the old connection; connect() is not called here.
    EXPECT_TRUE(seesEnd(pair.peer.get()));
}

TEST_F(SocketTest, ConnectionRefusedLeavesTheSocketMade) {
    unsigned int port;
    {
        // The listener lives only inside this block, so its port is known but no longer listening
        // when connect() tries it.
        RawListener gone;
        port = gone.port();
    }
    ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", port);
    ref_ptr<Socket> socket = new Socket;
    ASSERT_TRUE(socket->create(address.get(), 2000));
    EXPECT_FALSE(socket->connect());
    EXPECT_TRUE(socket->isClosed());
}

TEST_F(SocketTest, TimeoutsEndAReadWithNoData) {
    // 0 means not waiting at all and 50 is a wait of 50 ms. Both must end a read that finds no
    // data, and both close the connection, which the peer then sees.
    for (int timeout : {0, 50}) {
        SCOPED_TRACE(timeout);
        ref_ptr<Socket> socket = new Socket;
        ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", listener.port());
        ASSERT_TRUE(socket->create(address.get(), timeout));
        if (!socket->connect()) {
            // Without a wait a connection that cannot complete at once is
            // refused; a socket with a time-out waits for it.
            EXPECT_EQ(0, timeout);
            EXPECT_TRUE(socket->isClosed());
            continue;
        }
        Fd peer = listener.accept();
        char buffer[4];
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0u, socket->read(buffer, 4));
        EXPECT_TRUE(socket->isClosed());
        // The limit is generous on purpose: it catches a read that hangs and does not measure how
        // exact the time-out is.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(seesEnd(peer.get()));
    }
}

TEST_F(SocketTest, TimedSocketTransfersWhileDataFlows) {
    // Five seconds is far more than a loopback exchange needs, so the time-out is set but should
    // not expire.
    ConnectedPair pair = connectToRawPeer(listener, 5000);
    ASSERT_FALSE(pair.socket->isClosed());
    writeAll(pair.peer.get(), "ping");
    char buffer[4];
    EXPECT_EQ(4u, pair.socket->read(buffer, 4));
    EXPECT_EQ(4u, pair.socket->write("pong", 4));
    EXPECT_EQ("pong", readUpTo(pair.peer.get(), 4));
}

// The time-out is a deadline for the whole call: a peer that sends a byte
// well within every wait still cannot hold a read beyond it.
TEST_F(SocketTest, TimeOutBoundsAWholeReadFromATricklingPeer) {
    const unsigned int kWanted = 20;
    // With bytes at about 0, 150, 300 and 450 ms, a 500 ms deadline lets in roughly 4 of the 20. A
    // time-out that started again with each byte would never expire, because 150 ms is less than
    // 500.
    ConnectedPair pair = connectToRawPeer(listener, 500);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (unsigned int i = 0; i < kWanted && !stop; ++i) {
            // The socket closes while this thread may still be sending. MSG_NOSIGNAL turns the
            // broken pipe into an error that ends the loop, where SIGPIPE would end the test
            // program.
            if (::send(pair.peer.get(), "x", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    char buffer[kWanted];
    Error::Clear();
    const unsigned int got = pair.socket->read(buffer, kWanted);
    // Ends the trickle early. The join has to come before pair goes out of scope, since the thread
    // uses the peer's descriptor.
    stop = true;
    trickle.join();
    EXPECT_LT(got, kWanted);  // each wait alone would have let all 20 in, in 3 s
    EXPECT_TRUE(pair.socket->isClosed());
    EXPECT_EQ(ETIMEDOUT, Error::LastCode()) << Error::LastMessage();
    EXPECT_TRUE(log.lines().empty());
}

// And a reader that takes a little now and then cannot hold a write.
TEST_F(SocketTest, TimeOutBoundsAWholeWriteToASlowReader) {
    ConnectedPair pair = connectToRawPeer(listener, 500);
    std::atomic<bool> stop{false};
    std::thread slow([&] {
        char piece[16384];
        // At most 400 pieces of 16 KiB are taken, about 6 MiB of the 64 MiB written below, so the
        // write cannot finish however long it is allowed to run.
        for (int i = 0; i < 400 && !stop; ++i) {
            // Waiting with a limit, and not in recv() itself, brings the thread back to look at
            // stop even when no data comes.
            if (test::waitFor(pair.peer.get(), POLLIN, 100)) {
                if (::recv(pair.peer.get(), piece, sizeof piece, 0) <= 0) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Far more than the connection's buffers hold: at 16 KiB per 50 ms the
    // write would take over 20 s.
    const std::vector<char> data(64u << 20, 'd');
    Error::Clear();
    const unsigned int sent = pair.socket->write(data.data(), static_cast<unsigned int>(data.size()));
    stop = true;
    slow.join();
    EXPECT_LT(sent, data.size());
    EXPECT_TRUE(pair.socket->isClosed());
    EXPECT_EQ(ETIMEDOUT, Error::LastCode()) << Error::LastMessage();
}

// A listener whose queue is full leaves a connect waiting: the time-out ends
// it, and the socket stays made.
TEST_F(SocketTest, ConnectToAFullListenerTimesOut) {
    // Built by hand because the test needs a backlog of 0, the shortest queue it can ask for.
    Fd full(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(full.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(full.get(), 0));
    // The bind asked for port 0. getsockname() writes the chosen port back into address, which the
    // connects below and the target then use.
    socklen_t length = sizeof address;
    ::getsockname(full.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // Keeps the descriptors open, because closing them would give up the connections that are
    // meant to fill the queue.
    std::vector<Fd> queued;
    bool waits = false;
    for (int i = 0; i < 16 && !waits; ++i) {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (rc != 0 && errno != EINPROGRESS) break;
        // A connection that is still not writable after 500 ms is one the full listener leaves
        // waiting, which is the state wanted. One that completes just fills a place, and the loop
        // adds another, up to 16.
        waits = rc != 0 && !test::waitFor(fd.get(), POLLOUT, 500);
        queued.push_back(std::move(fd));
    }
    // How a full queue behaves depends on the system, so where connections do not wait the test is
    // skipped rather than failed.
    if (!waits) GTEST_SKIP() << "connections to a full listener do not wait here";

    ref_ptr<Socket> socket = new Socket;
    ref_ptr<InetAddress> target = new InetAddress("127.0.0.1", ntohs(address.sin_port));
    ASSERT_TRUE(socket->create(target.get(), 300));
    Error::Clear();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket->connect());
    // Far above the 300 ms asked for, but well below the time the system itself would spend
    // retrying the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(ETIMEDOUT, Error::LastCode()) << Error::LastMessage();
    EXPECT_TRUE(socket->isClosed());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SocketTest, AvailableIsAlwaysZero) {
    ConnectedPair pair = connectToRawPeer(listener);
    writeAll(pair.peer.get(), "data");
    // Gives the data time to arrive, so that the 0 is not merely because nothing was there yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0u, pair.socket->getAvailable());
}

// close() from another thread wakes a read blocked on the connection.
TEST_F(SocketTest, CloseFromAnotherThreadWakesABlockedRead) {
    ConnectedPair pair = connectToRawPeer(listener);
    std::atomic<bool> returned{false};
    // Starts at a value the read cannot return with a 16-byte buffer, so the 0 checked below must
    // have come from read().
    unsigned int count = 99;
    std::thread reader([&] {
        char buffer[16];
        count = pair.socket->read(buffer, sizeof buffer);
        returned = true;
    });
    // Lets the reader get into its blocking call; the check that follows shows that it had not
    // returned by itself before close().
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    pair.socket->close();
    reader.join();
    EXPECT_EQ(0u, count);
    EXPECT_TRUE(pair.socket->isClosed());
    EXPECT_TRUE(seesEnd(pair.peer.get()));
}

// A reader woken by close() while new connections keep taking descriptor
// numbers never reads from one of them: every byte the new peers send
// reaches the new sockets.
TEST_F(SocketTest, WokenReadNeverTouchesAReusedDescriptor) {
    // There is no pause before close(), so it may come before, during or after the start of the
    // read, and all three must give 0. Repeating the round tries more of these orders.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ConnectedPair pair = connectToRawPeer(listener);
        std::thread reader([&] {
            char buffer[4];
            EXPECT_EQ(0u, pair.socket->read(buffer, 4));
        });
        pair.socket->close();
        // The system hands out the lowest free descriptor number, so this connection is likely to
        // get the one just closed. A reader still using the old number would take bytes of "next",
        // and the read below would come up short.
        ConnectedPair next = connectToRawPeer(listener);
        writeAll(next.peer.get(), "next");
        reader.join();
        char buffer[4];
        EXPECT_EQ(4u, next.socket->read(buffer, 4));
        EXPECT_EQ("next", std::string(buffer, 4));
    }
}

TEST_F(SocketTest, CopiesShareTheConnection) {
    ConnectedPair pair = connectToRawPeer(listener);
    ref_ptr<Socket> copy = new Socket(*pair.socket);
    EXPECT_EQ(2u, copy->write("hi", 2));
    EXPECT_EQ("hi", readUpTo(pair.peer.get(), 2));
    copy->close();
    EXPECT_TRUE(pair.socket->isClosed());
    // The peer sees the end even though the original Socket object still exists, because closing
    // one copy closed the connection for both.
    copy = nullptr;
    EXPECT_TRUE(seesEnd(pair.peer.get()));
}

TEST_F(SocketTest, DestroyReturnsToEmpty) {
    ConnectedPair pair = connectToRawPeer(listener);
    // Unlike close(), this also drops the address, so connect() fails as it does on a socket that
    // was never created.
    pair.socket->destroy();
    EXPECT_TRUE(pair.socket->isClosed());
    EXPECT_EQ(nullptr, pair.socket->getInetAddress());
    EXPECT_FALSE(pair.socket->connect());
    EXPECT_TRUE(seesEnd(pair.peer.get()));
}

// ---------------------------------------------------------------------------
// ServerSocket

class ServerSocketTest : public ::testing::Test {
  protected:
    test::LogCapture log;
    // New for each test and not yet listening; the tests choose the address and port themselves.
    ref_ptr<ServerSocket> server = new ServerSocket;
};

TEST_F(ServerSocketTest, AcceptsConnectionsAsOpenSockets) {
    ASSERT_TRUE(server->create("127.0.0.1", 0));
    EXPECT_FALSE(server->isClosed());
    // getPort() gives the port that was asked for, here 0, and getLocalPort() the one the system
    // chose.
    EXPECT_EQ(0, server->getPort());
    unsigned int port = server->getLocalPort();
    ASSERT_NE(0u, port);

    Fd client = rawConnect(port);
    ASSERT_GE(client.get(), 0);
    unsigned int before = Referenced::InstanceCount();
    // accept() returns an object with a reference count of 0, so the caller has to put it in a
    // ref_ptr, or nothing will free it.
    Socket* accepted = server->accept();
    ASSERT_NE(nullptr, accepted);
    EXPECT_EQ(0u, accepted->referenceCount());
    EXPECT_GT(Referenced::InstanceCount(), before);
    {
        // The inner block ends this reference before the instance count is compared and before the
        // client looks for the end of the stream.
        ref_ptr<Socket> held = accepted;
        EXPECT_FALSE(held->isClosed());
        EXPECT_EQ("127.0.0.1", held->getInetAddress()->getIPAddress());
        writeAll(client.get(), bytes({1, 2, 3}));
        char buffer[3];
        EXPECT_EQ(3u, held->read(buffer, 3));
        EXPECT_EQ(3u, held->write(buffer, 3));
        EXPECT_EQ(bytes({1, 2, 3}), readUpTo(client.get(), 3));
    }
    EXPECT_EQ(before, Referenced::InstanceCount());  // letting the ref_ptr go freed it
    EXPECT_TRUE(seesEnd(client.get()));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ServerSocketTest, ListeningRefusesCreateUntilClosed) {
    ASSERT_TRUE(server->create(0));
    unsigned int port = server->getLocalPort();
    // The refused create() must not disturb the listener: the port stays the same, and the raw
    // client below can still connect to it.
    EXPECT_FALSE(server->create(0));
    EXPECT_EQ(port, server->getLocalPort());  // still listening where it was
    Fd client = rawConnect(port);
    EXPECT_GE(client.get(), 0);

    server->close();
    EXPECT_TRUE(server->isClosed());
    EXPECT_EQ(0u, server->getLocalPort());
    EXPECT_EQ(nullptr, server->accept());
    // After close() the same object can listen again, and the connection that follows proves that
    // it does.
    ASSERT_TRUE(server->create(0));
    EXPECT_GE(rawConnect(server->getLocalPort()).get(), 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ServerSocketTest, FailedBindKeepsThePortAndLeavesNoDescriptor) {
    RawListener taken;
    // Counted after the other listener is open, so any difference later can only be a descriptor
    // the failed create() left behind.
    size_t before = test::socketDescriptors().size();
    EXPECT_FALSE(server->create("127.0.0.1", taken.port()));
    EXPECT_TRUE(server->isClosed());
    // The requested port is remembered although the bind failed. The unresolvable name below
    // behaves alike and leaves 1.
    EXPECT_EQ(static_cast<int>(taken.port()), server->getPort());
    EXPECT_EQ(before, test::socketDescriptors().size());
    EXPECT_FALSE(server->create("no-such-host.invalid", 1));
    EXPECT_EQ(1, server->getPort());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ServerSocketTest, CloseFromAnotherThreadWakesABlockedAccept) {
    ASSERT_TRUE(server->create("127.0.0.1", 0));
    std::atomic<bool> returned{false};
    // A marker that is never dereferenced. Starting from nullptr would hide the case where
    // accept() never stored its result.
    Socket* accepted = reinterpret_cast<Socket*>(1);
    std::thread acceptor([&] {
        accepted = server->accept();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    server->close();
    acceptor.join();
    EXPECT_EQ(nullptr, accepted);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ServerSocketTest, EveryDescriptorIsCloseOnExec) {
    ASSERT_TRUE(server->create("127.0.0.1", 0));
    Fd client = rawConnect(server->getLocalPort());
    ref_ptr<Socket> accepted = server->accept();
    ASSERT_TRUE(accepted.valid());
    RawListener peer;
    // Adds a socket opened by connect() to the listening and accepted ones. The check covers every
    // socket of the process, so the raw helpers' descriptors must carry the flag as well; a socket
    // without it would stay open in a program started by exec.
    ConnectedPair pair = connectToRawPeer(peer);
    for (bool cloexec : test::socketDescriptors()) EXPECT_TRUE(cloexec);
}

TEST_F(ServerSocketTest, CopiesShareTheListener) {
    ASSERT_TRUE(server->create("127.0.0.1", 0));
    ref_ptr<ServerSocket> copy = new ServerSocket(*server);
    EXPECT_EQ(server->getLocalPort(), copy->getLocalPort());
    Fd client = rawConnect(server->getLocalPort());
    ref_ptr<Socket> accepted = copy->accept();
    EXPECT_TRUE(accepted.valid());
    copy->close();
    copy = nullptr;
    EXPECT_FALSE(server->isClosed());  // its own flag; the listener is gone
    // Returns at once instead of blocking, although this object still reports itself as not
    // closed. After a copy has been closed, isClosed() alone does not tell whether accept() can
    // work.
    EXPECT_EQ(nullptr, server->accept());
}

}  // namespace
}  // namespace base
}  // namespace zolvi
