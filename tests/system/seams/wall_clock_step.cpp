// wall_clock_step.cpp: a wall clock that jumps, for the system tests.
//
// Linked into the test executable, these definitions of clock_gettime,
// gettimeofday and time take the place of the C library's for the
// executable and for every library it loads: this library, the runtime
// underneath, the C++ standard library. With ZOLVI_TEST_WALL_CLOCK_STEP=<s>
// in the environment, every reading of the wall clock comes out <s> seconds
// later than the reading before it (earlier, for a negative <s>), as if the
// clock were set between any two readings. Code that takes a deadline from
// the wall clock then ends its wait at once or never; code that measures on
// the monotonic clock sees nothing. The monotonic and the other clocks read
// as they are, and without the variable the wall clock does too.
//
// The clocks are read with the system call itself: the C library's own
// entry points are the ones replaced here.
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

long long g_step = 0;
std::atomic<long long> g_offset{0};

__attribute__((constructor(101))) void readStep() {
    if (const char* step = std::getenv("ZOLVI_TEST_WALL_CLOCK_STEP")) g_step = std::atoll(step);
}

bool isWallClock(clockid_t clock) {
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_TAI;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) noexcept {
    const long result = syscall(SYS_clock_gettime, clock, now);
    if (result == 0 && g_step != 0 && isWallClock(clock)) {
        now->tv_sec += g_offset.fetch_add(g_step, std::memory_order_relaxed) + g_step;
    }
    return static_cast<int>(result);
}

extern "C" int gettimeofday(struct timeval* now, void* zone) noexcept {
    (void)zone;
    timespec wall;
    const int result = clock_gettime(CLOCK_REALTIME, &wall);
    if (result == 0) {
        now->tv_sec = wall.tv_sec;
        now->tv_usec = wall.tv_nsec / 1000;
    }
    return result;
}

extern "C" time_t time(time_t* now) noexcept {
    timespec wall;
    if (clock_gettime(CLOCK_REALTIME, &wall) != 0) return static_cast<time_t>(-1);
    if (now) *now = wall.tv_sec;
    return wall.tv_sec;
}
