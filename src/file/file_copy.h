// file_copy.h: the single-file copy shared by File::Copy and the tree copy.
#ifndef ZOLVI_SRC_FILE_FILE_COPY_H
#define ZOLVI_SRC_FILE_FILE_COPY_H

#include <string>

namespace zolvi {
namespace base {
namespace detail {

// Copies the file `from` to exactly `target` (no directory look-up); on
// failure writes "WARN: Could not copy '<from>' to '<target>'. <error text>"
// and returns false.
bool CopyFileReported(const std::string& from, const std::string& target);

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_FILE_FILE_COPY_H
