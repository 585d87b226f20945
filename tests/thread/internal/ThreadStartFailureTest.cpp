// Thread::start() when the platform cannot create the thread, and a join
// that comes while start() is still recording the thread it made.
#include <apr_errno.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "thread/thread_platform.h"
#include "thread/thread_test_support.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/StepThread.h"
#include "zolvi/base/Thread.h"
#include "zolvi/base/ThreadPool.h"
#include "zolvi/base/ref_ptr.h"

using zolvi::base::ref_ptr;
using zolvi::base::Referenced;
using zolvi::base::Thread;
using zolvi::test::CountingRunnable;
using zolvi::test::StartsWith;

// A refused creation has to undo whatever start() took for the new thread: the count is back at
// the single reference `thread` holds, one FATAL line is logged, and the same object can be
// started again.
TEST(ThreadStartFailureTest, FailedStartLeavesTheHeldObjectAsItWas) {
    zolvi::test::LogCapture log;
    CountingRunnable runnable;
    ref_ptr<Thread> thread = Thread::Create(&runnable);
    // The refusal is used up by the next start(), which is why the second start() below succeeds
    // without any reset.
    zolvi::base::detail::FailNextThreadCreation(APR_EAGAIN);
    EXPECT_FALSE(thread->start());
    EXPECT_EQ(thread->referenceCount(), 1u);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(StartsWith(lines[0], "FATAL: Thread::start() Could not create and start thread. "))
        << lines[0];
    EXPECT_EQ(zolvi::base::Error::LastCode(), APR_EAGAIN);
    EXPECT_EQ(zolvi::base::Error::LastMessage(), lines[0]);
    thread->join();  // nothing to join
    // Still usable: the next start works.
    ASSERT_TRUE(thread->start());
    thread->join();
    // join() has returned, so the count is final. A value of 1 also shows that the failed start
    // did not run the runnable.
    EXPECT_EQ(runnable.runs.load(), 1);
}

// The object is started with a count of 0. If a failed start() took a reference and gave it back
// in the ordinary way, the count would go 0, 1, 0 and the object would be deleted under the
// caller.
TEST(ThreadStartFailureTest, FailedStartDoesNotDeleteAnUnreferencedObject) {
    zolvi::test::LogCapture log;
    CountingRunnable runnable;
    const unsigned int before = Referenced::InstanceCount();
    Thread* thread = Thread::Create(&runnable);
    zolvi::base::detail::FailNextThreadCreation(APR_EAGAIN);
    EXPECT_FALSE(thread->start());
    // The caller still holds it, with no reference left behind.
    EXPECT_EQ(Referenced::InstanceCount(), before + 1);
    EXPECT_EQ(thread->referenceCount(), 0u);
    // Taking a first reference and dropping it is what frees the object, so `thread` dangles after
    // the next line.
    ref_ptr<Thread> owner = thread;
    owner = nullptr;
    EXPECT_EQ(Referenced::InstanceCount(), before);
}

namespace {
// A step thread that does not finish by itself, so only stop() ends it. The sleep keeps its loop
// from spinning.
class Idle : public zolvi::base::StepThread {
  protected:
    void step() override { Thread::Sleep(1); }
    bool done() override { return false; }
};
}  // namespace

TEST(ThreadStartFailureTest, FailedStepThreadStartStaysStoppedAndSaysWhy) {
    using zolvi::base::Error;
    using zolvi::base::StepThread;
    zolvi::test::LogCapture log;
    ref_ptr<Idle> thread = new Idle;
    zolvi::base::detail::FailNextThreadCreation(APR_EAGAIN);
    EXPECT_FALSE(thread->start());
    EXPECT_EQ(thread->getState(), StepThread::STOPPED);
    EXPECT_EQ(Error::LastCode(), APR_EAGAIN);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Error::LastMessage(), lines[0]);
    // stop() on the thread that never ran changes nothing, and it starts later.
    thread->stop();
    EXPECT_EQ(thread->getState(), StepThread::STOPPED);
    ASSERT_TRUE(thread->start());
    thread->stop();
    // The state is polled because stop() is not relied on to wait for the loop to end.
    EXPECT_TRUE(zolvi::test::WaitFor([&] { return thread->getState() == StepThread::STOPPED; }));
    thread->join();
}

