// What the networking classes leave in Error: the code a program can act
// on, and a message that is the logged line, or, for the failures that log
// nothing, a sentence naming what failed and why. Success leaves Error as
// it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "net/net_test_support.h"
#include "support/log_capture.h"
#include "zolvi/base/ConcurrentServer.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/File.h"
#include "zolvi/base/FileSocket.h"
#include "zolvi/base/InetAddress.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/StreamSocket.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::blockHeader;
using test::ConnectedPair;
using test::connectToRawPeer;
using test::RawListener;
using test::writeAll;

// A port on 127.0.0.1 where nothing listens.
unsigned int unusedPort() {
    // The port number is copied before the listener is destroyed on return, so the caller gets a
    // port that was free a moment ago. A connect to it is refused at once instead of waiting for a
    // time-out.
    RawListener gone;
    return gone.port();
}

// A server that does nothing with its clients. The tests need it for serve, getLocalPort and stop,
// not for what passes over its connections.
class Idle : public ConcurrentServer {
  public:
    void handleClient(Socket*) override {}

  protected:
    // With a protected destructor an Idle can be neither a local variable nor deleted directly;
    // the tests hold it in a ref_ptr.
    ~Idle() override = default;
};

// Gives each test a log capture, a listener for raw peers and a temporary directory, and starts it
// with a cleared Error.
class NetErrorTest : public ::testing::Test {
  protected:
    // Error outlives a single test, so a code left by an earlier one could be taken for the result
    // of this one.
    void SetUp() override { Error::Clear(); }

    test::LogCapture log;
    // Shared by all rows of the failure table. Its port is part of the expected messages, which is
    // why the port is read once before the table is built.
    RawListener listener;
    test::TempDir dir;
};

