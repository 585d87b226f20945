// ReadWriteLock.h: a lock held by many readers or by one writer at a time.
//
// The platform lock is made by create() and released by destroy() or by the
// destructor. Every operation answers bool and writes one line on failure:
//
//   operation        not created                                   platform failure success
//   create()         creates                                       "WARN: Could not create true
//                                                                  ReadWriteLock. ..."
//   create() again   "WARN: ReadWriteLock is already created"
//   lockRead()       "WARN: ReadWriteLock not created. Could not lockRead."      blocks, true
//   tryLockRead()    "... Could not tryLockRead."                  report, false true lockWrite()
//   "... Could not lockWrite."                    report, false                  blocks, true
//   tryLockWrite()   "... Could not tryLockWrite."                 report, false true unlock()
//   false, nothing written                        report, false                  true destroy()
//   "... Could not destroy."                      report, false                  true
//
// The reports name the operation ("Could not lockRead ReadWriteLock." and so
// on) followed by the runtime's text. A lock that is busy makes tryLockRead()
// and tryLockWrite() fail like any other platform failure: the report is
// written (with the runtime's text for the busy status) and they answer
// false. unlock() releases whichever hold the calling thread has. Because the
// destructor runs destroy(), destroying an object that holds no lock writes
// "WARN: ReadWriteLock not created. Could not destroy.".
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
