/// \file
/// \brief What the file system says of one file, as a small value.

/// \class zolvi::base::FileInfo
/// \brief What the file system says of one file, as a small value.
///
/// A FileInfo answers whether a file exists, what it is (regular file,
/// directory, symbolic link or another kind), its size, its modification,
/// access and change times, permission bits, owner and group, its number of
/// hard links, the inode and device that identify it, and for a symbolic
/// link the path it holds. It is taken at one moment and does not
/// change when the file does: ask again for a fresh answer.
///
///     FileInfo info = Path::GetInfo(name);           // a final link followed
///     if (info.isRegularFile() && info.getSize() > limit) ...;
///     if (Path::GetLinkInfo(name).isSymbolicLink()) ...;  // the link itself
///
/// Where it comes from:
///
///   | call                     | a final symbolic link | missing path      |
///   |--------------------------|-----------------------|-------------------|
///   | Path::GetInfo(path)      | followed              | NOT_FOUND, silent |
///   | Path::GetLinkInfo(path)  | described itself      | NOT_FOUND, silent |
///   | File::getInfo()          | (the open file)       | -                 |
///
/// A path that does not exist is an answer, not a failure: the type is
/// NOT_FOUND, nothing is logged and Error is left alone (a missing directory
/// on the way, or a regular file used as one, counts as missing too). A
/// query that fails (no permission to look, a loop of links, a closed File)
/// gives a FileInfo of type UNKNOWN, logs its line and sets Error; see
/// Path.h and File.h. A default FileInfo is UNKNOWN as well. Every figure of
/// a FileInfo that does not exist is 0.
///
/// Thread safety: a FileInfo is a plain value; copies may be used anywhere.
#ifndef ZOLVI_BASE_FILEINFO_H
#define ZOLVI_BASE_FILEINFO_H

#include <string>

#include "zolvi/base/Export.h"

namespace zolvi {
namespace base {

namespace detail {
class FileInfoAccess;
}

class ZOLVI_BASE_EXPORT FileInfo {
  public:
    /// What the path names.
    enum Type {
        UNKNOWN,        ///< the query failed (or nothing was asked yet)
        NOT_FOUND,      ///< there is no such file
        REGULAR_FILE,   ///< a regular file
        DIRECTORY,      ///< a directory
        SYMBOLIC_LINK,  ///< a symbolic link (only from Path::GetLinkInfo)
        OTHER           // a FIFO, socket or device
    };

    /// UNKNOWN, every figure 0.
    FileInfo();

    ///@{
    /// True for every type but UNKNOWN and NOT_FOUND.
    bool exists() const;
    Type getType() const;
    bool isRegularFile() const;
    bool isDirectory() const;
    bool isSymbolicLink() const;
    ///@}

    /// The size in bytes, all 64 bits of it. For a symbolic link, the length
    /// of the path it holds; for a directory, what the file system counts
    /// for it.
    unsigned long long getSize() const;
    ///@{
    /// The time of the last change of the content, since 1970-01-01 00:00:00
    /// UTC, in microseconds and in milliseconds (remainders dropped; times
    /// before 1970 are negative).
    long long getModificationTimeMicro() const;
    long long getModificationTimeMillis() const;
    ///@}
    ///@{
    /// The time of the last access to the content (as the file system keeps
    /// it: many are mounted to update it at most once a day), in the same
    /// units.
    long long getAccessTimeMicro() const;
    long long getAccessTimeMillis() const;
    ///@}
    ///@{
    /// The time of the last change of the file itself (content, mode, owner,
    /// links, attributes), in the same units. It cannot be set.
    long long getChangeTimeMicro() const;
    long long getChangeTimeMillis() const;
    ///@}
    /// The number of names (hard links) of the file; for a directory, what
    /// the file system counts for it.
    unsigned long long getLinkCount() const;
    ///@{
    /// The inode number and the device of the file system holding it: two
    /// FileInfo of existing files with equal pairs describe one file.
    unsigned long long getInode() const;
    unsigned long long getDevice() const;
    ///@}
    /// The path a symbolic link holds, as it holds it (relative or absolute,
    /// leading anywhere or nowhere); "" for every other type. Filled by
    /// Path::GetLinkInfo and by a tree walk that does not follow links.
    const std::string& getLinkTarget() const;
    /// The permission bits: 0777 read/write/execute for owner, group and
    /// others, 01000 sticky, 02000 set-group-id, 04000 set-user-id.
    unsigned int getMode() const;
    ///@{
    /// The numeric ids of the owner and the group (as User::GetUID() and
    /// User::GetGID() give them for the process).
    unsigned long long getUID() const;
    unsigned long long getGID() const;
    ///@}

  private:
    friend class detail::FileInfoAccess;

    Type _type;
    unsigned long long _size;
    long long _modificationMicro;
    long long _accessMicro;
    long long _changeMicro;
    unsigned long long _links;
    unsigned long long _inode;
    unsigned long long _device;
    std::string _linkTarget;
    unsigned int _mode;
    unsigned long long _uid;
    unsigned long long _gid;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_FILEINFO_H
