/*
 * Runs ThreadPool and the TaskHandles it gives out with real threads, through creation,
 * submitting, waiting and both kinds of shutdown. Where timing matters, a Gate keeps workers busy
 * inside a task, so that a full queue, an unfinished wait or a pending shutdown can be examined
 * before the gate opens. Refusals are checked through the Error record of the thread that made the
 * call and through the captured log. Reading the log also empties it, so each check sees the lines
 * written since the last one. Tests about leftovers compare the system's thread count and
 * Referenced::InstanceCount() before and after.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/log_capture.h"
#include "thread/thread_test_support.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/Thread.h"
#include "zolvi/base/ThreadPool.h"
#include "zolvi/base/ref_ptr.h"

using zolvi::base::Error;
using zolvi::base::Referenced;
using zolvi::base::ref_ptr;
using zolvi::base::Runnable;
using zolvi::base::TaskHandle;
using zolvi::base::Thread;
using zolvi::base::ThreadPool;
using zolvi::test::LogCapture;
using zolvi::test::WaitFor;

namespace {

// The threads of this process, as the system counts them.
int threadsAlive() {
    // A sanitizer starts a thread of its own with the first thread of the
    // program: let that have happened before anything is counted.
    static const bool settled = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)settled;
    // The system keeps one entry per thread of the process in this directory. If it cannot be
    // opened the answer is -1, which no real count can be.
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    int count = 0;
    while (dirent* entry = readdir(tasks)) {
        // Leaves out "." and ".."; the entries for threads are named by their numbers.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count;
}

// The check is an EXPECT because gtest's ASSERT macros need a function that returns void. A pool
// that failed to start is thus still returned, with the test marked as failed.
ref_ptr<ThreadPool> createdPool(unsigned int threads, unsigned int capacity) {
    ref_ptr<ThreadPool> pool = new ThreadPool;
    ThreadPool::Options options;
    options.threads = threads;
    options.capacity = capacity;
    EXPECT_TRUE(pool->create(options));
    return pool;
}

// Holds the workers that run `blocker()` until open() (or 20 s).
class Gate {
  public:
    // The task keeps a pointer to the Gate, so the Gate has to outlive every worker that runs one.
    // Several workers may be held by the same Gate at once.
    std::function<void()> blocker() {
        return [this] {
            // Counted before the wait begins: when waiting reaches n, n blockers have left the
            // queue and occupy their workers.
            ++waiting;
            WaitFor([this] { return isOpen.load(); });
        };
    }
    // There is no closing again, so a blocker that starts after open() passes straight through.
    void open() { isOpen = true; }
    // Counts arrivals and is not lowered when a blocker leaves.
    std::atomic<int> waiting{0};
    std::atomic<bool> isOpen{false};
};

// One object is submitted many times and several workers may be inside run() together, hence the
// atomic counters.
class CountingTask : public Runnable {
  public:
    void run() override {
        // CurrentThread() is null on a thread not started through Thread, such as the one running
        // the test. Equal counts in onWorker and runs therefore show that submit() ran nothing on
        // the caller.
        if (Thread::CurrentThread()) ++onWorker;
        ++runs;
    }
    std::atomic<int> runs{0};
    std::atomic<int> onWorker{0};
};

}  // namespace

TEST(ThreadPoolTest, RunsEverySubmittedTaskOnItsWorkers) {
    LogCapture log;
    ref_ptr<ThreadPool> pool = createdPool(3, 16);
    EXPECT_EQ(pool->getThreadCount(), 3u);
    CountingTask runnable;
    std::atomic<int> functions{0};
    std::atomic<int> onWorker{0};
    for (int i = 0; i < 500; ++i) {
        // The loop sends 1000 tasks through a queue of 16 places, so submit() also has to cope
        // with having no room, without losing a task.
        ASSERT_TRUE(pool->submit([&] {
            if (Thread::CurrentThread()) ++onWorker;
            ++functions;
        }));
        ASSERT_TRUE(pool->submit(&runnable));
    }
    // The tasks refer to local counters, which may be read as final once the pool is idle.
    ASSERT_TRUE(pool->waitIdle());
    EXPECT_EQ(functions.load(), 500);
    EXPECT_EQ(runnable.runs.load(), 500);
    EXPECT_EQ(onWorker.load(), 500);
    EXPECT_EQ(runnable.onWorker.load(), 500);
    EXPECT_EQ(pool->getQueueSize(), 0u);
    EXPECT_TRUE(pool->shutdown());
    EXPECT_TRUE(log.lines().empty());
}

TEST(ThreadPoolTest, AFullQueueMakesSubmitWaitAndTrySubmitRefuse) {
    LogCapture log;
    ref_ptr<ThreadPool> pool = createdPool(1, 2);
    Gate gate;
    ASSERT_TRUE(pool->submit(gate.blocker()));
    // From here the blocker holds the single worker and takes no place in the queue, so both
    // places are free for the next two tasks.
    ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == 1; }));
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool->trySubmit([&] { ++ran; }));
    ASSERT_TRUE(pool->submit([&] { ++ran; }));
    EXPECT_EQ(pool->getQueueSize(), 2u);
    Error::Clear();
    // Refused with 2 of 2 places used. Its task must not run later, which the final count
    // confirms.
    EXPECT_FALSE(pool->trySubmit([&] { ++ran; }));
    EXPECT_EQ(Error::LastCode(), EAGAIN);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: Could not trySubmit to ThreadPool. "
                                                    "Resource temporarily unavailable"});
    std::atomic<bool> submitted{false};
    // submit() blocks while the queue is full, so it needs a thread of its own; otherwise this one
    // could not go on to open the gate.
    std::thread submitter([&] { submitted = pool->submit([&] { ++ran; }); });
    // Gives a submit() that wrongly returns without room the time to show itself. A slow start of
    // the thread cannot make the check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(submitted.load());  // waits for room
    gate.open();
    submitter.join();
    EXPECT_TRUE(submitted.load());
    ASSERT_TRUE(pool->waitIdle());
    // The two queued tasks and the one that waited for room make 3; the refused one would have
    // made 4.
    EXPECT_EQ(ran.load(), 3);
}

TEST(ThreadPoolTest, WaitIdleWaitsForTheRunningTasks) {
    LogCapture log;
    ref_ptr<ThreadPool> pool = createdPool(2, 8);
    Gate gate;
    ASSERT_TRUE(pool->submit(gate.blocker()));
    ASSERT_TRUE(pool->submit(gate.blocker()));
    ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == 2; }));
    // The queue is empty, but two tasks run: not idle.
    Error::Clear();
    EXPECT_FALSE(pool->timedWaitIdle(30));
    EXPECT_EQ(Error::LastCode(), ETIMEDOUT);
    EXPECT_EQ(Error::LastMessage(), "WARN: ThreadPool not idle within 30 milliseconds.");
    // A wait that times out is recorded in Error but writes no line.
    EXPECT_TRUE(log.lines().empty());
    std::atomic<bool> idle{false};
    // This wait has no limit, so it runs beside the test and must still be pending while the gate
    // is shut.
    std::thread waiter([&] { idle = pool->waitIdle(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(idle.load());
    gate.open();
    waiter.join();
    EXPECT_TRUE(idle.load());
    // A limit of 0 still succeeds on an idle pool: the state counts before the time does.
    EXPECT_TRUE(pool->timedWaitIdle(0));
}

TEST(ThreadPoolTest, ShutdownDrainRunsWhatIsQueued) {
    ref_ptr<ThreadPool> pool = createdPool(2, 64);
    Gate gate;
    ASSERT_TRUE(pool->submit(gate.blocker()));
    std::atomic<int> ran{0};
    // The gate holds one worker at most, so the other may already work through these while the
    // shutdown waits.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(pool->submit([&] { ++ran; }));
    // shutdown() keeps this thread waiting until the blocker ends, so another thread has to open
    // the gate.
    std::thread opener([&] {
        Thread::Sleep(10);
        gate.open();
    });
    EXPECT_TRUE(pool->shutdown(ThreadPool::DRAIN));
    opener.join();
    // No waitIdle() comes first: DRAIN itself has to run all 40 before shutdown() returns.
    EXPECT_EQ(ran.load(), 40);
    EXPECT_EQ(pool->getThreadCount(), 0u);
}

TEST(ThreadPoolTest, ShutdownDiscardDropsWhatIsQueuedAndLetsItGo) {
    LogCapture log;
    // Room for every task submitted before the shutdown begins.
    ref_ptr<ThreadPool> pool = createdPool(1, 8192);
    Gate gate;
    ASSERT_TRUE(pool->submit(gate.blocker()));
    // With the single worker held, none of the ten tasks below can start before the gate opens.
    ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == 1; }));
    // Each queued task holds a copy of this pointer, so the weak pointer tells when the last of
    // them has been destroyed, not merely skipped.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool->submit([&ran, token] { ++ran; }));
    // Drops the test's own copy; from here on the queued tasks alone keep the value alive.
    token.reset();
    EXPECT_FALSE(watch.expired());
    std::thread opener([&] {
        Thread::Sleep(10);
        gate.open();
    });
    EXPECT_TRUE(pool->shutdown(ThreadPool::DISCARD));
    opener.join();
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(watch.expired());  // the dropped tasks have let go of their captures
    EXPECT_TRUE(log.lines().empty());
}

TEST(ThreadPoolTest, AShutDownPoolRefusesWorkAndCanBeCreatedAgain) {
    LogCapture log;
    ref_ptr<ThreadPool> pool = new ThreadPool;
    // Calls that need a running pool, each with the one line it must write. The null Runnable
    // given to trySubmit() also shows that the pool's state is judged before the task: the line
    // speaks of the pool and not of an empty task.
    const struct {
        const char* line;
        bool (*call)(ThreadPool*);
    } cases[] = {
        {"WARN: ThreadPool not created. Could not submit.",
         [](ThreadPool* p) { return p->submit([] {}); }},
        {"WARN: ThreadPool not created. Could not trySubmit.",
         [](ThreadPool* p) { return p->trySubmit(static_cast<Runnable*>(nullptr)); }},
        {"WARN: ThreadPool not created. Could not waitIdle.",
         [](ThreadPool* p) { return p->waitIdle(); }},
        {"WARN: ThreadPool not created. Could not timedWaitIdle.",
         [](ThreadPool* p) { return p->timedWaitIdle(5); }},
        {"WARN: ThreadPool not created. Could not shutdown.",
         [](ThreadPool* p) { return p->shutdown(); }},
    };
    // The first round meets a pool that was never created, the second the same pool after
    // shutdown(). Both must answer alike.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.line);
            Error::Clear();
            EXPECT_FALSE(c.call(pool.get()));
            EXPECT_EQ(Error::LastCode(), EINVAL);
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        }
        EXPECT_EQ(pool->getThreadCount(), 0u);
        EXPECT_EQ(pool->getQueueSize(), 0u);
        ASSERT_TRUE(pool->create());
        EXPECT_GT(pool->getThreadCount(), 0u);
        // The refused second create() must leave the running pool intact, which the submit() below
        // relies on.
        EXPECT_FALSE(pool->create());
        EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: ThreadPool is already created"});
        std::atomic<int> ran{0};
        ASSERT_TRUE(pool->submit([&] { ++ran; }));
        EXPECT_TRUE(pool->shutdown());
        // shutdown() without an argument has to run what is queued, so the task has run although
        // nobody waited for it.
        EXPECT_EQ(ran.load(), 1);
    }
}

TEST(ThreadPoolTest, BadRequestsAreRefusedWithTheirLines) {
    LogCapture log;
    ref_ptr<ThreadPool> pool = new ThreadPool;
    ThreadPool::Options options;
    options.capacity = 0;
    EXPECT_FALSE(pool->create(options));
    EXPECT_EQ(Error::LastCode(), EINVAL);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: ThreadPool capacity is 0. Could not create."});
    // The refused create() left nothing behind, so the same object can be created with valid
    // options.
    options.capacity = 4;
    options.threads = 1;
    ASSERT_TRUE(pool->create(options));
    EXPECT_FALSE(pool->submit(std::function<void()>()));
    // The cast picks the overload that takes a Runnable. A null one is treated like an empty
    // function.
    EXPECT_FALSE(pool->trySubmit(static_cast<Runnable*>(nullptr)));
    EXPECT_EQ(Error::LastCode(), EINVAL);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARN: ThreadPool task is empty. Could not submit.",
                               "WARN: ThreadPool task is empty. Could not trySubmit.",
                           }));
    // Nothing was queued: the pool is idle.
    EXPECT_TRUE(pool->timedWaitIdle(20000));
}

TEST(ThreadPoolTest, AnExceptionFromATaskIsLoggedAndTheWorkerGoesOn) {
    LogCapture log;
    // A single worker fixes the order of the tasks and so of their lines. It also means that the
    // third task can only run if the worker survived both exceptions.
    ref_ptr<ThreadPool> pool = createdPool(1, 8);
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool->submit([] { throw std::runtime_error("boom"); }));
    // An int is not a std::exception and has no text, so its line ends without the colon and
    // reason.
    ASSERT_TRUE(pool->submit([] { throw 42; }));
    ASSERT_TRUE(pool->submit([&] { ++ran; }));
    ASSERT_TRUE(pool->waitIdle());
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(pool->getThreadCount(), 1u);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARN: ThreadPool task ended by an exception: boom",
                               "WARN: ThreadPool task ended by an exception",
                           }));
}

TEST(ThreadPoolTest, WorkersCannotWaitForOrShutDownTheirOwnPool) {
    LogCapture log;
    ref_ptr<ThreadPool> pool = createdPool(1, 8);
    // Plain variables will do: the task writes them before it ends and this thread reads them
    // after waitIdle(). The two flags start as true, so a false proves that the call was made and
    // refused.
    int waitCode = 0;
    int shutdownCode = 0;
    bool waited = true;
    bool shutDown = true;
    ASSERT_TRUE(pool->submit([&] {
        // The pool cannot become idle while this very task runs, so waiting here would never end.
        // Both calls are refused with EDEADLK instead, and the refused shutdown leaves the pool
        // working.
        waited = pool->waitIdle();
        waitCode = Error::LastCode();
        shutDown = pool->shutdown(ThreadPool::DISCARD);
        shutdownCode = Error::LastCode();
    }));
    ASSERT_TRUE(pool->waitIdle());
    EXPECT_FALSE(waited);
    EXPECT_FALSE(shutDown);
    EXPECT_EQ(waitCode, EDEADLK);
    EXPECT_EQ(shutdownCode, EDEADLK);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "WARN: ThreadPool worker cannot wait for its own pool. Could not waitIdle.",
                  "WARN: ThreadPool worker cannot wait for its own pool. Could not shutdown.",
              }));
}

TEST(ThreadPoolTest, NoThreadIsLeftBehindWhenThePoolGoes) {
    const int before = threadsAlive();
    const unsigned int objects = Referenced::InstanceCount();
    std::atomic<int> ran{0};
    {
        ref_ptr<ThreadPool> pool = createdPool(4, 4);
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool->submit([&] { ++ran; }));
        // The four workers stay alive while the pool exists, even with nothing to do. Polling
        // allows for some that have not appeared yet.
        EXPECT_TRUE(WaitFor([&] { return threadsAlive() == before + 4; }));
    }
    // Letting it go drained the queue and joined every worker. (A joined
    // thread may linger in the system's list for a moment after the join.)
    EXPECT_EQ(ran.load(), 100);
    EXPECT_TRUE(WaitFor([&] { return threadsAlive() == before; }));
    // The pool and all Referenced objects it made are gone again, not just its threads.
    EXPECT_EQ(Referenced::InstanceCount(), objects);
}

// The last reference goes in one of the pool's own tasks: the other workers
// are joined, the one running the task finishes the queue and ends by
// itself.
TEST(ThreadPoolTest, ThePoolLetGoInItsOwnTaskDoesNotWaitForItself) {
    LogCapture log;
    const int before = threadsAlive();
    const unsigned int objects = Referenced::InstanceCount();
    std::atomic<int> ran{0};
    std::atomic<bool> released{false};
    Gate gate;
    {
        // The reference lives on the heap so that a task can delete it. The raw pointer beside it
        // is for submitting and holds no reference, or the one deleted in the task would not be
        // the last.
        auto* last = new ref_ptr<ThreadPool>(createdPool(2, 16));
        ThreadPool* pool = last->get();
        // Two blockers for two workers: the task that deletes the reference cannot start until the
        // five behind it are queued and the test is done with the pool.
        ASSERT_TRUE(pool->submit(gate.blocker()));
        ASSERT_TRUE(pool->submit(gate.blocker()));
        ASSERT_TRUE(pool->submit([&released, last] {
            delete last;  // the last reference: shuts the pool down from here
            released = true;
        }));
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool->submit([&] { ++ran; }));
        // From here on the pool may be gone.
        gate.open();
    }
    ASSERT_TRUE(WaitFor([&] { return released.load(); }));
    // Also keeps the local counters and the gate in place until no worker can touch them any more.
    EXPECT_TRUE(WaitFor([&] { return threadsAlive() == before; }));
    EXPECT_TRUE(WaitFor([&] { return Referenced::InstanceCount() == objects; }));
    // All five were still queued when the last reference went, so the queue is finished even
    // without an owner.
    EXPECT_EQ(ran.load(), 5);
    // The worker that let the pool go could not be joined, and says so.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARN: zolvi.base.Thread.dtor() Thread implementation is not "
                               "null. Is currently alive?"});
}

TEST(ThreadPoolTest, CopiesShareTheWorkers) {
    LogCapture log;
    ref_ptr<ThreadPool> original = createdPool(2, 8);
    // The copy joins the workers and queue of the original instead of starting its own, which is
    // why the count below is 2 and not 4.
    ref_ptr<ThreadPool> copy = new ThreadPool(*original);
    std::atomic<int> ran{0};
    original = nullptr;  // the copy keeps the pool
    ASSERT_TRUE(copy->submit([&] { ++ran; }));
    ASSERT_TRUE(copy->waitIdle());
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(copy->getThreadCount(), 2u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARN: Copy constructor not implemented for Referenced objects"});
}

// Submitters, waiters and a shutdown at once: every accepted task runs under
// DRAIN, waiters return, no thread stays behind.
TEST(ThreadPoolTest, SubmittersWaitersAndShutdownAtOnce) {
    LogCapture log;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // The sizes vary with the round: 1 to 4 workers and 1 to 3 places. Round 7, for example,
        // has 4 workers and 2 places.
        ref_ptr<ThreadPool> pool = createdPool(1 + round % 4, 1 + round % 3);
        std::atomic<int> accepted{0};
        std::atomic<int> ran{0};
        std::vector<std::thread> threads;
        for (int s = 0; s < 3; ++s) {
            threads.emplace_back([&, s] {
                for (int i = 0; i < 300; ++i) {
                    // The submitters alternate between the call that waits for room and the one
                    // that refuses, so the shutdown can meet threads blocked in submit() as well
                    // as failing ones.
                    const bool ok = (i + s) % 2 ? pool->submit([&] { ++ran; })
                                                : pool->trySubmit([&] { ++ran; });
                    if (ok) ++accepted;
                }
            });
        }
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) pool->timedWaitIdle(1);
            // This wait has no limit, so it must return even when the pool is shut down under it;
            // otherwise the join below would hang.
            pool->waitIdle();
        });
        // From 0 in the first round to 3800 microseconds in the last, so that the shutdown strikes
        // at different stages of the work.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        const bool shut = pool->shutdown(round % 2 ? ThreadPool::DRAIN : ThreadPool::DISCARD);
        EXPECT_TRUE(shut);
        // accepted is raised after a submit returns, so the counts can be compared only when the
        // submitters have ended.
        for (std::thread& thread : threads) thread.join();
        if (round % 2) {
            EXPECT_EQ(ran.load(), accepted.load());
        } else {
            // DISCARD may drop accepted tasks but must not run one that was refused or run one
            // twice.
            EXPECT_LE(ran.load(), accepted.load());
        }
        // The number of refusals differs from run to run, so the lines are just cleared away for
        // the next round.
        log.lines();
    }
}

// While shutdown() waits for a running task, the pool is shutting down: a
// submit is canceled (not "not created"), and the counts say what the pool
// still holds.
TEST(ThreadPoolTest, SubmitWhileShuttingDownIsCanceled) {
    LogCapture log;
    // Room for every task submitted before the shutdown begins.
    ref_ptr<ThreadPool> pool = createdPool(1, 8192);
    Gate gate;
    ASSERT_TRUE(pool->submit(gate.blocker()));
    ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == 1; }));
    std::atomic<int> queuedRan{0};
    ASSERT_TRUE(pool->submit([&] { ++queuedRan; }));
    std::thread stopper([&] { EXPECT_TRUE(pool->shutdown(ThreadPool::DRAIN)); });
    // The shutdown has begun once a submit is refused; until then the tasks
    // submitted are queued and run.
    int accepted = 0;
    bool refused = false;
    // At most 8000 tries, plus the one task already queued, stay below the 8192 places. A refusal
    // therefore comes from the shutdown and not from a full queue.
    for (int i = 0; i < 8000 && !refused; ++i) {
        if (pool->trySubmit([&] { ++queuedRan; })) {
            ++accepted;
            Thread::Sleep(1);
        } else {
            refused = true;
        }
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(Error::LastCode(), ECANCELED);
    EXPECT_EQ(Error::LastMessage(), "WARN: Could not trySubmit to ThreadPool. Operation canceled");
    // submit() has to refuse at once here too, rather than wait in a pool that is closing.
    EXPECT_FALSE(pool->submit([] {}));
    EXPECT_EQ(Error::LastCode(), ECANCELED);
    EXPECT_FALSE(pool->submitTask([] {}));
    EXPECT_EQ(Error::LastCode(), ECANCELED);
    EXPECT_EQ(pool->getThreadCount(), 1u);
    // The first queued task and those accepted in the loop are all still there, because the
    // blocker holds the single worker.
    EXPECT_EQ(pool->getQueueSize(), static_cast<unsigned int>(1 + accepted));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARN: Could not trySubmit to ThreadPool. Operation canceled",
                               "WARN: Could not submit to ThreadPool. Operation canceled",
                               "WARN: Could not submit to ThreadPool. Operation canceled",
                           }));
    gate.open();
    stopper.join();
    // DRAIN ran everything accepted before the refusal, and none of the refused tasks.
    EXPECT_EQ(queuedRan.load(), 1 + accepted);
    EXPECT_EQ(pool->getThreadCount(), 0u);
    EXPECT_EQ(pool->getQueueSize(), 0u);
    // Once the shutdown is complete, the answer changes from ECANCELED to EINVAL: the pool now
    // counts as not created.
    EXPECT_FALSE(pool->submit([] {}));
    EXPECT_EQ(Error::LastCode(), EINVAL);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: ThreadPool not created. Could not submit."});
}

// threads = 0 counts the processors this process may use, not the
// machine's: in a child restricted to two of them.
ZOLVI_CHILD_SCENARIO(PoolOnTwoProcessors) {
    cpu_set_t allowed;
    // The exit codes tell the parent which step failed: 2 and 3 for the affinity, 4 for the pool.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 2;
    cpu_set_t two;
    CPU_ZERO(&two);
    int chosen = 0;
    // Takes the first two processors out of those allowed, as others might not be usable. From 1,
    // 3 and 5 it picks 1 and 3.
    for (int cpu = 0; cpu < CPU_SETSIZE && chosen < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++chosen;
        }
    }
    // The restriction has to be in force before create(), which counts the processors.
    if (chosen < 2 || sched_setaffinity(0, sizeof two, &two) != 0) return 3;
    ref_ptr<ThreadPool> pool = new ThreadPool;
    if (!pool->create()) return 4;
    const unsigned int threads = pool->getThreadCount();
    pool->shutdown();
    // A wrong number of workers is passed on in the exit code: 4 workers give 14.
    return threads == 2 ? 0 : 10 + static_cast<int>(threads);
}

TEST(ThreadPoolTest, ThreadsZeroStartsOneWorkerPerProcessorOfTheAffinity) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // With two processors or fewer, the restriction would change nothing and the test could not
    // tell the two ways of counting apart.
    if (CPU_COUNT(&allowed) <= 2) {
        GTEST_SKIP() << "this process may use " << CPU_COUNT(&allowed)
                     << " processors; the test restricts a child to 2 of more";
    }
    // Run in a child so that the narrowed affinity does not stay with the tests that follow.
    const zolvi::test::ChildResult child = zolvi::test::runChild("PoolOnTwoProcessors");
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

// --- Task handles -------------------------------------------------------------

TEST(TaskHandleTest, TellsHowEachTaskEnded) {
    LogCapture log;
    ref_ptr<ThreadPool> pool = createdPool(2, 16);
    // Every task writes its own element, so the tasks do not get in each other's way without a
    // lock.
    std::vector<int> written(3, 0);
    ref_ptr<TaskHandle> ran = pool->submitTask([&] { written[0] = 1; });
    ref_ptr<TaskHandle> threw =
        pool->submitTask([&] {
            written[1] = 2;
            throw std::runtime_error("no disk");
        });
    ref_ptr<TaskHandle> threwOther = pool->submitTask([&] {
        written[2] = 3;
        throw 42;
    });
    ASSERT_TRUE(ran && threw && threwOther);
    // Plain data the tasks wrote is the caller's to read once wait() returns.
    EXPECT_EQ(ran->wait(), TaskHandle::RAN);
    EXPECT_EQ(written[0], 1);
    EXPECT_EQ(ran->getExceptionText(), "");
    EXPECT_EQ(threw->wait(), TaskHandle::FAILED);
    EXPECT_EQ(written[1], 2);
    EXPECT_EQ(threw->getExceptionText(), "no disk");
    // timedWait() says only whether the task is done, not how it ended, so the state is asked
    // separately.
    EXPECT_TRUE(threwOther->timedWait(20000));
    EXPECT_EQ(threwOther->getState(), TaskHandle::FAILED);
    EXPECT_EQ(written[2], 3);
    // An exception without a text leaves this empty, as does a task that ran. Success has to be
    // read from the state, not from here.
    EXPECT_EQ(threwOther->getExceptionText(), "");
    EXPECT_TRUE(threw->isDone());
    ASSERT_TRUE(pool->shutdown());
    // The pool still writes its line for each exception.
    std::vector<std::string> lines = log.lines();
    // The two tasks may run on different workers and write their lines in either order.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "WARN: ThreadPool task ended by an exception",
                         "WARN: ThreadPool task ended by an exception: no disk",
                     }));
    // The handles outlive the pool.
    pool = nullptr;
    EXPECT_EQ(ran->getState(), TaskHandle::RAN);
}

TEST(TaskHandleTest, DiscardedTasksAndBoundedWaits) {
    LogCapture log;
    ref_ptr<ThreadPool> pool = createdPool(1, 8192);
    Gate gate;
    ref_ptr<TaskHandle> blocker = pool->submitTask(gate.blocker());
    ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == 1; }));
    auto captured = std::make_shared<int>(7);
    std::weak_ptr<int> watch = captured;
    // The single worker is held, so this task stays queued and the handle pending until the
    // shutdown drops it.
    ref_ptr<TaskHandle> queued = pool->trySubmitTask([captured] {});
    captured.reset();
    ASSERT_TRUE(queued);
    Error::Clear();
    EXPECT_FALSE(queued->timedWait(1));
    EXPECT_EQ(Error::LastCode(), ETIMEDOUT);
    EXPECT_EQ(Error::LastMessage(), "WARN: ThreadPool task not done within 1 milliseconds.");
    // A wait that timed out changes nothing about the task.
    EXPECT_EQ(queued->getState(), TaskHandle::PENDING);
    EXPECT_FALSE(queued->isDone());

    // Several threads wait on one handle; DISCARD ends it without running.
    std::atomic<int> sawDiscarded{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            // What the task captured is let go before the handle says so.
            if (queued->wait() == TaskHandle::DISCARDED && watch.expired()) ++sawDiscarded;
        });
    }
    std::thread stopper([&] { EXPECT_TRUE(pool->shutdown(ThreadPool::DISCARD)); });
    // The blocker may end once the shutdown has begun: a submit is refused
    // then. (The tasks queued until that moment are dropped too.)
    EXPECT_TRUE(WaitFor([&] { return !pool->trySubmit([] {}); }));
    EXPECT_EQ(Error::LastCode(), ECANCELED);
    // Clears the line of the refused trySubmit(), so that the later check covers just the shutdown
    // itself.
    log.lines();
    gate.open();
    stopper.join();
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(sawDiscarded.load(), 3);
    // DISCARD drops what is queued, but a task already running is allowed to finish and counts as
    // run.
    EXPECT_EQ(blocker->getState(), TaskHandle::RAN);
    EXPECT_TRUE(log.lines().empty());

    // Refused tasks have no handle.
    EXPECT_FALSE(pool->submitTask([] {}));
    EXPECT_EQ(Error::LastCode(), EINVAL);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: ThreadPool not created. Could not submit."});
    ASSERT_TRUE(pool->create());
    // On a pool that runs again, the empty function is now the reason for the refusal, and again
    // there is no handle.
    EXPECT_FALSE(pool->submitTask(std::function<void()>()));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: ThreadPool task is empty. Could not submit."});
}

// A task that ends its thread takes its worker with it; its handle says so
// instead of waiting for ever.
TEST(TaskHandleTest, ATaskThatEndsItsThreadFails) {
    LogCapture log;
    ref_ptr<ThreadPool> pool = createdPool(2, 16);
    // pthread_exit() leaves the task without returning or throwing a C++ exception of the usual
    // kind, yet the handle has to be settled, or the wait() below would never return.
    ref_ptr<TaskHandle> handle = pool->submitTask([] { pthread_exit(nullptr); });
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->wait(), TaskHandle::FAILED);
    EXPECT_EQ(handle->getExceptionText(), "ended its thread");
    // The other worker goes on.
    ref_ptr<TaskHandle> next = pool->submitTask([] {});
    ASSERT_TRUE(next);
    // One of the two workers is gone, so this also shows that the pool still serves tasks with the
    // one left.
    EXPECT_EQ(next->wait(), TaskHandle::RAN);
    EXPECT_TRUE(pool->shutdown());
}
