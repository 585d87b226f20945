// file_copy.h: the single-file copy shared by File::Copy and the tree copy.
#ifndef ZOLVI_SRC_FILE_FILE_COPY_H
#define ZOLVI_SRC_FILE_FILE_COPY_H

#include <string>

namespace zolvi {
namespace base {
namespace detail {

// Copies the file `from` to exactly `target` (no directory look-up). 0 on
// success. On failure the errno value; every failure but ENOMEM has then
// written "WARN: Could not copy '<from>' to '<target>'. <error text>".
// Memory that ran out is left to the caller, who answers it for the whole
// operation. Never throws.
int CopyFileReported(const std::string& from, const std::string& target) noexcept;

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_FILE_FILE_COPY_H