// Each failing operation with the code it gives. `logged`: the failure
// writes its line, and the message is the last line written; otherwise
// nothing is logged and the message is the sentence given.
TEST_F(NetErrorTest, FailuresGiveTheirCodeAndMessage) {
    const std::string port = std::to_string(listener.port());
    // Taken once, because both the connect and the expected message of the first row need the same
    // number.
    const unsigned int refusedPort = unusedPort();
    struct Case {
        const char* what;
        // The operation runs inside this function, together with its setup. Where a step before
        // the failing call can itself fail, the row returns false, so a broken setup is reported
        // and not mistaken for the expected failure.
        std::function<bool()> fails;  // true when the result says "failed"
        int code;
        bool logged;
        std::string message;
    } cases[] = {
        {"connect refused",
         [&] {
             // create has to succeed and connect has to fail. The && gives false when create
             // already fails, so only a refused connect passes.
             ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", refusedPort);
             ref_ptr<Socket> socket = new Socket;
             return socket->create(address.get(), 2000) && !socket->connect();
         },
         ECONNREFUSED, false,
         "WARN: Could not connect to 127.0.0.1:" + std::to_string(refusedPort) +
             ". Connection refused"},
        {"create without an address",
         [] { return !ref_ptr<Socket>(new Socket)->create(nullptr, -1); }, EINVAL, false,
         "WARN: Could not create a socket. No address given"},
        {"connect without create", [] { return !ref_ptr<Socket>(new Socket)->connect(); }, EINVAL,
         false, "WARN: Could not connect. The socket is not created"},
        {"connect on an open socket",
         [&] {
             // The pair's socket is connected already, so this is a second connect. The message
             // names the peer's address, which the row for a socket that was never created cannot
             // do.
             ConnectedPair pair = connectToRawPeer(listener);
             return !pair.socket->connect();
         },
         EINVAL, false,
         "WARN: Could not connect to 127.0.0.1:" + port + ". The socket is connected already"},
        {"bind to a port in use",
         [&] {
             // The fixture's listener holds this port on the same address for the whole test, so
             // the bind must collide with it.
             ref_ptr<ServerSocket> server = new ServerSocket;
             return !server->create("127.0.0.1", listener.port());
         },
         EADDRINUSE, false,
         "WARN: Could not listen on 127.0.0.1:" + port + ". Address already in use"},
        {"serve a port in use",
         [&] {
             ref_ptr<Idle> server = new Idle;
             return !server->serve(static_cast<int>(listener.port()));
         },
         EADDRINUSE, false,
         "WARN: Could not listen on 0.0.0.0:" + port + ". Address already in use"},
        {"accept on a closed server socket",
         [] { return ref_ptr<ServerSocket>(new ServerSocket)->accept() == nullptr; }, EINVAL, false,
         "WARN: Could not accept a connection. The server socket is not listening"},
        {"read after the peer closed",
         [&] {
             ConnectedPair pair = connectToRawPeer(listener);
             // Closing the peer before it sends anything puts the end of the stream between two
             // values. That gives ESHUTDOWN, while an end inside a value gives ECONNRESET, as in
             // the next row.
             pair.peer.reset();
             char buffer[4];
             return pair.socket->read(buffer, 4) == 0;
         },
         ESHUTDOWN, false,
         "WARN: Could not receive from 127.0.0.1:" + port + ". The peer closed the connection"},
        {"read after the peer closed in the middle of the value",
         [&] {
             ConnectedPair pair = connectToRawPeer(listener);
             // Two of the four requested bytes arrive before the end. read reports the 2 bytes it
             // got, and the code ECONNRESET tells the caller that the value is incomplete.
             writeAll(pair.peer.get(), test::bytes({0, 0}));
             pair.peer.reset();
             char buffer[4];
             return pair.socket->read(buffer, 4) == 2;
         },
         ECONNRESET, false,
         "WARN: Could not receive from 127.0.0.1:" + port + ". The peer closed the connection"},
        {"stream read after the peer closed (the closed socket is silent)",
         [&] {
             ConnectedPair pair = connectToRawPeer(listener);
             pair.peer.reset();
             ref_ptr<StreamSocket> stream = new StreamSocket(pair.socket.get());
             int value = 0;
             *stream >> value;
             // The extraction operator returns no success flag, so the row checks the failed read
             // by its effect on the socket: it has been closed.
             return pair.socket->isClosed();
         },
         ESHUTDOWN, false,
         "WARN: Could not receive from 127.0.0.1:" + port + ". The peer closed the connection"},
        {"read on a socket that is not open",
         [&] {
             ConnectedPair pair = connectToRawPeer(listener);
             // Closing our own end first gives ENOTCONN, not ESHUTDOWN. The message still names
             // the peer, so the socket has to keep its address after close.
             pair.socket->close();
             char buffer[4];
             return pair.socket->read(buffer, 4) == 0;
         },
         ENOTCONN, false,
         "WARN: Could not receive from 127.0.0.1:" + port + ". The socket is not open"},
        {"a read that times out",
         [&] {
             // The peer stays open and silent while the read waits, so the time-out of 100 set
             // here is what ends it.
             ConnectedPair pair = connectToRawPeer(listener, 100);
             char buffer[4];
             return pair.socket->read(buffer, 4) == 0;
         },
         ETIMEDOUT, false,
         "WARN: Could not receive from 127.0.0.1:" + port + ". Connection timed out"},
        {"stream on a closed socket",
         [&] {
             ConnectedPair pair = connectToRawPeer(listener);
             pair.socket->close();
             // The insertion operator reports nothing, so the function returns true and the row
             // rests on the code and the logged line. The same line serves a null socket in the
             // next row; only the code, ENOTCONN against EINVAL, tells the two apart.
             ref_ptr<StreamSocket> stream = new StreamSocket(pair.socket.get());
             *stream << 1;
             return true;
         },
         ENOTCONN, true, "WARN: Invalid or closed Socket"},
        {"stream without a socket",
         [] {
             ref_ptr<StreamSocket> stream = new StreamSocket(nullptr);
             *stream << 1;
             return true;
         },
         EINVAL, true, "WARN: Invalid or closed Socket"},
        {"a string length above the limit",
         [&] {
             ConnectedPair pair = connectToRawPeer(listener);
             // A string starts with a four-byte length. Four 0xFF bytes announce 4294967295 bytes
             // with no text behind them, so the length must be refused before any text is awaited,
             // and the caller's string must keep its value.
             writeAll(pair.peer.get(), test::bytes({0xFF, 0xFF, 0xFF, 0xFF}));
             ref_ptr<StreamSocket> stream = new StreamSocket(pair.socket.get());
             std::string text = "unchanged";
             *stream >> text;
             return text == "unchanged";
         },
         EMSGSIZE, true, "WARN: Error while reading string from socket"},
        {"a block length above the limit",
         [&] {
             ConnectedPair pair = connectToRawPeer(listener);
             // The arguments are file size, block size, block number and data length, as the
             // expected messages of these rows show. Here the first three describe a valid
             // one-byte file, and the data length alone exceeds the limit of 268435456.
             writeAll(pair.peer.get(), blockHeader(1, 1, 0, 0xFFFFFFFF));
             ref_ptr<File> file = new File;
             if (!file->open(dir / "limit", File::WRITE | File::CREATE | File::TRUNCATE))
                 return false;
             ref_ptr<FileSocket> blocks = new FileSocket(pair.socket.get());
             return blocks->get(file) == -1;
         },
         EMSGSIZE, true,
         "WARN: Refused to receive 4294967295 bytes from the address 127.0.0.1: the limit is "
         "268435456 bytes"},
        {"a block outside the file it announces",
         [&] {
             ConnectedPair pair = connectToRawPeer(listener);
             // Block 11 of 10 bytes would start at offset 110, past the file's 100 bytes. It is
             // refused although it carries no data at all.
             writeAll(pair.peer.get(), blockHeader(100, 10, 11, 0));
             ref_ptr<File> file = new File;
             if (!file->open(dir / "placed", File::WRITE | File::CREATE | File::TRUNCATE))
                 return false;
             ref_ptr<FileSocket> blocks = new FileSocket(pair.socket.get());
             return blocks->get(file) == -1;
         },
         EPROTO, true,
         "WARN: Refused block 11 of 10 bytes with 0 bytes of data from the address 127.0.0.1: it "
         "lies outside the file of 100 bytes"},
        {"a block out of order (the cause, under the transfer's line)",
         [&] {
             ConnectedPair pair = connectToRawPeer(listener);
             // The header is sound in itself: block 1 of 4 bytes covers offsets 4 to 7 of an
             // 8-byte file. It is refused because block 0 has not come yet.
             writeAll(pair.peer.get(), blockHeader(8, 4, 1, 4) + "efgh");
             ref_ptr<File> file = new File;
             if (!file->open(dir / "order", File::WRITE | File::CREATE | File::TRUNCATE))
                 return false;
             ref_ptr<FileSocket> blocks = new FileSocket(pair.socket.get());
             // receive logs the cause first and its own line after it. The last line, and so the
             // message, is the one about retrying, while the code still tells the cause.
             return !blocks->receive(file, 3);
         },
         EPROTO, true, "WARN: FileSocket::receive error, retrying"},
        {"a file above the largest size",
         [&] {
             // The limit belongs to the class and not to one FileSocket. The destructor sets it
             // back on each way out, the early return included, so the limit of 10 does not reach
             // later rows.
             struct Limit {
                 ~Limit() { FileSocket::SetMaxFileSize(0); }
             } limit;
             FileSocket::SetMaxFileSize(10);
             ConnectedPair pair = connectToRawPeer(listener);
             // Eleven bytes are one more than the limit. The block itself is well formed and
             // carries its four bytes, so the announced file size is the only ground for refusal.
             writeAll(pair.peer.get(), blockHeader(11, 4, 0, 4) + "abcd");
             ref_ptr<File> file = new File;
             if (!file->open(dir / "large", File::WRITE | File::CREATE | File::TRUNCATE))
                 return false;
             ref_ptr<FileSocket> blocks = new FileSocket(pair.socket.get());
             return blocks->get(file) == -1;
         },
         EFBIG, true,
         "WARN: Refused a file of 11 bytes from the address 127.0.0.1: the limit is 10 bytes"},
        {"a file transfer cut by the peer (the cause, under the transfer's line)",
         [&] {
             ConnectedPair pair = connectToRawPeer(listener);
             // Only the first ten bytes go out before the peer closes, so the receiver is left
             // waiting in the middle of the transfer and the cause is ECONNRESET.
             writeAll(pair.peer.get(), blockHeader(100, 50, 0, 50).substr(0, 10));
             pair.peer.reset();
             ref_ptr<File> file = new File;
             if (!file->open(dir / "cut", File::WRITE | File::CREATE | File::TRUNCATE))
                 return false;
             ref_ptr<FileSocket> blocks = new FileSocket(pair.socket.get());
             return !blocks->receive(file, 3);
         },
         ECONNRESET, true, "WARN: FileSocket::receive error, retrying"},
        {"sending a file that is not open",
         [&] {
             ConnectedPair pair = connectToRawPeer(listener);
             ref_ptr<FileSocket> blocks = new FileSocket(pair.socket.get());
             // The File was never opened, so send has to refuse it before anything is put on the
             // connection.
             return !blocks->send(new File, 3);
         },
         EINVAL, false, "WARN: Could not send the file. It is not open"},
        {"a block beyond the end of the file",
         [&] {
             test::writeText(dir / "short", "four");
             ref_ptr<File> file = new File;
             if (!file->open(dir / "short", File::READ)) return false;
             ConnectedPair pair = connectToRawPeer(listener);
             ref_ptr<FileSocket> blocks = new FileSocket(pair.socket.get());
             // Blocks count from 0, so block 2 of 4 bytes starts at offset 8, while the file holds
             // only the 4 bytes of "four".
             return !blocks->put(file, 2, 4);
         },
         EINVAL, false, "WARN: Could not send block 2. It starts beyond the end of the file"},
    };
    // The rows run in order on the same fixture. What they share is cleaned up first, so each one
    // is judged only by its own failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The result is dropped on purpose: the call empties the capture, so the lines read after
        // the operation belong to this row alone.
        log.lines();
        // Without this, an operation that fails but forgets to set Error could pass on the code of
        // the row before it.
        Error::Clear();
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(c.code, Error::LastCode()) << Error::LastMessage();
        EXPECT_EQ(c.message, Error::LastMessage());
        std::vector<std::string> lines = log.lines();
        if (c.logged) {
            // An assertion and not an expectation, because back() on an empty vector is undefined.
            // It ends the whole test, so the rows after it do not run.
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), Error::LastMessage());
        } else {
            // This covers the setup as well: connecting the pair and opening files must be silent
            // too.
            EXPECT_EQ(std::vector<std::string>{}, lines);
        }
    }
}

