/// \file
/// \brief Static helpers on path texts.

/// \class zolvi::base::Path
/// \brief Static helpers on path texts.
///
/// ExtractPath and GetFileName work on the text alone and never touch the
/// file system. IsDirectory, GetInfo, GetLinkInfo and ReadLink ask the file
/// system;
/// Copy copies one file or a whole tree (see Directory.h for the tree copy).
/// Path is never instantiated on its own: only its static operations are used.
///
/// Errors: each failure sets the calling thread's Error (Error.h) with the
/// line it logs; success leaves Error as it was (also an IsDirectory that
/// answers false for an existing file, and a GetInfo that answers
/// NOT_FOUND). Codes: GetFileName of a path without a piece EINVAL;
/// IsDirectory the system's (ENOENT, ENOTDIR, EACCES, ELOOP), GetInfo and
/// GetLinkInfo likewise (EACCES, ELOOP, ENAMETOOLONG); memory that runs out
/// ENOMEM with "WARN: <what>. Out of memory", after
/// which ExtractPath and GetFileName answer "" (for ExtractPath the only way
/// to tell that "" from a path without a separator is Error).
///
/// Thread safety: every operation may be called from any thread.
#ifndef ZOLVI_BASE_PATH_H
#define ZOLVI_BASE_PATH_H

#include <string>

#include "zolvi/base/Export.h"
#include "zolvi/base/FileInfo.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

class ZOLVI_BASE_EXPORT Path : public Referenced {
  public:
    ///@{
    /// There are no fields: copying copies only the Referenced part (and so
    /// writes its warning).
    Path(const Path& other);
    Path& operator=(const Path& other);
    ///@}

    /// The directory part of `path` up to and including its last "/"; when
    /// there is no "/", up to and including the last "\"; "" when there is
    /// neither. "a\b/c\d" gives "a\b/". Never logs.
    static std::string ExtractPath(const std::string& path);
    /// The last "/"-separated piece of `path` ("dir/sub/" gives "sub"; "\"
    /// is not a separator here). A path without a piece ("" or "/") gives ""
    /// after "WARN: Could not get the file name. ".
    static std::string GetFileName(const std::string& path);
    /// True when `path` exists and is a directory (links followed). A path
    /// that cannot be examined (missing, no access) gives false after
    /// "WARN: Could not read the path information.  <error text>"; an existing
    /// non-directory gives false silently.
    static bool IsDirectory(const std::string& path);
    /// What the file system says of `path` (FileInfo.h), a final symbolic
    /// link followed: GetInfo of a link to a file describes the file. A path
    /// that does not exist (also below a missing directory or a regular
    /// file) gives NOT_FOUND silently, leaving Error alone. A path that
    /// cannot be examined (no permission to search a directory on the way, a
    /// loop of links, a name too long) gives UNKNOWN after "WARN: Could not
    /// read the path information.  <error text>", with the system's code.
    /// Never blocks beyond the one system call.
    static FileInfo GetInfo(const std::string& path);
    /// As GetInfo, but a final symbolic link is described itself
    /// (SYMBOLIC_LINK, its size the length of the path it holds), also when
    /// it leads nowhere. Links on the way to it are followed.
    /// Its FileInfo carries the link's text (FileInfo::getLinkTarget).
    static FileInfo GetLinkInfo(const std::string& path);
    /// The text of the symbolic link `path`, as it holds it (relative or
    /// absolute, leading anywhere or nowhere; links on the way to it are
    /// followed, the link itself is not). Failures give "": a path that is
    /// no link "WARN: Could not read the link '<path>': it is not a
    /// symbolic link." (EINVAL); a missing path or one that cannot be
    /// examined "WARN: Could not read the link '<path>'. <error text>"
    /// with the system's code (ENOENT, EACCES, ...).
    static std::string ReadLink(const std::string& path);
    /// Directory::Copy(from, to) when `from` is a directory, otherwise
    /// File::Copy(from, to); the result of the copy that ran. A missing
    /// `from` logs IsDirectory's warning, then File::Copy's (ENOENT).
    static bool Copy(const std::string& from, const std::string& to);

  protected:
    Path();
    ~Path() override;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_PATH_H
