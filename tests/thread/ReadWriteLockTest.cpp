#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.h"
#include "thread/thread_test_support.h"
#include "zolvi/base/ReadWriteLock.h"
#include "zolvi/base/ref_ptr.h"

using zolvi::base::ReadWriteLock;
using zolvi::base::ref_ptr;
using zolvi::test::StartsWith;

TEST(ReadWriteLockTest, EveryOperationBeforeCreateFailsWithItsLine) {
    zolvi::test::LogCapture log;
    ref_ptr<ReadWriteLock> lock = new ReadWriteLock;
    const struct {
        bool (ReadWriteLock::*operation)();
        const char* line;
    } cases[] = {
        {&ReadWriteLock::lockRead, "WARN: ReadWriteLock not created. Could not lockRead."},
        {&ReadWriteLock::tryLockRead, "WARN: ReadWriteLock not created. Could not tryLockRead."},
        {&ReadWriteLock::lockWrite, "WARN: ReadWriteLock not created. Could not lockWrite."},
        {&ReadWriteLock::tryLockWrite, "WARN: ReadWriteLock not created. Could not tryLockWrite."},
        {&ReadWriteLock::destroy, "WARN: ReadWriteLock not created. Could not destroy."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_FALSE(((*lock).*c.operation)());
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
    EXPECT_FALSE(lock->unlock());
    EXPECT_TRUE(log.lines().empty());
}

TEST(ReadWriteLockTest, ReadersShareAndKeepTheWriterOut) {
    ref_ptr<ReadWriteLock> lock = new ReadWriteLock;
    ASSERT_TRUE(lock->create());
    bool firstRead = false;
    bool secondRead = false;
    std::thread reader([&] { secondRead = lock->lockRead(); });
    firstRead = lock->lockRead();
    reader.join();
    ASSERT_TRUE(firstRead);
    ASSERT_TRUE(secondRead);

    zolvi::test::LogCapture log;
    bool wrote = true;
    std::thread writer([&] { wrote = lock->tryLockWrite(); });
    writer.join();
    EXPECT_FALSE(wrote);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(StartsWith(lines[0], "WARN: Could not tryLockWrite ReadWriteLock. ")) << lines[0];

    // unlock() releases a read hold; the other reader's hold goes the same way.
    EXPECT_TRUE(lock->unlock());
    EXPECT_TRUE(lock->unlock());
    EXPECT_TRUE(lock->tryLockWrite());
    bool read = true;
    std::thread lateReader([&] { read = lock->tryLockRead(); });
    lateReader.join();
    EXPECT_FALSE(read);
    EXPECT_TRUE(lock->unlock());
}

TEST(ReadWriteLockTest, CreateTwiceAndDestroyCycle) {
    zolvi::test::LogCapture log;
    ref_ptr<ReadWriteLock> lock = new ReadWriteLock;
    ASSERT_TRUE(lock->create());
    EXPECT_FALSE(lock->create());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: ReadWriteLock is already created"});
    EXPECT_TRUE(lock->destroy());
    ASSERT_TRUE(lock->create());
    EXPECT_TRUE(lock->lockWrite());
    EXPECT_TRUE(lock->unlock());
    lock = nullptr;  // the destructor destroys the created lock quietly
    EXPECT_TRUE(log.lines().empty());
}

TEST(ReadWriteLockTest, DestroyingAnObjectWithoutALockWarns) {
    zolvi::test::LogCapture log;
    ref_ptr<ReadWriteLock> lock = new ReadWriteLock;
    lock = nullptr;
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: ReadWriteLock not created. Could not destroy."});
}

TEST(ReadWriteLockTest, CopiesShareOneLockReleasedOnce) {
    zolvi::test::LogCapture log;
    ref_ptr<ReadWriteLock> original = new ReadWriteLock;
    ASSERT_TRUE(original->create());
    ref_ptr<ReadWriteLock> copy = new ReadWriteLock(*original);
    ASSERT_TRUE(original->lockWrite());
    bool read = true;
    std::thread reader([&] { read = copy->tryLockRead(); });
    reader.join();
    EXPECT_FALSE(read);
    EXPECT_TRUE(original->unlock());
    original = nullptr;  // the copy still uses the lock
    EXPECT_TRUE(copy->lockRead());
    EXPECT_TRUE(copy->unlock());
    EXPECT_TRUE(copy->destroy());
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(lines.front(), "WARN: Copy constructor not implemented for Referenced objects");
    EXPECT_EQ(lines.size(), 2u);  // and the busy report of tryLockRead
}