namespace {
// The threads of this process, as the system counts them.
int threadsAlive() {
    // The static initialiser runs once, so a sanitizer's extra thread is already in the first
    // count and is not taken for a worker left behind later.
    static const bool settled = [] {
        std::thread([] {}).join();  // a sanitizer's own thread starts with the first one
        return true;
    }();
    (void)settled;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    int count = 0;
    while (dirent* entry = readdir(tasks)) {
        // The task directory has one entry per thread, plus "." and "..", which the test on the
        // first character leaves out.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count;
}
}  // namespace

// A worker that cannot start fails create(): the workers started before it
// are stopped and joined, and the pool stays not created, ready for another
// create().
TEST(ThreadStartFailureTest, APoolWhoseWorkerCannotStartStopsTheOthers) {
    zolvi::test::LogCapture log;
    const int before = threadsAlive();
    const unsigned int objects = Referenced::InstanceCount();
    // The refusal moves along the three workers, so create() has to clean up after none, one and
    // two workers already started.
    for (int failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(failing);
        ref_ptr<zolvi::base::ThreadPool> pool = new zolvi::base::ThreadPool;
        zolvi::base::ThreadPool::Options options;
        options.threads = 3;
        zolvi::base::detail::FailNextThreadCreation(APR_EAGAIN, failing);
        // The round before left APR_EAGAIN behind, which would satisfy the check on LastCode()
        // even if this create() set nothing.
        zolvi::base::Error::Clear();
        EXPECT_FALSE(pool->create(options));
        EXPECT_EQ(zolvi::base::Error::LastCode(), APR_EAGAIN);
        // Reading the lines also empties the capture. The check after submit() depends on that, as
        // it expects the WARN line alone.
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(StartsWith(lines[0], "FATAL: Thread::start() Could not create and start thread. "))
            << lines[0];
        EXPECT_EQ(pool->getThreadCount(), 0u);
        // The system may list a joined thread for a moment longer, so the count is polled and not
        // read once.
        EXPECT_TRUE(zolvi::test::WaitFor([&] { return threadsAlive() == before; }));
        EXPECT_FALSE(pool->submit([] {}));
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"WARN: ThreadPool not created. Could not submit."});
        std::atomic<int> ran{0};
        ASSERT_TRUE(pool->create(options));
        ASSERT_TRUE(pool->submit([&] { ++ran; }));
        ASSERT_TRUE(pool->shutdown());
        // The counter is read straight after shutdown(), so this holds only if the queued task has
        // run by the time shutdown() returns.
        EXPECT_EQ(ran.load(), 1);
    }
    EXPECT_EQ(Referenced::InstanceCount(), objects);
}

namespace {

// Waits (at most `ms`) until `flag` is set.
bool waitFor(const std::atomic<bool>& flag, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!flag.load() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flag.load();
}

struct RecordingRace {
    ref_ptr<Thread> target;
    std::atomic<bool> ran{false};
    std::atomic<bool> joinReturned{false};
    bool joinedBeforeRecorded = true;
    std::thread joiner;
};

}  // namespace

// A thread that has already run to its end is joined by another thread
// (as a server's next client thread joins the last) before the thread that
// started it has recorded it: the join waits for the record and joins it,
// where it used to take the thread for one never started and leave it.
TEST(ThreadStartRaceTest, AJoinBeforeTheStartHasRecordedTheThreadWaitsAndJoinsIt) {
    zolvi::test::LogCapture log;
    RecordingRace race;
    race.target = Thread::Create([&race] { race.ran = true; });
    ASSERT_TRUE(race.target);
    zolvi::base::detail::SetThreadCreatedHook(
        [](void* context) {
            auto& r = *static_cast<RecordingRace*>(context);
            waitFor(r.ran, 10000);
            r.joiner = std::thread([&r] {
                r.target->join();
                r.joinReturned = true;
            });
            // A join that does not wait returns at once.
            r.joinedBeforeRecorded = waitFor(r.joinReturned, 300);
        },
        &race);
    EXPECT_TRUE(race.target->start());
    zolvi::base::detail::SetThreadCreatedHook(nullptr, nullptr);
    race.joiner.join();
    EXPECT_TRUE(race.ran.load());
    EXPECT_FALSE(race.joinedBeforeRecorded);
    EXPECT_TRUE(race.joinReturned.load());
    EXPECT_TRUE(race.target->timedJoin(0));
    race.target = nullptr;
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}
