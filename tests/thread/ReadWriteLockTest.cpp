/*
 * Checks a reader-writer lock through its plain calls and through its scoped guards. The plain
 * calls need create() first and otherwise fail, while a guard creates a missing lock itself. A
 * refusal shows in the false result and mostly in a logged line; reading lines() also empties the
 * capture, so each check sees just what was logged since the one before. Whether a hold keeps
 * others out is probed with try calls, often from a second thread, since these return instead of
 * waiting. A probe that succeeds takes a real hold and has to be unlocked before the next step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
    // Pointers to members let one loop run all five calls. unlock() is checked apart, because it
    // fails without logging a line.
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
        // Exactly one line per call; reading it empties the capture for the next case.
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
    // The two read locks may be taken in either order, and neither may wait for the other.
    std::thread reader([&] { secondRead = lock->lockRead(); });
    firstRead = lock->lockRead();
    reader.join();
    // Asserted only after the join: an ASSERT returns from the test, and destroying a thread not
    // yet joined ends the program.
    ASSERT_TRUE(firstRead);
    ASSERT_TRUE(secondRead);

    zolvi::test::LogCapture log;
    // Starts as true, so the check passes only if the writer really stored a refusal.
    bool wrote = true;
    std::thread writer([&] { wrote = lock->tryLockWrite(); });
    writer.join();
    EXPECT_FALSE(wrote);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the fixed start of the line is compared; the text after it is left open.
    EXPECT_TRUE(StartsWith(lines[0], "WARN: Could not tryLockWrite ReadWriteLock. ")) << lines[0];

    // unlock() releases a read hold; the other reader's hold goes the same way.
    EXPECT_TRUE(lock->unlock());
    EXPECT_TRUE(lock->unlock());
    // Succeeds only when both read holds are gone, and then serves as the write hold that must
    // refuse the late reader.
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
    // The refused second create() leaves the first lock intact, as the destroy() below still
    // succeeds.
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
    // Dropping the only reference runs the destructor, which tries to destroy a lock that was
    // never created and logs that.
    lock = nullptr;
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: ReadWriteLock not created. Could not destroy."});
}

TEST(ReadWriteLockTest, CopiesShareOneLockReleasedOnce) {
    zolvi::test::LogCapture log;
    ref_ptr<ReadWriteLock> original = new ReadWriteLock;
    ASSERT_TRUE(original->create());
    // Copying logs a warning, yet the copy works on the same lock: a write hold taken through the
    // original refuses a reader that comes through the copy.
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
    // Kept in a local because both checks need the lines and a second lines() call would find
    // none.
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
        // A guard takes a raw pointer as well as a ref_ptr.
        ScopedReadLock second(lock.get());  // readers share
        EXPECT_TRUE(first.isLocked());
        EXPECT_TRUE(second.isLocked());
        EXPECT_FALSE(lock->tryLockWrite());
    }
    EXPECT_TRUE(lock->tryLockWrite());
    // Without this release the write guard below would wait forever for the probe's own hold.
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
        // Unwinding destroys the guard before the handler runs, so the lock is free again by the
        // probe below.
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lock->tryLockWrite());
    EXPECT_TRUE(lock->unlock());
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);  // the two refused try calls
    EXPECT_TRUE(StartsWith(lines[0], "WARN: Could not tryLockWrite ReadWriteLock. ")) << lines[0];
    EXPECT_TRUE(StartsWith(lines[1], "WARN: Could not tryLockRead ReadWriteLock. ")) << lines[1];
}

TEST(ReadWriteLockTest, WriteGuardWaitsForTheReaders) {
    ref_ptr<ReadWriteLock> lock = new ReadWriteLock;
    ASSERT_TRUE(lock->create());
    std::atomic<bool> written{false};
    // Declared outside the block, because the writer can finish only after the read guard is gone;
    // joining inside the block would deadlock.
    std::thread writer;
    {
        ScopedReadLock reader(lock);
        writer = std::thread([&] {
            ScopedWriteLock guard(lock);
            // Runs only once the guard's constructor has returned, so the flag stays false for as
            // long as the writer waits.
            written = guard.isLocked();
        });
        // Gives the writer time to reach the lock. If it starts late the flag is still false, so a
        // slow machine cannot fail the check.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(written.load());
    }
    writer.join();
    EXPECT_TRUE(written.load());
}

// Guards on a lock nobody created exclude as their names say: the first
// guards create the lock (one of them, however many arrive at once), and
// writers then hold it one at a time, never beside a reader. The plain calls
// on a lock never created keep their lines.
TEST(ReadWriteLockTest, GuardsOnALockNeverCreatedExclude) {
    zolvi::test::LogCapture log;
    ref_ptr<ReadWriteLock> lock = new ReadWriteLock;
    std::atomic<int> writers{0};
    std::atomic<int> readers{0};
    std::atomic<bool> overlap{false};
    // Holds the threads back until all six exist, so that their first guards meet on the lock
    // while it is still not created.
    std::atomic<bool> go{false};
    long plain = 0;  // guarded by the write lock only
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                // Threads 0 to 3 write, 4 and 5 read.
                if (t < 4) {
                    ScopedWriteLock guard(lock);
                    if (!guard.isLocked()) overlap = true;
                    // fetch_add() returns the count before the addition, so anything but 0 means
                    // another writer is inside.
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
                    ++plain;
                    // The count drops while the guard still holds the lock; dropped after the
                    // release, it could be seen by the next holder and look like an overlap.
                    writers.fetch_sub(1);
                } else {
                    ScopedReadLock guard(lock);
                    readers.fetch_add(1);
                    // Other readers are allowed here, so only the writers are checked.
                    if (!guard.isLocked() || writers.load() != 0) overlap = true;
                    readers.fetch_sub(1);
                }
            }
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(overlap.load());
    // Four writers times 2000 rounds make 8000; two writers inside at once could lose an increment
    // of the plain counter.
    EXPECT_EQ(plain, 4L * kRounds);
    EXPECT_TRUE(log.lines().empty());
    // Created by the guards: the plain calls find it so.
    EXPECT_TRUE(lock->lockRead());
    EXPECT_TRUE(lock->unlock());
    EXPECT_FALSE(lock->create());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: ReadWriteLock is already created"});
    EXPECT_TRUE(lock->destroy());

    // A destroyed lock is made again by the next guard.
    {
        ScopedWriteLock guard(lock);
        EXPECT_TRUE(guard.isLocked());
        EXPECT_FALSE(lock->tryLockRead());
    }
    EXPECT_EQ(log.lines().size(), 1u);  // the busy report of tryLockRead

    // A guard on no lock holds nothing.
    ScopedReadLock none(static_cast<ReadWriteLock*>(nullptr));
    EXPECT_FALSE(none.isLocked());

    // A lock that no guard touched still answers the plain calls as before.
    ref_ptr<ReadWriteLock> untouched = new ReadWriteLock;
    EXPECT_FALSE(untouched->lockWrite());
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARN: ReadWriteLock not created. Could not lockWrite."});
    untouched = nullptr;
    // The lockWrite line was already taken out by the check above, so only the destructor's line
    // is left.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARN: ReadWriteLock not created. Could not destroy."});
}
