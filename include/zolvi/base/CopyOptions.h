/// \file
/// \brief The options and the report of a tree copy.
///
/// CopyOptions and CopyReport are plain values: copies may be used anywhere,
/// and one CopyReport is filled by one copy at a time.
#ifndef ZOLVI_BASE_COPYOPTIONS_H
#define ZOLVI_BASE_COPYOPTIONS_H

#include <string>
#include <vector>

namespace zolvi {
namespace base {

/// How Directory::Copy (and File::Copy, for what applies to one file) treats
/// links, times, owners, hard links, extended attributes and a destination
/// that exists. A plain value; the defaults copy as the two-argument
/// Directory::Copy does, KeepAll() as `cp -a` does.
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
    /// Extended attributes and POSIX ACLs of every entry, as `cp -a` keeps
    /// them: every "user." attribute (Linux lets only regular files and
    /// directories hold them), "security." and "trusted." attributes where
    /// the process may read and set them (others leave them out silently:
    /// as a rule only root may), and the access and default ACLs
    /// ("system.posix_acl_access", "system.posix_acl_default"). Other names
    /// are not copied. A file's attributes are set before it takes its
    /// name, so a file whose attribute cannot be set (the destination's file
    /// system has none, ENOTSUP; an ACL the process may not set, EPERM) is
    /// not copied: it counts as failed, with "WARN: Could not copy the
    /// attribute '<name>' of '<from>' to '<to>'. <error text>". A
    /// directory, link or special file is made before its attributes are
    /// set: it stays, and counts as failed with the same line.
    bool keepAttributes = false;

    /// Everything kept, as `cp -a` does: links kept as links, times,
    /// owners, hard links and attributes; an existing destination refused.
    static CopyOptions KeepAll() {
        CopyOptions options;
        options.links = KEEP_LINKS;
        options.keepTimes = true;
        options.keepOwners = true;
        options.keepHardLinks = true;
        options.keepAttributes = true;
        return options;
    }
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

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_COPYOPTIONS_H
