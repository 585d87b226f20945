/// \file
/// \brief A lock held by many readers or by one writer at a time, and the guards ScopedReadLock and ScopedWriteLock that hold it for the extent of a block.

/// \class zolvi::base::ReadWriteLock
/// \brief A lock held by many readers or by one writer at a time,
/// and the guards ScopedReadLock and ScopedWriteLock that hold it for the
/// extent of a block.
///
/// The platform lock is made by create() and released by destroy() or by the
/// destructor. Every operation answers bool and writes one line on failure:
///
/// ```
///   operation        not created                 lock's failure    success
///   ---------------  --------------------------  ----------------  -------------
///   create()         creates                     report, false     true
///   create() again   "WARN: ReadWriteLock is     -                 -
///                    already created", false
///   lockRead()       line (1), false             report, false     blocks; true
///   tryLockRead()    line (1), false             report, false     true
///   lockWrite()      line (1), false             report, false     blocks; true
///   tryLockWrite()   line (1), false             report, false     true
///   unlock()         false, nothing written      report, false     true
///   destroy()        line (1), false             report, false     true
///
///   (1) "WARN: ReadWriteLock not created. Could not <operation>."
///   report: "WARN: Could not <operation> ReadWriteLock. " and the runtime's
///       text for the status ("WARN: Could not create ReadWriteLock. Cannot
///       allocate memory", "WARN: Could not tryLockWrite ReadWriteLock. The
///       given lock was busy.")
/// ```
///
/// A lock that is busy makes tryLockRead() and tryLockWrite() fail like any
/// other failure of the lock: the report is written (with the runtime's text
/// for the busy status) and they answer false. unlock() releases whichever
/// hold the calling thread has.
///
/// Every failure sets the calling thread's Error:
///
/// ```
///   failure                                        Error::LastCode()
///   ---------------------------------------------  ---------------------------
///   not created, or created twice                  EINVAL
///   memory ran out in create()                     ENOMEM
///   tryLockRead() or tryLockWrite() on a busy      70025, the runtime's busy
///   lock                                           status (APR_EBUSY), not EBUSY
///   another failed call of the runtime             its status
/// ```
///
/// unlock() on a lock not created writes nothing, but records EINVAL with the
/// message "WARN: ReadWriteLock not created. Could not unlock.". Because the
/// destructor runs destroy(), letting go of an object that holds no lock
/// (never created, or destroyed already) writes "WARN: ReadWriteLock not
/// created. Could not destroy."; that line is a warning only and leaves Error
/// as it is.
///
/// Thread safety: the lock operations from any thread. create() and destroy()
/// are not synchronised with them: create before sharing, destroy after the
/// last user is done.
///
/// Copies: copying writes Referenced's warning; the copy shares the platform
/// lock. destroy() on either releases it for both; otherwise the last of them
/// releases it.
///
/// The guards:
///
/// ```
///   {
///       ScopedReadLock read(lock);     // lockRead() now, unlock() at the end
///       if (!read.isLocked()) return;  // the lock's failure has been written
///       ...
///   }
/// ```
///
/// A guard on a lock that holds no platform lock (never created, or
/// destroyed) creates it first, as create() would, so that the block it
/// guards is excluded as its name says; of several guards that find it so at
/// once, one creates it and every one then locks it. Only the plain calls
/// answer "not created": a lock that only they use behaves as the table
/// says. A guard whose creation fails (memory ran out) writes create()'s
/// report and holds nothing.
#ifndef ZOLVI_BASE_READWRITELOCK_H
#define ZOLVI_BASE_READWRITELOCK_H

#include <atomic>
#include <memory>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/ThreadAnnotations.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {

namespace detail {
struct ReadWriteLockHandle;
}

class ZOLVI_BASE_EXPORT ZOLVI_CAPABILITY("mutex") ReadWriteLock : public Referenced {
  public:
    ///@{
    /// Holds no lock until create().
    ReadWriteLock();
    ReadWriteLock(const ReadWriteLock& other);
    ReadWriteLock& operator=(const ReadWriteLock& other);
    ///@}

