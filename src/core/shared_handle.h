// shared_handle.h: how copies of handle-owning objects share their handle.
//
// Referenced subclasses may be copied (the copy writes Referenced's warning),
// and a member-wise copy of a raw platform handle would be closed twice. The
// rule, used by every class of the library that owns a platform object:
//
//  - the platform object lives in a small holder class whose destructor
//    releases it, and the class keeps a SharedHandle<Holder> to it;
//  - copy construction and assignment copy the SharedHandle, so the copies
//    share one holder and the handle is released once, by the last of them;
//  - an explicit close()/destroy() closes the handle inside the holder and
//    marks it closed there, so every copy sees it closed and none uses or
//    closes it again.
//
// Memory for the handle comes from the holder's own PoolRef (pool.h).
#ifndef ZOLVI_SRC_CORE_SHARED_HANDLE_H
#define ZOLVI_SRC_CORE_SHARED_HANDLE_H

#include <memory>

namespace zolvi {
namespace base {
namespace detail {

template <class Holder>
using SharedHandle = std::shared_ptr<Holder>;

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_CORE_SHARED_HANDLE_H
