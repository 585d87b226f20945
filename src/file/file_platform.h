// file_platform.h: the operating-system side of the files subsystem.
//
// File, Path and Directory are written against the portable runtime; the few
// things it does not offer live behind this header, and nothing else in
// src/file touches the operating system directly. A port implements:
//
//  - CopyFileContents: copy one regular file, fast and hole-preserving;
//  - DescribeOpenDirectory: identity and permission bits of an open listing;
//  - SetPermissions: set the permission bits of a path;
//  - ResolvePath: the canonical absolute form of a path to compare paths;
//  - SameFile: whether two paths name one file;
//  - RemoveTree: remove a directory tree a failed copy has made.
//
// Every function returns 0 on success or an errno value (which the failure
// report accepts as a status), never throws, retries EINTR, opens every
// descriptor close-on-exec and releases it on every path.
//
// Permission bits are POSIX mode bits (0777 for read/write/execute, 01000
// sticky, 02000 set-group-id, 04000 set-user-id).
#ifndef ZOLVI_SRC_FILE_FILE_PLATFORM_H
#define ZOLVI_SRC_FILE_FILE_PLATFORM_H

#include <string>

namespace zolvi {
namespace base {
namespace detail {

// Identity of a file system object.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    bool operator==(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
};

// Copies the regular file at `from` (links followed) to `to`. The target is
// created or truncated (a new one is created with `from`'s permissions) and
// ends with the content of `from`, its holes left as holes, and the
// read/write/execute bits of `from`; set-id and sticky bits are not copied.
// Errors: EISDIR for a directory source, EINVAL for any other source that is
// not a regular file and for a target that is the source itself, else the
// errno of the failing call. A target that is not a regular file (a device
// such as /dev/null) receives the bytes without truncation or permission
// change.
int CopyFileContents(const std::string& from, const std::string& to);

// Device, inode and mode bits (including the type) of the directory behind
// `osDirectory`, a DIR* from the runtime's listing.
int DescribeOpenDirectory(void* osDirectory, FileIdentity* identity, unsigned int* mode);

// Sets the permission bits of `path` (links followed) to `mode`.
int SetPermissions(const std::string& path, unsigned int mode);

// `path` made absolute with every link, "." and ".." resolved. The last
// component need not exist (its parent must): a destination about to be
// created resolves as well.
int ResolvePath(const std::string& path, std::string* resolved);

// Sets `*same` to whether `a` and `b` both exist and are one file (links
// followed). A missing path is not an error: `*same` is then false.
int SameFile(const std::string& a, const std::string& b, bool* same);

// Removes `path` and, when it is a directory, everything in it, depth
// first; links are removed, never followed, and directories are made
// writable for their owner before they are emptied. For a tree this process
// has just made: it takes no memory of its own beyond the stack, so it works
// when memory has run out. 0 or the errno of the first failure.
int RemoveTree(const std::string& path);

// Test seam: the next `count` in-kernel copy calls of CopyFileContents fail
// with `error` (as though the system had answered it). EXDEV, EINVAL, ENOSYS
// and EOPNOTSUPP make the copy fall back to reading and writing; other
// errors fail the copy. FailNextWrite does the same for the writes of the
// fallback. For tests only.
void FailNextCopyRange(int error, int count = 1);
void FailNextWrite(int error, int count = 1);

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_FILE_FILE_PLATFORM_H
