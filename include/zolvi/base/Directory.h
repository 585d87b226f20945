/// \file
/// \brief Directory listings, and making, removing, copying and walking directories.

/// \class zolvi::base::Directory
/// \brief Directory listings, and making, removing and copying
/// directories.
///
/// A new Directory is closed; open() attaches it to the listing of one
/// directory and read() (or readAll()) appends the names found there. The listing and every
/// descriptor the class opens are close-on-exec. Failures never throw: the
/// result is false and, where stated, one line in the notification log
/// (Notify.h) of the form "WARN: <message> <system error text>".
///
///   | operation | closed            | open                                     |
///   |-----------|-------------------|------------------------------------------|
///   | open      | opens             | closes the listing first, then opens     |
///   | read      | false, vector     | appends every name but "." and ".."      |
///   |           |                   | (blanks ignored: ". " is left out too),  |
///   |           | untouched, silent | rewinds, true (also when none was found) |
///   | readAll   | as read           | as read, but only "." and ".."           |
///   |           |                   | themselves are left out                  |
///   | close     | nothing           | closes (for every copy), silent          |
///
/// Which names are listed. read() leaves out every name that compares equal
/// to "." or ".." in natural order (StringUtils::Compare), which skips white
/// space: besides "." and ".." themselves it leaves out real entries such as
/// ". ", " ..", ". \t" (a dot or two dots with blanks, tabs or line breaks
/// around them). Programs written against read() may rely on that. The tree
/// copy must not lose entries, so it copies every name but "." and ".."
/// themselves (compared byte for byte), and readAll() lists exactly the names
/// the tree copy copies. Names are bytes: any byte but "/" and NUL may occur
/// (line breaks, backslashes, invalid UTF-8), and both list them unchanged.
///
/// Errors: every failure sets the calling thread's Error (Error.h) with the
/// line it logs; success leaves it as it was, with the one exception of a
/// tree copy below. The code is the errno of the call that failed (ENOENT,
/// ENOTDIR, EACCES, EEXIST for Make of an existing path, ENOTEMPTY for Remove
/// of a directory that holds entries); otherwise:
///
///   | failure                                   | code   | logged                     |
///   |-------------------------------------------|--------|----------------------------|
///   | read on a closed listing                  | EINVAL | nothing; the message is    |
///   |                                           |        | "WARN: Could not read the  |
///   |                                           |        | directory. The directory   |
///   |                                           |        | is not open"               |
///   | read without a vector                     | EINVAL | its WARN line              |
///   | Copy into the source itself or below it   | EINVAL | its WARN line              |
///   | a directory already part of a tree copy   | ELOOP  | its WARN line (the copy    |
///   |                                           |        | goes on)                   |
///   | a merge meets a file where the source has | ENOTDIR| its WARN line (the copy    |
///   | a directory                               |        | goes on)                   |
///   | a copy with a report that is not whole    | the    | the summary line "WARN:    |
///   |                                           | first  | Could not copy all of ..." |
///   |                                           | entry's| after each entry's own     |
///   | memory ran out (any operation)            | ENOMEM | "WARN: \<what\>. Out of      |
///   |                                           |        | memory"; for Copy its own  |
///   |                                           |        | line (see there)           |
///
/// Copies: copying a Directory writes Referenced's warning; the copies then
/// share one listing (and its reading position), which is closed once.
/// close() or open() on any copy closes it for all of them; the listing is
/// closed when the last copy goes.
///
/// Thread safety: a Directory has no lock. One Directory, together with all
/// its copies, is used by one thread at a time. The static operations may be
/// called from any thread; CopyOptions and CopyReport are plain values, and
/// one CopyReport is filled by one copy at a time.
#ifndef ZOLVI_BASE_DIRECTORY_H
#define ZOLVI_BASE_DIRECTORY_H

#include <memory>
#include <string>
#include <vector>

#include "zolvi/base/CopyOptions.h"
#include "zolvi/base/DirectoryWalk.h"
#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

