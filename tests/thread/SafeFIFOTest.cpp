/*
 * Checks a bounded queue of untyped pointers from creation to end: order, refusals, waiting,
 * waking and the lines it logs. Small numbers dressed as pointers serve as items in most tests, so
 * the value alone tells which item came out or that a failed pop wrote nothing. Where a call has
 * to wait, a second thread takes one side of the queue and the main thread the other, and whatever
 * frees the waiter must happen before the join. A LogCapture collects the lines, and reading them
 * also empties it, so each check sees only what was logged since the last one.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "thread/thread_test_support.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/SafeFIFO.h"
#include "zolvi/base/Thread.h"
#include "zolvi/base/ref_ptr.h"

using zolvi::base::ref_ptr;
using zolvi::base::SafeFIFO;
using zolvi::base::Thread;
using zolvi::test::HasLineStartingWith;
using zolvi::test::StartsWith;
using zolvi::test::WaitFor;

namespace {

// The queue hands the pointer on without following it, so a bare number needs no storage and no
// owner. Several tests put item(7) into `out` first: if it is still there after a failed pop, the
// pop wrote nothing.
void* item(std::uintptr_t n) { return reinterpret_cast<void*>(n); }

}  // namespace

// Mixes the waiting and the non-blocking calls on purpose: both kinds must work on the same two
// ends, or b and c would change places.
TEST(SafeFIFOTest, ItemsLeaveInTheOrderTheyEntered) {
    ref_ptr<SafeFIFO> fifo = new SafeFIFO;
    ASSERT_TRUE(fifo->create(8));
    int a, b, c;
    ASSERT_TRUE(fifo->push(&a));
    ASSERT_TRUE(fifo->push(&b));
    ASSERT_TRUE(fifo->tryPush(&c));
    EXPECT_EQ(fifo->getSize(), 3u);
    void* out = nullptr;
    ASSERT_TRUE(fifo->pop(&out));
    EXPECT_EQ(out, &a);
    ASSERT_TRUE(fifo->tryPop(&out));
    EXPECT_EQ(out, &b);
    ASSERT_TRUE(fifo->pop(&out));
    EXPECT_EQ(out, &c);
    EXPECT_EQ(fifo->getSize(), 0u);
}

TEST(SafeFIFOTest, EveryOperationBeforeCreateFailsWithItsLine) {
    zolvi::test::LogCapture log;
    ref_ptr<SafeFIFO> fifo = new SafeFIFO;
    void* out = item(7);
    EXPECT_FALSE(fifo->push(item(1)));
    EXPECT_FALSE(fifo->pop(&out));
    EXPECT_FALSE(fifo->tryPush(item(1)));
    EXPECT_FALSE(fifo->tryPop(&out));
    EXPECT_EQ(fifo->getSize(), 0u);
    // destroy() fails like the others but writes no line, which is why six failing calls leave
    // only five lines below.
    EXPECT_FALSE(fifo->destroy());
    EXPECT_EQ(out, item(7));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARN: SafeFIFO not created. Could not push.",
                               "WARN: SafeFIFO not created. Could not pop.",
                               "WARN: SafeFIFO not created. Could not tryPush.",
                               "WARN: SafeFIFO not created. Could not tryPop.",
                               "WARN: SafeFIFO not created. Could not get size.",
                           }));
    // The failed calls must not have spoiled the object: it can still be created. The second
    // create() is the one that is refused, and its line stands alone because the five before it
    // were taken by the earlier lines() call.
    ASSERT_TRUE(fifo->create(1));
    EXPECT_FALSE(fifo->create(1));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: SafeFIFO is already created"});
}

TEST(SafeFIFOTest, FullAndEmptyQueuesRefuseTheNonBlockingCalls) {
    zolvi::test::LogCapture log;
    ref_ptr<SafeFIFO> fifo = new SafeFIFO;
    ASSERT_TRUE(fifo->create(2));
    void* out = item(7);
    EXPECT_FALSE(fifo->tryPop(&out));
    EXPECT_EQ(out, item(7));
    ASSERT_TRUE(fifo->push(item(1)));
    ASSERT_TRUE(fifo->push(item(2)));
    EXPECT_FALSE(fifo->tryPush(item(3)));
    // Kept in a local because a second lines() call would come back empty. Only the start of each
    // line is compared, as the rest is the error text of the runtime.
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(StartsWith(lines[0], "WARN: Could not tryPop SafeFIFO. ")) << lines[0];
    EXPECT_TRUE(StartsWith(lines[1], "WARN: Could not tryPush SafeFIFO. ")) << lines[1];
}

TEST(SafeFIFOTest, PushWaitsForRoomAndPopForAnItem) {
    ref_ptr<SafeFIFO> fifo = new SafeFIFO;
    ASSERT_TRUE(fifo->create(2));
    ASSERT_TRUE(fifo->push(item(1)));
    ASSERT_TRUE(fifo->push(item(2)));
    std::atomic<bool> pushed{false};
    // The producer may reach push() before or after the pop() below, and both orders must end
    // alike: the queue is full with 1 and 2, so 3 gets in only once 1 has left.
    std::thread producer([&] { pushed = fifo->push(item(3)); });
    void* out = nullptr;
    ASSERT_TRUE(fifo->pop(&out));
    producer.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(out, item(1));
    // Takes item 2, and the next pop takes 3. The join above makes sure that 3 is already in the
    // queue.
    ASSERT_TRUE(fifo->pop(&out));
    ASSERT_TRUE(fifo->pop(&out));
    EXPECT_EQ(out, item(3));

    std::atomic<bool> popped{false};
    void* late = nullptr;
    // The same in mirror image: the queue is empty, so the consumer either waits for item 4 or
    // comes late and finds it there.
    std::thread consumer([&] { popped = fifo->pop(&late); });
    ASSERT_TRUE(fifo->push(item(4)));
    consumer.join();
    EXPECT_TRUE(popped.load());
    EXPECT_EQ(late, item(4));
}

TEST(SafeFIFOTest, DestroyWakesEveryWaiterWithAFailure) {
    zolvi::test::LogCapture log;
    ref_ptr<SafeFIFO> empty = new SafeFIFO;
    ref_ptr<SafeFIFO> full = new SafeFIFO;
    ASSERT_TRUE(empty->create(4));
    ASSERT_TRUE(full->create(0));  // holds nothing: push waits for ever
    // `results` counts the calls that returned at all, `failures` those that returned false. The
    // first must still be 0 before destroy(), the second 6 after it.
    std::atomic<int> results{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            void* out = nullptr;
            if (!empty->pop(&out)) ++failures;
            ++results;
        });
        waiters.emplace_back([&] {
            if (!full->push(item(1))) ++failures;
            ++results;
        });
    }
    // Nothing can arrive, so all six stay blocked until the queues end.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(results.load(), 0);
    // Both queues have to end before the joins, since nothing else would let the six threads go.
    EXPECT_TRUE(empty->destroy());
    EXPECT_TRUE(full->destroy());
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(failures.load(), 6);
    const std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(HasLineStartingWith(lines, "WARN: Could not pop SafeFIFO. "));
    EXPECT_TRUE(HasLineStartingWith(lines, "WARN: Could not push SafeFIFO. "));
    // One line for each waiter: three from pop and three from push.
    EXPECT_EQ(lines.size(), 6u);
    // Ended queues are not created any more, and can be made anew.
    EXPECT_FALSE(empty->destroy());
    // The new queue starts with its own capacity: the object that was made for 4 items now takes
    // one.
    ASSERT_TRUE(empty->create(1));
    EXPECT_TRUE(empty->tryPush(item(9)));
}

TEST(SafeFIFOTest, ManyProducersAndConsumersLoseNothing) {
    ref_ptr<SafeFIFO> fifo = new SafeFIFO;
    ASSERT_TRUE(fifo->create(16));
    const int kPerProducer = 5000;
    std::atomic<std::uint64_t> sum{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p) {
        threads.emplace_back([&, p] {
            // Producer p pushes p * 5000 + 1 to (p + 1) * 5000, so the four together push each
            // number from 1 to 20000 once. Starting at 1 matters, because an item of value 0 could
            // vanish without changing the sum.
            for (int i = 1; i <= kPerProducer; ++i) fifo->push(item(p * kPerProducer + i));
        });
        threads.emplace_back([&] {
            // Four consumers of 5000 pops each match the 20000 pushes exactly, so no thread is
            // left waiting at the end.
            for (int i = 0; i < kPerProducer; ++i) {
                void* out = nullptr;
                if (fifo->pop(&out)) sum += reinterpret_cast<std::uintptr_t>(out);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::uint64_t n = 4 * kPerProducer;
    // For n = 20000 this is 20000 * 20001 / 2 = 200010000. One item lost or taken twice would
    // shift the sum.
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

TEST(SafeFIFOTest, CopiesShareTheQueue) {
    zolvi::test::LogCapture log;
    ref_ptr<SafeFIFO> original = new SafeFIFO;
    ASSERT_TRUE(original->create(4));
    ref_ptr<SafeFIFO> copy = new SafeFIFO(*original);
    ASSERT_TRUE(original->push(item(5)));
    // Lets go of the only reference to the first object. Item 5 was pushed through it and must
    // still come out through the copy.
    original = nullptr;  // the copy keeps the queue
    void* out = nullptr;
    ASSERT_TRUE(copy->pop(&out));
    EXPECT_EQ(out, item(5));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARN: Copy constructor not implemented for Referenced objects"});
}

// The ring holds exactly the capacity asked for, whether or not it is a
// power of two, lap after lap.
TEST(SafeFIFOTest, HoldsExactlyItsCapacityLapAfterLap) {
    zolvi::test::LogCapture log;
    for (unsigned int capacity : {1u, 2u, 3u, 5u, 8u, 13u, 1000u}) {
        SCOPED_TRACE(capacity);
        ref_ptr<SafeFIFO> fifo = new SafeFIFO;
        ASSERT_TRUE(fifo->create(capacity));
        std::uintptr_t next = 1;
        std::uintptr_t expected = 1;
        // With capacity 3 a lap pushes 3, pops 2, pushes 2 and drains 3. That is 5 items through 3
        // places, so the next lap starts at another place of the ring. `next` numbers the pushes
        // and `expected` the pops.
        for (int lap = 0; lap < 4; ++lap) {
            for (unsigned int i = 0; i < capacity; ++i) ASSERT_TRUE(fifo->tryPush(item(next++)));
            EXPECT_EQ(fifo->getSize(), capacity);
            // `next` is not advanced, as the item must be refused. Were it accepted, the same
            // number would be pushed again and the order check would fail.
            EXPECT_FALSE(fifo->tryPush(item(next)));
            // Half out, half in again: the two ends cross the end of the
            // array at different moments.
            for (unsigned int i = 0; i < (capacity + 1) / 2; ++i) {
                void* out = nullptr;
                ASSERT_TRUE(fifo->pop(&out));
                EXPECT_EQ(out, item(expected++));
            }
            for (unsigned int i = 0; i < (capacity + 1) / 2; ++i) ASSERT_TRUE(fifo->push(item(next++)));
            while (fifo->getSize() > 0) {
                void* out = nullptr;
                ASSERT_TRUE(fifo->tryPop(&out));
                EXPECT_EQ(out, item(expected++));
            }
        }
        // Equal only when each accepted item has come out: after four laps of capacity 3 both
        // stand at 21.
        EXPECT_EQ(expected, next);
        // Throws away the lines of the refused pushes, so that they do not pile up from one
        // capacity to the next.
        log.lines();
    }
}

TEST(SafeFIFOTest, TimedCallsWaitUpToTheirLimitAndWriteNothingWhenItRunsOut) {
    zolvi::test::LogCapture log;
    ref_ptr<SafeFIFO> fifo = new SafeFIFO;
    ASSERT_TRUE(fifo->create(1));
    void* out = item(7);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(fifo->timedPop(&out, 30));
    // One millisecond less than the limit, to leave room for rounding between the clocks.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(29));
    EXPECT_EQ(out, item(7));
    EXPECT_EQ(zolvi::base::Error::LastCode(), ETIMEDOUT);
    // A time-out is recorded in Error but not logged; the empty log is checked further down.
    EXPECT_EQ(zolvi::base::Error::LastMessage(),
              "WARN: SafeFIFO empty for 30 milliseconds. Could not timedPop.");

    ASSERT_TRUE(fifo->timedPush(item(1), 0));  // room: no wait at all
    EXPECT_FALSE(fifo->timedPush(item(2), 0));
    EXPECT_EQ(zolvi::base::Error::LastMessage(),
              "WARN: SafeFIFO full for 0 milliseconds. Could not timedPush.");
    EXPECT_TRUE(log.lines().empty());

    // Within a generous limit, the other side comes in time.
    std::thread consumer([&] {
        Thread::Sleep(20);
        void* first = nullptr;
        fifo->pop(&first);
    });
    // Item 1 still fills the queue, so this push waits about 20 ms until the consumer takes it,
    // far below its limit of 20 s.
    EXPECT_TRUE(fifo->timedPush(item(3), 20000));
    consumer.join();
    std::thread producer([&] {
        Thread::Sleep(20);
        fifo->push(item(4));
    });
    // Item 3 is there already and comes out at once; the second timedPop is the one that has to
    // wait for the producer.
    ASSERT_TRUE(fifo->timedPop(&out, 20000));
    EXPECT_EQ(out, item(3));
    ASSERT_TRUE(fifo->timedPop(&out, 20000));
    EXPECT_EQ(out, item(4));
    producer.join();
    EXPECT_TRUE(log.lines().empty());
}

TEST(SafeFIFOTest, DestroyWakesTimedWaitersWithTheirReport) {
    zolvi::test::LogCapture log;
    ref_ptr<SafeFIFO> empty = new SafeFIFO;
    ref_ptr<SafeFIFO> full = new SafeFIFO;
    ASSERT_TRUE(empty->create(3));
    ASSERT_TRUE(full->create(1));
    ASSERT_TRUE(full->push(item(1)));
    std::atomic<int> failed{0};
    // The limit of 600000 ms is ten minutes. Since the joins must be over within 60 s, a pass
    // shows that destroy() ended the waits and not the clock.
    std::thread popper([&] {
        void* out = nullptr;
        if (!empty->timedPop(&out, 600000)) ++failed;
    });
    std::thread pusher([&] {
        if (!full->timedPush(item(2), 600000)) ++failed;
    });
    // Whether they sleep already or not, the end reaches them: one that comes
    // after it finds the queue not created.
    Thread::Sleep(20);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(empty->destroy());
    EXPECT_TRUE(full->destroy());
    popper.join();
    pusher.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_EQ(failed.load(), 2);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        EXPECT_TRUE(line == "WARN: Could not timedPop SafeFIFO. End of file found" ||
                    line == "WARN: Could not timedPush SafeFIFO. End of file found" ||
                    line == "WARN: SafeFIFO not created. Could not timedPop." ||
                    line == "WARN: SafeFIFO not created. Could not timedPush.")
            << line;
    }
}

namespace {
// A signal handler gets no context of its own, so its count has to live in a global, and it is
// atomic because the test thread reads it.
std::atomic<int> g_signals{0};
void countSignal(int) { ++g_signals; }
}  // namespace

// A signal makes the sleep return early (EINTR); the waiter must go back to
// waiting rather than fail or return without an item.
TEST(SafeFIFOTest, SignalsDuringAWaitDoNotEndIt) {
    // `before` keeps the action that was in place for SIGUSR1, and the last line of the test puts
    // it back for the tests that follow.
    struct sigaction action = {};
    struct sigaction before = {};
    action.sa_handler = &countSignal;  // no SA_RESTART: the sleep is interrupted
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    ref_ptr<SafeFIFO> fifo = new SafeFIFO;
    ASSERT_TRUE(fifo->create(1));
    std::atomic<bool> popped{false};
    void* out = nullptr;
    std::thread consumer([&] { popped = fifo->pop(&out); });
    const int sent = 20;
    for (int i = 0; i < sent; ++i) {
        Thread::Sleep(2);
        // The thread is sure to be there still: the queue stays empty until the push below, so its
        // pop() cannot have returned an item, and it is not joined yet.
        pthread_kill(consumer.native_handle(), SIGUSR1);
    }
    // Signals sent close together may arrive as one.
    EXPECT_TRUE(WaitFor([&] { return g_signals.load() > 0; }));
    // False here also if pop() had given up with an error; the check after the join, which wants
    // true, tells the two apart.
    EXPECT_FALSE(popped.load());
    ASSERT_TRUE(fifo->push(item(9)));
    consumer.join();
    EXPECT_TRUE(popped.load());
    EXPECT_EQ(out, item(9));
    sigaction(SIGUSR1, &before, nullptr);
}
