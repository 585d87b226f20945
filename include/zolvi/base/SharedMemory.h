/// \file
/// \brief One block of memory that several processes of one user map at once, identified by a file
/// name.

/// \class zolvi::base::SharedMemory
/// \brief One block of memory that several processes of one user
/// map at once, identified by a file name.
///
/// One process creates the block with a size and a file name; others attach
/// to it by the same file name; each gets the block's base address and size.
/// The block is not synchronised: processes coordinate through other means,
/// such as NamedSemaphore.
///
///   | state    | create        | attach        | destroy                    |
///   |----------|---------------|---------------|----------------------------|
///   | empty    | created       | attached      | false, silent              |
///   | created  | false, "already created"      | let go; true               |
///   | attached | false, "already created"      | let go; false              |
///
/// Lifetime: the block exists exactly as long as some object on the machine
/// holds it, its creator or an attached one, in whatever order they let go:
/// an attacher may outlive the creator and keep the block (and others may
/// still attach to it then). Letting go is destroy(), the release of the last
/// copy of an object, or the end of its process, also by a crash or SIGKILL.
/// The holder that lets go last removes the block from the system.
///
/// After a crash: a process that dies lets go of what it held, and the block
/// stays, unchanged, for the holders that live. When the last holders die
/// without letting go (SIGKILL, a crash), nobody is left to remove the
/// block: its system object stays, unmapped, until the next create or attach
/// of its file name. That create removes it (a DEBUG line says so) and
/// creates the block afresh; that attach removes it and fails with "WARN:
/// Could not attach SharedMemory. The block '<filename>' was left by holders
/// that are all gone". The memory of a block whose holders are gone is never
/// mapped again.
///
/// The system object is the POSIX shared-memory object
/// "/zolvi-shm-<uid>-<escaped file name>" (in /dev/shm), where the file name
/// has every byte outside [A-Za-z0-9_-] written as %XX: any byte string is a
/// valid file name, it is never a path of the file system, and nothing is
/// made at `filename` itself. The object is readable and writable by its
/// owner only; one found open to others, or another user's, is refused
/// (EACCES) and left alone.
///
/// A forked child shares its parent's hold along with the mapping: it may use
/// and release the copy it inherited, and that release never lets go for the
/// parent. Should the parent die first, the block stays while the child keeps
/// the copy, and what is left after it goes to the next create or attach as
/// after a crash. To hold the block in its own right, a child attaches.
///
/// Failures: fixed "WARN: ..." lines for misuse, the platform-failure report
/// (the message, a blank and the system's text) for refused calls; false, 0
/// or null; nothing throws. Each sets the calling thread's Error (Error.h):
///
///   | failure                                                  | code         |
///   |----------------------------------------------------------|--------------|
///   | a block held already, size 0, an empty file name, no     | EINVAL       |
///   | block held                                               |              |
///   | create of a block that a live holder holds               | EEXIST       |
///   | attach of a block nobody holds (nobody created it, or    | ENOENT       |
///   | its creator has not finished)                            |              |
///   | attach of a block whose holders are all gone             | EOWNERDEAD   |
///   | a file name too long for the system once escaped         | ENAMETOOLONG |
///   | the system object of the name is another user's or open  | EACCES       |
///   | to others                                                |              |
///   | memory that runs out (nothing is left behind)            | ENOMEM       |
///   | any other refusal of the system                          | its errno    |
///
/// Copies: copying writes Referenced's warning; the copies then share one
/// hold and mapping, released once: destroy() on any copy releases it for
/// all, and otherwise the last copy does.
///
/// Thread safety: no locks. create, attach and destroy are run by one thread
/// at a time on an object (and its copies); getSize and getBaseAddress may
/// run in any thread meanwhile only while no such change is under way.
/// Objects of one process, in any threads, hold the block each in its own
/// right, as objects of different processes do.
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
    ///@{
    /// No block.
    SharedMemory();
    SharedMemory(const SharedMemory& other);
    SharedMemory& operator=(const SharedMemory& other);
    ///@}

    /// Creates a new block of `size` bytes, zero-filled, identified by
    /// `filename`, and holds it. Blocks the caller briefly while another
    /// holder of that name opens or lets go. Remains of holders that are all
    /// gone are removed first, with "DEBUG: SharedMemory '<filename>' was
    /// left by holders that are all gone. Removed it and created it afresh"
    /// (or "... Removed it" when the new block then fails). Failures, with
    /// false and the object left as it was:
    ///   a block held:   "WARN: SharedMemory is already created. Could not create"
    ///   size 0:         "WARN: Could not create shared memory with size=0"
    ///   empty name:     "WARN: Could not create shared memory without a filename"
    ///   refused:        report "Could not create SharedMemory." at WARN; a
    ///                   block that a live holder holds is "... File exists"
    bool create(unsigned int size, const std::string& filename);
    /// Maps the existing block identified by `filename` and holds it. Blocks
    /// as create does. Failures, with false:
    ///   a block held:   "WARN: SharedMemory is already created. Could not attach"
    ///   empty name:     "WARN: Could not attach shared memory without a filename"
    ///   holders gone:   "WARN: Could not attach SharedMemory. The block
    ///                   '<filename>' was left by holders that are all gone"
    ///                   (the remains are removed)
    ///   refused:        report "Could not attach SharedMemory." at WARN
    bool attach(const std::string& filename);
    /// Lets go of the block, which goes from the system when no other holder
    /// is left (and stays for the others otherwise). True only when this
    /// object created it and let go of it (a refused release: report "Could
    /// not destroy SharedMemory." at WARN, false). An attached object lets
    /// go and answers false; that is no failure and leaves Error as it was,
    /// unless the release itself failed (recorded without a line: "WARN:
    /// Could not detach SharedMemory. <the system's text>"). An empty one
    /// answers false, logs nothing and records EINVAL, "WARN: SharedMemory
    /// not created. Could not destroy.". Empty afterwards in every case.
    bool destroy();

    /// The size asked for at creation; 0 with "WARN: SharedMemory not
    /// created. Could not getSize." when no block is held.
    unsigned int getSize() const;
    /// The first usable byte; null with "WARN: SharedMemory not created.
    /// Could not getBaseAddress." when no block is held.
    void* getBaseAddress() const;

  protected:
    /// Lets go of the block, as destroy() does, unless another copy still
    /// holds it.
    ~SharedMemory() override;

  private:
    std::shared_ptr<detail::SegmentHolder> _segment;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_SHAREDMEMORY_H