namespace detail {
class DirectoryHolder;
}

/// How Directory::RemoveTree goes through a tree. A plain value.
struct RemoveOptions {
    /// Stays on the file system of `path`, as `rm --one-file-system` does: a
    /// directory on another one (a mount point below `path`) is skipped,
    /// with what it holds.
    bool oneFileSystem = false;
    /// With more than 1, the directories directly below `path` are removed
    /// by up to this many threads at once (the calling one among them), each
    /// a whole subtree, which on a wide tree takes a fraction of the time:
    /// the file system serves removals in different directories side by
    /// side. The failure lines then come in no fixed order. 1 (the default)
    /// removes everything on the calling thread.
    unsigned int threads = 1;
};

/// What one Directory::RemoveTree did: isComplete() is true only when
/// everything was removed.
struct RemoveReport {
    /// failedPaths holds at most this many paths.
    static constexpr unsigned int MAX_FAILED_PATHS = 16;

    unsigned long long removed = 0;  ///< entries removed (directories included)
    unsigned long long skipped = 0;  ///< directories on another file system, left
    unsigned long long failed = 0;   ///< entries that could not be removed
    /// The paths of the first failures and skipped directories, in order.
    std::vector<std::string> failedPaths;

    /// True when nothing failed and nothing was skipped.
    bool isComplete() const { return failed == 0 && skipped == 0; }
};

class ZOLVI_BASE_EXPORT Directory : public Referenced {
  public:
    /// A closed directory.
    Directory();
    ///@{
    /// Write Referenced's warning, then share `other`'s listing (if any).
    /// Assignment lets go of this object's previous listing first.
    Directory(const Directory& other);
    Directory& operator=(const Directory& other);
    ///@}

    ///@{
    /// Closes the listing held before (for every copy), then opens the
    /// listing of `path`. Failure: the object stays closed,
    /// "WARN: Could not open '<path>'. <error text>", false.
    bool open(const std::string& path);
    bool isOpened() const;
    ///@}
    /// Closes the listing; silent.
    void close();
    /// Appends the name (without directory part) of every entry except "."
    /// and ".." to `*entries`, in the order the file system lists them, then
    /// rewinds so that the next read lists the directory again from its
    /// start. The vector is not cleared. Stops silently at the end of the
    /// listing or at the first failure; true when open. When memory runs out
    /// the vector is left as it was and the result is false. A null `entries` is
    /// refused with a WARN line. "." and ".." are recognised in natural order,
    /// which skips white space, so a name such as ". " is left out as well
    /// (the tree copy below does copy it).
    bool read(std::vector<std::string>* entries);
    /// As read(), but leaves out only the entries "." and ".." themselves:
    /// every other name is appended, ". " included. These are the names the
    /// tree copy copies.
    bool readAll(std::vector<std::string>* entries);

