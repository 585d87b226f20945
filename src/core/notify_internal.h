// notify_internal.h: what the library itself needs of the log beyond its
// public interface.
#ifndef ZOLVI_SRC_CORE_NOTIFY_INTERNAL_H
#define ZOLVI_SRC_CORE_NOTIFY_INTERNAL_H

namespace zolvi {
namespace base {
namespace detail {

// Removes the handler (waiting for a call in progress), so that what is
// written at exit never reaches a handler whose context may be gone.
void detachNotifyHandler();

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_CORE_NOTIFY_INTERNAL_H
