// What the calling thread's Error says after each failure of the thread
// classes, and that their successes leave it alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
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
using zolvi::test::CountingRunnable;
using zolvi::test::LogCapture;
using zolvi::test::WaitFor;

namespace {

// The runtime's statuses beyond the errno values (APR_EBUSY, APR_EOF).
constexpr int kRuntimeBusy = 70025;
// The pop() test below uses this status twice: it ends the retry loop and is the code finally
// expected.
constexpr int kRuntimeEndOfFile = 70014;

// The number itself becomes the pointer, so an entry points at no memory: it may be passed and
// compared, but not dereferenced. Items left in a queue when it goes therefore need no cleanup.
void* item(std::uintptr_t n) { return reinterpret_cast<void*>(n); }

// Lets a test reach the protected operations of Mutex.
class OpenMutex : public Mutex {
  public:
    using Mutex::create_mutex;
    using Mutex::destroy_mutex;
};

// A thread with no runnable whose run() is Thread's own.
class BareThread : public Thread {
  public:
    // Being public, this lets a case call run() directly on its own thread, without start(). The
    // failure then lands in the Error record of the thread that checks it.
    void run() override { Thread::run(); }
};

// A StepThread with no work and no end of its own, so that the test can take it through pause,
// resume and stop at its own pace.
class Idle : public StepThread {
  protected:
    // The short sleep keeps a running Idle from spinning a processor.
    void step() override { Thread::Sleep(1); }
    // The work is never reported as finished, so the STOPPED state the test waits for comes from
    // its stop() and not from here.
    bool done() override { return false; }
};

// The returned reference owns the pool. In a case such as createdPool(1, 1)->submit(...) it is a
// temporary, so the pool lives until the end of that full expression and is let go there, inside
// the log capture.
ref_ptr<ThreadPool> createdPool(unsigned int threads, unsigned int capacity) {
    ref_ptr<ThreadPool> pool = new ThreadPool;
    ThreadPool::Options options;
    options.threads = threads;
    options.capacity = capacity;
    pool->create(options);
    return pool;
}

// The capacity counts items: with 1, a single push() fills the queue, which is how the full-queue
// cases get there.
ref_ptr<SafeFIFO> createdFifo(unsigned int capacity) {
    ref_ptr<SafeFIFO> fifo = new SafeFIFO;
    fifo->create(capacity);
    return fifo;
}

// Calls `operation` on a lock not created, then creates it, so that letting
// it go writes no line of its own.
bool onUncreatedLock(bool (ReadWriteLock::*operation)()) {
    // The order matters: the operation has to meet the lock while it is not created. The create()
    // after it succeeds, and a success leaves the Error record alone, so the case still reads the
    // code and message of the failure.
    ref_ptr<ReadWriteLock> lock = new ReadWriteLock;
    // The ref_ptr is dereferenced first, so that the member pointer is applied to the lock itself.
    // The result is stored because create() still has to run before the return.
    const bool result = ((*lock).*operation)();
    lock->create();
    return result;
}

// Cases drop this lock while it is still created. Dropping one that is not created writes a line
// of its own, which would upset the exact comparison of the log.
ref_ptr<ReadWriteLock> createdLock() {
    ref_ptr<ReadWriteLock> lock = new ReadWriteLock;
    lock->create();
    return lock;
}

// One row of the table below. A row stands by itself: its call builds the objects it needs,
// provokes one failure and cleans up, and whatever it does besides must succeed and log nothing,
// because the test compares the record and the whole log afterwards.
struct FailureCase {
    const char* name;
    // Performs the failing call; answers its result as a bool ("succeeded").
    std::function<bool()> call;
    // Expected from Error::LastCode(): an errno value or, for a busy ReadWriteLock, the runtime's
    // own status.
    int code;
    // The message; also the one line logged, unless the failure writes none.
    const char* message;
    // When false, the log has to be empty rather than merely unchecked, while Error::LastMessage()
    // must still equal the message.
    bool writesLine;
};

// The rows do not depend on their order, since the test clears the Error record and opens a new
// capture for each. A new row needs a call that answers false and whose last failure is the one
// described.
const FailureCase kFailures[] = {
    // ReadWriteLock: misuse is EINVAL, a busy lock the runtime's own status.
    {"ReadWriteLock::lockRead before create",
     [] { return onUncreatedLock(&ReadWriteLock::lockRead); }, EINVAL,
     "WARN: ReadWriteLock not created. Could not lockRead.", true},
    {"ReadWriteLock::tryLockRead before create",
     [] { return onUncreatedLock(&ReadWriteLock::tryLockRead); }, EINVAL,
     "WARN: ReadWriteLock not created. Could not tryLockRead.", true},
    {"ReadWriteLock::lockWrite before create",
     [] { return onUncreatedLock(&ReadWriteLock::lockWrite); }, EINVAL,
     "WARN: ReadWriteLock not created. Could not lockWrite.", true},
    {"ReadWriteLock::tryLockWrite before create",
     [] { return onUncreatedLock(&ReadWriteLock::tryLockWrite); }, EINVAL,
     "WARN: ReadWriteLock not created. Could not tryLockWrite.", true},
    {"ReadWriteLock::destroy before create",
     [] { return onUncreatedLock(&ReadWriteLock::destroy); }, EINVAL,
     "WARN: ReadWriteLock not created. Could not destroy.", true},
    {"ReadWriteLock::unlock before create", [] { return onUncreatedLock(&ReadWriteLock::unlock); },
     EINVAL, "WARN: ReadWriteLock not created. Could not unlock.", false},
    {"ReadWriteLock::create twice", [] { return createdLock()->create(); }, EINVAL,
     "WARN: ReadWriteLock is already created", true},
    {"ReadWriteLock::tryLockWrite while read",
     [] {
         // One thread is enough here: its own read hold already keeps a writer out, and
         // tryLockWrite() answers at once instead of waiting. The result is stored first so that
         // unlock() can release the read hold before the lock is let go.
         ref_ptr<ReadWriteLock> lock = createdLock();
         lock->lockRead();
         const bool result = lock->tryLockWrite();
         lock->unlock();
         return result;
     },
     kRuntimeBusy, "WARN: Could not tryLockWrite ReadWriteLock. The given lock was busy.", true},
    {"ReadWriteLock::tryLockRead while written",
     [] {
         // The reverse of the row above: a write hold shuts out readers as well, including the
         // thread that holds it.
         ref_ptr<ReadWriteLock> lock = createdLock();
         lock->lockWrite();
         const bool result = lock->tryLockRead();
         lock->unlock();
         return result;
     },
     kRuntimeBusy, "WARN: Could not tryLockRead ReadWriteLock. The given lock was busy.", true},

    // SafeFIFO: misuse is EINVAL, a full or empty queue the runtime's EAGAIN.
    {"SafeFIFO::push before create", [] { return make_ref<SafeFIFO>()->push(item(1)); }, EINVAL,
     "WARN: SafeFIFO not created. Could not push.", true},
    {"SafeFIFO::pop before create",
     [] {
         // A proper target is passed, so the missing create() is the one thing wrong with the
         // call.
         void* out = nullptr;
         return make_ref<SafeFIFO>()->pop(&out);
     },
     EINVAL, "WARN: SafeFIFO not created. Could not pop.", true},
    {"SafeFIFO::tryPush before create", [] { return make_ref<SafeFIFO>()->tryPush(item(1)); },
     EINVAL, "WARN: SafeFIFO not created. Could not tryPush.", true},
    {"SafeFIFO::tryPop before create",
     [] {
         void* out = nullptr;
         return make_ref<SafeFIFO>()->tryPop(&out);
     },
     EINVAL, "WARN: SafeFIFO not created. Could not tryPop.", true},
    {"SafeFIFO::getSize before create", [] { return make_ref<SafeFIFO>()->getSize() != 0; }, EINVAL,
     "WARN: SafeFIFO not created. Could not get size.", true},
    {"SafeFIFO::destroy before create", [] { return make_ref<SafeFIFO>()->destroy(); }, EINVAL,
     "WARN: SafeFIFO not created. Could not destroy.", false},
    {"SafeFIFO::push after destroy",
     [] {
         // A destroyed queue must answer just as one that was not created yet, so the code and
         // message match those of the first push row.
         ref_ptr<SafeFIFO> fifo = createdFifo(2);
         fifo->destroy();
         return fifo->push(item(1));
     },
     EINVAL, "WARN: SafeFIFO not created. Could not push.", true},
    {"SafeFIFO::create twice", [] { return createdFifo(2)->create(2); }, EINVAL,
     "WARN: SafeFIFO is already created", true},
    {"SafeFIFO::tryPop on an empty queue",
     [] {
         // The queue is a temporary that lives until the return expression has been evaluated, so
         // tryPop() works on a living, empty queue.
         void* out = nullptr;
         return createdFifo(2)->tryPop(&out);
     },
     EAGAIN, "WARN: Could not tryPop SafeFIFO. Resource temporarily unavailable", true},
    {"SafeFIFO::tryPush on a full queue",
     [] {
         // With capacity 1, item(1) takes the single place and tryPush(item(2)) finds 1 of 1 used.
         // A plain push() would wait here, as nobody pops.
         ref_ptr<SafeFIFO> fifo = createdFifo(1);
         fifo->push(item(1));
         return fifo->tryPush(item(2));
     },
     EAGAIN, "WARN: Could not tryPush SafeFIFO. Resource temporarily unavailable", true},
    // The timed calls: a time-out writes nothing, as Condition's does.
    {"SafeFIFO::timedPush before create",
     [] { return make_ref<SafeFIFO>()->timedPush(item(1), 1); }, EINVAL,
     "WARN: SafeFIFO not created. Could not timedPush.", true},
    {"SafeFIFO::timedPop before create",
     [] {
         void* out = nullptr;
         return make_ref<SafeFIFO>()->timedPop(&out, 1);
     },
     EINVAL, "WARN: SafeFIFO not created. Could not timedPop.", true},
    {"SafeFIFO::timedPop on an empty queue",
     [] {
         // The limit of 1 is part of the expected message ("empty for 1 milliseconds"), so the two
         // have to change together.
         void* out = nullptr;
         return createdFifo(2)->timedPop(&out, 1);
     },
     ETIMEDOUT, "WARN: SafeFIFO empty for 1 milliseconds. Could not timedPop.", false},
    {"SafeFIFO::timedPush on a full queue",
     [] {
         // The queue is filled as for tryPush, but this call waits its 1 ms for room before it
         // gives up. That is why the code is ETIMEDOUT and not EAGAIN.
         ref_ptr<SafeFIFO> fifo = createdFifo(1);
         fifo->push(item(1));
         return fifo->timedPush(item(2), 1);
     },
     ETIMEDOUT, "WARN: SafeFIFO full for 1 milliseconds. Could not timedPush.", false},

    // Mutex writes no line; its failures are recorded all the same.
    {"Mutex::trylock while held",
     [] {
         // The result is stored before unlock(), so the mutex is free again by the time its
         // reference goes.
         ref_ptr<Mutex> mutex = new Mutex;
         mutex->lock();
         const bool result = mutex->trylock();  // not recursive: busy for its holder too
         mutex->unlock();
         return result;
     },
     EBUSY, "WARN: Could not trylock Mutex. Device or resource busy", false},
    {"Mutex::lock after destroy_mutex",
     [] {
         // A Mutex has its platform mutex from construction on. Taking it away through the
         // opened-up destroy_mutex() is what brings about the state that lock() complains of.
         ref_ptr<OpenMutex> mutex = new OpenMutex;
         mutex->destroy_mutex();
         return mutex->lock();
     },
     EINVAL, "WARN: Mutex has no platform mutex. Could not lock.", false},
    {"Mutex::destroy_mutex twice",
     [] {
         // The first call removes the platform mutex and succeeds; the second finds none left.
         // Only the second result is returned, since the test expects false.
         ref_ptr<OpenMutex> mutex = new OpenMutex;
         mutex->destroy_mutex();
         return mutex->destroy_mutex();
     },
     EINVAL, "WARN: Mutex has no platform mutex. Could not destroy.", false},
    {"RecursiveMutex::unlock of a free mutex", [] { return make_ref<RecursiveMutex>()->unlock(); },
     EPERM, "WARN: RecursiveMutex not held by the calling thread. Could not unlock.", false},
    // Condition: a time-out writes nothing, but says ETIMEDOUT.
    {"Condition::timedWait that runs out",
     [] {
         // The wait is made with the condition's own mutex held, as a condition wait requires of
         // its caller. Nobody signals, so the 5 ms run out, and the 5 reappears in the message.
         ref_ptr<Condition> condition = new Condition;
         ScopedLock lock(condition->getMutex());
         return condition->timedWait(5);
     },
     ETIMEDOUT, "WARN: Condition not signalled within 5 milliseconds.", false},

    // Thread: run() with nothing to run.
    {"Thread::run without a Runnable",
     [] {
         // run() returns nothing, so the case answers false itself. What tells the failure here is
         // the code, the message and the FATAL line.
         ref_ptr<BareThread> thread = new BareThread;
         thread->run();
         return false;
     },
     EINVAL, "FATAL: Could not run thread without a Runnable object", true},
    {"Thread::timedJoin that runs out",
     [] {
         // The thread stays in its function until open is set, so a join limited to 1 ms has to
         // run out. The function refers to the local open, which is why the case sets it and joins
         // for good before returning.
         std::atomic<bool> open{false};
         ref_ptr<Thread> thread = Thread::Create([&] { WaitFor([&] { return open.load(); }); });
         thread->start();
         const bool result = thread->timedJoin(1);
         open = true;
         thread->join();
         return result;
     },
     ETIMEDOUT, "WARN: Thread not ended within 1 milliseconds.", false},


    {"Thread::Create of an empty function",
     [] { return Thread::Create(std::function<void()>()) != nullptr; }, EINVAL,
     "WARN: Thread::Create() function is empty. Could not create thread.", true},

    // ThreadPool: misuse is EINVAL, a full queue EAGAIN.
    {"ThreadPool::submit before create", [] { return make_ref<ThreadPool>()->submit([] {}); },
     EINVAL, "WARN: ThreadPool not created. Could not submit.", true},
    {"ThreadPool::create twice",
     [] {
         ref_ptr<ThreadPool> pool = createdPool(1, 1);
         return pool->create();
     },
     EINVAL, "WARN: ThreadPool is already created", true},
    {"ThreadPool::create with capacity 0",
     [] {
         // The number of threads keeps its default, so the capacity is the one thing wrong with
         // the options.
         ThreadPool::Options options;
         options.capacity = 0;
         return make_ref<ThreadPool>()->create(options);
     },
     EINVAL, "WARN: ThreadPool capacity is 0. Could not create.", true},
    {"ThreadPool::submit of an empty task",
     [] { return createdPool(1, 1)->submit(std::function<void()>()); }, EINVAL,
     "WARN: ThreadPool task is empty. Could not submit.", true},
    {"ThreadPool::trySubmit on a full queue",
     [] {
         // One worker and one place in the queue. Once running is set, the blocker occupies the
         // worker and no longer the queue, so the empty task takes the single place and
         // trySubmit() finds 1 of 1 used.
         ref_ptr<ThreadPool> pool = createdPool(1, 1);
         std::atomic<bool> open{false};
         std::atomic<bool> running{false};
         pool->submit([&] {
             running = true;
             WaitFor([&] { return open.load(); });
         });
         WaitFor([&] { return running.load(); });
         pool->submit([] {});
         const bool result = pool->trySubmit([] {});
         open = true;
         // The blocker refers to open and running, which are destroyed before the pool because
         // they were declared after it. Waiting here makes sure no task still uses them.
         pool->waitIdle();
         return result;
     },
     EAGAIN, "WARN: Could not trySubmit to ThreadPool. Resource temporarily unavailable", true},
    {"ThreadPool::timedWaitIdle that runs out",
     [] {
         // No flag is needed to see the task start: whether it is still queued or already running,
         // the pool is not idle, and the 1 ms runs out either way.
         ref_ptr<ThreadPool> pool = createdPool(1, 1);
         std::atomic<bool> open{false};
         pool->submit([&] { WaitFor([&] { return open.load(); }); });
         const bool result = pool->timedWaitIdle(1);
         open = true;
         pool->waitIdle();
         return result;
     },
     ETIMEDOUT, "WARN: ThreadPool not idle within 1 milliseconds.", false},
    {"ThreadPool::shutdown twice",
     [] {
         // The first shutdown() succeeds and leaves the pool as if not created, so the second gets
         // the answer of a pool that was never started.
         ref_ptr<ThreadPool> pool = createdPool(1, 1);
         pool->shutdown();
         return pool->shutdown();
     },
     EINVAL, "WARN: ThreadPool not created. Could not shutdown.", true},
};

}  // namespace

