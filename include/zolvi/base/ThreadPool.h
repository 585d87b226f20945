/// \file
/// \brief A fixed set of worker threads that run submitted tasks, and TaskHandle, the handle of one such task.

/// \class zolvi::base::ThreadPool
/// \brief A fixed set of worker threads that run submitted tasks.
///
/// create() starts the workers; submit() and trySubmit() queue a task (any
/// callable, or a Runnable) in a bounded queue, from which the workers take
/// tasks in the order they came; submitTask() does the same and hands back
/// a TaskHandle on which the caller can wait for that one task; waitIdle()
/// waits until every task submitted has run; shutdown() stops the pool,
/// running or dropping what is still queued, and joins every worker.
///
/// ```
///   ref_ptr<ThreadPool> pool = new ThreadPool;
///   pool->create();                          // a worker per processor
///   for (Part* part : parts) pool->submit([part] { part->render(); });
///   ref_ptr<TaskHandle> last = pool->submitTask([&] { summary.render(); });
///   if (last && last->wait() == TaskHandle::FAILED) report(last->getExceptionText());
///   pool->waitIdle();
///   pool->shutdown();                        // or let the pool go
///
///   operation          not created         running                   shutting down             shut down
///   -----------------  ------------------  ------------------------  ------------------------  --------------
///   create(options)    starts the workers  "WARN: ThreadPool is      as running                as not created
///                                          already created", false
///   submit(task)       line (1), false     queues; waits while the   line (2), false           line (1), false
///                                          queue is full
///   trySubmit(task)    line (1), false     queues; report, false     line (2), false           line (1), false
///                                          when the queue is full
///   submitTask(task)   line (1), null      as submit(); the task's   line (2), null            line (1), null
///                                          handle
///   trySubmitTask(t)   line (1), null      as trySubmit(); the       line (2), null            line (1), null
///                                          task's handle
///   waitIdle()         line (1), false     waits until idle; true    waits until idle; true    line (1), false
///   timedWaitIdle(ms)  line (1), false     waits up to ms            waits up to ms            line (1), false
///   shutdown(how)      line (1), false     stops, joins; true        waits for the first to    line (1), false
///                                                                    end, then line (1), false
///   getThreadCount()   0                   the workers               the workers started       0
///   getQueueSize()     0                   tasks queued, not started tasks still queued (3)    0
///
///   (1) "WARN: ThreadPool not created. Could not <operation>."
///   (2) "WARN: Could not <operation> to ThreadPool. Operation canceled"
///       (for submitTask(): "... submit to ..."; for trySubmitTask():
///       "... trySubmit to ...")
///   (3) under DRAIN the tasks still to run; under DISCARD those about to
///       be dropped
/// ```
///
/// Shutting down lasts from the moment shutdown() (or the last release of
/// the pool) begins until it returns: the workers are being stopped and
/// joined.
///
/// Tasks: a task runs once, on one of the workers, which the calling code
/// sees as Thread::CurrentThread(). The pool keeps a function task (with what
/// it captured) until the task has run, and lets it go on the worker before
/// the task counts as done; a Runnable is not owned and must live until it
/// has run. A task that was not queued (a false result) is let go by the
/// call that refused it. An
/// exception that escapes a task is caught, written as "WARN: ThreadPool task
/// ended by an exception: <what>", and the worker goes on with the next task.
/// A task that ends its thread (pthread_exit) takes that worker with it
/// (its TaskHandle says FAILED).
///
/// Idle: no task queued and none running. waitIdle() returns at a moment
/// when the pool is idle; tasks submitted while it waits are waited for too.
///
/// Shutting down: shutdown(DRAIN) runs every task queued before it, then
/// joins the workers; shutdown(DISCARD) drops the tasks not yet started
/// (running ones finish; the dropped ones are let go on the calling thread)
/// and joins. From the moment shutdown() begins the pool takes no new task:
/// submit() and trySubmit() answer false ("WARN: Could not submit to
/// ThreadPool. Operation canceled", ECANCELED), or find the pool not created
/// once shutdown() is done. A submit() that was already waiting for room when
/// shutdown(DRAIN) began counts as queued: it answers true and its task runs
/// before the workers stop; under DISCARD it answers false. Afterwards the
/// pool is not created, and create() may start it anew. Letting the pool go
/// shuts it down as DRAIN does, so no thread outlives it.
///
/// Workers: shutdown() and waitIdle() from a task of the pool itself would
/// wait for themselves; they fail at once instead ("WARN: ThreadPool worker
/// cannot wait for its own pool. Could not <operation>.", EDEADLK). When the
/// last reference to the pool goes in one of its own tasks, the queue is
/// still drained and the other workers are joined; the worker running that
/// task cannot join itself, and ends on its own once the queue is done (its
/// Thread's destructor then warns that it was not joined).
///
/// Failures write one line and set the calling thread's Error:
///
/// ```
///   failure                                        Error::LastCode()
///   ---------------------------------------------  -------------------------
///   not created, created twice, capacity 0, an     EINVAL
///   empty task ("WARN: ThreadPool task is empty.
///   Could not submit.")
///   memory ran out in create() ("WARN: Could not   ENOMEM
///   create ThreadPool. Out of memory")
///   create(): a worker could not be started        Thread::start()'s, with its
///   (the workers started are stopped again)        FATAL line
///   trySubmit() on a full queue ("WARN: Could not  EAGAIN
///   trySubmit to ThreadPool. Resource
///   temporarily unavailable")
///   submit(), trySubmit(), submitTask() or         ECANCELED
///   trySubmitTask() while the pool shuts down
///   waitIdle() or shutdown() from a worker         EDEADLK
///   timedWaitIdle() ran out of time: nothing       ETIMEDOUT
///   written ("WARN: ThreadPool not idle within
///   <ms> milliseconds.")
/// ```
///
/// Thread safety: submit, trySubmit, waitIdle, timedWaitIdle, getThreadCount
/// and getQueueSize from any number of threads at once, shutdown() from any
/// thread but the pool's workers (two at once: the second finds the pool not
/// created). create() is not synchronised with them: create before sharing.
///
/// Memory ordering: whatever a thread did before it submitted a task
/// happens-before the task runs; everything the tasks did happens-before a
/// waitIdle() or shutdown() that returns true, and what one task did
/// happens-before the return of a wait on its TaskHandle that finds it done.
/// A race detector in the program (ThreadSanitizer) is told of each of these
/// hand-overs, also when the library itself is built without it.
///
/// Copies: copying writes Referenced's warning; the copy shares the workers
/// and the queue. shutdown() on either stops them for both; otherwise the
/// last of them does when it goes.
#ifndef ZOLVI_BASE_THREADPOOL_H
#define ZOLVI_BASE_THREADPOOL_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/Thread.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {

