// Path.cpp: path texts, the directory test and the file-or-tree copy.
#include "zolvi/base/Path.h"

#include <apr_file_info.h>

#include <cerrno>
#include <new>
#include <utility>

#include "core/pool.h"
#include "core/report.h"
#include "file/file_info.h"
#include "file/file_platform.h"
#include "file/file_report.h"
#include "file/path_internal.h"
#include "zolvi/base/Directory.h"
#include "zolvi/base/File.h"

namespace zolvi {
namespace base {

namespace detail {

// Answers questions about paths and copies what they name, keeping no state between calls.
// PathType asks the runtime for a type and serves IsDirectory, Path::Copy and File::Copy; it
// writes the type only on success, so callers set a starting value. GetInfo and GetLinkInfo share
// infoOf, which uses the platform's status calls and differs in whether a link is followed.
// Failures are reported here and come back as false, an empty string or a default FileInfo.
apr_status_t PathType(const std::string& path, apr_filetype_e* type) {
    PoolRef pool = NewPool();
    if (!pool || !pool->get()) return APR_ENOMEM;
    apr_finfo_t info = {};
    apr_status_t status = apr_stat(&info, path.c_str(), APR_FINFO_TYPE, pool->get());
    // An incomplete answer that still carries the type is an answer.
    if (status == APR_INCOMPLETE && (info.valid & APR_FINFO_TYPE)) status = APR_SUCCESS;
    if (status == APR_SUCCESS) *type = info.filetype;
    return status;
}

}  // namespace detail

Path::Path() = default;

Path::Path(const Path& other) : Referenced(other) {}

Path& Path::operator=(const Path& other) {
    Referenced::operator=(other);
    return *this;
}

Path::~Path() = default;

std::string Path::ExtractPath(const std::string& path) {
    std::string::size_type separator = path.rfind('/');
    // A backslash counts only when the text has no '/' at all: "a/b\c" gives "a/", while "a\b"
    // gives "a\".
    if (separator == std::string::npos) separator = path.rfind('\\');
    if (separator == std::string::npos) return "";
    try {
        // The separator stays in the result: in "dir/file" it is at 3, so four characters, "dir/",
        // are returned. A path ending in its separator comes back whole.
        return path.substr(0, separator + 1);
    } catch (const std::bad_alloc&) {
        detail::reportFileOutOfMemory({"Could not extract the path of '", path.c_str(), "'."});
        return "";
    }
}

std::string Path::GetFileName(const std::string& path) {
    try {
        std::string name;
        // Only "/" separates pieces here, unlike File::getName, which splits at a backslash as
        // well.
        if (!detail::LastPathPiece(path, "/", &name)) {
            detail::reportFailure(WARN, EINVAL, "WARN: Could not get the file name. ");
            return "";
        }
        return name;
    } catch (const std::bad_alloc&) {
        detail::reportFileOutOfMemory({"Could not get the file name of '", path.c_str(), "'."});
        return "";
    }
}

bool Path::IsDirectory(const std::string& path) {
    apr_filetype_e type = APR_NOFILE;
    apr_status_t status = detail::PathType(path, &type);
    // A missing path ends here too, so asking about one logs a warning besides answering false.
    if (status != APR_SUCCESS) {
        detail::reportFileFailure(WARN, status, {"Could not read the path information. "});
        return false;
    }
    return type == APR_DIR;
}

namespace {

FileInfo infoOf(const std::string& path, bool followLinks) {
    detail::FileStatus status;
    int error = detail::StatPath(path, followLinks, &status);
    if (error == 0) {
        FileInfo info = detail::FileInfoAccess::FromStatus(status);
        // The link text is read only when the link itself was described; with links followed, the
        // status belongs to the target.
        if (!followLinks && status.kind == detail::FileKind::kLink) {
            std::string target;
            // A link removed or replaced since: described without its text.
            int linkError = detail::ReadLinkText(path, &target);
            // Running out of memory drops the whole answer, whereas other link errors still return
            // the status already read, with an empty target.
            if (linkError == ENOMEM) {
                detail::reportFileOutOfMemory({"Could not read the path information. "});
                return FileInfo();
            }
            if (linkError == 0) detail::FileInfoAccess::SetLinkTarget(&info, std::move(target));
        }
        return info;
    }
    // A directory missing on the way, or a file where one should be, means
    // the path names nothing: an answer like a missing last component.
    if (error == ENOENT || error == ENOTDIR) return detail::FileInfoAccess::NotFound();
    // Other errors leave open whether the path names something, so the caller gets UNKNOWN and not
    // NOT_FOUND.
    detail::reportFileFailure(WARN, error, {"Could not read the path information. "});
    return FileInfo();
}

}  // namespace

FileInfo Path::GetInfo(const std::string& path) { return infoOf(path, true); }

FileInfo Path::GetLinkInfo(const std::string& path) { return infoOf(path, false); }

std::string Path::ReadLink(const std::string& path) {
    std::string target;
    int error = detail::ReadLinkText(path, &target);
    // EINVAL is taken to mean that the path exists but is no link, and gets its own wording; other
    // errors go through the general report below.
    if (error == EINVAL) {
        detail::reportFileLine(
            WARN, EINVAL,
            {"WARN: Could not read the link '", path.c_str(), "': it is not a symbolic link."});
        return "";
    }
    if (error) {
        detail::reportFileFailure(WARN, error, {"Could not read the link '", path.c_str(), "'."});
        return "";
    }
    return target;
}

bool Path::Copy(const std::string& from, const std::string& to) {
    apr_filetype_e type = APR_NOFILE;
    apr_status_t status = detail::PathType(from, &type);
    // Tested before the general failure, which goes on to the file copy; this one must stop
    // instead.
    if (status == APR_ENOMEM) {
        // IsDirectory's line, in its out-of-memory form; no copy is tried.
        detail::reportFileOutOfMemory({"Could not read the path information. "});
        return false;
    }
    if (status != APR_SUCCESS) {
        // A missing source: IsDirectory's warning, then the file copy's own.
        detail::reportFileFailure(WARN, status, {"Could not read the path information. "});
    } else if (type == APR_DIR) {
        // The type is followed through links, so a link to a directory is copied as a tree as
        // well.
        return Directory::Copy(from, to);
    }
    // Reached for anything but a directory, and for a source whose type could not be read.
    // File::Copy places the copy inside `to` when that is an existing directory: "a/x" to "d"
    // writes "d/x".
    return File::Copy(from, to);
}

}  // namespace base
}  // namespace zolvi
