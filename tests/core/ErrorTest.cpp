// The calling thread's last failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/MemoryPool.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/ref_ptr.h"

namespace zb = zolvi::base;
using zb::Error;

namespace {

const char kNullPoolLine[] = "WARN: MemoryPool not created. Could not allocate";

// Fails the way a pool does when it could not be made: a child whose parent
// pool was destroyed first holds null, and allocating from it fails without
// a line.
void failOnce() {
    zb::ref_ptr<zb::MemoryPool> parent = new zb::MemoryPool;
    zb::ref_ptr<zb::MemoryPool> child = new zb::MemoryPool(parent.get());
    parent = nullptr;
    EXPECT_EQ(child->alloc(16), nullptr);
}

}  // namespace

TEST(ErrorTest, FailureIsRecordedEvenWithoutALineAndSuccessLeavesItAlone) {
    zolvi::test::LogCapture log;
    zb::setNotifyLevel(zb::DEBUG);
    Error::Clear();
    EXPECT_EQ(Error::LastCode(), 0);
    EXPECT_EQ(Error::LastMessage(), "");

    failOnce();
    EXPECT_EQ(Error::LastCode(), EINVAL);
    EXPECT_EQ(Error::LastMessage(), kNullPoolLine);
    EXPECT_TRUE(log.lines().empty()) << "a failure that is silent by rule wrote a line";

    zb::ref_ptr<zb::MemoryPool> pool = new zb::MemoryPool;
    EXPECT_NE(pool->alloc(64), nullptr);
    EXPECT_EQ(Error::LastCode(), EINVAL) << "a success changed the record";
    EXPECT_EQ(Error::LastMessage(), kNullPoolLine);

    Error::Clear();
    EXPECT_EQ(Error::LastCode(), 0);
    EXPECT_EQ(Error::LastMessage(), "");
}

TEST(ErrorTest, EachThreadSeesOnlyItsOwnFailures) {
    Error::Clear();
    constexpr int kThreads = 8;
    std::vector<int> codes(kThreads, -1);
    std::vector<std::string> messages(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &codes, &messages] {
            // Threads with an even index fail, the others only look.
            if (i % 2 == 0) failOnce();
            codes[i] = Error::LastCode();
            messages[i] = Error::LastMessage();
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(codes[i], i % 2 == 0 ? EINVAL : 0);
        EXPECT_EQ(messages[i], i % 2 == 0 ? kNullPoolLine : "");
    }
    EXPECT_EQ(Error::LastCode(), 0) << "a failure of another thread reached this one";
    EXPECT_EQ(Error::LastMessage(), "");
}
