// file_copy.h: the single-file copy shared by File::Copy and the tree copy.
#ifndef ZOLVI_SRC_FILE_FILE_COPY_H
#define ZOLVI_SRC_FILE_FILE_COPY_H

#include <string>

#include "file/file_platform.h"

namespace zolvi {
namespace base {
namespace detail {

// Copies the file `from` to exactly `target` (no directory look-up) as
// `settings` say. 0 on success. On failure the errno value (EEXIST for a
// dangling link at the target); every failure but ENOMEM has then written
// "WARN: Could not copy '<from>' to '<target>'. <error text>" (or the
// dangling link's line). Memory that ran out is left to the caller, who
// answers it for the whole operation. Never throws.
int CopyFileReported(const std::string& from, const std::string& target,
                     const CopySettings& settings = CopySettings()) noexcept;

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_FILE_FILE_COPY_H
