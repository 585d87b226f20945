// File.cpp: files over the runtime's file I/O, and whole-file operations.
//
// Each open file takes a private pool, released with the file (file_holder.h),
// so reopening a File any number of times does not accumulate memory. The
// static operations run on a pool of their own that is gone when they return.
#include "zolvi/base/File.h"

#include <apr_file_info.h>
#include <apr_file_io.h>

#include <vector>

#include "core/pool.h"
#include "core/report.h"
#include "file/file_copy.h"
#include "file/file_holder.h"
#include "file/file_platform.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/Path.h"
#include "zolvi/base/StringUtils.h"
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

// A private pool for one static operation; null after the report when none
// can be had.
detail::PoolRef poolFor(const std::string& failureMessage) {
    detail::PoolRef pool = detail::NewPool();
    if (!pool || !pool->get()) {
        detail::reportPlatformFailure(WARN, failureMessage, APR_ENOMEM);
        return nullptr;
    }
    return pool;
}

// The runtime answers APR_INCOMPLETE when it filled only part of what was
// asked; the name, for one, is filled without being flagged. What counts is
// whether the field the caller needs is there.
bool infoHasName(apr_status_t status, const apr_finfo_t& info) {
    return (status == APR_SUCCESS || status == APR_INCOMPLETE) && info.fname != nullptr;
}

bool infoHas(apr_status_t status, const apr_finfo_t& info, apr_int32_t wanted) {
    return status == APR_SUCCESS || (status == APR_INCOMPLETE && (info.valid & wanted) == wanted);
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
    }
    if (status != APR_SUCCESS || !file) {
        detail::reportPlatformFailure(DEBUG, "Could not open '" + path + "'.", status);
        return false;
    }
    _handle = std::make_shared<detail::FileHolder>(std::move(pool), file);
    return true;
}

bool File::isOpened() const { return _handle && _handle->get(); }

bool File::eof() const {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    return !file || apr_file_eof(file) == APR_EOF;
}

bool File::seek(unsigned long long& offset, unsigned int whence) {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    if (!file || whence > 2) return false;
    const apr_seek_where_t where = whence == 0 ? APR_SET : whence == 1 ? APR_CUR : APR_END;
    apr_off_t position = static_cast<apr_off_t>(offset);
    apr_status_t status = apr_file_seek(file, where, &position);
    if (status != APR_SUCCESS && status != APR_EOF) return false;
    offset = static_cast<unsigned long long>(position);
    return true;
}

void File::close() {
    if (_handle) _handle->close();
}

unsigned int File::read(void* data, unsigned int size) {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    if (!file) return 0;
    apr_size_t count = size;
    apr_status_t status = apr_file_read(file, data, &count);
    if (status != APR_SUCCESS && status != APR_EOF) {
        detail::reportPlatformFailure(WARN, "Could not read file. ", status);
    }
    return static_cast<unsigned int>(count);
}

unsigned int File::write(const void* data, unsigned int size) {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    if (!file) return 0;
    // A single write may stop short (a signal, a full disk); going on until
    // every byte is written or the system answers an error makes the error
    // visible instead of a silently short count.
    apr_size_t count = 0;
    apr_status_t status = apr_file_write_full(file, data, size, &count);
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, "Could not write file. ", status);
    }
    return static_cast<unsigned int>(count);
}

bool File::putc(char c) {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    if (!file) return false;
    apr_status_t status = apr_file_putc(c, file);
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, "Could not putc file. ", status);
        return false;
    }
    return true;
}

bool File::getc(char* c) {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    if (!file) return false;
    if (!c) {
        notify(WARN) << "WARN: Could not getc file: no character given." << std::endl;
        return false;
    }
    char got = *c;
    apr_status_t status = apr_file_getc(&got, file);
    if (status == APR_EOF) return true;
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, "Could not getc file. ", status);
        return false;
    }
    *c = got;
    return true;
}

