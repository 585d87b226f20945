/// \file
/// \brief The library's locks: Mutex, RecursiveMutex and the ScopedLock guard.

/// \class zolvi::base::Mutex
/// \brief The library's locks: Mutex, RecursiveMutex and the ScopedLock
/// guard.
///
/// Mutex is a non-recursive lock straight on a POSIX threads mutex (the
/// default kind, made with pthread_mutex_init and no attributes), not on the
/// runtime's mutex wrapper: a thread that holds it must not lock it again (it
/// would wait for itself for ever). RecursiveMutex adds re-entry by the
/// owning thread, counted in the object, on top of the same non-recursive
/// platform mutex. ScopedLock holds a Mutex (either kind) locked for the
/// extent of a block.
///
/// Results: lock, unlock and trylock answer whether the platform mutex was
/// acquired or released. A mutex whose creation failed holds no platform
/// mutex; every operation on it then returns false.
///
/// Failures: no operation writes to the log, but every failure is recorded
/// for the calling thread's Error, with a message in the style of a log line:
///
/// ```
///   failure                                         Error::LastCode()
///   ----------------------------------------------  ---------------------------
///   construction or create_mutex() out of memory    ENOMEM
///   any call on a mutex with no platform mutex      EINVAL
///   trylock() on a mutex held (by the caller too)   EBUSY
///   another failed POSIX call                       its status (an errno value)
///   RecursiveMutex::unlock() by a thread that does  EPERM
///   not hold it, or on a free mutex
/// ```
///
/// The messages: "WARN: Could not create Mutex. Out of memory", "WARN: Mutex
/// has no platform mutex. Could not lock." (unlock, trylock, destroy),
/// "WARN: Could not trylock Mutex. Device or resource busy", "WARN:
/// RecursiveMutex not held by the calling thread. Could not unlock.".
///
/// The constructor has no result, so only Error tells that it failed: clear
/// it first and look at it afterwards. Re-entry and inner releases of a
/// RecursiveMutex answer false but succeed, and leave Error as it is.
///
/// Thread safety: lock, unlock and trylock may be called from any thread.
/// create_mutex and destroy_mutex are not synchronised with them: run them
/// only while no other thread uses the mutex.
///
/// Memory ordering: unlock() happens-before the next successful lock() or
/// trylock() of the same mutex, as with any mutex.
///
/// Copies: copying writes Referenced's warning; the copy then shares the
/// platform mutex with the original (locking either locks both), and the
/// platform mutex is released once, by the last of them.
#ifndef ZOLVI_BASE_MUTEX_H
#define ZOLVI_BASE_MUTEX_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/ThreadAnnotations.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {

namespace detail {
struct MutexHandle;
}

class Condition;

class ZOLVI_BASE_EXPORT ZOLVI_CAPABILITY("mutex") Mutex : public Referenced {
  public:
    ///@{
    /// Creates the platform mutex; on failure the object holds none (nothing
    /// is written; Error says ENOMEM, "WARN: Could not create Mutex. Out of
    /// memory").
    Mutex();
    Mutex(const Mutex& other);
    ///@}
    /// Writes Referenced's warning and shares `other`'s platform mutex from
    /// then on.
    Mutex& operator=(const Mutex& other);

    /// Blocks until the mutex is acquired. True when it was; false when the
    /// object holds no platform mutex or the platform call failed.
    virtual bool lock() ZOLVI_ACQUIRE();
    /// Releases the mutex held by the calling thread. True on success; false
    /// when there is no platform mutex or the platform call failed.
    virtual bool unlock() ZOLVI_RELEASE();
    /// Does not block. True when the mutex was acquired; false when another
    /// thread holds it, on any other failure, or with no platform mutex.
    virtual bool trylock() ZOLVI_TRY_ACQUIRE(true);

  protected:
    /// Releases the platform mutex (if the object still holds one). The
    /// mutex must not be held by any thread.
    ~Mutex() override;

