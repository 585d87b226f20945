/// \file
/// \brief A bounded, thread-safe first-in first-out queue of pointers.

/// \class zolvi::base::SafeFIFO
/// \brief A bounded, thread-safe first-in first-out queue of pointers.
///
/// For handing work items from producer threads to consumer threads. The
/// capacity is fixed by create(). push() waits while the queue is full and
/// pop() while it is empty; tryPush() and tryPop() never wait for room or an
/// item (at most, for a moment, for another thread in the middle of its own
/// push or pop of the same slot); timedPush() and timedPop() wait up to a
/// time limit. The queue stores pointers only:
/// it never owns, copies or frees what they point to.
///
/// ```
///   operation         not created                  queue's failure   success
///   ----------------  ---------------------------  ----------------  -----------------------
///   create(n)         creates                      report, false     true
///   create(n) again   "WARN: SafeFIFO is already   -                 -
///                     created", false
///   push(item)        line (1), false              report, false     waits while full; true
///   pop(&item)        line (1), false              report, false     waits while empty; true
///   tryPush(item)     line (1), false              report, false     true
///   tryPop(&item)     line (1), false              report, false     true
///   timedPush(item,   line (1), false              report, false     waits while full, up to
///     ms)                                                            ms; true
///   timedPop(&item,   line (1), false              report, false     waits while empty, up to
///     ms)                                                            ms; true
///   getSize()         line (1), 0                  -                 the number of items
///   destroy()         false, nothing written       -                 true
///
///   (1) "WARN: SafeFIFO not created. Could not <operation>." (for getSize():
///       "... Could not get size.")
///   report: "WARN: Could not <operation> SafeFIFO. " and the runtime's text
///       for the status ("WARN: Could not create SafeFIFO. Cannot allocate
///       memory", "WARN: Could not tryPop SafeFIFO. Resource temporarily
///       unavailable", "WARN: Could not pop SafeFIFO. End of file found")
/// ```
///
/// A full queue makes tryPush() fail and an empty one makes tryPop() fail
/// like any other failure of the queue: the report is written (with the
/// runtime's "try again" text) and the result is false; a failed pop leaves
/// *item untouched.
///
/// timedPush() and timedPop() that run out of time are a normal outcome, as
/// a time-out of Condition::timedWait() is: false, nothing written, and
/// Error says ETIMEDOUT with "WARN: SafeFIFO full for <ms> milliseconds.
/// Could not timedPush." (or "empty ... Could not timedPop."). A limit of 0
/// tries for a few microseconds and gives up.
///
/// Every failure sets the calling thread's Error:
///
/// ```
///   failure                                        Error::LastCode()
///   ---------------------------------------------  ---------------------------
///   not created, or created twice                  EINVAL
///   memory ran out in create() (also a ring of     ENOMEM
///   more items than memory can hold)
///   tryPush() on a full queue, tryPop() on an      EAGAIN
///   empty one
///   timedPush() or timedPop() ran out of time      ETIMEDOUT
///   a push or pop woken because the queue was      70014, the runtime's end of
///   destroyed                                      file status (APR_EOF)
/// ```
///
/// destroy() on a queue not created writes nothing, but records EINVAL with
/// the message "WARN: SafeFIFO not created. Could not destroy.".
///
/// destroy() ends the queue and wakes every thread waiting in a push or pop:
/// they answer false with their report. Items still queued are dropped
/// without notice. Afterwards the object is not created, and create() may
/// build a new queue; the memory of the ended one is kept until the object
/// goes, so a thread just woken from it never touches freed memory. The
/// destructor ends a queue still created, as destroy() does; one not created
/// it leaves alone, without a record. A queue of capacity 0 holds nothing:
/// push() waits until the queue is destroyed, tryPush() always fails.
///
/// How it waits: the queue is a ring of slots that producers and consumers
/// claim without a lock, so items change hands without a system call while
/// both sides keep up. A push that finds the ring full (or a pop that finds
/// it empty) keeps trying for a few microseconds, then sleeps until the other
/// side makes room (or adds an item); a push or pop wakes sleepers only when
/// there are some.
///
/// Thread safety: push, pop, tryPush, tryPop, timedPush, timedPop and
/// getSize from any number of threads at once. create() is not synchronised
/// with them (create before sharing); destroy() may be called while other
/// threads wait in the queue.
///
/// Memory ordering: whatever a thread wrote before pushing an item
/// happens-before everything the thread that pops it does afterwards.
///
/// Copies: copying writes Referenced's warning; the copy shares the queue.
/// destroy() on either ends it for both; otherwise the last of them does.
#ifndef ZOLVI_BASE_SAFEFIFO_H
#define ZOLVI_BASE_SAFEFIFO_H

#include <memory>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

namespace detail {
struct SafeFIFOHandle;
}

class ZOLVI_BASE_EXPORT SafeFIFO : public Referenced {
  public:
    ///@{
    /// A queue not created yet; copies share the queue (the copy rule
    /// above).
    SafeFIFO();
    SafeFIFO(const SafeFIFO& other);
    SafeFIFO& operator=(const SafeFIFO& other);
    ///@}

    ///@{
    /// Create, push and pop as the table above says.
    bool create(unsigned int capacity);
    bool push(void* item);
    bool pop(void** item);
    bool tryPush(void* item);
    bool tryPop(void** item);
    ///@}
    /// As push(), waiting at most `milliseconds` for room.
    bool timedPush(void* item, unsigned int milliseconds);
    ///@{
    /// As pop(), waiting at most `milliseconds` for an item; *item is left
    /// untouched unless one was taken.
    bool timedPop(void** item, unsigned int milliseconds);
    unsigned int getSize() const;
    bool destroy();
    ///@}

  protected:
    ~SafeFIFO() override;

  private:
    /// The platform queue, or null after writing "WARN: SafeFIFO not
    /// created. Could not <operation>." (nothing when `operation` is null).
    void* createdQueue(const char* operation) const;

    /// The queue; a queue ended by destroy() stays alive behind it until the
    /// object goes.
    std::shared_ptr<detail::SafeFIFOHandle> _handle;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_SAFEFIFO_H
