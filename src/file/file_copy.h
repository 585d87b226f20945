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
// dangling link's line, or reportCopyFailure's line of an attribute). Memory that ran out is left
// to the caller, who answers it for the whole operation. Never throws.
int CopyFileReported(const std::string& from, const std::string& target,
                     const CopySettings& settings = CopySettings()) noexcept;

// The line of an entry that could not be copied: the attribute's line when
// `attribute` names one ("WARN: Could not copy the attribute '<attribute>'
// of '<from>' to '<to>'. <error text>"), else "WARN: Could not copy
// '<from>' to '<to>'. <error text>".
void reportCopyFailure(const std::string& from, const std::string& to, const std::string& attribute,
                       int error) noexcept;

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_FILE_FILE_COPY_H
