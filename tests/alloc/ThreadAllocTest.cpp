// Out-of-memory paths of the thread classes: each operation below runs once
// with every allocation it makes failing in turn.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "support/alloc_fail.h"
#include "support/child.h"
#include "thread/thread_test_support.h"
#include "zolvi/base/Condition.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Mutex.h"
#include "zolvi/base/ReadWriteLock.h"
#include "zolvi/base/SafeFIFO.h"
#include "zolvi/base/StepThread.h"
#include "zolvi/base/Thread.h"
#include "zolvi/base/ThreadPool.h"
#include "zolvi/base/ref_ptr.h"

using namespace zolvi::base;
using zolvi::test::SweepAllocationFailures;
using zolvi::test::WaitFor;

namespace {

// Runs a table of small scenarios on threads, queues, pools and locks through the allocation
// sweep, and checks that each one reports its failures without any other problem. Each table entry
// pairs a name with a function that builds its objects afresh, uses them and answers whether all
// went well; one test loops over the table. Work and Stepper are the minimal jobs that the
// scenarios hand to threads. A separate scenario runs in a child process under a lowered address
// space limit, where a huge queue must be refused and a small one still work.
class Work : public Runnable {
  public:
    void run() override { ++runs; }
    // Atomic because a worker thread increments it while the test's thread may read it.
    std::atomic<int> runs{0};
};

// Steps until stopped.
class Stepper : public StepThread {
  protected:
    void step() override { ++steps; }
    bool done() override { return false; }

  private:
    std::atomic<long> steps{0};
};

// The constructors of Mutex and Condition have no result: a failure shows
// only in Error, cleared at the start of each run that asks it.
bool constructionFailed() { return Error::LastCode() != 0; }

// The function returns false when the library reported a failure. It returns true on success, and
// also when the test's own make_ref got no memory, since the library has nothing to report then.
struct Operation {
    const char* name;
    std::function<bool()> run;
};

const Operation kOperations[] = {
    {"Thread from a Runnable: created, started, joined",
     [] {
         Work work;
         ref_ptr<Thread> thread = Thread::Create(&work);
         if (!thread || !thread->start()) return false;
         // The join has to come before the count is read and before work, which the thread uses
         // through a plain pointer, goes out of scope.
         thread->join();
         return work.runs.load() == 1;
     }},
    {"SafeFIFO: created, pushed, popped",
     [] {
         ref_ptr<SafeFIFO> fifo = make_ref<SafeFIFO>();
         if (!fifo) return true;  // the test's own allocation
         int a = 0, b = 0;
         void* first = nullptr;
         void* second = nullptr;
         // The order matters: the queue has no ring before create. Two items in a ring of four
         // leave room, so a single thread can push both before popping without blocking.
         if (!fifo->create(4) || !fifo->push(&a) || !fifo->tryPush(&b)) return false;
         if (!fifo->pop(&first) || !fifo->tryPop(&second)) return false;
         return first == &a && second == &b && fifo->destroy();
     }},
    {"SafeFIFO: created, timed push and pop",
     [] {
         ref_ptr<SafeFIFO> fifo = make_ref<SafeFIFO>();
         if (!fifo) return true;
         int a = 0;
         void* out = nullptr;
         if (!fifo->create(3) || !fifo->timedPush(&a, 1000)) return false;
         return fifo->timedPop(&out, 1000) && out == &a && fifo->destroy();
     }},
    {"Thread from a function: created, started, joined in time",
     [] {
         std::atomic<int> runs{0};
         ref_ptr<Thread> thread = Thread::Create([&runs] { ++runs; });
         if (!thread || !thread->start()) return false;
         // The result is kept instead of returned at once, so that isRunning and the count are
         // read only after the join.
         const bool joined = thread->timedJoin(20000);
         return joined && !thread->isRunning() && runs.load() == 1;
     }},
    {"ThreadPool: created, tasks submitted, waited for, drained",
     [] {
         ref_ptr<ThreadPool> pool = make_ref<ThreadPool>();
         if (!pool) return true;
         ThreadPool::Options options;
         options.threads = 2;
         options.capacity = 4;
         if (!pool->create(options)) return false;
         Work work;
         std::atomic<int> ran{0};
         // Eight tasks go through a queue of four with two workers, so the count of 8 below also
         // shows that no task was lost while the queue was full.
         for (int i = 0; i < 8; ++i) {
             if (!pool->submit([&ran] { ++ran; })) return false;
         }
         // The queue may still be full from the loop above, and a refusal with EAGAIN is then a
         // proper answer; any other error counts as a failure.
         if (!pool->trySubmit(&work) && Error::LastCode() != EAGAIN) return false;
         if (!pool->waitIdle()) return false;
         return ran.load() == 8 && pool->shutdown(ThreadPool::DRAIN);
     }},
    {"ThreadPool: shut down discarding, then let go",
     [] {
         ref_ptr<ThreadPool> pool = make_ref<ThreadPool>();
         if (!pool) return true;
         ThreadPool::Options options;
         options.threads = 1;
         options.capacity = 8;
         if (!pool->create(options)) return false;
         std::atomic<int> ran{0};
         for (int i = 0; i < 6; ++i) {
             if (!pool->submit([&ran] { ++ran; })) return false;
         }
         // How many of the six tasks ran before the discard depends on timing, so the count is not
         // checked.
         if (!pool->shutdown(ThreadPool::DISCARD)) return false;
         // Created anew and let go running: the destructor drains and joins.
         if (!pool->create(options)) return false;
         return pool->submit([&ran] { ++ran; });
     }},
    {"ThreadPool: tasks with their handles, waited for, one discarded",
     [] {
         ref_ptr<ThreadPool> pool = make_ref<ThreadPool>();
         if (!pool) return true;
         ThreadPool::Options options;
         options.threads = 1;
         options.capacity = 4;
         if (!pool->create(options)) return false;
         // A handle that cannot be made is a refused task (ENOMEM). (A task
         // that throws is left out: the line the pool writes for it is the
         // worker thread's first, whose log streams the sweep would count.)
         ref_ptr<TaskHandle> ran = pool->submitTask([] {});
         if (!ran || ran->wait() != TaskHandle::RAN) return false;
         ref_ptr<TaskHandle> queued = pool->trySubmitTask([] {});
         if (!queued || !pool->shutdown(ThreadPool::DISCARD)) return false;
         // The worker may have taken the task before the shutdown or not. Both are valid, so the
         // check is only that the handle is settled, not how.
         return queued->isDone();
     }},
    {"StepThread: started and stopped",
     [] {
         ref_ptr<Stepper> thread = make_ref<Stepper>();
         if (!thread) return true;
         if (!thread->start()) return false;
         thread->stop();
         // Stopping is asked for from outside the thread, so the state is polled until it changes.
         // The answer is kept so that the join happens in either case, before the object is
         // released.
         const bool stopped = WaitFor([&] { return thread->getState() == StepThread::STOPPED; });
         thread->join();
         return stopped;
     }},
    {"Mutex: created, locked, unlocked",
     [] {
         // Without this, the ENOMEM left by an earlier run would look like a failed constructor in
         // this one.
         Error::Clear();
         ref_ptr<Mutex> mutex = make_ref<Mutex>();
         if (!mutex) return true;
         if (constructionFailed()) return false;
         return mutex->lock() && mutex->unlock();
     }},
    {"RecursiveMutex: created, entered twice, left",
     [] {
         Error::Clear();
         ref_ptr<RecursiveMutex> mutex = make_ref<RecursiveMutex>();
         if (!mutex) return true;
         if (constructionFailed()) return false;
         if (!mutex->lock()) return false;
         // The second entry by the same thread must not block, and it takes two unlocks to let the
         // mutex go.
         mutex->lock();
         mutex->unlock();
         return mutex->unlock();
     }},
    {"Condition with its own mutex: created, signalled",
     [] {
         Error::Clear();
         ref_ptr<Condition> condition = make_ref<Condition>();
         if (!condition) return true;
         if (constructionFailed()) return false;
         // Nobody is waiting yet and a condition does not remember signals, so the timed wait
         // below still runs out.
         condition->signal();
         ScopedLock lock(condition->getMutex());
         condition->timedWait(0);  // runs out at once: no failure
         return true;
     }},
    {"Condition on a given mutex: created, broadcast",
     [] {
         Error::Clear();
         ref_ptr<Mutex> mutex = make_ref<Mutex>();
         if (!mutex) return true;
         if (constructionFailed()) return false;
         // The condition gets a plain pointer to the mutex. Since mutex is declared first, it is
         // destroyed after the condition.
         ref_ptr<Condition> condition = make_ref<Condition>(mutex.get());
         if (!condition) return true;
         if (constructionFailed()) return false;
         condition->broadcast();
         // Error was cleared only at the start, so this also catches a failure reported by the
         // broadcast.
         return !constructionFailed();
     }},
    {"ReadWriteLock: created, read, written, destroyed",
     [] {
         ref_ptr<ReadWriteLock> lock = make_ref<ReadWriteLock>();
         if (!lock) return true;
         if (!lock->create()) return false;
         // The read lock is released before the write lock is asked for; otherwise the thread
         // would wait for itself.
         if (!lock->lockRead() || !lock->unlock()) return false;
         if (!lock->lockWrite() || !lock->unlock()) return false;
         return lock->destroy();
     }},
};

}  // namespace

