// Time.cpp: clock readings through the runtime's time facility.
#include "zolvi/base/Time.h"

#include <apr_time.h>

#include <cstdio>

#include "core/monotonic_clock.h"

namespace zolvi {
namespace base {

namespace {

std::string formatTimeOfDay(const apr_time_exp_t& t) {
    char text[16];
    // Two-digit fields fill 8 characters plus the terminating zero, as in 09:05:07, so 16 bytes
    // leave room to spare.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

apr_time_exp_t localNow() {
    apr_time_exp_t t;
    apr_time_exp_lt(&t, apr_time_now());
    return t;
}

}  // namespace

Time::Time() : _startTime(0) {}

// The copy keeps the start reading, so stop() on it measures from the same moment as on the
// source.
Time::Time(const Time& other) : Referenced(other), _startTime(other._startTime) {}

Time& Time::operator=(const Time& other) {
    Referenced::operator=(other);
    _startTime = other._startTime;
    return *this;
}

Time::~Time() {}

const std::string Time::GetGMT() {
    apr_time_exp_t t;
    apr_time_exp_gmt(&t, apr_time_now());
    return formatTimeOfDay(t);
}

const std::string Time::GetLocal() { return formatTimeOfDay(localNow()); }

// Each getter reads the clock anew, so separate calls can straddle a change: hours read at
// 10:59:59 and minutes a second later give 10 and 0.
int Time::GetHours() { return localNow().tm_hour; }

int Time::GetMinutes() { return localNow().tm_min; }

int Time::GetSeconds() { return localNow().tm_sec; }

long long Time::GetCurrentTimeMicro() { return apr_time_now(); }

long long Time::GetCurrentTimeMillis() { return apr_time_now() / 1000; }

long long Time::GetCurrentTimeSeconds() { return apr_time_now() / 1000 / 1000; }

long long Time::GetMonotonicTimeMicro() { return detail::MonotonicNanos() / 1000; }

long long Time::GetMonotonicTimeNano() { return detail::MonotonicNanos(); }

void Time::start() { _startTime = apr_time_now(); }

// Microseconds of wall-clock time, so a clock set back in between shortens the result or makes it
// negative. The start is kept, so repeated calls measure from the same point; without start() it
// is 0 and the result counts from 1970.
long long Time::stop() { return apr_time_now() - _startTime; }

}  // namespace base
}  // namespace zolvi
