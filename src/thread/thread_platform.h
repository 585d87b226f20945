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

#include <pthread.h>
#include <time.h>

#include <cerrno>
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

// Mutex and condition straight on POSIX threads: the runtime's own wrappers
// add a call and a branch to every lock, which the lock paths cannot afford.
class PlatformMutex {
  public:
    int init() noexcept { return pthread_mutex_init(&_mutex, nullptr); }
    int destroy() noexcept { return pthread_mutex_destroy(&_mutex); }
    int lock() noexcept { return pthread_mutex_lock(&_mutex); }
    int unlock() noexcept { return pthread_mutex_unlock(&_mutex); }
    int trylock() noexcept { return pthread_mutex_trylock(&_mutex); }
    pthread_mutex_t* native() noexcept { return &_mutex; }

  private:
    pthread_mutex_t _mutex;
};

class PlatformCondition {
  public:
    int init() noexcept {
        pthread_condattr_t attr;
        int status = pthread_condattr_init(&attr);
        if (status != 0) return status;
        status = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (status == 0) status = pthread_cond_init(&_cond, &attr);
        pthread_condattr_destroy(&attr);
        return status;
    }
    int destroy() noexcept { return pthread_cond_destroy(&_cond); }
    int wait(PlatformMutex& mutex) noexcept { return pthread_cond_wait(&_cond, mutex.native()); }
    int timedWait(PlatformMutex& mutex, unsigned int milliseconds) noexcept {
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += milliseconds / 1000;
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        return pthread_cond_timedwait(&_cond, mutex.native(), &deadline);
    }
    int signal() noexcept { return pthread_cond_signal(&_cond); }
    int broadcast() noexcept { return pthread_cond_broadcast(&_cond); }

  private:
    pthread_cond_t _cond;
};

void FailNextThreadCreation(int status);
// The failure injected for this creation (and clears it), or 0.
int TakeInjectedThreadCreationFailure();

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_THREAD_THREAD_PLATFORM_H