// A name that does not resolve gives the resolver's own code (the runtime
// numbers them from 670000) and its text, and nothing is logged; the empty
// address it leaves refuses every question with EINVAL.
TEST_F(NetErrorTest, AnUnresolvableNameGivesTheResolversAnswer) {
    // The top-level domain .invalid is reserved and does not resolve. A constructor has no result
    // to return, so Error is the only place where this failure shows.
    ref_ptr<InetAddress> address = new InetAddress("no-such-host.invalid", 80);
    EXPECT_GE(Error::LastCode(), 670000);
    // Together with the line above this accepts 670000 to 719999. The exact code depends on the
    // resolver's answer, so the test does not fix it.
    EXPECT_LT(Error::LastCode(), 720000);
    const std::string prefix = "WARN: Could not resolve no-such-host.invalid. ";
    // Only the beginning is compared, because the text after it comes from the resolver and
    // differs between systems. The next check makes sure that some text does follow.
    EXPECT_EQ(prefix, Error::LastMessage().substr(0, prefix.size()));
    EXPECT_GT(Error::LastMessage().size(), prefix.size());

    // Error is not cleared between these questions. The resolver's code is still there, so seeing
    // EINVAL proves that the question set it anew.
    EXPECT_EQ("", address->getIPAddress());
    EXPECT_EQ(EINVAL, Error::LastCode());
    EXPECT_EQ("WARN: Could not getIPAddress. The address did not resolve", Error::LastMessage());
    EXPECT_EQ(0u, address->getPort());
    EXPECT_EQ("WARN: Could not get the port. The address did not resolve", Error::LastMessage());

    ref_ptr<Socket> socket = new Socket;
    // The address object exists but holds no result, so the sentence differs from the one for a
    // null address.
    EXPECT_FALSE(socket->create(address.get(), -1));
    EXPECT_EQ(EINVAL, Error::LastCode());
    EXPECT_EQ("WARN: Could not create a socket. The address did not resolve", Error::LastMessage());
    EXPECT_EQ(std::vector<std::string>{}, log.lines());
}

