// dynamic_library_internal.h: white-box access to the module search list.
#ifndef ZOLVI_SRC_PROCESS_DYNAMIC_LIBRARY_INTERNAL_H
#define ZOLVI_SRC_PROCESS_DYNAMIC_LIBRARY_INTERNAL_H

#include <string>
#include <vector>

namespace zolvi {
namespace base {
namespace detail {

// A copy of the process-wide search list, in order.
std::vector<std::string> SearchPathsForTesting();

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_PROCESS_DYNAMIC_LIBRARY_INTERNAL_H