TEST(ThreadAllocTest, EveryOperationSurvivesEachAllocationFailing) {
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        const zolvi::test::SweepResult result = SweepAllocationFailures(operation.run);
        EXPECT_EQ(result.problem, "");
        EXPECT_GT(result.allocations, 0);
        EXPECT_GT(result.failures, 0);
        std::printf("%s: %ld allocations, %ld failures reported\n", operation.name,
                    result.allocations, result.failures);
        RecordProperty(operation.name, std::to_string(result.allocations));
    }
}

// A ring beyond what memory can hold: create() fails with ENOMEM and the
// process goes on (the queue would otherwise zero its ring through a null
// pointer). In a child whose address space is capped at 2 GiB, so that the
// 8 GiB ring fails on every machine.
ZOLVI_CHILD_SCENARIO(SafeFIFOBeyondMemory) {
    // 1ul << 31 is 2147483648 bytes, set as both the soft and the hard limit.
    const rlimit limit = {1ul << 31, 1ul << 31};
    // Each check from here on has its own exit code, 2 to 6, so the code the parent prints tells
    // which one failed.
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    ref_ptr<SafeFIFO> fifo = new SafeFIFO;
    Error::Clear();
    if (fifo->create(1u << 30)) return 3;
    if (Error::LastCode() != ENOMEM) return 4;
    if (Error::LastMessage() != "WARN: Could not create SafeFIFO. Cannot allocate memory") return 5;
    // Still usable once the request fits.
    if (!fifo->create(1024) || !fifo->tryPush(nullptr)) return 6;
    return 0;
}

TEST(ThreadAllocTest, SafeFIFOBeyondMemoryFailsWithoutCrashing) {
    const zolvi::test::ChildResult child = zolvi::test::runChild("SafeFIFOBeyondMemory");
    // A signal of 0 means the child ended by itself, so a crash shows up here, apart from a failed
    // check in the exit code.
    EXPECT_EQ(child.signal, 0);
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}
