/*
 * Tests Mutex, RecursiveMutex and ScopedLock, mostly by asking from a second thread whether the
 * lock is free. Copies of a Mutex share one platform mutex, while destroying or re-creating it
 * through one object leaves the other copies with the old one. On a RecursiveMutex, lock and
 * unlock return true only when the platform mutex is really taken or released, so false there can
 * also mean a nested entry that succeeded.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/log_capture.h"
#include "thread/thread_test_support.h"
#include "zolvi/base/Mutex.h"
#include "zolvi/base/ref_ptr.h"

using zolvi::base::Mutex;
using zolvi::base::RecursiveMutex;
using zolvi::base::ref_ptr;
using zolvi::base::ScopedLock;

namespace {

// trylock() from a fresh thread: whether another thread could take the lock
// now (released again at once when it could).
bool freeForOtherThreads(Mutex* mutex) {
    bool acquired = false;
    // The question needs its own thread, because the owner of a recursive mutex would just enter
    // again. The join comes before the result is read, so the plain bool is not shared at that
    // moment.
    std::thread other([&] {
        acquired = mutex->trylock();
        if (acquired) mutex->unlock();
    });
    other.join();
    return acquired;
}

// Exposes the protected re-creation hooks.
class ResettableMutex : public Mutex {
  public:
    using Mutex::create_mutex;
    using Mutex::destroy_mutex;
};

}  // namespace

TEST(MutexTest, LockExcludesOtherThreadsUntilUnlock) {
    ref_ptr<Mutex> mutex = new Mutex;
    ASSERT_TRUE(mutex->lock());
    EXPECT_FALSE(freeForOtherThreads(mutex.get()));
    EXPECT_TRUE(mutex->unlock());
    EXPECT_TRUE(freeForOtherThreads(mutex.get()));
    EXPECT_TRUE(mutex->trylock());
    EXPECT_TRUE(mutex->unlock());
}

TEST(MutexTest, DestroyedMutexFailsEveryOperationUntilRecreated) {
    ref_ptr<ResettableMutex> mutex = new ResettableMutex;
    // The first call finds a platform mutex to give up, the second does not; from then on each
    // operation returns false until create_mutex supplies a new one.
    EXPECT_TRUE(mutex->destroy_mutex());
    EXPECT_FALSE(mutex->destroy_mutex());
    EXPECT_FALSE(mutex->lock());
    EXPECT_FALSE(mutex->trylock());
    EXPECT_FALSE(mutex->unlock());
    ASSERT_TRUE(mutex->create_mutex());
    EXPECT_TRUE(mutex->lock());
    EXPECT_TRUE(mutex->unlock());
}

TEST(MutexTest, RecreatingKeepsAHeldMutexAlive) {
    zolvi::test::LogCapture log;
    ref_ptr<ResettableMutex> mutex = new ResettableMutex;
    // The copy is the second holder of the platform mutex and later the only way to reach it.
    ref_ptr<ResettableMutex> copy = new ResettableMutex(*mutex);
    // This locks the mutex that both objects share; the re-creation below replaces it for one
    // object only.
    ASSERT_TRUE(mutex->lock());
    ASSERT_TRUE(mutex->create_mutex());
    // The object moved on to a new, free platform mutex...
    EXPECT_TRUE(freeForOtherThreads(mutex.get()));
    mutex = nullptr;
    // ...and the one still held lives on, so its holder can release it.
    EXPECT_FALSE(freeForOtherThreads(copy.get()));
    EXPECT_TRUE(copy->unlock());
}

TEST(MutexTest, CopiesShareOnePlatformMutex) {
    zolvi::test::LogCapture log;
    ref_ptr<Mutex> original = new Mutex;
    ref_ptr<Mutex> copy = new Mutex(*original);
    ref_ptr<Mutex> assigned = new Mutex;
    *assigned = *original;
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "WARN: Copy constructor not implemented for Referenced objects",
                  "WARN: Assignment operator not implemented for Referenced objects"}));
    ASSERT_TRUE(original->lock());
    // Refused even on the thread that holds the lock, since a plain Mutex does not count entries.
    // That is how the test sees that all three objects lead to the same platform mutex.
    EXPECT_FALSE(copy->trylock());
    EXPECT_FALSE(assigned->trylock());
    // The lock was taken through the original and is released through the copy.
    EXPECT_TRUE(copy->unlock());
    // Each object goes on its own; the platform mutex is released once.
    original = nullptr;
    EXPECT_TRUE(copy->trylock());
    EXPECT_TRUE(copy->unlock());
}

TEST(MutexTest, DestroyingASharedMutexLeavesItToTheOtherCopies) {
    zolvi::test::LogCapture log;
    ref_ptr<ResettableMutex> original = new ResettableMutex;
    ref_ptr<ResettableMutex> copy = new ResettableMutex(*original);
    // This detaches only the original. The copy keeps working until its own destroy_mutex call.
    EXPECT_TRUE(original->destroy_mutex());
    EXPECT_FALSE(original->lock());
    EXPECT_TRUE(copy->lock());
    EXPECT_TRUE(copy->unlock());
    EXPECT_TRUE(copy->destroy_mutex());
    EXPECT_FALSE(copy->trylock());
}

TEST(RecursiveMutexTest, AnswersTrueOnlyWhenThePlatformMutexChangesHands) {
    ref_ptr<RecursiveMutex> mutex = new RecursiveMutex;
    // The entry count runs 1, 2, 3 over these three calls. Only the step from 0 to 1 returns true;
    // the two false answers are successful entries that each need an unlock.
    EXPECT_TRUE(mutex->lock());
    EXPECT_FALSE(mutex->lock());
    EXPECT_FALSE(mutex->trylock());
    EXPECT_FALSE(freeForOtherThreads(mutex.get()));
    // Going down, 3 to 2 and 2 to 1 return false and the mutex stays held. The step to 0 returns
    // true, and one unlock more returns false because nothing is held.
    EXPECT_FALSE(mutex->unlock());
    EXPECT_FALSE(mutex->unlock());
    EXPECT_FALSE(freeForOtherThreads(mutex.get()));
    EXPECT_TRUE(mutex->unlock());
    EXPECT_FALSE(mutex->unlock());
    EXPECT_TRUE(freeForOtherThreads(mutex.get()));
    EXPECT_TRUE(mutex->trylock());
    EXPECT_TRUE(mutex->unlock());
}

TEST(RecursiveMutexTest, OnlyTheOwnerCanUnlock) {
    ref_ptr<RecursiveMutex> mutex = new RecursiveMutex;
    ASSERT_TRUE(mutex->lock());
    // Starts as true, so the expected false must come from the call in the other thread.
    bool unlocked = true;
    std::thread other([&] { unlocked = mutex->unlock(); });
    other.join();
    EXPECT_FALSE(unlocked);
    EXPECT_FALSE(freeForOtherThreads(mutex.get()));
    EXPECT_TRUE(mutex->unlock());
}

// Neither thread is started by the library, so neither has a Thread object:
// they must still never be taken for one another.
TEST(RecursiveMutexTest, ThreadsWithoutThreadObjectsAreDifferentOwners) {
    ref_ptr<RecursiveMutex> mutex = new RecursiveMutex;
    ASSERT_TRUE(mutex->lock());
    bool lockedElsewhere = true;
    bool reenteredElsewhere = true;
    // Both a refusal and a nested entry return false, so these two answers alone prove nothing.
    // The unlock after the join decides: had the tries been counted as entries, the count would be
    // 3 and that unlock would return false.
    std::thread other([&] {
        lockedElsewhere = mutex->trylock();
        reenteredElsewhere = mutex->trylock();
    });
    other.join();
    EXPECT_FALSE(lockedElsewhere);
    EXPECT_FALSE(reenteredElsewhere);
    EXPECT_TRUE(mutex->unlock());
}

TEST(RecursiveMutexTest, ReentryUnderContentionKeepsMutualExclusion) {
    ref_ptr<RecursiveMutex> mutex = new RecursiveMutex;
    // Deliberately neither atomic nor guarded in another way, so a gap in the exclusion can show
    // as lost increments: 4 threads times 2000 rounds must give 8000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ScopedLock outer(mutex.get());
                // The inner guard is released first and lowers the count from 2 to 1, which must
                // not yet let another thread in.
                ScopedLock inner(mutex.get());
                ++counter;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_TRUE(freeForOtherThreads(mutex.get()));
}

TEST(ScopedLockTest, ReleasesOnEveryWayOutOfTheBlock) {
    ref_ptr<Mutex> mutex = new Mutex;
    {
        ScopedLock lock(mutex);
        EXPECT_FALSE(freeForOtherThreads(mutex.get()));
    }
    EXPECT_TRUE(freeForOtherThreads(mutex.get()));
    try {
        // This guard is built from a raw pointer, the one above from a ref_ptr; both must release.
        // Here stack unwinding runs the destructor before the handler is entered.
        ScopedLock lock(mutex.get());
        throw std::runtime_error("leave the block");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(freeForOtherThreads(mutex.get()));
    // No guard left a reference behind; only the local pointer counts.
    EXPECT_EQ(mutex->referenceCount(), 1u);
}

TEST(ScopedLockTest, NestedGuardsOnARecursiveMutexReleaseWithTheOuterOne) {
    ref_ptr<RecursiveMutex> mutex = new RecursiveMutex;
    {
        // The inner guard ends at once while this one still holds the mutex, so other threads stay
        // locked out until the outer block closes.
        ScopedLock outer(mutex.get());
        { ScopedLock inner(mutex.get()); }
        EXPECT_FALSE(freeForOtherThreads(mutex.get()));
    }
    EXPECT_TRUE(freeForOtherThreads(mutex.get()));
}

// The cast picks the raw pointer constructor. The test passes if building and destroying the guard
// do not touch the null pointer.
TEST(ScopedLockTest, NullMutexIsANoOp) { ScopedLock lock(static_cast<Mutex*>(nullptr)); }