    ///@{
    /// Create, lock, unlock and destroy as the table above says.
    bool create();
    bool lockRead() ZOLVI_ACQUIRE_SHARED();
    bool tryLockRead() ZOLVI_TRY_ACQUIRE_SHARED(true);
    bool lockWrite() ZOLVI_ACQUIRE();
    bool tryLockWrite() ZOLVI_TRY_ACQUIRE(true);
    bool unlock() ZOLVI_RELEASE_GENERIC();
    bool destroy();
    ///@}

  protected:
    ~ReadWriteLock() override;

  private:
    friend class ScopedReadLock;
    friend class ScopedWriteLock;

    ///@{
    /// The platform lock, or null after writing "WARN: ReadWriteLock not
    /// created. Could not <operation>." (nothing when `operation` is null).
    void* createdLock(const char* operation) const;
    bool lockOperation(int which);
    ///@}
    /// For the guards: lockWrite() (or lockRead()), creating the lock first
    /// when it holds none.
    bool guardLock(bool write);

    std::shared_ptr<detail::ReadWriteLockHandle> _handle;
    // _handle's holder while the lock is created: what the lock calls read,
    // since a guard may create the lock while other threads lock it.
    std::atomic<detail::ReadWriteLockHandle*> _live{nullptr};
};

/// Holds a ReadWriteLock for reading for its own lifetime: lockRead() at
/// construction (creating the lock first when it holds none), unlock() at
/// destruction, also when the block is left by an exception. The guard keeps
/// one reference to the lock. When locking fails (its line is written, Error
/// is set) the guard holds nothing and unlocks nothing; isLocked() tells. A
/// null lock makes a guard that does nothing. Blocks while a writer holds
/// the lock. Not copyable.
class ZOLVI_SCOPED_CAPABILITY ScopedReadLock {
  public:
    ///@{
    /// Locks `lock` for reading (nothing for a null lock).
    explicit ScopedReadLock(ReadWriteLock* lock) ZOLVI_ACQUIRE_SHARED(lock)
        : _lock(lock), _locked(_lock && _lock->guardLock(false)) {}
    explicit ScopedReadLock(const ref_ptr<ReadWriteLock>& lock) ZOLVI_ACQUIRE_SHARED(lock.get())
        : _lock(lock), _locked(_lock && _lock->guardLock(false)) {}
    ///@}
    ~ScopedReadLock() ZOLVI_RELEASE() {
        if (_locked) _lock->unlock();
    }
    ScopedReadLock(const ScopedReadLock&) = delete;
    ScopedReadLock& operator=(const ScopedReadLock&) = delete;

    /// Whether the guard holds the lock.
    bool isLocked() const { return _locked; }

  private:
    ref_ptr<ReadWriteLock> _lock;
    bool _locked;
};

/// The same for writing: lockWrite() at construction (creating the lock
/// first when it holds none), so it blocks while any reader or another
/// writer holds the lock.
class ZOLVI_SCOPED_CAPABILITY ScopedWriteLock {
  public:
    ///@{
    /// Locks `lock` for writing (nothing for a null lock).
    explicit ScopedWriteLock(ReadWriteLock* lock) ZOLVI_ACQUIRE(lock)
        : _lock(lock), _locked(_lock && _lock->guardLock(true)) {}
    explicit ScopedWriteLock(const ref_ptr<ReadWriteLock>& lock) ZOLVI_ACQUIRE(lock.get())
        : _lock(lock), _locked(_lock && _lock->guardLock(true)) {}
    ///@}
    ~ScopedWriteLock() ZOLVI_RELEASE() {
        if (_locked) _lock->unlock();
    }
    ScopedWriteLock(const ScopedWriteLock&) = delete;
    ScopedWriteLock& operator=(const ScopedWriteLock&) = delete;

    /// Whether the guard holds the lock.
    bool isLocked() const { return _locked; }

  private:
    ref_ptr<ReadWriteLock> _lock;
    bool _locked;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_READWRITELOCK_H
