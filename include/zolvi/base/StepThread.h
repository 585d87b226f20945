/// \file
/// \brief A thread whose run is a loop of small steps that other threads can pause, resume and stop between steps.

/// \class zolvi::base::StepThread
/// \brief A thread whose run is a loop of small steps that other
/// threads can pause, resume and stop between steps.
///
/// A subclass supplies step(), one unit of work, and done(), which says when
/// the work is complete. The loop asks done() before every step and runs
/// step() only while RUNNING:
///
/// ```
///   from                          event                 to
///   STOPPED                       start()               RUNNING
///   RUNNING                       pause()               PAUSING
///   PAUSING                       the loop reaches it   PAUSED (waits)
///   PAUSED                        resume()              RUNNING
///   RUNNING, PAUSING, PAUSED,     stop()                STOPPING (a paused
///   STOPPING                                            loop is woken)
///   STOPPING                      the loop sees it      STOPPED
///   RUNNING                       done() answers true   STOPPED
///   STOPPED                       pause(), resume(),    unchanged
///                                 stop()
/// ```
///
/// resume() acts only on a loop that is already PAUSED: one that finds
/// PAUSING (the loop has not reached its wait yet) changes nothing, and the
/// loop pauses afterwards. stop() ends the loop from every state, a paused
/// one included; after it, waitState(STOPPED) returns once the loop is out.
/// A stopped and joined StepThread may be started again.
///
/// Locking: pause(), resume(), stop() and the loop's own changes of state
/// are made with the condition's mutex held, so none of them is lost between
/// another's test and write, and a paused loop tests and waits under that
/// mutex. getState() and waitState() read the state without it, and a
/// running loop takes no lock between steps.
///
/// Failures: start() fails as Thread::start() does, and leaves the state
/// STOPPED. When memory runs out while a StepThread is made, the object
/// exists without the condition it pauses on: the constructor writes "WARN:
/// Could not create StepThread. Out of memory" (or the condition's "WARN:
/// Could not create internal condition"), and start() then writes "WARN:
/// StepThread has no condition. Could not start." and answers false, with
/// Error::LastCode() ENOMEM; pause(), resume() and stop() find it STOPPED and
/// do nothing.
///
/// Thread safety: the loop runs on the step thread; every public operation
/// may be called from any other thread.
#ifndef ZOLVI_BASE_STEPTHREAD_H
#define ZOLVI_BASE_STEPTHREAD_H

#include <atomic>

#include "zolvi/base/Condition.h"
#include "zolvi/base/Export.h"
#include "zolvi/base/Thread.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {

class ZOLVI_BASE_EXPORT StepThread : public Thread {
  public:
    /// Where the step loop is (the table above).
    enum STATE { RUNNING = 0, PAUSING = 1, PAUSED = 2, STOPPING = 3, STOPPED = 4 };

    ///@{
    /// State STOPPED, with a Condition (and its own mutex) for pausing.
    StepThread();
    StepThread(const StepThread& other);
    StepThread& operator=(const StepThread& other);
    ///@}

    /// The current state.
    STATE getState() const { return static_cast<STATE>(_state.load()); }

    /// Launches the loop. The state is RUNNING from the moment start()
    /// succeeds, so a stop() right after it is never lost; on failure it stays
    /// STOPPED (see Failures above).
    bool start() override;

    /// RUNNING becomes PAUSING; any other state is left alone. Does not wait.
    virtual void pause();
    /// PAUSED becomes RUNNING and the loop is woken; any other state is left
    /// alone.
    virtual void resume();
    /// Any state but STOPPED becomes STOPPING and a paused loop is woken.
    virtual void stop();
    /// Returns when the state equals `state`, testing it every 10
    /// milliseconds. There is no time limit.
    virtual void waitState(STATE state);

  protected:
    ~StepThread() override;

    /// One unit of work; runs on the step thread, only in state RUNNING.
    virtual void step() = 0;
    /// True when the work is complete; asked before every step.
    virtual bool done() = 0;

    /// The step loop.
    void run() override;

  private:
    /// True when the loop has a working condition to pause on; otherwise
    /// writes "WARN: StepThread has no condition. Could not <operation>."
    /// (memory ran out when the StepThread was made) and answers false.
    bool hasCondition(const char* operation);
    /// Sets the state to `to` when it is `from`, with the mutex held; true
    /// when it did.
    bool changeState(STATE from, STATE to);

    std::atomic<int> _state;
    ref_ptr<Condition> _condition;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_STEPTHREAD_H
