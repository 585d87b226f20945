// file_platform.h: the operating-system side of the files subsystem.
//
// File, Path and Directory are written against the portable runtime; the few
// things it does not offer live behind this header, and nothing else in
// src/file touches the operating system directly. A port implements:
//
//  - StatPath, StatDescriptor: what a path or an open file is (FileStatus);
//  - ReadDirectory: every name of one directory, read whole and closed again;
//  - CopyFileContents, CopyLink, LinkFile: make one entry of a copy, never
//    visible at its name before it is complete;
//  - MakeDirectory, ApplyDirectoryStatus: directories of a tree copy;
//  - CopySpecial, CopyAttributes: FIFOs, sockets and devices of a tree
//    copy, and the extended attributes (ACLs among them) of any entry;
//  - PendingSave, RemoveLeftoverTemporaries: a file replaced as a whole
//    (temporary, flush, rename), and what killed savers left behind;
//  - ResolvePath, SameFile, RemoveTree: path comparison and clean-up;
//  - ReadLinkText, ListDirectoryAt, StatAt: the pieces of a tree walk;
//  - TreeRemoval: a recursive remove that works from descriptors.
//
// Every function returns 0 on success or an errno value (which the failure
// report accepts as a status), never throws (ENOMEM stands for memory that
// ran out), retries EINTR, opens every descriptor close-on-exec and releases
// it on every path.
//
// Permission bits are POSIX mode bits (0777 for read/write/execute, 01000
// sticky, 02000 set-group-id, 04000 set-user-id).
#ifndef ZOLVI_SRC_FILE_FILE_PLATFORM_H
#define ZOLVI_SRC_FILE_FILE_PLATFORM_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace zolvi {
namespace base {
namespace detail {

// Identity of a file system object.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    bool operator==(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
};

struct FileIdentityHash {
    size_t operator()(const FileIdentity& id) const {
        return std::hash<unsigned long long>()(id.inode * 31 + id.device);
    }
};

enum class FileKind { kUnknown, kRegular, kDirectory, kLink, kOther };

// What the system says of one file.
struct FileStatus {
    unsigned int mode = 0;  // type and permission bits
    FileKind kind = FileKind::kUnknown;
    FileIdentity identity;
    unsigned long long size = 0;
    unsigned long long links = 0;  // number of hard links
    unsigned long long uid = 0;
    unsigned long long gid = 0;
    long long accessSeconds = 0;
    long long accessNanoseconds = 0;
    long long modifySeconds = 0;
    long long modifyNanoseconds = 0;
    long long changeSeconds = 0;
    long long changeNanoseconds = 0;
    unsigned long long specialDevice = 0;  // the device a device node stands for
};

// The status of `path`, of what a final link names when `followLinks`.
int StatPath(const std::string& path, bool followLinks, FileStatus* status);
// The status of the open descriptor `fd`.
int StatDescriptor(int fd, FileStatus* status);

struct DirectoryEntry {
    std::string name;
    FileKind kind;  // as the listing tells it; kUnknown where it does not
};

// Where ReadDirectory failed.
enum class ListingStage { kOpen, kDescribe, kRead };

// Opens the directory `path` (a final link followed only when `followLink`),
// describes it into `*directory` and appends every entry but "." and ".."
// (compared byte for byte) to `*entries`, then closes it again: no
// descriptor stays open after the call, however deep a walk goes. On
// failure `*stage` says which step failed and `*entries` may hold part of
// the names.
int ReadDirectory(const std::string& path, bool followLink, std::vector<DirectoryEntry>* entries,
                  FileStatus* directory, ListingStage* stage);

// How a copy treats what is already at the target's name.
enum class TargetRule {
    // The single-file copy: a missing target is created; a regular file is
    // replaced as a whole, keeping its owner and group where the process may
    // set them; a final link to a regular file replaces that file and keeps
    // the link; a link to a missing file is refused (kDanglingLink); a
    // device, FIFO or socket receives the bytes in place. Where the
    // target's directory allows no temporary (EACCES, EPERM) or its owner
    // cannot be kept, the target is written in place instead, keeping its
    // permission bits where only its owner may change them.
    kFileCopy,
    // The name must be free: EEXIST when anything is there, a link included.
    kCreate,
    // Whatever is at the name (but a directory: EISDIR) is replaced; a link
    // there is replaced itself, never followed.
    kReplace,
};

struct CopySettings {
    TargetRule rule = TargetRule::kFileCopy;
    bool keepTimes = false;  // access and modification times of the source
    // The source's owner and group where the process may set them (the
    // group alone where only that is permitted); with both kept, the
    // set-id bits as well.
    bool keepOwner = false;
    // Who a new file in the target's directory belongs to, where the caller
    // knows it (-1 otherwise): a source of that owner and group needs no
    // change of owner.
    long long newUid = -1;
    long long newGid = -1;
    // Consulted once the source is open, with its status: the path of an
    // earlier copy of the same file, to be linked to instead of copied
    // (LinkFile, same rule), or null to copy.
    std::function<const std::string*(const FileStatus&)> reuse;
    // Receives the source's status when not null (also when the copy fails
    // after the source was opened).
    FileStatus* sourceStatus = nullptr;
    // The extended attributes of the source (CopyAttributes says which).
    bool keepAttributes = false;
    // Whether CopySpecial looks at what a link at `from` leads to.
    bool followSource = true;
    // Receives the name of the attribute that could not be copied, when the
    // copy failed on one (left alone otherwise).
    std::string* failedAttribute = nullptr;
};

// Returned instead of an errno value for a target that is a symbolic link
// to a missing file: writing through it would create a file where the link
// points, which may lie anywhere.
constexpr int kDanglingLink = -1;
// Returned by PendingSave::begin for a target that exists and is neither a
// regular file nor a directory.
constexpr int kNotRegular = -2;

// Copies the regular file at `from` (links followed) to `to`. The copy is
// made under a temporary name (or none) in the target's directory and
// takes the target's name only once complete, so that no reader ever sees
// part of it; a failure leaves what was at `to` as it was. The target ends
// with the content of `from`, its holes left as holes, and its
// read/write/execute bits (see CopySettings for more). Errors: EISDIR for a
// directory source, EINVAL for any other source that is not a regular file
// and for a target that is the source itself, kDanglingLink (kFileCopy), else
// the errno of the failing call.
int CopyFileContents(const std::string& from, const std::string& to,
                     const CopySettings& settings = CopySettings());

// Makes `to` a symbolic link with the text of the link `from` (rule kCreate
// or kReplace; a replaced entry is swapped by a rename, never removed
// first). Times and owner of the link itself as `settings` ask.
int CopyLink(const std::string& from, const std::string& to, const CopySettings& settings);

// Recreates the FIFO, socket or device node `from` at `to` (rules kCreate
// and kReplace) without ever opening it: mkfifo, or mknod, which needs the
// right to make devices (EPERM otherwise). Permission bits, owner, times and
// attributes as `settings` ask. EINVAL for a source of another kind.
int CopySpecial(const std::string& from, const std::string& to, const CopySettings& settings);

// Copies the extended attributes of `from` to `to` (a final link followed
// for both when `follow`): every "user." attribute (where the kind of file
// takes them: regular files and directories), "security." and "trusted."
// ones where the process may set them (refusals are skipped), and the POSIX
// ACLs ("system.posix_acl_access", "system.posix_acl_default"); other names
// are left out. 0 when the source has none or the file system none at all
// (ENOTSUP at the source). A failure names the attribute in `*failed` (when
// not null) and answers the errno.
int CopyAttributes(const std::string& from, const std::string& to, bool follow,
                   std::string* failed);

// Makes `to` another name of the file `existing` (a link is linked itself,
// not followed); rule kCreate or kReplace.
int LinkFile(const std::string& existing, const std::string& to, TargetRule rule);

// Who a file created now in the directory described by `directory` belongs
// to: the process, and the directory's group where it has the
// set-group-id bit.
void NewFileOwner(const FileStatus& directory, long long* uid, long long* gid);

// Creates the directory `path`, accessible to its owner only until
// ApplyDirectoryStatus gives it its final bits.
int MakeDirectory(const std::string& path);

// Gives the directory `path` the permission bits of `source` (read, write,
// execute and sticky; with the owner kept the set-id bits as well), and as
// asked its owner and group (where permitted) and its times. Called once the
// content is in place: writing into a directory changes its times.
int ApplyDirectoryStatus(const std::string& path, const FileStatus& source, bool keepTimes,
                         bool keepOwner);

// A file replaced as a whole. begin() makes a temporary in the target's
// directory (one without a name where the file system allows it, so that a
// process that dies leaves nothing behind); write() fills it; commit()
// flushes it to the disk, renames it over the target and flushes the
// directory; abandon() (and the destructor) throws it away. Until commit()
// has renamed, the target is untouched.
class PendingSave {
  public:
    PendingSave() = default;
    ~PendingSave() { abandon(); }
    PendingSave(const PendingSave&) = delete;
    PendingSave& operator=(const PendingSave&) = delete;

