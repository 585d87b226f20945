// Path.cpp: path texts, the directory test and the file-or-tree copy.
#include "zolvi/base/Path.h"

#include <apr_file_info.h>

#include <vector>

#include "core/pool.h"
#include "core/report.h"
#include "zolvi/base/Directory.h"
#include "zolvi/base/File.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/StringUtils.h"

namespace zolvi {
namespace base {

Path::Path() = default;

Path::Path(const Path& other) : Referenced(other) {}

Path& Path::operator=(const Path& other) {
    Referenced::operator=(other);
    return *this;
}

Path::~Path() = default;

std::string Path::ExtractPath(const std::string& path) {
    std::string::size_type separator = path.rfind('/');
    if (separator == std::string::npos) separator = path.rfind('\\');
    if (separator == std::string::npos) return "";
    return path.substr(0, separator + 1);
}

std::string Path::GetFileName(const std::string& path) {
    std::vector<std::string> pieces;
    if (StringUtils::Split(path, "/", pieces) == 0) {
        notify(WARN) << "WARN: Could not get the file name. " << std::endl;
        return "";
    }
    return pieces.back();
}

bool Path::IsDirectory(const std::string& path) {
    detail::PoolRef pool = detail::NewPool();
    apr_finfo_t info = {};
    apr_status_t status = APR_ENOMEM;
    if (pool && pool->get()) status = apr_stat(&info, path.c_str(), APR_FINFO_TYPE, pool->get());
    // An incomplete answer that still carries the type is an answer.
    if (status != APR_SUCCESS && !(status == APR_INCOMPLETE && (info.valid & APR_FINFO_TYPE))) {
        detail::reportPlatformFailure(WARN, "Could not read the path information. ", status);
        return false;
    }
    return info.filetype == APR_DIR;
}

bool Path::Copy(const std::string& from, const std::string& to) {
    if (IsDirectory(from)) return Directory::Copy(from, to);
    return File::Copy(from, to);
}

}  // namespace base
}  // namespace zolvi
