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

}  // namespace
}  // namespace base
}  // namespace zolvi
