/*
 * Runs real platform threads through Thread and checks what callers can observe: results,
 * reference counts, log lines and the last Error. Work reaches a thread as a Runnable, a callable
 * or an overridden run(), and a test reads the outcome after join() or polls for it with WaitFor.
 * Where a test captures the log, the capture is declared before the thread reference, so it is
 * still active when the thread's destructor may write its warning. Runnables and gates are
 * likewise declared first, because the thread uses them without owning them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/log_capture.h"
#include "thread/thread_test_support.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/Thread.h"
#include "zolvi/base/ref_ptr.h"

using zolvi::base::ref_ptr;
using zolvi::base::Referenced;
using zolvi::base::Runnable;
using zolvi::base::Thread;
using zolvi::test::CountingRunnable;
using zolvi::test::HasLineStartingWith;
using zolvi::test::WaitFor;

namespace {

class ThrowingRunnable : public Runnable {
  public:
    void run() override { throw std::runtime_error("step failed"); }
};

// The destructor logs this when a started thread was never joined, even if its run() has long
// returned.
const char kDtorWarning[] =
    "WARN: zolvi.base.Thread.dtor() Thread implementation is not null. Is currently alive?";

}  // namespace

TEST(ThreadTest, CurrentThreadNamesTheRunningObjectAndNullElsewhere) {
    EXPECT_EQ(Thread::CurrentThread(), nullptr);
    CountingRunnable runnable;
    // Create() returns a raw pointer. Taking the reference before start() avoids the self-deleting
    // path and its warning.
    ref_ptr<Thread> thread = Thread::Create(&runnable);
    ASSERT_TRUE(thread->start());
    thread->join();
    EXPECT_EQ(runnable.seenThread.load(), thread.get());
    EXPECT_EQ(Thread::CurrentThread(), nullptr);
}

TEST(ThreadTest, JoinWaitsForRunAndASecondJoinReturnsAtOnce) {
    zolvi::test::LogCapture log;
    CountingRunnable runnable;
    {
        ref_ptr<Thread> thread = Thread::Create(&runnable);
        ASSERT_TRUE(thread->start());
        thread->join();
        EXPECT_EQ(runnable.runs.load(), 1);
        thread->join();
    }
    // Joined: the destructor has nothing to warn about, and the runnable,
    // which the thread does not own, is still here.
    EXPECT_EQ(runnable.runs.load(), 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST(ThreadTest, ThreadWithoutAReferenceRunsAndDeletesItself) {
    zolvi::test::LogCapture log;
    // Taken before Create(), so the count returns to this value only once the thread object is
    // gone.
    const unsigned int before = Referenced::InstanceCount();
    CountingRunnable runnable;
    // The pointer must not be used after start(): with no outside reference, the object may
    // already be deleted by the time start() returns.
    Thread* thread = Thread::Create(&runnable);
    ASSERT_TRUE(thread->start());
    // Nobody holds or joins it: it lives until run() returns.
    ASSERT_TRUE(WaitFor([&] { return Referenced::InstanceCount() == before; }));
    EXPECT_EQ(runnable.runs.load(), 1);
    const std::vector<std::string> lines = log.lines();
    // One warning comes from start(), which found no reference, and the other from the destructor,
    // since nobody joined.
    EXPECT_EQ(lines, (std::vector<std::string>{"WARN: Use ref_ptr<> before call Thread::start()",
                                               kDtorWarning}));
}

TEST(ThreadTest, UnjoinedThreadWarnsWhenItsObjectGoes) {
    zolvi::test::LogCapture log;
    CountingRunnable runnable;
    ref_ptr<Thread> thread = Thread::Create(&runnable);
    ASSERT_TRUE(thread->start());
    ASSERT_TRUE(WaitFor([&] { return runnable.runs.load() == 1; }));
    // While running, the thread holds a reference to its own object. Waiting for the count to fall
    // to 1 makes the next assignment the last release, so the destructor logs on this thread
    // before the lines are read.
    ASSERT_TRUE(WaitFor([&] { return thread->referenceCount() == 1; }));
    thread = nullptr;
    EXPECT_EQ(log.lines(), std::vector<std::string>{kDtorWarning});
}

TEST(ThreadTest, RunWithoutRunnableWritesFatalLine) {
    zolvi::test::LogCapture log;
    ref_ptr<Thread> thread = Thread::Create(nullptr);
    // The start itself succeeds; the absent Runnable is noticed only on the new thread, when run()
    // executes.
    ASSERT_TRUE(thread->start());
    thread->join();
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"FATAL: Could not run thread without a Runnable object"});
}

TEST(ThreadTest, ExceptionFromRunIsCaughtAtTheThreadEntry) {
    zolvi::test::LogCapture log;
    ThrowingRunnable runnable;
    ref_ptr<Thread> thread = Thread::Create(&runnable);
    ASSERT_TRUE(thread->start());
    thread->join();
    // An exception leaving a thread's entry function would end the whole process, so getting this
    // far already shows that it was caught.
    EXPECT_TRUE(HasLineStartingWith(log.lines(), "FATAL: Thread::run() ended by an exception"));
}

TEST(ThreadTest, SubclassRunsItsOwnRun) {
    // The flag can be a plain bool because it is read only after join(), which orders the worker's
    // write before that read.
    struct Worker : Thread {
        void run() override { ran = (Thread::CurrentThread() == this); }
        bool ran = false;
    };
    ref_ptr<Worker> worker = new Worker;
    ASSERT_TRUE(worker->start());
    worker->join();
    EXPECT_TRUE(worker->ran);
}

TEST(ThreadTest, CopiesJoinThePlatformThreadOnce) {
    zolvi::test::LogCapture log;
    CountingRunnable runnable;
    ref_ptr<Thread> original = Thread::Create(&runnable);
    ASSERT_TRUE(original->start());
    struct Copyable : Thread {
        explicit Copyable(const Thread& other) : Thread(other) {}
        void run() override { Thread::run(); }
    };
    // The copy refers to the same platform thread, and a join through either object counts for
    // both. Only the copy constructor's own warning is expected, with none from the two
    // destructors.
    ref_ptr<Thread> copy = new Copyable(*original);
    copy->join();
    original->join();  // already joined through the copy: returns at once
    EXPECT_EQ(runnable.runs.load(), 1);
    copy = nullptr;
    original = nullptr;
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARN: Copy constructor not implemented for Referenced objects"});
}

TEST(ThreadTest, ManyThreadsStartAndJoin) {
    CountingRunnable runnable;
    std::vector<ref_ptr<Thread>> threads;
    for (int i = 0; i < 32; ++i) {
        threads.push_back(Thread::Create(&runnable));
        ASSERT_TRUE(threads.back()->start());
    }
    // The shared total is certain to be 32 only after the last join; before that, some threads may
    // not have run yet.
    for (ref_ptr<Thread>& thread : threads) thread->join();
    EXPECT_EQ(runnable.runs.load(), 32);
}

TEST(ThreadTest, SleepSuspendsForAboutTheTimeGiven) {
    const auto t0 = std::chrono::steady_clock::now();
    Thread::Sleep(0);
    const auto t1 = std::chrono::steady_clock::now();
    Thread::Sleep(50);
    const auto t2 = std::chrono::steady_clock::now();
    // A loose bound that only catches a zero sleep that hangs.
    EXPECT_LT(t1 - t0, std::chrono::seconds(5));
    EXPECT_GE(t2 - t1, std::chrono::milliseconds(49));
}

TEST(ThreadTest, CreateFromACallableRunsItOncePerStartAndKeepsWhatItCaptured) {
    zolvi::test::LogCapture log;
    auto token = std::make_shared<int>(5);
    const std::weak_ptr<int> watch = token;
    std::atomic<int> sum{0};
    {
        ref_ptr<Thread> thread = Thread::Create([&sum, token] { sum += *token; });
        // The closure now holds the only strong reference, so the weak pointer shows exactly how
        // long the thread object keeps it.
        token.reset();
        ASSERT_TRUE(thread);
        EXPECT_FALSE(watch.expired());  // the thread object holds the capture
        ASSERT_TRUE(thread->start());
        thread->join();
        EXPECT_EQ(sum.load(), 5);
        // A joined thread can be started again. The callable is kept rather than consumed, so the
        // sum goes from 5 to 10.
        ASSERT_TRUE(thread->start());
        thread->join();
        EXPECT_EQ(sum.load(), 10);
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(log.lines().empty());
}

TEST(ThreadTest, CreateRefusesAnEmptyFunction) {
    zolvi::test::LogCapture log;
    // Clears any earlier error, so the EINVAL below must come from this Create().
    zolvi::base::Error::Clear();
    EXPECT_EQ(Thread::Create(std::function<void()>()), nullptr);
    EXPECT_EQ(zolvi::base::Error::LastCode(), EINVAL);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARN: Thread::Create() function is empty. Could not create thread."});
}

namespace {

// A thread that runs until told to end (within a bound, so that a failing
// test cannot leave it behind for long).
class Gate {
  public:
    // The closure captures this, so the Gate must outlive the thread that runs it. It returns when
    // the gate opens or when WaitFor gives up, whichever comes first.
    std::function<void()> waiter() {
        return [this] {
            started = true;
            WaitFor([this] { return open.load(); });
        };
    }
    std::atomic<bool> started{false};
    std::atomic<bool> open{false};
};

}  // namespace

TEST(ThreadTest, IsRunningFromStartUntilRunReturns) {
    Gate gate;
    ref_ptr<Thread> thread = Thread::Create(gate.waiter());
    EXPECT_FALSE(thread->isRunning());
    ASSERT_TRUE(thread->start());
    // Holds as soon as start() returns, even if the closure has not begun yet.
    EXPECT_TRUE(thread->isRunning());
    ASSERT_TRUE(WaitFor([&] { return gate.started.load(); }));
    EXPECT_TRUE(thread->isRunning());
    gate.open = true;
    // run() has returned: no longer running, though not joined yet.
    EXPECT_TRUE(WaitFor([&] { return !thread->isRunning(); }));
    thread->join();
    EXPECT_FALSE(thread->isRunning());
}

TEST(ThreadTest, TimedJoinRunsOutWhileTheThreadRunsAndJoinsOnceItEnds) {
    zolvi::test::LogCapture log;
    Gate gate;
    ref_ptr<Thread> thread = Thread::Create(gate.waiter());
    EXPECT_TRUE(thread->timedJoin(0));  // nothing started: nothing to wait for
    ASSERT_TRUE(thread->start());
    zolvi::base::Error::Clear();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(thread->timedJoin(30));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(29));
    EXPECT_EQ(zolvi::base::Error::LastCode(), ETIMEDOUT);
    EXPECT_EQ(zolvi::base::Error::LastMessage(), "WARN: Thread not ended within 30 milliseconds.");
    EXPECT_TRUE(thread->isRunning());
    // Opens the gate from a second thread, since this one is about to block in timedJoin(). The
    // 20000 ms limit is far above the 20 ms delay, so the call should return because the thread
    // ended.
    std::thread opener([&] {
        Thread::Sleep(20);
        gate.open = true;
    });
    EXPECT_TRUE(thread->timedJoin(20000));
    opener.join();
    EXPECT_FALSE(thread->isRunning());
    thread->join();  // joined already: returns at once
    EXPECT_TRUE(thread->timedJoin(0));
    thread = nullptr;  // joined: no destructor warning
    // The timeout's WARN text was stored as the last Error message but not written to the log.
    EXPECT_TRUE(log.lines().empty());
}