namespace detail {
struct ThreadPoolHandle;
class TaskRunner;
}

/// \brief The handle of one task of a ThreadPool (ThreadPool::submitTask):
/// waits for the task to end and tells how it ended.
///
/// ```
///   state       the task                                       isDone()
///   ----------  ---------------------------------------------  --------
///   PENDING     queued, or running                             false
///   RAN         returned                                       true
///   DISCARDED   never ran: dropped by shutdown(DISCARD)        true
///   FAILED      ended by an exception (getExceptionText()),    true
///               or it ended its thread (pthread_exit)
/// ```
///
/// A task's state leaves PENDING once, after the pool has let go of the
/// function (and what it captured), and never changes again. The pool still
/// writes its line for a task ended by an exception; nothing is thrown at
/// the holder of the handle.
///
/// Thread safety: every operation from any number of threads at once. The
/// handle lives as long as a ref_ptr holds it; the pool keeps its own
/// reference until the task has ended. Not copyable.
///
/// Memory ordering: what the task did happens-before the return of a
/// wait(), timedWait() or getState() that finds it done.
///
/// A wait in a task of the same pool for a task queued behind it waits for
/// ever when no other worker is free to run that task: the caller must not
/// do it.
class ZOLVI_BASE_EXPORT TaskHandle : public Referenced {
  public:
    /// How the task stands; see the class comment.
    enum STATE {
        PENDING = 0,    ///< queued or running
        RAN = 1,        ///< returned
        DISCARDED = 2,  ///< dropped without running
        FAILED = 3,     ///< ended by an exception, or ended its thread
    };

    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;

    /// The task's state now. Does not block.
    STATE getState() const;
    /// Whether the task has ended (any state but PENDING). Does not block.
    bool isDone() const;
    /// Blocks until the task has ended; answers how. Writes nothing.
    STATE wait();
    /// As wait(), for at most `milliseconds`: true when the task has ended,
    /// false when it is still pending then (nothing written; Error says
    /// ETIMEDOUT, with the message "WARN: ThreadPool task not done within 5
    /// milliseconds." for a limit of 5).
    bool timedWait(unsigned int milliseconds);
    /// For FAILED: the what() of the exception that ended the task, "" for
    /// an exception not derived from std::exception, "ended its thread" for
    /// a task that ended its thread. "" in every other state.
    std::string getExceptionText() const;

