// White-box tests of the networking internals: the descriptor release rule
// of SocketHolder and the failure paths reached through the platform seams.
#include <apr_network_io.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/pool.h"
#include "core/report.h"
#include "net/net_platform.h"
#include "net/net_test_support.h"
#include "net/socket_holder.h"
#include "support/log_capture.h"
#include "thread/thread_platform.h"
#include "zolvi/base/ConcurrentServer.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/StreamSocket.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

bool descriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A descriptor in use by a call is released only when that call leaves,
// however often the holder is closed meanwhile.
TEST(SocketHolderTest, ReleasesTheDescriptorWhenTheLastCallLeaves) {
    detail::PoolRef pool = detail::NewPool();
    ASSERT_TRUE(pool && pool->get());
    apr_socket_t* socket = nullptr;
    ASSERT_EQ(APR_SUCCESS,
              apr_socket_create(&socket, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool->get()));
    detail::SocketHolder holder(pool, socket);
    const int fd = holder.descriptor();
    ASSERT_GE(fd, 0);

    ASSERT_TRUE(holder.enter());
    ASSERT_TRUE(holder.enter());
    EXPECT_TRUE(holder.close());
    EXPECT_FALSE(holder.close());  // closed once
    EXPECT_TRUE(holder.isClosed());
    EXPECT_FALSE(holder.enter());  // no new call starts
    holder.leave();
    EXPECT_TRUE(descriptorOpen(fd));  // one call still inside
    holder.leave();
    EXPECT_FALSE(descriptorOpen(fd));
}

TEST(SocketHolderTest, CloseWithoutCallsReleasesAtOnce) {
    detail::PoolRef pool = detail::NewPool();
    apr_socket_t* socket = nullptr;
    ASSERT_EQ(APR_SUCCESS,
              apr_socket_create(&socket, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool->get()));
    detail::SocketHolder holder(pool, socket);
    const int fd = holder.descriptor();
    int status = -1;
    EXPECT_TRUE(holder.close(&status));
    EXPECT_EQ(0, status);
    EXPECT_FALSE(descriptorOpen(fd));
}

TEST(NetPlatformSeamTest, FailedCloseOfAServerSocketIsReported) {
    test::LogCapture log;
    ref_ptr<ServerSocket> server = new ServerSocket;
    ASSERT_TRUE(server->create("127.0.0.1", 0));
    detail::FailNextSocketClose(EIO);
    server->close();
    EXPECT_TRUE(server->isClosed());
    EXPECT_EQ(std::vector<std::string>{"WARN: Could not close correctly server socket. " +
                                       detail::platformErrorText(EIO)},
              log.lines());
    EXPECT_TRUE(server->create("127.0.0.1", 0));  // closed all the same
}

TEST(NetPlatformSeamTest, TransferErrorsCloseTheSocket) {
    test::LogCapture log;
    test::RawListener listener;
    {
        test::ConnectedPair pair = test::connectToRawPeer(listener);
        detail::FailNextSend(ECONNRESET);
        EXPECT_EQ(0u, pair.socket->write("abcd", 4));
        EXPECT_TRUE(pair.socket->isClosed());
        EXPECT_TRUE(test::seesEnd(pair.peer.get()));
    }
    {
        test::ConnectedPair pair = test::connectToRawPeer(listener);
        test::writeAll(pair.peer.get(), "abcd");
        detail::FailNextReceive(ECONNRESET);
        ref_ptr<StreamSocket> stream = new StreamSocket(pair.socket.get());
        int value = 5;
        *stream >> value;  // the socket is closed by the failure: nothing logged
        EXPECT_TRUE(pair.socket->isClosed());
    }
    EXPECT_TRUE(log.lines().empty());
}

class IdleServer : public ConcurrentServer {
  public:
    void handleClient(Socket*) override {}

  protected:
    ~IdleServer() override = default;
};

// A server thread that cannot start makes serve() fail: nothing is left
// listening without a thread to accept, the cause is the calling thread's
// Error, and the next serve() works.
TEST(NetPlatformSeamTest, ServeFailsWhenTheServerThreadCannotStart) {
    test::LogCapture log;
    const std::size_t descriptors = test::openDescriptors();
    ref_ptr<IdleServer> server = new IdleServer;
    detail::FailNextThreadCreation(APR_EAGAIN);
    EXPECT_FALSE(server->serve(0));
    EXPECT_EQ(EAGAIN, Error::LastCode());
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(lines[0], Error::LastMessage());
    EXPECT_EQ(0u, server->getLocalPort());
    EXPECT_EQ(descriptors, test::openDescriptors());

    ASSERT_TRUE(server->serve(0));
    test::Fd client = test::rawConnect(server->getLocalPort());
    EXPECT_GE(client.get(), 0);
    server->stop();
}

}  // namespace
}  // namespace base
}  // namespace zolvi
