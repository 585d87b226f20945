// File.cpp: files over the runtime's file I/O, and whole-file operations.
//
// Each open file takes a private pool, released with the file (file_holder.h),
// so reopening a File any number of times does not accumulate memory. The
// static operations run on a pool of their own that is gone when they return.
#include "zolvi/base/File.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_portable.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "core/pool.h"
#include "core/report.h"
#include "file/file_copy.h"
#include "file/file_holder.h"
#include "file/file_info.h"
#include "file/file_platform.h"
#include "file/file_report.h"
#include "file/path_internal.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/Path.h"
#include "zolvi/base/SaveFile.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {

static_assert(File::READ == APR_FOPEN_READ && File::WRITE == APR_FOPEN_WRITE &&
                  File::CREATE == APR_FOPEN_CREATE && File::APPEND == APR_FOPEN_APPEND &&
                  File::TRUNCATE == APR_FOPEN_TRUNCATE && File::BINARY == APR_FOPEN_BINARY &&
                  File::EXCL == APR_FOPEN_EXCL && File::BUFFERED == APR_FOPEN_BUFFERED &&
                  File::DELONCLOSE == APR_FOPEN_DELONCLOSE,
              "the open-mode bits are the runtime's");
static_assert(sizeof(apr_off_t) == 8, "file offsets are 64-bit");

namespace {

// The runtime answers APR_INCOMPLETE when it filled only part of what was
// asked; the name, for one, is filled without being flagged. What counts is
// whether the field the caller needs is there.
bool infoHasName(apr_status_t status, const apr_finfo_t& info) {
    return (status == APR_SUCCESS || status == APR_INCOMPLETE) && info.fname != nullptr;
}

bool infoHas(apr_status_t status, const apr_finfo_t& info, apr_int32_t wanted) {
    return status == APR_SUCCESS || (status == APR_INCOMPLETE && (info.valid & wanted) == wanted);
}

// The silent failure of an operation on a closed file.
void recordNotOpen(const char* message) {
    detail::recordFileFailure(EINVAL, {message}, detail::kNotOpen);
}

}  // namespace

File::File() = default;

File::File(const File& other) : Referenced(other), Archive(other), _handle(other._handle) {}

File& File::operator=(const File& other) {
    Referenced::operator=(other);
    _handle = other._handle;
    return *this;
}

File::~File() = default;

bool File::open(const std::string& path, unsigned int mode) {
    close();
    _handle.reset();
    detail::PoolRef pool = detail::NewPool();
    apr_file_t* file = nullptr;
    apr_status_t status = APR_ENOMEM;
    if (pool && pool->get()) {
        // The runtime opens close-on-exec unless told otherwise, and that bit
        // (like every bit above the mask) can never be passed through.
        status = apr_file_open(&file, path.c_str(), static_cast<apr_int32_t>(mode & MODE_MASK),
                               APR_FPROT_OS_DEFAULT, pool->get());
        if (status == APR_SUCCESS && !file) status = APR_ENOMEM;
    }
    if (status == APR_SUCCESS) {
        try {
            _handle = std::make_shared<detail::FileHolder>(std::move(pool), file);
            return true;
        } catch (const std::bad_alloc&) {
            // Closed here; the pool goes at the end of the scope.
            apr_file_close(file);
            status = APR_ENOMEM;
        }
    }
    // Out of memory gives a WARN line; a file that cannot be opened only
    // the DEBUG line.
    detail::reportFileFailure(DEBUG, status, {"Could not open '", path.c_str(), "'."});
    return false;
}

bool File::isOpened() const { return _handle && _handle->get(); }

bool File::eof() const {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    return !file || apr_file_eof(file) == APR_EOF;
}

