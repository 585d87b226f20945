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
//  - FutexWait(word, expected, timeout) and FutexWake(word, count): a
//    32-bit word that threads of this process sleep on. FutexWait puts the
//    calling thread to sleep only if the word still holds `expected` when
//    it goes to sleep (tested and slept on as one step, so a wake after a
//    change of the word is never lost) and returns when woken, when the
//    timeout ran out, on a signal, or for no reason at all: callers test
//    their state again in a loop. FutexWake wakes up to `count` threads
//    asleep on the word. Neither allocates or fails in a way callers must
//    handle.
//  - CpuRelax(): a hint for a spin-wait loop (lets the other hardware
//    thread of the core run, saves power). Deadlines are taken from the
//    monotonic clock of core/monotonic_clock.h, which the time of day does
//    not move.
//  - ProcessorsAvailable(): how many processors the calling process may
//    run on (its affinity), or 0 when the system will not say.
//  - HandOverRelease(address) and HandOverAcquire(address): tell a race
//    detector in the program that what the releasing thread did before the
//    release happens-before what the acquiring thread does after an acquire
//    of the same address. The library's own hand-overs (futex words,
//    atomics in a ring) are invisible to a detector that instruments the
//    program but not the library; these make them visible. Without a
//    detector they cost a predictable branch.
#ifndef ZOLVI_SRC_THREAD_THREAD_PLATFORM_H
#define ZOLVI_SRC_THREAD_THREAD_PLATFORM_H

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "core/monotonic_clock.h"

// ThreadSanitizer's entry points for synchronisation it cannot see. Weak: in
// a program without it they stay null, and the calls below are skipped. A
// library built with the sanitizer itself sees its own atomics and needs
// none of this.
#if defined(__SANITIZE_THREAD__)
#define ZOLVI_TSAN_LIBRARY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZOLVI_TSAN_LIBRARY 1
#endif
#endif
#ifndef ZOLVI_TSAN_LIBRARY
extern "C" void __tsan_acquire(void* address) __attribute__((weak));
extern "C" void __tsan_release(void* address) __attribute__((weak));
#endif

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
        const timespec deadline = MonotonicDeadlineAfter(milliseconds);
        return pthread_cond_timedwait(&_cond, mutex.native(), &deadline);
    }
    int signal() noexcept { return pthread_cond_signal(&_cond); }
    int broadcast() noexcept { return pthread_cond_broadcast(&_cond); }

  private:
    pthread_cond_t _cond;
};

// The futex call has no wrapper in the C library. Private futexes: the words
// are never shared with another process, which spares the kernel a lookup
// of the mapping.
//
// `timeoutNanos` below 0 waits without a limit. Answers 0 when woken, or the
// errno of the call: EAGAIN (the word did not hold `expected`), ETIMEDOUT,
// EINTR.
inline int FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                     std::int64_t timeoutNanos) noexcept {
    timespec timeout;
    timespec* limit = nullptr;
    if (timeoutNanos >= 0) {
        timeout.tv_sec = static_cast<time_t>(timeoutNanos / 1000000000);
        timeout.tv_nsec = static_cast<long>(timeoutNanos % 1000000000);
        limit = &timeout;
    }
    // std::atomic<uint32_t> has the layout of a uint32_t, which the kernel
    // reads.
    const long result = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word),
                                FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
    return result == 0 ? 0 : errno;
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

inline void FutexWake(std::atomic<std::uint32_t>* word, int count) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

inline void FutexWakeAll(std::atomic<std::uint32_t>* word) noexcept { FutexWake(word, INT_MAX); }

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

inline void HandOverRelease(const void* address) noexcept {
#ifndef ZOLVI_TSAN_LIBRARY
    if (__builtin_expect(__tsan_release != nullptr, 0)) __tsan_release(const_cast<void*>(address));
#else
    (void)address;
#endif
}

inline void HandOverAcquire(const void* address) noexcept {
#ifndef ZOLVI_TSAN_LIBRARY
    if (__builtin_expect(__tsan_acquire != nullptr, 0)) __tsan_acquire(const_cast<void*>(address));
#else
    (void)address;
#endif
}

// The processors of the process's affinity mask, read with a mask large
// enough for the machine; 0 when the system will not say.
inline unsigned int ProcessorsAvailable() noexcept {
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int result = sched_getaffinity(0, size, set);
        const int count = result == 0 ? CPU_COUNT_S(size, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (result == 0) return static_cast<unsigned int>(count);
        if (error != EINVAL) return 0;  // EINVAL: the mask was too small
    }
    return 0;
}

// The monotonic time `milliseconds` from now.
inline std::int64_t DeadlineAfter(unsigned int milliseconds) noexcept {
    return MonotonicNanos() + static_cast<std::int64_t>(milliseconds) * 1000000;
}

// For tests: the thread creation after the next `after` ones fails with
// `status`.
void FailNextThreadCreation(int status, int after = 0);
// The failure injected for this creation (and clears it), or 0.
int TakeInjectedThreadCreationFailure();
// For tests: called by Thread::start() between the creation of the
// platform thread and its recording (null: nothing is called).
void SetThreadCreatedHook(void (*hook)(void* context), void* context);

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_THREAD_THREAD_PLATFORM_H
