// notify_internal.h: what the library itself needs of the log beyond its
// public interface.
#ifndef ZOLVI_SRC_CORE_NOTIFY_INTERNAL_H
#define ZOLVI_SRC_CORE_NOTIFY_INTERNAL_H

namespace zolvi {
namespace base {
namespace detail {

// Called at exit, before the leak report. Removes the handler (waiting a
// bounded time for a call in progress), so that what is written at exit
// never reaches a handler whose context may be gone; writes out what the
// calling thread left unfinished on standard output and error; and from then
// on bounds the wait for the lock of those descriptors, so that a thread
// stuck in a write cannot keep the report back.
void detachNotifyHandler();

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_CORE_NOTIFY_INTERNAL_H
