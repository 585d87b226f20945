/// \file
/// \brief Directory listings, and making, removing and copying directories.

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

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

namespace detail {
class DirectoryHolder;
}

/// How Directory::Copy treats links, times, owners, hard links and a
/// destination that exists. A plain value; the defaults copy as the
/// two-argument Directory::Copy does.
struct CopyOptions {
    /// What a link in the source becomes.
    enum Links {
        /// A link is copied as what it leads to: the file, or the directory
        /// walked. A link that leads nowhere fails.
        FOLLOW_LINKS,
        /// A link is copied as a link with the same text (relative or
        /// absolute, leading anywhere or nowhere), never followed. Only the
        /// source `from` itself is followed when it is a link.
        KEEP_LINKS
    };
    /// What happens to a destination that exists.
    enum Existing {
        /// The destination must not exist.
        REFUSE_EXISTING,
        /// Merge into an existing destination; what is there is kept.
        KEEP_EXISTING,
        /// Merge into an existing destination; what is there is replaced.
        OVERWRITE_EXISTING
    };

    /// Links followed (the default) or kept.
    Links links = FOLLOW_LINKS;
    /// Access and modification times of files, links and directories, to
    /// the nanosecond where the file system keeps them.
    bool keepTimes = false;
    /// Owner and group of every entry where the process may set them (as a
    /// rule only root may give a file away; others keep at least the group
    /// where they are a member of it, and are otherwise the owner of the
    /// copies, without an error). With the owner kept, the set-user-id and
    /// set-group-id bits are kept as well.
    bool keepOwners = false;
    /// Names of one file within the source (hard links) stay names of one
    /// file in the copy, instead of becoming separate copies.
    bool keepHardLinks = false;
    /// An existing destination refused (the default), merged or replaced.
    Existing existing = REFUSE_EXISTING;
};

/// What one Directory::Copy did, so that a whole copy can be told from a
/// partial one: isComplete() is true only when nothing failed.
struct CopyReport {
    /// failedPaths holds at most this many paths.
    static constexpr unsigned int MAX_FAILED_PATHS = 16;

    unsigned long long copied = 0;   ///< entries made or replaced (directories included)
    unsigned long long skipped = 0;  ///< entries kept as they were at the destination
    unsigned long long failed = 0;   ///< entries that could not be copied
    /// The source paths of the first failures, in the order they happened.
    std::vector<std::string> failedPaths;

    /// True when no entry failed.
    bool isComplete() const { return failed == 0; }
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
    /// <n> entries failed." and Error holds that line with the code of the
    /// first failure. Memory that runs out ends the copy as above, and the
    /// report then counts nothing copied from a destination that was removed.
    static bool Copy(const std::string& from, const std::string& to, const CopyOptions& options,
                     CopyReport* report = nullptr);

  protected:
    /// Closes the listing unless another copy still holds it.
    ~Directory() override;

  private:
    std::shared_ptr<detail::DirectoryHolder> _handle;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_DIRECTORY_H
