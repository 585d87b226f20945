// SharedMemory.h: one block of memory that several processes map at once,
// identified by a file name.
//
// One process creates the block with a size and a file name; others attach
// to it by the same file name; each gets the block's base address and size.
// The block is not synchronised: processes coordinate through other means,
// such as NamedSemaphore. The file name is handed to the portable runtime
// unchanged; what it makes of it on the system is the runtime's business.
//
//   | state    | create        | attach        | destroy                    |
//   |----------|---------------|---------------|----------------------------|
//   | empty    | created       | attached      | false, silent              |
//   | created  | false, "already created"      | block destroyed; true      |
//   | attached | false, "already created"      | detached; false; the block |
//   |          |               |               | stays for its creator      |
//
// Releasing the creating object destroys the block; a creator that must
// outlive its peers' use keeps its object alive.
//
// Failures: fixed "WARN: ..." lines for misuse, the platform-failure report
// (the message, a blank and the system's text) for refused calls; false, 0
// or null; nothing throws. Each sets the calling thread's Error (Error.h):
// EINVAL for misuse (a block held already, size 0, an empty file name, no
// block held), the runtime's status for a refused call (ENOENT when nobody
// created the block, ENOMEM when memory runs out, which leaves nothing
// behind).
//
// Copies: copying writes Referenced's warning; the copies then share one
// mapping, released once: destroy() on any copy releases it for all, and
// otherwise the last copy does.
//
// Thread safety: no locks. create, attach and destroy are run by one thread
// at a time on an object (and its copies); getSize and getBaseAddress may
// run in any thread meanwhile only while no such change is under way.
#ifndef ZOLVI_BASE_SHAREDMEMORY_H
#define ZOLVI_BASE_SHAREDMEMORY_H

#include <memory>
#include <string>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

namespace detail {
class SegmentHolder;
}

class ZOLVI_BASE_EXPORT SharedMemory : public Referenced {
  public:
    // No block.
    SharedMemory();
    SharedMemory(const SharedMemory& other);
    SharedMemory& operator=(const SharedMemory& other);

    // Creates a new block of `size` bytes identified by `filename`.
    // Failures, with false and the object left as it was:
    //   a block held:   "WARN: SharedMemory is already created. Could not create"
    //   size 0:         "WARN: Could not create shared memory with size=0"
    //   empty name:     "WARN: Could not create shared memory without a filename"
    //   refused:        report "Could not create SharedMemory." at WARN
    bool create(unsigned int size, const std::string& filename);
    // Maps the existing block identified by `filename`. Failures, with false:
    //   a block held:   "WARN: SharedMemory is already created. Could not attach"
    //   empty name:     "WARN: Could not attach shared memory without a filename"
    //   refused:        report "Could not attach SharedMemory." at WARN
    bool attach(const std::string& filename);
    // Lets go of the block: true only when this object created it and
    // destroyed it (a refused destroy: report "Could not destroy
    // SharedMemory." at WARN, false). An attached object detaches and
    // answers false; that is no failure and leaves Error as it was, unless
    // the detach itself failed (recorded without a line: "WARN: Could not
    // detach SharedMemory. <the system's text>"). An empty one answers
    // false, logs nothing and records EINVAL, "WARN: SharedMemory not
    // created. Could not destroy.". Empty afterwards.
    bool destroy();

    // The size asked for at creation; 0 with "WARN: SharedMemory not
    // created. Could not getSize." when no block is held.
    unsigned int getSize() const;
    // The first usable byte; null with "WARN: SharedMemory not created.
    // Could not getBaseAddress." when no block is held.
    void* getBaseAddress() const;

  protected:
    // Destroys (creator) or detaches (attached) unless another copy still
    // holds the block.
    ~SharedMemory() override;

  private:
    std::shared_ptr<detail::SegmentHolder> _segment;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_SHAREDMEMORY_H