TEST(ThreadErrorTest, EveryFailureSaysWhyAndTheMessageIsItsLine) {
    for (const FailureCase& failure : kFailures) {
        SCOPED_TRACE(failure.name);
        // Opened before the call and read after it. The objects a case makes are gone by then, so
        // a line written by one of their destructors counts too and would fail the row.
        LogCapture log;
        // Many rows share EINVAL. Without clearing, a call that records nothing could pass on the
        // code left by the row before.
        Error::Clear();
        EXPECT_FALSE(failure.call());
        EXPECT_EQ(Error::LastCode(), failure.code);
        EXPECT_EQ(Error::LastMessage(), failure.message);
        const std::vector<std::string> lines = log.lines();
        if (failure.writesLine) {
            // The whole list is compared, so a second line fails the row just as a missing one
            // does.
            EXPECT_EQ(lines, std::vector<std::string>{failure.message});
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{});
        }
    }
}

// A consumer waiting in pop() when the queue ends gets the runtime's own
// end-of-file status, which is no errno value. Nothing tells from outside
// that the consumer waits already; one that comes after destroy() finds the
// queue not created, so the wait before destroy() grows until it does.
TEST(ThreadErrorTest, PopWokenByDestroyGivesTheEndOfFileStatus) {
    LogCapture log;
    Error::Clear();
    // Both are plain variables: the consumer writes them and this thread reads them after join(),
    // which orders the accesses.
    int code = 0;
    std::string message;
    // The waits double from 5 to 5120 ms, at most 11 rounds and about 10 s in all. On an ordinary
    // run the first round already gives the status and ends the loop.
    for (unsigned int wait = 5; wait <= 5120 && code != kRuntimeEndOfFile; wait *= 2) {
        // Every round takes a new queue, since the one before it has been destroyed.
        ref_ptr<SafeFIFO> fifo = createdFifo(2);
        std::thread consumer([&] {
            void* out = nullptr;
            // The Error record belongs to the thread that failed, so the consumer has to read it
            // itself and hand it over.
            if (!fifo->pop(&out)) {
                code = Error::LastCode();
                message = Error::LastMessage();
            }
        });
        Thread::Sleep(wait);
        ASSERT_TRUE(fifo->destroy());
        consumer.join();
        // EINVAL means that the consumer came after destroy(), so the loop tries again with a
        // longer wait. Any other code fails at once, including the 0 left if pop() recorded
        // nothing.
        ASSERT_TRUE(code == kRuntimeEndOfFile || code == EINVAL) << code << " " << message;
    }
    EXPECT_EQ(code, kRuntimeEndOfFile);
    EXPECT_EQ(message, "WARN: Could not pop SafeFIFO. End of file found");
    EXPECT_EQ(Error::LastCode(), 0);  // nothing failed on this thread
}

