// ReadWriteLock.h: a lock held by many readers or by one writer at a time.
//
// The platform lock is made by create() and released by destroy() or by the
// destructor. Every operation answers bool and writes one line on failure:
//
//   operation        not created                 lock's failure    success
//   ---------------  --------------------------  ----------------  -------------
//   create()         creates                     report, false     true
//   create() again   "WARN: ReadWriteLock is     -                 -
//                    already created", false
//   lockRead()       line (1), false             report, false     blocks; true
//   tryLockRead()    line (1), false             report, false     true
//   lockWrite()      line (1), false             report, false     blocks; true
//   tryLockWrite()   line (1), false             report, false     true
//   unlock()         false, nothing written      report, false     true
//   destroy()        line (1), false             report, false     true
//
//   (1) "WARN: ReadWriteLock not created. Could not <operation>."
//   report: "WARN: Could not <operation> ReadWriteLock. " and the runtime's
//       text for the status ("WARN: Could not create ReadWriteLock. Cannot
//       allocate memory", "WARN: Could not tryLockWrite ReadWriteLock. The
//       given lock was busy.")
//
// A lock that is busy makes tryLockRead() and tryLockWrite() fail like any
// other failure of the lock: the report is written (with the runtime's text
// for the busy status) and they answer false. unlock() releases whichever
// hold the calling thread has.
//
// Every failure sets the calling thread's Error:
//
//   failure                                        Error::LastCode()
//   ---------------------------------------------  ---------------------------
//   not created, or created twice                  EINVAL
//   memory ran out in create()                     ENOMEM
//   tryLockRead() or tryLockWrite() on a busy      70025, the runtime's busy
//   lock                                           status (APR_EBUSY), not EBUSY
//   another failed call of the runtime             its status
//
// unlock() on a lock not created writes nothing, but records EINVAL with the
// message "WARN: ReadWriteLock not created. Could not unlock.". Because the
// destructor runs destroy(), letting go of an object that holds no lock
// (never created, or destroyed already) writes "WARN: ReadWriteLock not
// created. Could not destroy."; that line is a warning only and leaves Error
// as it is.
//
// Thread safety: the lock operations from any thread. create() and destroy()
// are not synchronised with them: create before sharing, destroy after the
// last user is done.
//
// Copies: copying writes Referenced's warning; the copy shares the platform
// lock. destroy() on either releases it for both; otherwise the last of them
// releases it.
#ifndef ZOLVI_BASE_READWRITELOCK_H
#define ZOLVI_BASE_READWRITELOCK_H

#include <memory>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

namespace detail {
struct ReadWriteLockHandle;
}

class ZOLVI_BASE_EXPORT ReadWriteLock : public Referenced {
  public:
    // Holds no lock until create().
    ReadWriteLock();
    ReadWriteLock(const ReadWriteLock& other);
    ReadWriteLock& operator=(const ReadWriteLock& other);

    bool create();
    bool lockRead();
    bool tryLockRead();
    bool lockWrite();
    bool tryLockWrite();
    bool unlock();
    bool destroy();

  protected:
    ~ReadWriteLock() override;

  private:
    // The platform lock, or null after writing "WARN: ReadWriteLock not
    // created. Could not <operation>." (nothing when `operation` is null).
    void* createdLock(const char* operation) const;
    bool lockOperation(int which);

    std::shared_ptr<detail::ReadWriteLockHandle> _handle;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_READWRITELOCK_H
