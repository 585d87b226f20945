/// \file
/// \brief Runnable, the one-operation interface of work that a thread can run, and Thread, a reference-counted thread object.

/// \class zolvi::base::Thread
/// \brief Runnable, the one-operation interface of work that a thread can
/// run, and Thread, a reference-counted thread object.
///
/// A Thread is also a Runnable: subclasses override run(), or Thread::Create
/// wraps a plain Runnable or any callable. start() launches a platform
/// thread that calls run(); join() waits for it to end, timedJoin() for at
/// most a given time. CurrentThread() tells code which Thread object it runs
/// on.
///
/// ```
///   state                  platform thread   isRunning()   entered by
///   created                none              false         construction
///   running                set               true          a successful start()
///   finished, not joined   set               false         run() returned
///   joined                 none              false         join(), or a
///                                                          timedJoin() in time
///
///   ref_ptr<Thread> thread = Thread::Create([&] { work(); });
///   thread->start();
///   if (!thread->timedJoin(1000)) ...;   // still running after a second
/// ```
///
/// Lifetime: while it runs, the thread holds one reference to its own object,
/// so a thread made by Create and started without a ref_ptr still works; its
/// object is deleted when run() returns. Hold threads in ref_ptr anyway:
/// start() warns about an object nobody references.
///
/// Failures: a thread that cannot be started writes a FATAL platform-failure
/// line and start() answers false, leaving the object as it was (nothing is
/// deleted, no reference is left behind, no platform thread or memory is
/// kept). An exception that escapes run() is caught at the thread's entry and
/// written as a FATAL line. Each failure sets the calling thread's Error:
///
/// ```
///   failure                                      Error::LastCode()
///   -------------------------------------------  ------------------------------
///   Create() out of memory (null result)         ENOMEM
///   Create() of an empty std::function (null     EINVAL
///   result)
///   start(): memory ran out for the thread's     ENOMEM ("FATAL: Thread::start()
///   record or attributes                         Could not create thread
///                                                attributes. Cannot allocate
///                                                memory")
///   start(): the system refuses another thread   its status, EAGAIN as a rule
///   join() failed                                its status
///   timedJoin() ran out of time (nothing          ETIMEDOUT ("WARN: Thread not
///   written, as a time-out of Condition's         ended within <n>
///   timedWait())                                  milliseconds.")
///   run() without a Runnable                     EINVAL
///   an exception out of run() (recorded on the   ENOMEM for std::bad_alloc,
///   thread that ran it)                          ECANCELED for any other
/// ```
///
/// "WARN: Use ref_ptr<> before call Thread::start()" and the destructor's
/// warning accompany calls that go on: they record nothing.
///
/// Thread safety: CurrentThread() and Sleep() from any thread. start(), join()
/// and the destructor of one object must not race with each other, with one
/// exception: a join() from another thread while start() is still returning
/// (the new thread may have run, and even ended, meanwhile) waits until
/// start() has recorded the thread, then joins it. join() from the thread
/// itself would wait for ever and must not be called.
/// isRunning() and timedJoin() may be called from any thread while the
/// thread runs, but not while start() runs on the same object; timedJoin()
/// from the thread itself always runs out of time.
///
/// Memory ordering: everything run() did happens-before a join() or
/// timedJoin() that returns true, and before an isRunning() that answers
/// false after the thread was started.
///
/// Copies: copying writes Referenced's warning; the copy shares the platform
/// thread and the runnable, and the platform thread is joined at most once
/// (joining either copy joins it; the other's join then returns at once).
#ifndef ZOLVI_BASE_THREAD_H
#define ZOLVI_BASE_THREAD_H

#include <functional>
#include <memory>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

namespace detail {
struct ThreadHandle;
}

/// One unit of work that a Thread runs: the application overrides run().
class ZOLVI_BASE_EXPORT Runnable {
  public:
    /// One unit of work, run on the thread that runs this object.
    virtual void run() = 0;

    ///@{
    /// Copy nothing: a Runnable holds no data of its own.
    Runnable(const Runnable&) {}
    Runnable& operator=(const Runnable&) { return *this; }
    ///@}

  protected:
    Runnable() {}
    virtual ~Runnable() {}
};

class ZOLVI_BASE_EXPORT Thread : public Referenced, public Runnable {
  public:
    /// A new, not started thread that will run `runnable` (which it never
    /// deletes), with count 0: the caller takes charge of it, normally by
    /// putting it into a ref_ptr. Null when memory runs out, after
    /// "WARN: Thread::Create() Could not create thread. Out of memory".
    static Thread* Create(Runnable* runnable);
    /// The same for any callable, which the thread object keeps (with what
    /// it captured) until it goes: run() calls it once per start(). An empty
    /// function is refused: null, after "WARN: Thread::Create() function is
    /// empty. Could not create thread." (Error: EINVAL).
    /// Turning a callable into a std::function may allocate (one too large
    /// for std::function's own storage): that happens in the caller, before
    /// this call, and a failure there is the caller's std::bad_alloc.
    static Thread* Create(std::function<void()> function);

    ///@{
    /// Write Referenced's warning and copy `other`'s fields, as the class
    /// comment says.
    Thread(const Thread& other);
    Thread& operator=(const Thread& other);
    ///@}

    /// Launches the platform thread, which calls run(). True when it was
    /// created. An object with count 0 first gets
    /// "WARN: Use ref_ptr<> before call Thread::start()" and is started all
    /// the same. On failure writes "FATAL: Thread::start() Could not create
    /// thread attributes. ..." or "FATAL: Thread::start() Could not create and
    /// start thread. ..." and answers false. Starting a thread that was
    /// started and not joined replaces the platform thread; the earlier one
    /// can then no longer be joined (it is left to end on its own).
    virtual bool start();
    /// Waits until the platform thread has ended, then forgets it; returns at
    /// once when there is none (not started, or joined already). If the
    /// platform cannot join it, writes "WARN: Thread::join() Could not join
    /// thread. ..." and keeps it.
    virtual void join();
    /// Waits at most `milliseconds` for run() to return, then joins as join()
    /// does: true when the platform thread was joined, or there was none (not
    /// started, or joined already). False when the time ran out, with the
    /// thread still running and joinable; nothing is written, Error says
    /// ETIMEDOUT. A join that the platform refuses writes join()'s line and
    /// answers false.
    bool timedJoin(unsigned int milliseconds);
    /// True from a successful start() until run() returns; false once it has
    /// returned (joined or not), before the first start() and after a failed
    /// one. Does not block.
    bool isRunning() const;

    /// Runs the runnable given at construction; without one, writes
    /// "FATAL: Could not run thread without a Runnable object". Subclasses
    /// override it, and may call Thread::run().
    void run() override = 0;

    /// The Thread object the calling thread runs for; null on any thread not
    /// started by start() (the main thread, threads of other libraries).
    static Thread* CurrentThread();
    /// Suspends the calling thread for `milliseconds`.
    static void Sleep(unsigned int milliseconds);

  protected:
    /// A thread that will run `runnable` (or its own run() when null); not
    /// started.
    explicit Thread(Runnable* runnable = nullptr);
    /// Writes "WARN: zolvi.base.Thread.dtor() Thread implementation is not
    /// null. Is currently alive?" when the platform thread was started and
    /// not joined; it neither joins nor stops it.
    ~Thread() override;

  private:
    std::shared_ptr<detail::ThreadHandle> _handle;
    Runnable* _runnable;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_THREAD_H