    /// Creates one directory with the platform's default permissions (0777
    /// less the umask); its parent must exist. Failure (also when `path`
    /// exists): "WARN: Could not create the directory.  <error text>", false.
    static bool Make(const std::string& path);
    /// Removes one empty directory. Failure:
    /// "WARN: Could not delete the directory.  <error text>", false.
    static bool Remove(const std::string& path);
    /// Creates the directory `to` and copies the content of the directory
    /// `from` into it, recursively. Links are followed: a link to a directory
    /// is walked, a link to a file copied as the file. Files are copied as
    /// File::Copy copies them (content with its holes, read/write/execute
    /// bits), each under a temporary name that takes its final name only when
    /// complete, so that a failed or interrupted copy of a file leaves nothing
    /// at its name. Every directory made gets the read/write/execute and
    /// sticky bits of its source once its content is in place. The depth is
    /// not limited by the number of descriptors: each directory's names are
    /// read and its listing closed before its entries are copied, so the copy
    /// holds no descriptor of its own between entries.
    ///
    /// FIFOs, sockets and device nodes are made anew at the destination
    /// (mkfifo; mknod, which needs the right to make devices: as a rule only
    /// root has it for device nodes, and without it the entry fails with
    /// EPERM), with the permission bits of their source; they are never
    /// opened, so a copy neither blocks on a FIFO nor reads from a device or
    /// takes another process's data. A socket made this way is a name only:
    /// nothing listens on it, as with `cp -a`.
    ///
    /// Results and failures:
    ///  - the source listing cannot be opened:
    ///    "WARN: Could not open the source directory.  <error text>", false;
    ///  - the source's own permissions cannot be read:
    ///    "WARN: Could not read the source directory permissions.  <text>",
    ///    false;
    ///  - the source's names cannot be read to the end: "WARN: Could not read
    ///    the source directory '<from>'. <text>", false;
    ///  - `to` is `from` or lies inside it (after resolving links and "..")
    ///    "WARN: Could not copy '<from>' to '<to>': the destination lies
    ///    inside the source.", false, nothing created;
    ///  - `to` cannot be created (it exists, or its parent is missing):
    ///    "WARN: Could not create the destination directory.  <text>", false;
    ///  - otherwise true, also when single entries failed: each failing entry
    ///    has logged its own line and the walk went on. A directory below the
    ///    top is named in its line: "WARN: Could not open the source directory
    ///    '<dir>'. <text>", "WARN: Could not create the destination directory
    ///    '<dir>'. <text>". A directory that is already on the walk (a link
    ///    back up the tree, or a directory this copy made) is not entered:
    ///    "WARN: Could not copy '<dir>': the directory is already part of
    ///    this copy." (ELOOP)
    ///  - memory that runs out anywhere in the walk ends the whole copy:
    ///    "WARN: Could not copy '<from>' to '<to>': out of memory.", false,
    ///    and the destination, if this copy made it, is removed with
    ///    everything copied into it.
    ///
    /// A copy that answers true although entries failed leaves the last
    /// entry's failure in Error: a caller that calls Error::Clear() first
    /// sees 0 after a complete copy. The form with a CopyReport below tells
    /// a whole copy from a partial one directly.
    static bool Copy(const std::string& from, const std::string& to);

    /// The tree copy as `options` ask (CopyOptions), with its counts in
    /// `*report` (CopyReport; may be null). With default options it copies as
    /// the form above does; the result differs: true only for a whole copy,
    /// one in which every entry was copied or, by the options, kept as it was
    /// at the destination.
    ///
    ///   | at the destination's name | REFUSE_EXISTING | KEEP_EXISTING     | OVERWRITE_EXISTING  |
    ///   |---------------------------|-----------------|-------------------|---------------------|
    ///   | nothing                   | copied          | copied            | copied              |
    ///   | `to` itself, a directory  | refused (false) | merged into       | merged into; gets   |
    ///   |                           |                 |                   | the source's bits   |
    ///   | a directory, for a source | -               | merged into       | merged into; gets   |
    ///   | directory                 |                 |                   | the source's bits   |
    ///   | anything else             | -               | kept (skipped)    | replaced by a       |
    ///   |                           |                 |                   | rename; a directory |
    ///   |                           |                 |                   | in the way of a file|
    ///   |                           |                 |                   | (EISDIR) or a file  |
    ///   |                           |                 |                   | in the way of a     |
    ///   |                           |                 |                   | directory (ENOTDIR) |
    ///   |                           |                 |                   | fails               |
    ///
    /// Entries found at the destination are never followed: a link there is
    /// kept or replaced itself, so a merge writes nothing outside `to`.
    ///
    /// Every entry below `from` counts once in the report: copied (made or
    /// replaced at the destination, a directory when it was made or merged
    /// into), skipped (kept as found), or failed (with its line in the log).
    /// A failure of the copy as a whole (the source, the destination, the
    /// guard above) counts as one failed entry, `from`. When entries failed
    /// the copy ends with "WARN: Could not copy all of '<from>' to '<to>':
    /// <n> entries failed." ("1 entry failed." when there is one) and Error
    /// holds that line with the code of the first failure. Memory that runs
    /// out ends the copy as above, and the report then counts nothing copied
    /// from a destination that was removed.
    static bool Copy(const std::string& from, const std::string& to, const CopyOptions& options,
                     CopyReport* report = nullptr);

