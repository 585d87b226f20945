// FileInfo.cpp: the file metadata value.
#include "zolvi/base/FileInfo.h"

#include "file/file_info.h"

namespace zolvi {
namespace base {

// Holds what is known of one path as a plain value. A fresh object has type UNKNOWN and zeros,
// which means the question got no answer, while NOT_FOUND means nothing is there; exists() is
// false for both, so getType() tells them apart. The detail functions fill the private fields and
// the getters read them back.
FileInfo::FileInfo()
    : _type(UNKNOWN), _size(0), _modificationMicro(0), _mode(0), _uid(0), _gid(0) {}

bool FileInfo::exists() const { return _type != UNKNOWN && _type != NOT_FOUND; }
FileInfo::Type FileInfo::getType() const { return _type; }
bool FileInfo::isRegularFile() const { return _type == REGULAR_FILE; }
bool FileInfo::isDirectory() const { return _type == DIRECTORY; }
bool FileInfo::isSymbolicLink() const { return _type == SYMBOLIC_LINK; }
unsigned long long FileInfo::getSize() const { return _size; }
long long FileInfo::getModificationTimeMicro() const { return _modificationMicro; }

long long FileInfo::getModificationTimeMillis() const {
    // Rounded towards the past, so that times before 1970 stay in order.
    long long millis = _modificationMicro / 1000;
    // Division truncates towards zero: -1500 gives -1 with remainder -500, so it becomes -2; -2000
    // has no remainder and stays -2.
    if (_modificationMicro % 1000 < 0) --millis;
    return millis;
}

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
        // kUnknown lands here too, so a status that was read counts as existing.
        default:
            info._type = FileInfo::OTHER;
            break;
    }
    info._size = status.size;
    // 5 s and 1999 ns give 5000001.
    info._modificationMicro = status.modifySeconds * 1000000 + status.modifyNanoseconds / 1000;
    // Drops the file type bits: 0100644 becomes 0644.
    info._mode = status.mode & 07777;
    info._uid = status.uid;
    info._gid = status.gid;
    return info;
}

FileInfo FileInfoAccess::NotFound() {
    FileInfo info;
    info._type = FileInfo::NOT_FOUND;
    return info;
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
