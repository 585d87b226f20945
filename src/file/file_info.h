// file_info.h: FileInfo values made from what the system says.
#ifndef ZOLVI_SRC_FILE_FILE_INFO_H
#define ZOLVI_SRC_FILE_FILE_INFO_H

#include <string>

#include "file/file_platform.h"
#include "zolvi/base/FileInfo.h"

namespace zolvi {
namespace base {
namespace detail {

class FileInfoAccess {
  public:
    static FileInfo FromStatus(const FileStatus& status);
    static FileInfo NotFound();
    static void SetLinkTarget(FileInfo* info, std::string target);
};

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_FILE_FILE_INFO_H
