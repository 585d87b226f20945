/*
 * Drives a thread that repeats a step through its states: stopped, running, pausing, paused and
 * stopped again. The subclass here counts its steps and can be held inside one, which lets a test
 * stop the loop at a known point and compare counts before and after a request. Requests such as
 * pause() and stop() only ask; the loop acts on them between steps, so a test waits for the state
 * before it reads the count or joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "thread/thread_test_support.h"
#include "zolvi/base/StepThread.h"
#include "zolvi/base/ref_ptr.h"

using zolvi::base::ref_ptr;
using zolvi::base::StepThread;
using zolvi::test::WaitFor;

namespace {

// Counts its steps; done() after `limit` steps (never when negative). While
// `hold` is set, a step does not return until it is cleared.
class Counter : public StepThread {
  public:
    explicit Counter(int limit = -1) : _limit(limit) {}

    std::atomic<int> steps{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> inStep{false};

  protected:
    // `inStep` goes up before the hold, so a test that sees it knows the loop is inside a step and
    // stays there. The step is counted only once the hold is over.
    void step() override {
        inStep = true;
        while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++steps;
        inStep = false;
    }
    // A limit of 0 is met before any step has run, as 0 >= 0.
    bool done() override { return _limit >= 0 && steps.load() >= _limit; }

  private:
    const int _limit;
};

// Polls with a time limit, so a state that is never reached fails the test instead of hanging it
// as an endless wait would.
bool reaches(const ref_ptr<Counter>& thread, StepThread::STATE state) {
    return WaitFor([&] { return thread->getState() == state; });
}

}  // namespace

TEST(StepThreadTest, NewThreadIsStoppedAndStopChangesNothing) {
    ref_ptr<Counter> thread = new Counter;
    EXPECT_EQ(thread->getState(), StepThread::STOPPED);
    thread->stop();
    thread->pause();
    thread->resume();
    EXPECT_EQ(thread->getState(), StepThread::STOPPED);
}

TEST(StepThreadTest, DoneAtOnceRunsNoStep) {
    ref_ptr<Counter> thread = new Counter(0);
    ASSERT_TRUE(thread->start());
    // The loop asks done() before its first step, so with limit 0 it ends with the count still at
    // 0.
    thread->waitState(StepThread::STOPPED);
    thread->join();
    EXPECT_EQ(thread->steps.load(), 0);
    EXPECT_EQ(thread->getState(), StepThread::STOPPED);
}

TEST(StepThreadTest, RunsStepsUntilDone) {
    ref_ptr<Counter> thread = new Counter(100);
    ASSERT_TRUE(thread->start());
    ASSERT_TRUE(reaches(thread, StepThread::STOPPED));
    thread->join();
    EXPECT_EQ(thread->steps.load(), 100);
}

TEST(StepThreadTest, PauseHoldsTheLoopUntilResume) {
    ref_ptr<Counter> thread = new Counter;
    ASSERT_TRUE(thread->start());
    ASSERT_TRUE(WaitFor([&] { return thread->steps.load() > 0; }));
    thread->pause();
    thread->waitState(StepThread::PAUSED);
    // Once PAUSED is reached no step is under way, so this count is final until resume(). The 30
    // ms that follow would give a loop still running time to show itself.
    const int paused = thread->steps.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(thread->steps.load(), paused);
    thread->resume();
    ASSERT_TRUE(WaitFor([&] { return thread->steps.load() > paused; }));
    thread->stop();
    ASSERT_TRUE(reaches(thread, StepThread::STOPPED));
    thread->join();
}

TEST(StepThreadTest, StopWakesAPausedLoopWithoutAnotherStep) {
    ref_ptr<Counter> thread = new Counter;
    ASSERT_TRUE(thread->start());
    // The pause may come before the first step, so the count at the pause can be 0; the test needs
    // only that it does not grow.
    thread->pause();
    ASSERT_TRUE(reaches(thread, StepThread::PAUSED));
    const int paused = thread->steps.load();
    thread->stop();
    ASSERT_TRUE(reaches(thread, StepThread::STOPPED));
    thread->join();
    EXPECT_EQ(thread->steps.load(), paused);
}

TEST(StepThreadTest, ResumeActsOnlyOnAPausedLoop) {
    ref_ptr<Counter> thread = new Counter;
    // Holding the loop inside its step keeps it from reaching its wait, so PAUSING lasts long
    // enough to be checked.
    thread->hold = true;
    ASSERT_TRUE(thread->start());
    ASSERT_TRUE(WaitFor([&] { return thread->inStep.load(); }));
    thread->resume();  // RUNNING: nothing
    EXPECT_EQ(thread->getState(), StepThread::RUNNING);
    thread->pause();
    EXPECT_EQ(thread->getState(), StepThread::PAUSING);
    thread->resume();  // the loop has not reached its wait: nothing
    EXPECT_EQ(thread->getState(), StepThread::PAUSING);
    thread->hold = false;
    ASSERT_TRUE(reaches(thread, StepThread::PAUSED));
    thread->resume();
    EXPECT_NE(thread->getState(), StepThread::PAUSED);
    thread->stop();
    ASSERT_TRUE(reaches(thread, StepThread::STOPPED));
    thread->join();
}

// A stop() that comes before the loop's first step still ends it.
TEST(StepThreadTest, StopRightAfterStartEndsTheLoop) {
    // Repeated because the moment at which stop() meets the new thread differs from run to run.
    for (int round = 0; round < 20; ++round) {
        ref_ptr<Counter> thread = new Counter;
        ASSERT_TRUE(thread->start());
        thread->stop();
        ASSERT_TRUE(reaches(thread, StepThread::STOPPED)) << "round " << round;
        thread->join();
    }
}

TEST(StepThreadTest, StartsAgainAfterStopAndJoin) {
    ref_ptr<Counter> thread = new Counter;
    for (int round = 0; round < 2; ++round) {
        // The count carries on over a restart, so the second round must look for growth and not
        // for a count above 0.
        const int before = thread->steps.load();
        ASSERT_TRUE(thread->start());
        ASSERT_TRUE(WaitFor([&] { return thread->steps.load() > before; }));
        thread->stop();
        ASSERT_TRUE(reaches(thread, StepThread::STOPPED));
        thread->join();
    }
}