// Each class does what it does best, with a failure recorded beforehand:
// none of it may change the record. Also the calls that answer false
// although they succeed (re-entry of a RecursiveMutex), and destructors that
// write their warning.
TEST(ThreadErrorTest, SuccessLeavesTheLastFailureAsItWas) {
    LogCapture log;
    // Destroying a queue that was not created is a cheap failure that writes no line. Its code and
    // message are the record that everything below has to leave untouched.
    ref_ptr<SafeFIFO> never = new SafeFIFO;
    ASSERT_FALSE(never->destroy());
    const int code = Error::LastCode();
    const std::string message = Error::LastMessage();
    ASSERT_EQ(code, EINVAL);

    {
        // The objects below live in this inner block, so their destructors have run as well before
        // the record is compared at the end.
        ref_ptr<Mutex> mutex = new Mutex;
        EXPECT_TRUE(mutex->lock());
        EXPECT_TRUE(mutex->unlock());
        EXPECT_TRUE(mutex->trylock());
        EXPECT_TRUE(mutex->unlock());
        ref_ptr<OpenMutex> open = new OpenMutex;
        // The mutex already works from construction on; create_mutex() on it must still succeed.
        EXPECT_TRUE(open->create_mutex());
        EXPECT_TRUE(open->destroy_mutex());

        ref_ptr<RecursiveMutex> recursive = new RecursiveMutex;
        EXPECT_TRUE(recursive->lock());
        EXPECT_FALSE(recursive->lock());    // re-entered: succeeds, answers false
        EXPECT_FALSE(recursive->unlock());  // inner release: the same
        EXPECT_TRUE(recursive->unlock());

        // The condition uses the recursive mutex, so the locks taken below on that mutex are the
        // ones its wait gives up and takes back.
        ref_ptr<Condition> condition = new Condition(recursive.get());
        // Signalling when nobody waits is not a failure.
        condition->signal();
        condition->broadcast();
        bool woken = false;
        {
            // Held before the signaller starts: it cannot take the mutex until timedWait() gives
            // it up, so the signal cannot come before the wait and be lost.
            ScopedLock lock(recursive.get());
            std::thread signaller([&] {
                ScopedLock other(recursive.get());
                condition->signal();
            });
            // The 20 s are just a bound for a broken run; the signal normally ends the wait at
            // once.
            woken = condition->timedWait(20000);
            signaller.join();
        }
        EXPECT_TRUE(woken);

        ref_ptr<ReadWriteLock> rw = new ReadWriteLock;
        EXPECT_TRUE(rw->create());
        // Two read holds on one thread, the second through the try call. Both have to be unlocked
        // before tryLockWrite() can succeed.
        EXPECT_TRUE(rw->lockRead());
        EXPECT_TRUE(rw->tryLockRead());
        EXPECT_TRUE(rw->unlock());
        EXPECT_TRUE(rw->unlock());
        EXPECT_TRUE(rw->tryLockWrite());
        EXPECT_TRUE(rw->unlock());
        EXPECT_TRUE(rw->destroy());
        rw = nullptr;  // writes "... Could not destroy." but fails nothing

        ref_ptr<SafeFIFO> fifo = new SafeFIFO;
        EXPECT_TRUE(fifo->create(2));
        EXPECT_TRUE(fifo->push(item(1)));
        EXPECT_TRUE(fifo->tryPush(item(2)));
        EXPECT_EQ(fifo->getSize(), 2u);
        void* out = nullptr;
        EXPECT_TRUE(fifo->pop(&out));
        EXPECT_TRUE(fifo->tryPop(&out));
        EXPECT_TRUE(fifo->destroy());
        EXPECT_TRUE(fifo->create(2));  // anew, after destroy()
        EXPECT_TRUE(fifo->timedPush(item(1), 1000));
        EXPECT_TRUE(fifo->timedPop(&out, 1000));
        fifo = nullptr;

        ref_ptr<ReadWriteLock> guarded = new ReadWriteLock;
        EXPECT_TRUE(guarded->create());
        {
            // The reader's block must end before the writer's begins, as a write lock needs every
            // read hold gone.
            ScopedReadLock reader(guarded);
            EXPECT_TRUE(reader.isLocked());
        }
        {
            ScopedWriteLock writer(guarded);
            EXPECT_TRUE(writer.isLocked());
        }

        // A local passed by address, first to the thread and later to the pool. The join() and
        // waitIdle() below see to it that neither still runs it when the block ends.
        CountingRunnable runnable;
        ref_ptr<Thread> thread = Thread::Create(&runnable);
        EXPECT_TRUE(thread->start());
        thread->join();
        EXPECT_EQ(runnable.runs.load(), 1);
        std::atomic<int> ran{0};
        ref_ptr<Thread> function = Thread::Create([&] { ++ran; });
        EXPECT_TRUE(function->start());
        EXPECT_TRUE(function->timedJoin(20000));
        EXPECT_FALSE(function->isRunning());
        EXPECT_EQ(ran.load(), 1);

        ref_ptr<ThreadPool> pool = new ThreadPool;
        EXPECT_TRUE(pool->create());
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(pool->submit([&] { ++ran; }));
        EXPECT_TRUE(pool->trySubmit(&runnable));
        EXPECT_TRUE(pool->waitIdle());
        EXPECT_TRUE(pool->timedWaitIdle(1000));
        // The thread made from a function counted 1 and the loop adds 10, which gives 11. The task
        // made from the runnable counts in runnable.runs instead.
        EXPECT_EQ(ran.load(), 11);
        EXPECT_TRUE(pool->shutdown(ThreadPool::DISCARD));
        pool = nullptr;
        Thread::Sleep(0);
        // This thread was not started through Thread, so null is the right answer and no failure.
        EXPECT_EQ(Thread::CurrentThread(), nullptr);

        ref_ptr<Idle> steps = new Idle;
        EXPECT_TRUE(steps->start());
        steps->pause();
        // The state is polled because the pause need not have taken effect when pause() returns.
        // The same goes for stop() below.
        EXPECT_TRUE(WaitFor([&] { return steps->getState() == StepThread::PAUSED; }));
        steps->resume();
        steps->stop();
        EXPECT_TRUE(WaitFor([&] { return steps->getState() == StepThread::STOPPED; }));
        steps->join();
    }
    EXPECT_EQ(Error::LastCode(), code);
    EXPECT_EQ(Error::LastMessage(), message);
}
