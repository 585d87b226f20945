// path_internal.h: the path helpers File, Path and Directory share.
//
// Unlike the public helpers these report nothing and let std::bad_alloc
// through, so that each public operation answers a failure of memory once,
// as its own failure.
#ifndef ZOLVI_SRC_FILE_PATH_INTERNAL_H
#define ZOLVI_SRC_FILE_PATH_INTERNAL_H

#include <apr_file_info.h>

#include <string>

namespace zolvi {
namespace base {
namespace detail {

// The last piece of `path` split at any of `separators`, empty pieces
// dropped (runs of separators and separators at either end give none);
// false when there is no piece.
inline bool LastPathPiece(const std::string& path, const char* separators, std::string* piece) {
    const std::string::size_type end = path.find_last_not_of(separators);
    if (end == std::string::npos) return false;
    const std::string::size_type before = path.find_last_of(separators, end);
    const std::string::size_type start = before == std::string::npos ? 0 : before + 1;
    piece->assign(path, start, end + 1 - start);
    return true;
}

// The type of what `path` names, links followed: APR_SUCCESS and `*type`,
// or the status of the failure (APR_ENOMEM when no memory could be had).
// Never reports.
apr_status_t PathType(const std::string& path, apr_filetype_e* type);

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_FILE_PATH_INTERNAL_H
