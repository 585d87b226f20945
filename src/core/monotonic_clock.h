// monotonic_clock.h: the one clock behind every time-out and deadline the
// library measures.
//
// CLOCK_MONOTONIC counts from an unspecified point and is never set: when
// the time of day is changed (by hand, by NTP stepping it), a deadline
// taken from it neither comes early nor moves away. Its rate follows NTP's
// slewing, which keeps a bounded wait close to the length asked for. The
// wall clock (Time::GetCurrentTimeMicro) is for stamping events, never for
// measuring a wait.
#ifndef ZOLVI_SRC_CORE_MONOTONIC_CLOCK_H
#define ZOLVI_SRC_CORE_MONOTONIC_CLOCK_H

#include <time.h>

#include <cstdint>

namespace zolvi {
namespace base {
namespace detail {

// Nanoseconds on the monotonic clock.
inline std::int64_t MonotonicNanos() noexcept {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The monotonic time `milliseconds` from now, in the form of the kernel's
// absolute timed waits (pthread_cond_timedwait on a condition set to
// CLOCK_MONOTONIC, sem_clockwait with CLOCK_MONOTONIC).
inline timespec MonotonicDeadlineAfter(unsigned int milliseconds) noexcept {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_CORE_MONOTONIC_CLOCK_H
