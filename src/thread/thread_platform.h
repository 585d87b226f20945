// thread_platform.h: what the thread classes need beyond the runtime's
// thread, mutex and condition calls.
//
// A port provides:
//  - CallingThreadId(): a non-zero value that differs between any two
//    threads alive at the same time and stays the same for the life of the
//    calling thread, cheap enough to read on every lock (no system call).
//  - CurrentThreadSlot(): the calling thread's own pointer-sized slot,
//    null for a thread that has not stored anything in it. Reading and
//    writing it cannot fail and needs no set-up.
#ifndef ZOLVI_SRC_THREAD_THREAD_PLATFORM_H
#define ZOLVI_SRC_THREAD_THREAD_PLATFORM_H

#include <cstdint>

namespace zolvi {
namespace base {
namespace detail {

// The address of a thread-local byte: static TLS of this library, read
// without a call.
inline std::uintptr_t CallingThreadId() noexcept {
    __attribute__((tls_model("initial-exec"))) static thread_local char tag;
    return reinterpret_cast<std::uintptr_t>(&tag);
}

inline void*& CurrentThreadSlot() noexcept {
    __attribute__((tls_model("initial-exec"))) static thread_local void* slot = nullptr;
    return slot;
}

void FailNextThreadCreation(int status);
// The failure injected for this creation (and clears it), or 0.
int TakeInjectedThreadCreationFailure();

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_THREAD_THREAD_PLATFORM_H