bool File::seek(unsigned long long& offset, unsigned int whence) {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    if (!file) {
        recordNotOpen("Could not seek file.");
        return false;
    }
    if (whence > 2) {
        detail::recordFileFailure(EINVAL, {"Could not seek file."}, "The origin is not 0, 1 or 2");
        return false;
    }
    const apr_seek_where_t where = whence == 0 ? APR_SET : whence == 1 ? APR_CUR : APR_END;
    apr_off_t position = static_cast<apr_off_t>(offset);
    apr_status_t status = apr_file_seek(file, where, &position);
    if (status != APR_SUCCESS && status != APR_EOF) {
        detail::recordFileFailure(status, {"Could not seek file."});
        return false;
    }
    offset = static_cast<unsigned long long>(position);
    return true;
}

void File::close() {
    if (_handle) _handle->close();
}

unsigned int File::read(void* data, unsigned int size) {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    if (!file) {
        recordNotOpen("Could not read file.");
        return 0;
    }
    apr_size_t count = 0;
    apr_status_t status;
    // The runtime retries an interrupted read of an unbuffered file itself;
    // a buffered file hands the interruption back, with nothing read.
    do {
        count = size;
        status = apr_file_read(file, data, &count);
    } while (APR_STATUS_IS_EINTR(status) && count == 0);
    if (status != APR_SUCCESS && status != APR_EOF && !APR_STATUS_IS_EINTR(status)) {
        detail::reportFileFailure(WARN, status, {"Could not read file. "});
    }
    return static_cast<unsigned int>(count);
}

unsigned int File::write(const void* data, unsigned int size) {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    if (!file) {
        recordNotOpen("Could not write file.");
        return 0;
    }
    // A single write may stop short (a signal, a full disk); going on until
    // every byte is written or the system answers an error makes the error
    // visible instead of a silently short count. The runtime retries an
    // interrupted write itself, buffered or not.
    apr_size_t count = 0;
    apr_status_t status = apr_file_write_full(file, data, size, &count);
    if (status != APR_SUCCESS) {
        detail::reportFileFailure(WARN, status, {"Could not write file. "});
    }
    return static_cast<unsigned int>(count);
}

bool File::putc(char c) {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    if (!file) {
        recordNotOpen("Could not putc file.");
        return false;
    }
    apr_status_t status = apr_file_putc(c, file);
    if (status != APR_SUCCESS) {
        detail::reportFileFailure(WARN, status, {"Could not putc file. "});
        return false;
    }
    return true;
}

bool File::getc(char* c) {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    if (!file) {
        recordNotOpen("Could not getc file.");
        return false;
    }
    if (!c) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not getc file: no character given.");
        return false;
    }
    char got = *c;
    apr_status_t status;
    // As in read(): a buffered file hands an interruption back.
    do {
        status = apr_file_getc(&got, file);
    } while (APR_STATUS_IS_EINTR(status));
    if (status == APR_EOF) return true;
    if (status != APR_SUCCESS) {
        detail::reportFileFailure(WARN, status, {"Could not getc file. "});
        return false;
    }
    *c = got;
    return true;
}

unsigned long long File::getSize() const {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    if (!file) {
        recordNotOpen("Could not get the file size.");
        return 0;
    }
    apr_finfo_t info = {};
    apr_status_t status = apr_file_info_get(&info, APR_FINFO_SIZE, file);
    if (!infoHas(status, info, APR_FINFO_SIZE)) {
        detail::reportFileFailure(WARN, status, {"Could not get the file size. "});
        return 0;
    }
    return static_cast<unsigned long long>(info.size);
}

std::string File::getPathName() const {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    if (!file) {
        recordNotOpen("Could not get the file pathname.");
        return "";
    }
    apr_finfo_t info = {};
    apr_status_t status = apr_file_info_get(&info, APR_FINFO_NAME, file);
    if (!infoHasName(status, info)) {
        detail::reportFileFailure(WARN, status, {"Could not get the file pathname. "});
        return "";
    }
    try {
        return info.fname;
    } catch (const std::bad_alloc&) {
        detail::reportFileOutOfMemory({"Could not get the file pathname."});
        return "";
    }
}