unsigned long long File::getSize() const {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    if (!file) return 0;
    apr_finfo_t info = {};
    apr_status_t status = apr_file_info_get(&info, APR_FINFO_SIZE, file);
    if (!infoHas(status, info, APR_FINFO_SIZE)) {
        detail::reportPlatformFailure(WARN, "Could not get the file size. ", status);
        return 0;
    }
    return static_cast<unsigned long long>(info.size);
}

std::string File::getPathName() const {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    if (!file) return "";
    apr_finfo_t info = {};
    apr_status_t status = apr_file_info_get(&info, APR_FINFO_NAME, file);
    if (!infoHasName(status, info)) {
        detail::reportPlatformFailure(WARN, "Could not get the file pathname. ", status);
        return "";
    }
    return info.fname;
}

std::string File::getName() const {
    apr_file_t* file = _handle ? _handle->get() : nullptr;
    if (!file) return "";
    apr_finfo_t info = {};
    apr_status_t status = apr_file_info_get(&info, APR_FINFO_TYPE, file);
    if (!infoHas(status, info, APR_FINFO_TYPE)) {
        detail::reportPlatformFailure(WARN, "Could not get the file information. ", status);
        return "";
    }
    std::vector<std::string> pieces;
    if (!info.fname || StringUtils::Split(info.fname, "/\\", pieces) == 0) {
        notify(FATAL) << "FATAL: Could not get the file name." << std::endl;
        return "";
    }
    return pieces.back();
}

unsigned int File::getAvailable() const {
    if (eof()) return 0;
    return static_cast<unsigned int>(getSize());
}

bool File::IsValid(const std::string& path, unsigned int mode) {
    ref_ptr<File> file = new File;
    if (!file->open(path, mode)) return false;
    file->close();
    return true;
}

bool File::Copy(const std::string& from, const std::string& to) {
    std::string target = to;
    {
        detail::PoolRef pool = detail::NewPool();
        apr_finfo_t info = {};
        if (pool && pool->get() &&
            infoHas(apr_stat(&info, to.c_str(), APR_FINFO_TYPE, pool->get()), info,
                    APR_FINFO_TYPE) &&
            info.filetype == APR_DIR) {
            target = to + "/" + Path::GetFileName(from);
        }
    }
    return detail::CopyFileReported(from, target);
}

namespace detail {

bool CopyFileReported(const std::string& from, const std::string& target) {
    // The runtime's copy moves the bytes through a small buffer and would
    // truncate a target that is the source itself; this one copies in the
    // kernel where it can, keeps holes and refuses to copy a file onto itself.
    int error = CopyFileContents(from, target);
    if (error) {
        reportPlatformFailure(WARN, "Could not copy '" + from + "' to '" + target + "'.", error);
        return false;
    }
    return true;
}

}  // namespace detail

bool File::Rename(const std::string& from, const std::string& to) {
    const std::string message = "Could not rename '" + from + "' to '" + to + "'.";
    detail::PoolRef pool = poolFor(message);
    if (!pool) return false;
    apr_status_t status = apr_file_rename(from.c_str(), to.c_str(), pool->get());
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, message, status);
        return false;
    }
    return true;
}

bool File::Remove(const std::string& path) {
    const std::string message = "Could not remove '" + path + "'.";
    detail::PoolRef pool = poolFor(message);
    if (!pool) return false;
    apr_status_t status = apr_file_remove(path.c_str(), pool->get());
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, message, status);
        return false;
    }
    return true;
}

bool File::Append(const std::string& from, const std::string& to) {
    const std::string message = "Could not append '" + from + "' to '" + to + "'.";
    // Appending a file to itself would read what it has just written, for
    // ever, until the disk is full.
    bool same = false;
    if (detail::SameFile(from, to, &same) == 0 && same) {
        detail::reportPlatformFailure(WARN, message, APR_EINVAL);
        return false;
    }
    detail::PoolRef pool = poolFor(message);
    if (!pool) return false;
    apr_status_t status =
        apr_file_append(from.c_str(), to.c_str(), APR_FPROT_OS_DEFAULT, pool->get());
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, message, status);
        return false;
    }
    return true;
}

}  // namespace base
}  // namespace zolvi