    /// Creates a new platform mutex and uses it from now on: true on
    /// success; false, with the object unchanged, on failure. A platform
    /// mutex held before is not released first (a thread may still hold it);
    /// it lives on until this object and its copies are gone.
    virtual bool create_mutex();
    /// Lets go of the platform mutex now: false when there is none; otherwise
    /// the object holds none afterwards, and the result says whether the
    /// platform reported success. A platform mutex that copies still share is
    /// not destroyed under them: they go on using it, and the last of them
    /// releases it.
    virtual bool destroy_mutex();

  private:
    friend class Condition;
    /// The platform mutex (the internal PlatformMutex), or null.
    void* platformMutex() const noexcept { return _mutex; }

    ///@{
    /// Owns the platform mutex, shared with copies; _mutex is its mutex, kept
    /// here too so that a lock reads one pointer.
    std::shared_ptr<detail::MutexHandle> _handle;
    void* _mutex;
    ///@}
};

/// A Mutex that its owner may lock again. Each lock() by the owner must be
/// matched by an unlock(); the platform mutex is released by the last one.
///
/// The results report whether the platform mutex changed hands, not whether
/// the call worked: lock() and trylock() answer true only for the outermost
/// acquisition, and unlock() only for the final release. Re-entry and inner
/// releases succeed and answer false:
///
/// ```
///   call                       count   result
///   lock()         (free)      0 -> 1  true
///   lock()         (owner)     1 -> 2  false
///   unlock()       (owner)     2 -> 1  false
///   unlock()       (owner)     1 -> 0  true
///   unlock()       (free, or not the owner)  unchanged  false
/// ```
///
/// Owners are told apart by the identity of the platform thread, so threads
/// the library did not start (the main thread, threads of other libraries)
/// are never taken for one another.
///
/// A Condition bound to a RecursiveMutex waits with the platform mutex
/// released however often the owner entered it, and gives the waiter back
/// its full count when the wait returns.
class ZOLVI_BASE_EXPORT RecursiveMutex : public Mutex {
  public:
    RecursiveMutex();
    ///@{
    /// Copies share the platform mutex and start with the owner and count
    /// the original has at that moment; the two counts then go their own
    /// ways, so copy only a mutex that no thread holds.
    RecursiveMutex(const RecursiveMutex& other);
    RecursiveMutex& operator=(const RecursiveMutex& other);
    ///@}

    bool lock() override ZOLVI_ACQUIRE();
    bool unlock() override ZOLVI_RELEASE();
    bool trylock() override ZOLVI_TRY_ACQUIRE(true);

  protected:
    ~RecursiveMutex() override;

  private:
    friend class Condition;
    /// True when the calling thread is the owner with a count above 0. Only
    /// the thread holding the platform mutex writes owner and count (owner
    /// first, count last with release order), so reading count with acquire
    /// order and then owner can only find the caller's own identity while
    /// the caller really holds the lock.
    bool heldByCaller(std::uintptr_t me) const noexcept;
    /// lock() (wait) or trylock(): re-enters, or takes the platform mutex.
    bool enter(bool wait);

    std::atomic<std::uintptr_t> _owner;
    std::atomic<unsigned int> _count;
};

/// Holds a mutex locked for its own lifetime: lock() at construction, unlock()
/// at destruction, both through the virtual table (so a RecursiveMutex
/// re-enters). The guard keeps one reference to the mutex. A null mutex makes
/// a guard that does nothing. Not copyable.
class ZOLVI_SCOPED_CAPABILITY ScopedLock {
  public:
    ///@{
    /// Locks `mutex` (nothing for a null mutex).
    explicit ScopedLock(Mutex* mutex) ZOLVI_ACQUIRE(mutex) : _mutex(mutex) {
        if (_mutex) _mutex->lock();
    }
    explicit ScopedLock(const ref_ptr<Mutex>& mutex) ZOLVI_ACQUIRE(mutex.get()) : _mutex(mutex) {
        if (_mutex) _mutex->lock();
    }
    ///@}
    ~ScopedLock() ZOLVI_RELEASE() {
        if (_mutex) _mutex->unlock();
        _mutex = nullptr;
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

  private:
    ref_ptr<Mutex> _mutex;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_MUTEX_H