  protected:
    ~TaskHandle() override;

  private:
    friend class ThreadPool;
    friend class detail::TaskRunner;
    TaskHandle();
    /// Ends the task as `state` (with `text` for FAILED) unless it has ended
    /// already, and wakes its waiters.
    void finish(STATE state, const char* text) noexcept;
    /// Waits until the task has ended or the monotonic `deadline` (0: no
    /// limit) has passed: true when it has ended.
    bool awaitEnd(std::int64_t deadline);

    // The state in the low two bits, and a bit that says a thread sleeps
    // on the word.
    std::atomic<std::uint32_t> _state{PENDING};
    std::string _exceptionText;
};

class ZOLVI_BASE_EXPORT ThreadPool : public Referenced {
  public:
    /// The size of a pool: its workers and its queue.
    struct Options {
        /// The number of workers; 0: one per processor the process may run
        /// on (its affinity mask, as taskset or a container sets it).
        unsigned int threads = 0;
        /// How many tasks may wait in the queue; at least 1.
        unsigned int capacity = 1024;
    };

    /// What shutdown() does with the tasks still queued.
    enum SHUTDOWN {
        DRAIN = 0,    ///< run every task still queued, then stop
        DISCARD = 1,  ///< drop the tasks not yet started, then stop
    };

    ///@{
    /// Not created: no worker runs until create().
    ThreadPool();
    ThreadPool(const ThreadPool& other);
    ThreadPool& operator=(const ThreadPool& other);
    ///@}

    ///@{
    /// Starts the workers with the default Options. True when every worker
    /// runs.
    bool create();
    bool create(const Options& options);
    ///@}

    /// Queues `task` to run on a worker, waiting while the queue is full.
    /// True when queued. (Turning a callable into a std::function may
    /// allocate, in the caller, before this call: see Thread::Create.)
    bool submit(std::function<void()> task);
    /// The same for a Runnable, whose run() is called (not owned).
    bool submit(Runnable* task);
    ///@{
    /// As submit(), but refuses at once when the queue is full.
    bool trySubmit(std::function<void()> task);
    bool trySubmit(Runnable* task);
    ///@}

    /// As submit(), and hands back the task's handle, on which the caller
    /// can wait for the task and learn how it ended; null when the task was
    /// not queued, after submit()'s line (Error as submit() sets it), or
    /// when memory for the handle ran out ("WARN: Could not submit to
    /// ThreadPool. Out of memory", ENOMEM), which the task never reaches.
    /// Costs an allocation or two that submit() does not make.
    ref_ptr<TaskHandle> submitTask(std::function<void()> task);
    /// As submitTask(), but refuses at once when the queue is full, as
    /// trySubmit() does (its line names trySubmit).
    ref_ptr<TaskHandle> trySubmitTask(std::function<void()> task);

    /// Waits until the pool is idle. True then.
    bool waitIdle();
    /// As waitIdle(), for at most `milliseconds`; false when the time ran out.
    bool timedWaitIdle(unsigned int milliseconds);

    /// Stops the pool as `how` says and joins every worker; true then.
    bool shutdown(SHUTDOWN how = DRAIN);

    /// The number of workers the pool started; still so while it shuts
    /// down, 0 once shutdown() has returned (and before create()).
    unsigned int getThreadCount() const;
    /// The number of tasks waiting in the queue now; while the pool shuts
    /// down, the tasks still queued (under DRAIN those still to run, under
    /// DISCARD those about to be dropped); 0 once shutdown() has returned.
    unsigned int getQueueSize() const;

  protected:
    /// Shuts the pool down as shutdown(DRAIN) does, when this is its last
    /// holder; writes nothing.
    ~ThreadPool() override;

  private:
    ///@{
    /// The running pool, or null after writing "WARN: ThreadPool not
    /// created. Could not <operation>." (nothing when `operation` is null).
    void* createdPool(const char* operation) const;
    bool queue(std::function<void()>&& task, bool wait, const char* operation);
    ref_ptr<TaskHandle> queueWithHandle(std::function<void()>&& task, bool wait,
                                        const char* operation);
    bool awaitIdle(const char* operation, unsigned int milliseconds, bool timed);
    ///@}

    std::shared_ptr<detail::ThreadPoolHandle> _handle;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_THREADPOOL_H
