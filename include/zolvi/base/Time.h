/// \file
/// \brief The time of day, the time since the Unix epoch, a monotonic clock, a stopwatch.

/// \class zolvi::base::Time
/// \brief The time of day, the current time since the Unix epoch, a clock
/// that only moves forward, and a stopwatch.
///
/// The times of day, the times since the epoch and the stopwatch come from
/// the system's wall clock (microseconds since 1970-01-01 00:00:00 UTC), not
/// from a monotonic clock: when the clock is set back, later readings are
/// smaller and a stopwatch can read negative. To measure a duration or a
/// time-out, take GetMonotonicTimeMicro() or GetMonotonicTimeNano() at both
/// ends instead: that clock is never set, so the difference is the time that
/// passed whatever happens to the time of day. Every time-out the library
/// measures itself (Condition, SafeFIFO, Thread::timedJoin, ThreadPool,
/// NamedSemaphore, Socket, Process and its pipes) runs on that clock.
/// Local time follows the process's time zone (TZ), daylight saving included.
/// Nothing here writes to the log, except the copy warnings of Referenced,
/// and nothing fails: Error (Error.h) is never set.
///
/// Thread safety: the static operations may be called from any thread. A Time
/// object has no lock: one object used by several threads needs outside
/// locking around start().
#ifndef ZOLVI_BASE_TIME_H
#define ZOLVI_BASE_TIME_H

#include <string>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

class ZOLVI_BASE_EXPORT Time : public Referenced {
  public:
    /// A stopwatch that was never started (start time 0).
    Time();
    ///@{
    /// Write Referenced's copy warning, then take over `other`'s start time.
    Time(const Time& other);
    Time& operator=(const Time& other);
    ///@}

    /// The current time of day in UTC as "HH:MM:SS" (two digits each; no
    /// date, no fraction, no zone).
    static const std::string GetGMT();
    /// The current local time of day in the same form.
    static const std::string GetLocal();

    ///@{
    /// The current local hour (0..23), minute (0..59) and second of the
    /// minute (0..59, 60 during a leap second). Each call reads the clock
    /// anew, so three calls may see different seconds.
    static int GetHours();
    static int GetMinutes();
    static int GetSeconds();
    ///@}

    ///@{
    /// The current time since the epoch in microseconds, in milliseconds and
    /// in seconds (remainders dropped).
    static long long GetCurrentTimeMicro();
    static long long GetCurrentTimeMillis();
    static long long GetCurrentTimeSeconds();
    ///@}

    ///@{
    /// The system's monotonic clock (CLOCK_MONOTONIC) in microseconds and in
    /// nanoseconds: readings never decrease, setting the time of day does
    /// not move them, and their origin is an unspecified point in the past
    /// (on Linux, the boot; the clock stands still while the machine is
    /// suspended). Only the difference of two readings in the same boot
    /// means something; it is not a time of day and not comparable with
    /// GetCurrentTimeMicro(). Does not block, never fails.
    static long long GetMonotonicTimeMicro();
    static long long GetMonotonicTimeNano();
    ///@}

    /// Remembers the current time of day as the start; may be called again
    /// to move the start.
    void start();
    /// Microseconds since the last start(); the start stays, so successive
    /// calls measure from the same point. On a stopwatch never started, the
    /// current time since the epoch. Both ends are wall-clock readings, so a
    /// change of the time of day in between is part of the result (negative
    /// when the clock was set back); see GetMonotonicTimeMicro().
    long long stop();

  protected:
    ~Time() override;

  private:
    /// Microseconds since the epoch at the last start(); 0 before.
    long long _startTime;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_TIME_H