std::string File::getName() const {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    if (!file) {
        recordNotOpen("Could not get the file name.");
        return "";
    }
    apr_finfo_t info = {};
    apr_status_t status = apr_file_info_get(&info, APR_FINFO_TYPE, file);
    if (!infoHas(status, info, APR_FINFO_TYPE)) {
        detail::reportFileFailure(WARN, status, {"Could not get the file information. "});
        return "";
    }
    try {
        std::string name;
        if (!info.fname || !detail::LastPathPiece(info.fname, "/\\", &name)) {
            detail::reportFailure(FATAL, EINVAL, "FATAL: Could not get the file name.");
            return "";
        }
        return name;
    } catch (const std::bad_alloc&) {
        detail::reportFileOutOfMemory({"Could not get the file name."});
        return "";
    }
}

unsigned int File::getAvailable() const {
    if (eof()) return 0;
    return static_cast<unsigned int>(getSize());
}

FileInfo File::getInfo() const {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    if (!file) {
        detail::recordFileFailure(EINVAL, {"Could not get the file information."},
                                  detail::kNotOpen);
        return FileInfo();
    }
    apr_os_file_t fd = -1;
    apr_os_file_get(&fd, file);
    detail::FileStatus status;
    if (int error = detail::StatDescriptor(fd, &status)) {
        detail::reportFileFailure(WARN, error, {"Could not get the file information. "});
        return FileInfo();
    }
    return detail::FileInfoAccess::FromStatus(status);
}

bool File::IsValid(const std::string& path, unsigned int mode) {
    ref_ptr<File> file = make_ref<File>();
    if (!file) {
        detail::reportFileOutOfMemory({"Could not open '", path.c_str(), "'."});
        return false;
    }
    if (!file->open(path, mode)) return false;
    file->close();
    return true;
}

bool File::Copy(const std::string& from, const std::string& to) {
    return Copy(from, to, CopyOptions());
}

bool File::Copy(const std::string& from, const std::string& to, const CopyOptions& options) {
    try {
        // Into an existing directory, under the source's last "/" piece. A
        // type that cannot be read (`to` missing) leaves `to` the target.
        std::string target;
        apr_filetype_e type = APR_NOFILE;
        apr_status_t status = detail::PathType(to, &type);
        if (status == APR_ENOMEM) throw std::bad_alloc();
        if (status == APR_SUCCESS && type == APR_DIR) {
            std::string name;
            // A source without a name: GetFileName's warning, and the copy
            // fails with its own report.
            if (!detail::LastPathPiece(from, "/", &name)) Path::GetFileName(from);
            target = to + "/" + name;
        } else {
            target = to;
        }
        detail::CopySettings settings;
        settings.keepTimes = options.keepTimes;
        settings.keepOwner = options.keepOwners;
        settings.keepAttributes = options.keepAttributes;
        std::string attribute;
        settings.failedAttribute = &attribute;
        int error = detail::CopyFileReported(from, target, settings);
        if (error == ENOMEM) {
            detail::reportFileOutOfMemory(
                {"Could not copy '", from.c_str(), "' to '", target.c_str(), "'."});
        }
        return error == 0;
    } catch (const std::bad_alloc&) {
        detail::reportFileOutOfMemory(
            {"Could not copy '", from.c_str(), "' to '", to.c_str(), "'."});
        return false;
    }
}

