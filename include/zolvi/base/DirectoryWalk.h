/// \file
/// \brief The options, entries and report of a tree walk (Directory::Walk).
///
/// A walk visits every entry below a directory, depth first, and hands each
/// to a visitor with what the file system says of it:
///
///     WalkReport report;
///     unsigned long long bytes = 0;
///     Directory::Walk("/var/log", [&bytes](const WalkEntry& entry) {
///         if (entry.info.isRegularFile()) bytes += entry.info.getSize();
///         return CONTINUE_WALK;
///     }, WalkOptions(), &report);
///
/// WalkOptions, WalkEntry and WalkReport are plain values: copies may be
/// used anywhere, and one WalkReport is filled by one walk at a time.
#ifndef ZOLVI_BASE_DIRECTORYWALK_H
#define ZOLVI_BASE_DIRECTORYWALK_H

#include <functional>
#include <string>
#include <vector>

#include "zolvi/base/FileInfo.h"

namespace zolvi {
namespace base {

/// What a walk does after the visitor has seen an entry.
enum WalkAction {
    CONTINUE_WALK,   ///< go on; a directory is entered
    SKIP_DIRECTORY,  ///< go on, but do not enter this directory (same as
                     ///< CONTINUE_WALK for any other entry)
    STOP_WALK        ///< end the walk now
};

/// How Directory::Walk goes through a tree. The defaults walk every entry
/// in the order the file system lists it, links not followed.
struct WalkOptions {
    /// Links are described as links and never followed (the default), or
    /// followed: an entry is then described as what its link leads to (a
    /// link that leads nowhere as the link itself), and a link to a
    /// directory is entered. A directory already on the way from the root
    /// (a link back up the tree) is not visited again: it counts as failed
    /// with "WARN: Could not walk '<path>': the directory is already on
    /// the walk." (ELOOP), and the walk goes on.
    bool followLinks = false;
    /// The entries of each directory in the byte order of their names,
    /// instead of the order in which the file system lists them.
    bool sorted = false;
    /// Directories on another file system than the root's are visited but
    /// not entered.
    bool oneFileSystem = false;
};

/// One entry as the visitor sees it. The walk reuses one WalkEntry for all
/// entries: a visitor that keeps one copies it.
struct WalkEntry {
    /// The root as given, then "/" and the names below it ("logs/app/x").
    std::string path;
    /// The last name of `path`; for the root, the root as given.
    std::string name;
    /// 0 for the root, 1 for its entries, and so on.
    unsigned int depth = 0;
    /// What the file system says of the entry (FileInfo.h); a link that is
    /// not followed carries its text (FileInfo::getLinkTarget).
    FileInfo info;
};

/// The visitor: called once per entry, on the walking thread.
using WalkVisitor = std::function<WalkAction(const WalkEntry&)>;

/// What one walk did, so that a whole walk can be told from a partial one.
struct WalkReport {
    /// failedPaths holds at most this many paths.
    static constexpr unsigned int MAX_FAILED_PATHS = 16;

    unsigned long long visited = 0;  ///< entries handed to the visitor
    unsigned long long failed = 0;   ///< entries that could not be described or entered
    /// The paths of the first failures, in the order they happened.
    std::vector<std::string> failedPaths;
    /// True when the visitor answered STOP_WALK.
    bool stopped = false;

    /// True when nothing failed.
    bool isComplete() const { return failed == 0; }
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_DIRECTORYWALK_H