    // Starts a save of `path`. A final link to a regular file saves that
    // file and keeps the link; a link to a missing file gives kDanglingLink,
    // a directory EISDIR, another kind of file kNotRegular. An existing
    // target's permission bits are kept, and its owner and group where the
    // process may set them (its set-id bits only with them); a new file gets
    // 0666 less the umask.
    int begin(const std::string& path);
    bool active() const { return _file >= 0; }
    // Writes all `size` bytes at the end of the temporary.
    int write(const void* data, size_t size);
    // Flush, rename, flush the directory; the save is over afterwards, also
    // on failure. A failure before the rename leaves the target untouched.
    int commit();
    void abandon();

  private:
    int _directory = -1;  // the target's directory
    int _file = -1;       // the temporary
    std::string _name;    // the target's name in that directory
    std::string _named;   // the temporary's name; "" when it has none
};

// Removes the temporaries that saves (and copies) of `path` left behind
// when their process was killed: regular files in the directory of `path`
// (of the file a final link there leads to) named "." + the name of `path`
// + "." + 8 letters or digits, and not locked by a live saver. Every
// temporary is locked (an open-file-description lock) by the process that
// made it from before it has a name until it is gone, and the system drops
// the lock when that process ends; so a temporary found unlocked has no
// owner. `*removed` counts the files removed. 0 or the errno of the first
// failure.
int RemoveLeftoverTemporaries(const std::string& path, unsigned int* removed);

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

// The text of the symbolic link `path`.
int ReadLinkText(const std::string& path, std::string* text);

// One entry of a listing with what the system says of it.
struct StatedEntry {
    std::string name;
    FileStatus status;
    int error = 0;  // why `status` could not be had (then kUnknown)
};

// Opens the directory `path` (a final link not followed unless
// `followDirectory`), describes it into `*directory`, and appends every
// entry but "." and ".." to `*entries`, each stated relative to the open
// directory (links followed when `followEntries`; a link that leads nowhere
// is described itself). The listing is closed again before the call
// returns. `*stage` as for ReadDirectory.
int ListDirectoryStated(const std::string& path, bool followDirectory, bool followEntries,
                        std::vector<StatedEntry>* entries, FileStatus* directory,
                        ListingStage* stage);

// A recursive remove from directory descriptors: every directory is opened
// relative to its parent without following a link, so that a link, or a
// directory swapped for one while the remove runs, is removed itself and
// never leads out of the tree. The depth is limited neither by descriptors
// (at most kKeptOpen stay open; a parent closed on the way down is reopened
// from its child by "..", and checked to be the directory it was) nor by
// the call stack.
class TreeRemoval {
  public:
    struct Failure {
        std::string path;
        int error;
        bool otherFileSystem;  // a directory skipped, not a failed call
    };
    // Called for each failure, in the order they happen.
    std::function<void(const Failure&)> onFailure;
    // For tests: called with the path of each directory once it is open
    // and its names are read, before any of them is removed.
    std::function<void(const std::string&)> onDirectoryRead;
    bool oneFileSystem = false;
    // With more than 1, the top's subdirectories are removed by up to this
    // many threads at once (the caller's among them), each a whole subtree.
    unsigned int threads = 1;
    unsigned long long removed = 0;
    unsigned long long skipped = 0;
    unsigned long long failed = 0;

    // Removes `path` (a link itself, a file, or a directory with all it
    // holds). ENOMEM (std::bad_alloc) ends the removal early.
    void run(const std::string& path);

    static constexpr size_t kKeptOpen = 16;
};

// Test seams, for tests only. The next `count` in-kernel copy calls of
// CopyFileContents fail with `error` (as though the system had answered
// it): EXDEV, EINVAL, ENOSYS and EOPNOTSUPP make the copy fall back to
// reading and writing, other errors fail the copy. FailNextWrite does the
// same for the writes of the fallback and of PendingSave, FailNextSync for
// the flushes of PendingSave::commit. UseUnnamedTemporaries(false) makes
// every temporary a named one, as on file systems without unnamed files.
void FailNextCopyRange(int error, int count = 1);
void FailNextWrite(int error, int count = 1);
void FailNextSync(int error, int count = 1);
void UseUnnamedTemporaries(bool use);

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_FILE_FILE_PLATFORM_H
