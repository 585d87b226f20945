/// \file
/// \brief A fixed set of worker threads that run submitted tasks.

/// \class zolvi::base::ThreadPool
/// \brief A fixed set of worker threads that run submitted tasks.
///
/// create() starts the workers; submit() and trySubmit() queue a task (any
/// callable, or a Runnable) in a bounded queue, from which the workers take
/// tasks in the order they came; waitIdle() waits until every task submitted
/// has run; shutdown() stops the pool, running or dropping what is still
/// queued, and joins every worker.
///
/// ```
///   ref_ptr<ThreadPool> pool = new ThreadPool;
///   pool->create();                          // a worker per processor
///   for (Part* part : parts) pool->submit([part] { part->render(); });
///   pool->waitIdle();
///   pool->shutdown();                        // or let the pool go
///
///   operation            not created           running                     shut down
///   -------------------  --------------------  --------------------------  ----------------
///   create(options)      starts the workers    "WARN: ThreadPool is        as not created
///                                              already created", false
///   submit(task)         line (1), false       queues; waits while the     line (1), false
///                                              queue is full
///   trySubmit(task)      line (1), false       queues; report, false when  line (1), false
///                                              the queue is full
///   waitIdle()           line (1), false       waits until idle; true      line (1), false
///   timedWaitIdle(ms)    line (1), false       waits up to ms              line (1), false
///   shutdown(how)        line (1), false       stops, joins; true          line (1), false
///   getThreadCount()     0                     the workers                 0
///   getQueueSize()       0                     tasks queued, not started   0
///
///   (1) "WARN: ThreadPool not created. Could not <operation>."
/// ```
///
/// Tasks: a task runs once, on one of the workers, which the calling code
/// sees as Thread::CurrentThread(). The pool keeps a function task (with what
/// it captured) until the task has run, and lets it go on the worker before
/// the task counts as done; a Runnable is not owned and must live until it
/// has run. A task that was not queued (a false result) is let go by the
/// call that refused it. An
/// exception that escapes a task is caught, written as "WARN: ThreadPool task
/// ended by an exception: <what>", and the worker goes on with the next task.
/// A task that ends its thread (pthread_exit) takes that worker with it.
///
/// Idle: no task queued and none running. waitIdle() returns at a moment
/// when the pool is idle; tasks submitted while it waits are waited for too.
///
/// Shutting down: shutdown(DRAIN) runs every task queued before it, then
/// joins the workers; shutdown(DISCARD) drops the tasks not yet started
/// (running ones finish; the dropped ones are let go on the calling thread)
/// and joins. From the moment shutdown() begins the pool takes no new task:
/// submit() and trySubmit() answer false ("WARN: Could not submit to
/// ThreadPool. Operation canceled"), or find the pool not created once
/// shutdown() is done. A submit() that was already waiting for room when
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
///   submit() or trySubmit() while the pool shuts   ECANCELED
///   down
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
/// waitIdle() or shutdown() that returns true.
///
/// Copies: copying writes Referenced's warning; the copy shares the workers
/// and the queue. shutdown() on either stops them for both; otherwise the
/// last of them does when it goes.
#ifndef ZOLVI_BASE_THREADPOOL_H
#define ZOLVI_BASE_THREADPOOL_H

#include <functional>
#include <memory>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/Thread.h"

namespace zolvi {
namespace base {

namespace detail {
struct ThreadPoolHandle;
}

class ZOLVI_BASE_EXPORT ThreadPool : public Referenced {
  public:
    /// The size of a pool: its workers and its queue.
    struct Options {
        /// The number of workers; 0: one per processor the system reports.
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

    /// Waits until the pool is idle. True then.
    bool waitIdle();
    /// As waitIdle(), for at most `milliseconds`; false when the time ran out.
    bool timedWaitIdle(unsigned int milliseconds);

    /// Stops the pool as `how` says and joins every worker; true then.
    bool shutdown(SHUTDOWN how = DRAIN);

    /// The number of workers the pool started.
    unsigned int getThreadCount() const;
    /// The number of tasks waiting in the queue now.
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
    bool awaitIdle(const char* operation, unsigned int milliseconds, bool timed);
    ///@}

    std::shared_ptr<detail::ThreadPoolHandle> _handle;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_THREADPOOL_H
