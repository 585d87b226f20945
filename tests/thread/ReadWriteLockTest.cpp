/*
 * Tests ReadWriteLock and its two guards: a lock has to be created before use, readers share it,
 * and a writer needs it alone. Refused or impossible calls return false and mostly write a
 * warning, so many tests check the captured log beside the result. Reading the log also empties
 * it, which is why tests that need the lines twice keep them in a variable. Copies share one
 * platform lock, and a guard remembers whether it got the lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/log_capture.h"
#include "thread/thread_test_support.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/ReadWriteLock.h"
#include "zolvi/base/ref_ptr.h"

using zolvi::base::ReadWriteLock;
using zolvi::base::ScopedReadLock;
using zolvi::base::ScopedWriteLock;
using zolvi::base::ref_ptr;
using zolvi::test::StartsWith;

TEST(ReadWriteLockTest, EveryOperationBeforeCreateFailsWithItsLine) {
    zolvi::test::LogCapture log;
    ref_ptr<ReadWriteLock> lock = new ReadWriteLock;
    // Pointers to member functions let one loop run all five calls, each paired with the exact
    // line it must write.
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
        // The outer parentheses are required, because a call binds tighter than the .* operator.
        EXPECT_FALSE(((*lock).*c.operation)());
        // Exactly one line is expected in each round, so the lines of earlier rounds must be gone
        // by now.
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
    // Unlike the five calls above, unlock fails here without writing a line.
    EXPECT_FALSE(lock->unlock());
    EXPECT_TRUE(log.lines().empty());
}

TEST(ReadWriteLockTest, ReadersShareAndKeepTheWriterOut) {
    ref_ptr<ReadWriteLock> lock = new ReadWriteLock;
    ASSERT_TRUE(lock->create());
    bool firstRead = false;
    bool secondRead = false;
    // The two read locks may be taken in either order or overlap. Neither is released here, so
    // both holds are still there when the writer tries.
    std::thread reader([&] { secondRead = lock->lockRead(); });
    firstRead = lock->lockRead();
    reader.join();
    ASSERT_TRUE(firstRead);
    ASSERT_TRUE(secondRead);

    // Capturing starts after the read locks, so the refused write is the only line, although it is
    // written from another thread.
    zolvi::test::LogCapture log;
    bool wrote = true;
    std::thread writer([&] { wrote = lock->tryLockWrite(); });
    writer.join();
    EXPECT_FALSE(wrote);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The line goes on after this prefix with text the test does not fix, so only its start is
    // compared.
    EXPECT_TRUE(StartsWith(lines[0], "WARN: Could not tryLockWrite ReadWriteLock. ")) << lines[0];

    // unlock() releases a read hold; the other reader's hold goes the same way.
    EXPECT_TRUE(lock->unlock());
    EXPECT_TRUE(lock->unlock());
    // This succeeds only when both read holds are gone; a single one left over would keep the
    // writer out.
    EXPECT_TRUE(lock->tryLockWrite());
    // Starts as true, so the false checked below must come from tryLockRead.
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
    // The second create is refused and leaves the existing lock usable, as the destroy that
    // follows shows. After destroy the same object can be created again.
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
    // The destructor takes the same path as a call to destroy, so an object whose lock was never
    // created writes that warning when it goes.
    lock = nullptr;
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: ReadWriteLock not created. Could not destroy."});
}

TEST(ReadWriteLockTest, CopiesShareOneLockReleasedOnce) {
    zolvi::test::LogCapture log;
    ref_ptr<ReadWriteLock> original = new ReadWriteLock;
    ASSERT_TRUE(original->create());
    ref_ptr<ReadWriteLock> copy = new ReadWriteLock(*original);
    // The write lock is taken through the original and refuses a reader that comes through the
    // copy, so both objects must lead to the same lock.
    ASSERT_TRUE(original->lockWrite());
    bool read = true;
    std::thread reader([&] { read = copy->tryLockRead(); });
    reader.join();
    EXPECT_FALSE(read);
    EXPECT_TRUE(original->unlock());
    original = nullptr;  // the copy still uses the lock
    EXPECT_TRUE(copy->lockRead());
    EXPECT_TRUE(copy->unlock());
    // Returns true because the lock was still there: letting the original go did not destroy it
    // for the copy.
    EXPECT_TRUE(copy->destroy());
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(lines.front(), "WARN: Copy constructor not implemented for Referenced objects");
    EXPECT_EQ(lines.size(), 2u);  // and the busy report of tryLockRead
}

TEST(ReadWriteLockTest, ScopedGuardsHoldTheLockForTheirBlock) {
    zolvi::test::LogCapture log;
    ref_ptr<ReadWriteLock> lock = new ReadWriteLock;
    ASSERT_TRUE(lock->create());
    {
        ScopedReadLock first(lock);
        ScopedReadLock second(lock.get());  // readers share
        EXPECT_TRUE(first.isLocked());
        EXPECT_TRUE(second.isLocked());
        // Two read holds are active here, both from this thread, and the writer is turned away
        // without waiting.
        EXPECT_FALSE(lock->tryLockWrite());
    }
    // Succeeds only if both guards gave up their hold at the end of the block.
    EXPECT_TRUE(lock->tryLockWrite());
    EXPECT_TRUE(lock->unlock());
    {
        ScopedWriteLock writer(lock);
        EXPECT_TRUE(writer.isLocked());
        EXPECT_FALSE(lock->tryLockRead());
    }
    EXPECT_TRUE(lock->tryLockRead());
    EXPECT_TRUE(lock->unlock());
    // Left by an exception, the block still lets the lock go.
    try {
        ScopedWriteLock writer(lock);
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    // A try call is used so that a lock left behind by the exception fails the test and does not
    // block it.
    EXPECT_TRUE(lock->tryLockWrite());
    EXPECT_TRUE(lock->unlock());
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);  // the two refused try calls
    EXPECT_TRUE(StartsWith(lines[0], "WARN: Could not tryLockWrite ReadWriteLock. ")) << lines[0];
    EXPECT_TRUE(StartsWith(lines[1], "WARN: Could not tryLockRead ReadWriteLock. ")) << lines[1];
}

TEST(ReadWriteLockTest, GuardsOnALockNotCreatedHoldNothing) {
    zolvi::test::LogCapture log;
    ref_ptr<ReadWriteLock> lock = new ReadWriteLock;
    {
        ScopedReadLock reader(lock);
        EXPECT_FALSE(reader.isLocked());
        ScopedWriteLock writer(lock);
        EXPECT_FALSE(writer.isLocked());
        // A guard on a null pointer is allowed: it holds nothing and adds no line, so only two
        // lines are expected below.
        ScopedReadLock none(static_cast<ReadWriteLock*>(nullptr));
        EXPECT_FALSE(none.isLocked());
    }
    // The failed locks write their lines; nothing is unlocked afterwards.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARN: ReadWriteLock not created. Could not lockRead.",
                               "WARN: ReadWriteLock not created. Could not lockWrite.",
                           }));
    // The last message is kept apart from the captured lines: it is still there after they were
    // read, with the same "WARN: " prefix.
    EXPECT_EQ(zolvi::base::Error::LastMessage(),
              "WARN: ReadWriteLock not created. Could not lockWrite.");
    lock->create();  // so that letting it go writes nothing
}

TEST(ReadWriteLockTest, WriteGuardWaitsForTheReaders) {
    ref_ptr<ReadWriteLock> lock = new ReadWriteLock;
    ASSERT_TRUE(lock->create());
    std::atomic<bool> written{false};
    // Declared outside the block so that it can be joined after the read guard has gone. A join
    // inside the block would never return, since the writer waits for that guard.
    std::thread writer;
    {
        ScopedReadLock reader(lock);
        writer = std::thread([&] {
            ScopedWriteLock guard(lock);
            // Runs only once the guard's constructor has returned, so written stays false for as
            // long as the writer is waiting.
            written = guard.isLocked();
        });
        // Gives the writer time to reach the lock. If it starts late, written is still false and
        // the check holds, so a slow machine cannot make this test fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(written.load());
    }
    writer.join();
    EXPECT_TRUE(written.load());
}
