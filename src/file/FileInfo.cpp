// FileInfo.cpp: the file metadata value.
#include "zolvi/base/FileInfo.h"

#include <utility>

#include "file/file_info.h"

namespace zolvi {
namespace base {

// Keeps file metadata as a plain value whose getters answer from its fields without going back to
// the disk. A default value has the type UNKNOWN and zeros, and stands for a lookup that failed,
// while NotFound gives the separate NOT_FOUND. FromStatus builds a value from a platform status,
// and SetLinkTarget adds the text of a link as a step of its own. Times are held in microseconds
// and turned into milliseconds when asked for.
FileInfo::FileInfo()
    : _type(UNKNOWN),
      _size(0),
      _modificationMicro(0),
      _accessMicro(0),
      _changeMicro(0),
      _links(0),
      _inode(0),
      _device(0),
      _mode(0),
      _uid(0),
      _gid(0) {}

namespace {

// Rounded towards the past, so that times before 1970 stay in order.
long long millisOf(long long micro) {
    long long millis = micro / 1000;
    // Division cuts towards zero, so a negative remainder needs one step down: -1500 gives -1 with
    // -500 left, hence -2. An exact -2000 has no remainder and stays -2.
    if (micro % 1000 < 0) --millis;
    return millis;
}

long long microOf(long long seconds, long long nanoseconds) {
    return seconds * 1000000 + nanoseconds / 1000;
}

}  // namespace

// False covers both a path that names nothing and a lookup that failed; getType tells the two
// apart. OTHER counts as existing.
bool FileInfo::exists() const { return _type != UNKNOWN && _type != NOT_FOUND; }
FileInfo::Type FileInfo::getType() const { return _type; }
bool FileInfo::isRegularFile() const { return _type == REGULAR_FILE; }
bool FileInfo::isDirectory() const { return _type == DIRECTORY; }
bool FileInfo::isSymbolicLink() const { return _type == SYMBOLIC_LINK; }
unsigned long long FileInfo::getSize() const { return _size; }
long long FileInfo::getModificationTimeMicro() const { return _modificationMicro; }

long long FileInfo::getModificationTimeMillis() const { return millisOf(_modificationMicro); }
long long FileInfo::getAccessTimeMicro() const { return _accessMicro; }
long long FileInfo::getAccessTimeMillis() const { return millisOf(_accessMicro); }
long long FileInfo::getChangeTimeMicro() const { return _changeMicro; }
long long FileInfo::getChangeTimeMillis() const { return millisOf(_changeMicro); }
unsigned long long FileInfo::getLinkCount() const { return _links; }
unsigned long long FileInfo::getInode() const { return _inode; }
unsigned long long FileInfo::getDevice() const { return _device; }
// The reference lives only as long as this FileInfo. The text is empty unless SetLinkTarget was
// called.
const std::string& FileInfo::getLinkTarget() const { return _linkTarget; }

unsigned int FileInfo::getMode() const { return _mode; }
unsigned long long FileInfo::getUID() const { return _uid; }
unsigned long long FileInfo::getGID() const { return _gid; }

namespace detail {

FileInfo FileInfoAccess::FromStatus(const FileStatus& status) {
    FileInfo info;
    switch (status.kind) {
        case FileKind::kRegular:
            info._type = FileInfo::REGULAR_FILE;
            break;
        case FileKind::kDirectory:
            info._type = FileInfo::DIRECTORY;
            break;
        case FileKind::kLink:
            info._type = FileInfo::SYMBOLIC_LINK;
            break;
        // Kinds without a case of their own become OTHER, so whatever had a status still answers
        // true to exists().
        default:
            info._type = FileInfo::OTHER;
            break;
    }
    info._size = status.size;
    info._modificationMicro = microOf(status.modifySeconds, status.modifyNanoseconds);
    info._accessMicro = microOf(status.accessSeconds, status.accessNanoseconds);
    info._changeMicro = microOf(status.changeSeconds, status.changeNanoseconds);
    info._links = status.links;
    info._inode = status.identity.inode;
    info._device = status.identity.device;
    // Keeps the permission, set-ID and sticky bits and drops the file type bits, which _type
    // already covers: 0100644 becomes 0644.
    info._mode = status.mode & 07777;
    info._uid = status.uid;
    info._gid = status.gid;
    return info;
}

void FileInfoAccess::SetLinkTarget(FileInfo* info, std::string target) {
    info->_linkTarget = std::move(target);
}

FileInfo FileInfoAccess::NotFound() {
    FileInfo info;
    info._type = FileInfo::NOT_FOUND;
    return info;
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
