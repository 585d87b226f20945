// Directory.h: directory listings, and making, removing and copying
// directories.
//
// A new Directory is closed; open() attaches it to the listing of one
// directory and read() appends the names found there. The listing and every
// descriptor the class opens are close-on-exec. Failures never throw: the
// result is false and, where stated, one line in the notification log
// (Notify.h) of the form "WARN: <message> <system error text>".
//
//   | operation | closed            | open                                     |
//   |-----------|-------------------|------------------------------------------|
//   | open      | opens             | closes the listing first, then opens     |
//   | read      | false, vector     | appends every name but "." and ".."      |
//   |           |                   | (blanks ignored: ". " is left out too),  |
//   |           | untouched, silent | rewinds, true (also when none was found) |
//   | close     | nothing           | closes (for every copy), silent          |
//
// Errors: every failure sets the calling thread's Error (Error.h) with the
// line it logs; success leaves it as it was, with the one exception of a
// tree copy below. The code is the errno of the call that failed (ENOENT,
// ENOTDIR, EACCES, EEXIST for Make of an existing path, ENOTEMPTY for Remove
// of a directory that holds entries); otherwise:
//
//   | failure                                   | code   | logged                     |
//   |-------------------------------------------|--------|----------------------------|
//   | read on a closed listing                  | EINVAL | nothing; the message is    |
//   |                                           |        | "WARN: Could not read the  |
//   |                                           |        | directory. The directory   |
//   |                                           |        | is not open"               |
//   | read without a vector                     | EINVAL | its WARN line              |
//   | Copy into the source itself or below it   | EINVAL | its WARN line              |
//   | a directory already part of a tree copy   | ELOOP  | its WARN line (the copy    |
//   |                                           |        | goes on)                   |
//   | memory ran out (any operation)            | ENOMEM | "WARN: <what>. Out of      |
//   |                                           |        | memory"; for Copy its own  |
//   |                                           |        | line (see there)           |
//
// Copies: copying a Directory writes Referenced's warning; the copies then
// share one listing (and its reading position), which is closed once.
// close() or open() on any copy closes it for all of them; the listing is
// closed when the last copy goes.
//
// Thread safety: a Directory has no lock. One Directory, together with all
// its copies, is used by one thread at a time. The static operations may be
// called from any thread.
#ifndef ZOLVI_BASE_DIRECTORY_H
#define ZOLVI_BASE_DIRECTORY_H

#include <memory>
#include <string>
#include <vector>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

namespace detail {
class DirectoryHolder;
}

class ZOLVI_BASE_EXPORT Directory : public Referenced {
  public:
    // A closed directory.
    Directory();
    // Write Referenced's warning, then share `other`'s listing (if any).
    // Assignment lets go of this object's previous listing first.
    Directory(const Directory& other);
    Directory& operator=(const Directory& other);

    // Closes the listing held before (for every copy), then opens the
    // listing of `path`. Failure: the object stays closed,
    // "WARN: Could not open '<path>'. <error text>", false.
    bool open(const std::string& path);
    bool isOpened() const;
    // Closes the listing; silent.
    void close();
    // Appends the name (without directory part) of every entry except "."
    // and ".." to `*entries`, in the order the file system lists them, then
    // rewinds so that the next read lists the directory again from its
    // start. The vector is not cleared. Stops silently at the end of the
    // listing or at the first failure; true when open. When memory runs out
    // the vector is left as it was and the result is false. A null `entries` is
    // refused with a WARN line. "." and ".." are recognised in natural order,
    // which skips white space, so a name such as ". " is left out as well
    // (the tree copy below does copy it).
    bool read(std::vector<std::string>* entries);

    // Creates one directory with the platform's default permissions (0777
    // less the umask); its parent must exist. Failure (also when `path`
    // exists): "WARN: Could not create the directory.  <error text>", false.
    static bool Make(const std::string& path);
    // Removes one empty directory. Failure:
    // "WARN: Could not delete the directory.  <error text>", false.
    static bool Remove(const std::string& path);
    // Creates the directory `to` and copies the content of the directory
    // `from` into it, recursively. Subdirectories are walked with
    // Path::IsDirectory (links followed) and files copied with File::Copy.
    // Every directory made gets the read/write/execute and sticky bits of its
    // source once its content is in place.
    //
    // Results and failures:
    //  - the source listing cannot be opened:
    //    "WARN: Could not open the source directory.  <error text>", false;
    //  - the source's own permissions cannot be read:
    //    "WARN: Could not read the source directory permissions.  <text>",
    //    false;
    //  - `to` is `from` or lies inside it (after resolving links and "..")
    //    "WARN: Could not copy '<from>' to '<to>': the destination lies
    //    inside the source.", false, nothing created;
    //  - `to` cannot be created (it exists, or its parent is missing):
    //    "WARN: Could not create the destination directory.  <text>", false;
    //  - otherwise true, also when single entries failed: each failing entry
    //    has logged its own line and the walk went on. A directory that is
    //    already on the walk (a link back up the tree, or a directory this
    //    copy made) is not entered: "WARN: Could not copy '<dir>': the
    //    directory is already part of this copy." (ELOOP)
    //  - memory that runs out anywhere in the walk ends the whole copy:
    //    "WARN: Could not copy '<from>' to '<to>': out of memory.", false,
    //    and the destination, if this copy made it, is removed with
    //    everything copied into it.
    //
    // A copy that answers true although entries failed leaves the last
    // entry's failure in Error: a caller that calls Error::Clear() first
    // sees 0 after a complete copy.
    static bool Copy(const std::string& from, const std::string& to);

  protected:
    // Closes the listing unless another copy still holds it.
    ~Directory() override;

  private:
    std::shared_ptr<detail::DirectoryHolder> _handle;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_DIRECTORY_H
