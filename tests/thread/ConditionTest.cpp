/*
 * Tests Condition with waiters on separate threads: time-outs, signal, broadcast, waiting on a
 * recursive mutex and sharing between copies. The tests with waiters follow one pattern: the
 * waiter sets a flag while holding the mutex and then waits, the main thread polls that flag under
 * the same mutex, and only then signals. Since the wait is what releases the mutex, seeing the
 * flag means the signal cannot come too early and be lost.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "thread/thread_test_support.h"
#include "zolvi/base/Condition.h"
#include "zolvi/base/Mutex.h"
#include "zolvi/base/ref_ptr.h"

using zolvi::base::Condition;
using zolvi::base::Mutex;
using zolvi::base::RecursiveMutex;
using zolvi::base::ref_ptr;
using zolvi::base::ScopedLock;
using zolvi::test::WaitFor;

TEST(ConditionTest, TimedWaitTimesOutQuietly) {
    zolvi::test::LogCapture log;
    ref_ptr<Condition> condition = new Condition;
    ScopedLock lock(condition->getMutex());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(condition->timedWait(10));
    // The bound is one millisecond below the requested 10, which leaves room for rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(9));
    EXPECT_TRUE(log.lines().empty());
}

TEST(ConditionTest, SignalWakesATimedWait) {
    ref_ptr<Condition> condition = new Condition;
    bool ready = false;
    bool woken = false;
    std::thread waiter([&] {
        ScopedLock lock(condition->getMutex());
        ready = true;
        // The long limit keeps a lost signal from hanging the test for good: the wait would then
        // end by itself and return false.
        woken = condition->timedWait(20000);
    });
    // The flag is a plain bool, so it is read under the mutex that guards its write.
    ASSERT_TRUE(WaitFor([&] {
        ScopedLock lock(condition->getMutex());
        return ready;
    }));
    {
        // Holding the mutex, the waiter is known to be inside its wait.
        ScopedLock lock(condition->getMutex());
        condition->signal();
    }
    waiter.join();
    EXPECT_TRUE(woken);
}

TEST(ConditionTest, OwnMutexWhenNoneIsGiven) {
    ref_ptr<Condition> condition = new Condition;
    ASSERT_NE(condition->getMutex(), nullptr);
    EXPECT_TRUE(condition->getMutex()->lock());
    EXPECT_TRUE(condition->getMutex()->unlock());

    ref_ptr<Mutex> given = new Mutex;
    ref_ptr<Condition> bound = new Condition(given.get());
    EXPECT_EQ(bound->getMutex(), given.get());
    // One reference is held by given and one by the condition, so the mutex outlives the caller's
    // pointer for as long as the condition needs it. Letting the condition go brings the count
    // back to 1.
    EXPECT_EQ(given->referenceCount(), 2u);
    bound = nullptr;
    EXPECT_EQ(given->referenceCount(), 1u);
}

TEST(ConditionTest, BroadcastWakesEveryWaiter) {
    ref_ptr<Condition> condition = new Condition;
    int waiting = 0;
    bool go = false;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            // Each waiter rechecks go after waking, so a wake-up without cause sends it back to
            // wait. On waking it holds the mutex again, so the three leave one after the other.
            ScopedLock lock(condition->getMutex());
            ++waiting;
            while (!go) condition->wait();
            ++woken;
        });
    }
    ASSERT_TRUE(WaitFor([&] {
        ScopedLock lock(condition->getMutex());
        return waiting == 3;
    }));
    {
        ScopedLock lock(condition->getMutex());
        go = true;
        // One call must free all three; if any waiter were missed, the joins below would not
        // return.
        condition->broadcast();
    }
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(woken.load(), 3);
}

// The waiter entered the recursive mutex twice; meanwhile another thread
// takes and releases it. The waiter must get its count back and be able to
// release the mutex completely.
TEST(ConditionTest, WaitOnARecursiveMutexGivesTheOwnerItsCountBack) {
    ref_ptr<RecursiveMutex> mutex = new RecursiveMutex;
    ref_ptr<Condition> condition = new Condition(mutex.get());
    bool waiting = false;
    bool signalled = false;
    // Both results start as the opposite of what is expected, so the checks fail if the waiter
    // never sets them.
    bool innerUnlock = true;
    bool outerUnlock = false;
    std::thread waiter([&] {
        mutex->lock();
        mutex->lock();
        waiting = true;
        while (!signalled) condition->wait();
        // After the wait the count must be 2 again: this call lowers it to 1 and returns false,
        // the next reaches 0, frees the mutex and returns true.
        innerUnlock = mutex->unlock();
        outerUnlock = mutex->unlock();
    });
    // This poll can only see the flag if the wait gave up both entries; had it released just one,
    // the main thread would stay locked out.
    ASSERT_TRUE(WaitFor([&] {
        ScopedLock lock(mutex.get());
        return waiting;
    }));
    {
        ScopedLock lock(mutex.get());
        signalled = true;
        condition->signal();
    }
    waiter.join();
    EXPECT_FALSE(innerUnlock);
    EXPECT_TRUE(outerUnlock);
    // The main thread did not own the mutex, so a true answer shows that the waiter left no entry
    // behind.
    EXPECT_TRUE(mutex->trylock());
    EXPECT_TRUE(mutex->unlock());
}

TEST(ConditionTest, CopiesShareThePlatformConditionAndMutex) {
    zolvi::test::LogCapture log;
    ref_ptr<Condition> original = new Condition;
    ref_ptr<Condition> copy = new Condition(*original);
    EXPECT_EQ(copy->getMutex(), original->getMutex());
    bool waiting = false;
    bool signalled = false;
    std::thread waiter([&] {
        ScopedLock lock(original->getMutex());
        waiting = true;
        while (!signalled) original->wait();
    });
    ASSERT_TRUE(WaitFor([&] {
        ScopedLock lock(copy->getMutex());
        return waiting;
    }));
    {
        ScopedLock lock(copy->getMutex());
        signalled = true;
        // The waiter sleeps on the original and is woken through the copy, which works only if
        // both use one platform condition.
        copy->signal();
    }
    waiter.join();
    original = nullptr;
    copy->signal();  // still valid after the other copy went
    // The only line is the one from making the copy, so the last signal raised no complaint.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARN: Copy constructor not implemented for Referenced objects"});
}