// A whole session of successful operations leaves an earlier failure where
// it was.
TEST_F(NetErrorTest, SuccessLeavesErrorUnchanged) {
    // This failure plants the marker that the rest of the test must leave alone. It has to fail,
    // or the comparison at the end would prove nothing.
    ASSERT_FALSE(ref_ptr<Socket>(new Socket)->create(nullptr, -1));
    const int code = Error::LastCode();
    const std::string message = Error::LastMessage();

    // Nothing connects to port 1; the object is only asked for its address and host name.
    ref_ptr<InetAddress> loopback = new InetAddress("127.0.0.1", 1);
    EXPECT_EQ("127.0.0.1", loopback->getIPAddress());
    EXPECT_FALSE(loopback->getHostName().empty());
    EXPECT_EQ("127.0.0.1", InetAddress::GetIPAddress("localhost"));
    EXPECT_FALSE(InetAddress::GetHostName().empty());

    ref_ptr<ServerSocket> server = new ServerSocket;
    // Port 0 lets the system choose a free one, which getLocalPort then tells the client.
    ASSERT_TRUE(server->create("127.0.0.1", 0));
    ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", server->getLocalPort());
    ref_ptr<Socket> client = new Socket;
    ASSERT_TRUE(client->create(address.get(), 5000));
    // The connect completes against the listening socket's queue, so one thread can connect first
    // and accept afterwards.
    ASSERT_TRUE(client->connect());
    ref_ptr<Socket> accepted = server->accept();
    ASSERT_TRUE(accepted.valid());
    ref_ptr<StreamSocket> out = new StreamSocket(client.get());
    ref_ptr<StreamSocket> in = new StreamSocket(accepted.get());
    *out << true << 'c' << 42 << 1.5 << "text" << std::string("a longer string than fits inline");
    // The starting values differ from what is sent, so a value that was not received cannot pass
    // the check.
    bool flag = false;
    char letter = 0;
    int number = 0;
    double real = 0;
    std::string first, second;
    *in >> flag >> letter >> number >> real >> first >> second;
    EXPECT_TRUE(flag && letter == 'c' && number == 42 && real == 1.5 && first == "text");

    test::writeText(dir / "source", "contents");
    ref_ptr<File> source = new File;
    ref_ptr<File> target = new File;
    ASSERT_TRUE(source->open(dir / "source", File::READ));
    ASSERT_TRUE(target->open(dir / "target", File::WRITE | File::CREATE | File::TRUNCATE));
    ref_ptr<FileSocket> sender = new FileSocket(client.get());
    ref_ptr<FileSocket> receiver = new FileSocket(accepted.get());
    // Both ends run on this thread, so send has to finish before receive begins. That works
    // because the eight bytes of contents fit in the connection's buffers.
    EXPECT_TRUE(sender->send(source, 3));
    EXPECT_TRUE(receiver->receive(target, 3));
    client->close();
    server->close();

    ref_ptr<Idle> served = new Idle;
    ASSERT_TRUE(served->serve(0));
    ref_ptr<InetAddress> servedAddress = new InetAddress("127.0.0.1", served->getLocalPort());
    ref_ptr<Socket> visitor = new Socket;
    ASSERT_TRUE(visitor->create(servedAddress.get(), 5000));
    ASSERT_TRUE(visitor->connect());
    // Stopping the server is part of the session too: ending its work must not count as a failure
    // in Error.
    served->stop();

    // Both parts are compared, since a success that resets the code but not the message, or the
    // reverse, would break the rule as well.
    EXPECT_EQ(code, Error::LastCode());
    EXPECT_EQ(message, Error::LastMessage());
}

}  // namespace
}  // namespace base
}  // namespace zolvi
