/// \file
/// \brief A condition variable bound to one Mutex.

/// \class zolvi::base::Condition
/// \brief A condition variable bound to one Mutex.
///
/// Threads wait on a Condition while holding its bound mutex, and are woken by
/// signal() or broadcast(). The mutex is either given by the creator or made
/// by the condition itself; the condition keeps a reference to it, so the
/// mutex lives at least as long as the condition.
///
/// The condition is a POSIX threads condition variable, not the runtime's
/// wrapper, and waits on the POSIX mutex inside the bound Mutex. Its clock is
/// the monotonic one: a timedWait() is not lengthened or cut short when the
/// time of day is set.
///
/// A woken waiter must test again the state it waits for: the platform may
/// wake a waiter without a matching signal. The usual shape:
///
/// ```
///   ScopedLock lock(cond->getMutex());
///   while (!ready) cond->wait();
/// ```
///
/// Failures: a condition whose creation failed writes
/// "WARN: Invalid condition" on every use and does nothing else. Every other
/// failure of the platform writes the library's platform-failure line at WARN
/// (the message, then the text for the status) and returns normally;
/// timedWait() then answers false. A time-out of timedWait() is a normal
/// outcome: false, nothing written. Each of them sets the calling thread's
/// Error:
///
/// ```
///   failure                                     Error::LastCode()
///   ------------------------------------------  ---------------------------------
///   creation: memory ran out (for the           ENOMEM
///   condition's own mutex too)
///   creation: the POSIX call failed             its status (an errno value)
///   any use of a condition not created          EINVAL
///   timedWait() that runs out                   ETIMEDOUT
///   another failed POSIX call                   its status (an errno value)
/// ```
///
/// The message is the line written; for a time-out, which writes none, it is
/// "WARN: Condition not signalled within <n> milliseconds.".
///
/// Thread safety: wait() and timedWait() are called by threads that hold the
/// bound mutex; signal() and broadcast() from any thread, with or without it.
///
/// Copies: copying writes Referenced's warning; the copy shares the platform
/// condition and the bound mutex, and the platform condition is released
/// once, by the last of them.
#ifndef ZOLVI_BASE_CONDITION_H
#define ZOLVI_BASE_CONDITION_H

#include <memory>

#include "zolvi/base/Export.h"
#include "zolvi/base/Mutex.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {

namespace detail {
struct ConditionHandle;
}

class ZOLVI_BASE_EXPORT Condition : public Referenced {
  public:
    ///@{
    /// Binds `mutex` (taking a reference), or a new Mutex of its own when
    /// `mutex` is null, then creates the platform condition. On failure
    /// writes "WARN: Could not create internal condition".
    explicit Condition(Mutex* mutex = nullptr);
    Condition(const Condition& other);
    Condition& operator=(const Condition& other);
    ///@}

    /// The bound mutex (no reference is added); null only when memory ran
    /// out for the condition's own mutex.
    Mutex* getMutex() const { return _mutex.get(); }

    /// Releases the bound mutex, which the caller holds, waits for a wake-up,
    /// and holds the mutex again before returning. Blocks.
    void wait();
    /// As wait(), giving up after `milliseconds`. True when woken; false when
    /// the time ran out (nothing written) or on failure (reported).
    bool timedWait(unsigned int milliseconds);
    /// Wakes one waiter, if any.
    void signal();
    /// Wakes every waiter.
    void broadcast();

  protected:
    /// Releases the platform condition (when this is its last user), then
    /// the reference to the mutex. No thread may be waiting.
    ~Condition() override;

  private:
    friend class StepThread;
    /// True when the condition and its bound mutex both hold their platform
    /// objects.
    bool valid() const noexcept;
    /// The platform mutex of the bound mutex, or null (then writes
    /// "WARN: Invalid condition").
    void* waitMutex() const;
    ///@{
    /// Around a wait on a RecursiveMutex held by the caller: clears and later
    /// restores the caller's count.
    unsigned int setAsideCount();
    void restoreCount(unsigned int count);
    ///@}

    ref_ptr<Mutex> _mutex;
    /// The bound mutex when it is a RecursiveMutex, whose count a wait must
    /// keep for its owner.
    RecursiveMutex* _recursive;
    /// Declared last, so that the platform condition goes before the
    /// reference to the mutex.
    std::shared_ptr<detail::ConditionHandle> _handle;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_CONDITION_H