    /// Removes `path` and, when it is a directory, everything below it, as
    /// `rm -rf` does, with the counts in `*report` (may be null). Blocks
    /// until done. A link is removed itself and never followed, the top
    /// included. The remove works from directory descriptors: each
    /// directory is opened relative to its parent without following a link,
    /// so a directory that is swapped for a link while the remove runs is
    /// removed as that link, and the remove never leaves the tree. Its depth
    /// is limited neither by descriptors nor by the call stack (a parent
    /// closed on the way down is reopened from its child and checked to be
    /// the directory it was; if it is not, the tree was moved meanwhile and
    /// the remove stops there, ESTALE). Directories are not made writable
    /// first: what the process may not remove (a read-only directory's
    /// entries, as a rule, unless it runs as root) fails.
    ///
    /// Every entry counts once: removed, skipped (a directory on another
    /// file system with `options.oneFileSystem`: "WARN: Could not remove
    /// '<path>': the directory is on another file system." (EXDEV), not
    /// entered), or failed with "WARN: Could not remove '<path>'. <error
    /// text>". A directory left holding entries that failed or were skipped
    /// stays, and is not counted again. When anything below `path` failed or
    /// was skipped the remove ends with "WARN: Could not remove all of
    /// '<path>': <n> entries failed." ("1 entry failed.", counting skipped
    /// ones too), and Error holds that line with the code of the first
    /// failure; a `path` that fails alone (a missing one: ENOENT) logs only
    /// its own line. True when `path` is gone. Memory that runs out
    /// ends the remove: "WARN: Could not remove '<path>'. Out of memory",
    /// false, with what was removed so far gone.
    static bool RemoveTree(const std::string& path, const RemoveOptions& options = RemoveOptions(),
                           RemoveReport* report = nullptr);

    /// Walks the tree below `root` (DirectoryWalk.h) and calls `visitor`
    /// once per entry, the root first (depth 0), in depth-first pre-order: a
    /// directory is visited, then everything below it (unless the visitor
    /// answers SKIP_DIRECTORY), before its next sibling; the entries of one
    /// directory come in the order the file system lists them, or by name
    /// with `options.sorted`. `root` itself is followed when it is a link;
    /// a root that is not a directory is visited alone. Blocks until done;
    /// the counts go to `*report` (may be null).
    ///
    /// The depth is limited neither by descriptors nor by the call stack:
    /// each directory's entries are read and described with its listing
    /// open, which is closed before the first of them is visited. So the
    /// information of an entry is as the file system said it when its
    /// directory was read, and the visitor may change the tree (remove what
    /// it has seen, say) as it goes.
    ///
    /// An entry that cannot be described, a directory that cannot be read
    /// ("WARN: Could not walk '<path>'. <error text>") and a loop of
    /// links (see WalkOptions) count as failed, with the first paths in the
    /// report, and the walk goes on. True when nothing failed (also when the
    /// visitor stopped the walk); after a failure Error holds the last
    /// failure's line and code. A root that cannot be described fails
    /// alone. Memory that runs out ends the walk: "WARN: Could not walk
    /// '<root>'. Out of memory", false. An exception thrown by the
    /// visitor ends the walk and passes to the caller; the walk holds no
    /// descriptor then.
    static bool Walk(const std::string& root, const WalkVisitor& visitor,
                     const WalkOptions& options = WalkOptions(), WalkReport* report = nullptr);

  protected:
    /// Closes the listing unless another copy still holds it.
    ~Directory() override;

  private:
    std::shared_ptr<detail::DirectoryHolder> _handle;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_DIRECTORY_H