namespace detail {

int CopyFileReported(const std::string& from, const std::string& target,
                     const CopySettings& settings) noexcept {
    // The runtime's copy moves the bytes through a small buffer, writes the
    // target in place and would truncate a target that is the source
    // itself; this one copies in the kernel where it can, keeps holes,
    // publishes the copy only when complete and refuses to copy a file onto
    // itself.
    if (settings.failedAttribute) settings.failedAttribute->clear();
    int error = CopyFileContents(from, target, settings);
    if (error == kDanglingLink) {
        reportFileLine(WARN, EEXIST,
                       {"WARN: Could not copy '", from.c_str(), "' to '", target.c_str(),
                        "': the target is a symbolic link to a missing file."});
        return EEXIST;
    }
    if (error && error != ENOMEM) {
        static const std::string kNone;
        reportCopyFailure(from, target,
                          settings.failedAttribute ? *settings.failedAttribute : kNone, error);
    }
    return error;
}

void reportCopyFailure(const std::string& from, const std::string& to, const std::string& attribute,
                       int error) noexcept {
    if (!attribute.empty()) {
        reportFileFailure(WARN, error,
                          {"Could not copy the attribute '", attribute.c_str(), "' of '",
                           from.c_str(), "' to '", to.c_str(), "'."});
    } else {
        reportFileFailure(WARN, error,
                          {"Could not copy '", from.c_str(), "' to '", to.c_str(), "'."});
    }
}

}  // namespace detail

namespace {

// The pool of one static operation; null, after the out-of-memory report of
// `message`, when none can be had.
detail::PoolRef poolFor(detail::MessagePieces message) {
    detail::PoolRef pool = detail::NewPool();
    if (!pool || !pool->get()) {
        detail::reportFileOutOfMemory(message);
        return nullptr;
    }
    return pool;
}

}  // namespace

bool File::Save(const std::string& path, const void* data, unsigned long long size) {
    if (!data && size) {
        detail::reportFileLine(WARN, EINVAL,
                               {"WARN: Could not save '", path.c_str(), "': no data given."});
        return false;
    }
    ref_ptr<SaveFile> save = make_ref<SaveFile>();
    if (!save) {
        detail::reportFileOutOfMemory({"Could not save '", path.c_str(), "'."});
        return false;
    }
    if (!save->open(path)) return false;
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        // Archive writes take 32-bit counts.
        const unsigned int piece = static_cast<unsigned int>(std::min(size, 1ULL << 30));
        if (save->write(next, piece) != piece) return false;  // released: cancelled
        next += piece;
        size -= piece;
    }
    return save->commit();
}

bool File::Rename(const std::string& from, const std::string& to) {
    const detail::MessagePieces message = {"Could not rename '", from.c_str(), "' to '", to.c_str(),
                                           "'."};
    detail::PoolRef pool = poolFor(message);
    if (!pool) return false;
    apr_status_t status = apr_file_rename(from.c_str(), to.c_str(), pool->get());
    if (status != APR_SUCCESS) {
        detail::reportFileFailure(WARN, status, message);
        return false;
    }
    return true;
}

bool File::Remove(const std::string& path) {
    const detail::MessagePieces message = {"Could not remove '", path.c_str(), "'."};
    detail::PoolRef pool = poolFor(message);
    if (!pool) return false;
    apr_status_t status = apr_file_remove(path.c_str(), pool->get());
    if (status != APR_SUCCESS) {
        detail::reportFileFailure(WARN, status, message);
        return false;
    }
    return true;
}

bool File::Append(const std::string& from, const std::string& to) {
    const detail::MessagePieces message = {"Could not append '", from.c_str(), "' to '", to.c_str(),
                                           "'."};
    // Appending a file to itself would read what it has just written, for
    // ever, until the disk is full.
    bool same = false;
    if (detail::SameFile(from, to, &same) == 0 && same) {
        detail::reportFileFailure(WARN, APR_EINVAL, message);
        return false;
    }
    detail::PoolRef pool = poolFor(message);
    if (!pool) return false;
    apr_status_t status =
        apr_file_append(from.c_str(), to.c_str(), APR_FPROT_OS_DEFAULT, pool->get());
    if (status != APR_SUCCESS) {
        detail::reportFileFailure(WARN, status, message);
        return false;
    }
    return true;
}

}  // namespace base
}  // namespace zolvi
