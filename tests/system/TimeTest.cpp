#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "support/child.h"
#include "zolvi/base/Time.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

// Seconds since the epoch from the same wall clock the library reads.
long long wallSeconds() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// "HH:MM:SS" of the instant `seconds` shifted by `offset` seconds, in UTC.
std::string timeOfDay(long long seconds, long long offset) {
    time_t shifted = static_cast<time_t>(seconds + offset);
    tm parts;
    gmtime_r(&shifted, &parts);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

int hourOf(long long seconds, long long offset) {
    time_t shifted = static_cast<time_t>(seconds + offset);
    tm parts;
    gmtime_r(&shifted, &parts);
    return parts.tm_hour;
}

// True when `text` is the time of day of some second in [from, to].
bool isTimeOfDayBetween(const std::string& text, long long from, long long to, long long offset) {
    for (long long s = from; s <= to; ++s) {
        if (text == timeOfDay(s, offset)) return true;
    }
    return false;
}

TEST(TimeTest, GMTIsTheCurrentUtcTimeOfDay) {
    const long long before = wallSeconds();
    const std::string text = Time::GetGMT();
    const long long after = wallSeconds();
    ASSERT_EQ(text.size(), 8u) << text;
    EXPECT_EQ(text[2], ':');
    EXPECT_EQ(text[5], ':');
    EXPECT_TRUE(isTimeOfDayBetween(text, before, after, 0)) << text;
}

// In the child, TZ is set to a fixed zone `ZOLVI_TEST_OFFSET` seconds ahead
// of UTC; the local readings must be UTC shifted by that much.
ZOLVI_CHILD_SCENARIO(time_in_fixed_zone) {
    const long long offset = std::atoll(std::getenv("ZOLVI_TEST_OFFSET"));
    const long long before = wallSeconds();
    const std::string local = Time::GetLocal();
    const int hours = Time::GetHours();
    const int minutes = Time::GetMinutes();
    const int seconds = Time::GetSeconds();
    const long long after = wallSeconds();
    int failures = 0;
    if (!isTimeOfDayBetween(local, before, after, offset)) {
        std::fprintf(stderr, "GetLocal() %s, expected %s..%s\n", local.c_str(),
                     timeOfDay(before, offset).c_str(), timeOfDay(after, offset).c_str());
        ++failures;
    }
    if (hours != hourOf(before, offset) && hours != hourOf(after, offset)) {
        std::fprintf(stderr, "GetHours() %d\n", hours);
        ++failures;
    }
    if (minutes < 0 || minutes > 59 || seconds < 0 || seconds > 60) {
        std::fprintf(stderr, "GetMinutes() %d, GetSeconds() %d\n", minutes, seconds);
        ++failures;
    }
    return failures;
}

// The TZ text of a zone `offset` seconds ahead of UTC (POSIX counts the
// other way round: "ZZZ-2" is two hours ahead).
std::string zoneAhead(long long offset) {
    const long long magnitude = offset < 0 ? -offset : offset;
    char text[32];
    std::snprintf(text, sizeof text, "ZZZ%c%02lld:%02lld:%02lld", offset < 0 ? '+' : '-',
                  magnitude / 3600, magnitude / 60 % 60, magnitude % 60);
    return text;
}

// The offset that makes the local time of day about `target` seconds after
// midnight now, within (-12 h, 12 h].
long long offsetReaching(long long target) {
    long long offset = ((target - wallSeconds()) % 86400 + 86400) % 86400;
    return offset > 43200 ? offset - 86400 : offset;
}

TEST(TimeTest, LocalFollowsTheTimeZone) {
    struct Case {
        const char* name;
        long long offset;
    };
    const Case cases[] = {
        {"two hours ahead of UTC", 7200},
        {"five hours behind UTC", -5 * 3600},
        {"local time near 09:05:03 (leading zeros)", offsetReaching(9 * 3600 + 5 * 60 + 3)},
        {"local time near 23:59:58 (across midnight)", offsetReaching(86400 - 2)},
    };
    for (const Case& c : cases) {
        const std::string zone = zoneAhead(c.offset);
        SCOPED_TRACE(std::string(c.name) + ", TZ=" + zone);
        test::ChildResult child = test::runChild(
            "time_in_fixed_zone", {"TZ=" + zone, "ZOLVI_TEST_OFFSET=" + std::to_string(c.offset)});
        EXPECT_EQ(child.exitCode, 0) << child.err;
    }
}

TEST(TimeTest, CurrentTimeInThreeUnitsAgree) {
    const long long microBefore = Time::GetCurrentTimeMicro();
    const long long millis = Time::GetCurrentTimeMillis();
    const long long seconds = Time::GetCurrentTimeSeconds();
    const long long microAfter = Time::GetCurrentTimeMicro();
    EXPECT_LE(microBefore / 1000, millis);
    EXPECT_LE(millis, microAfter / 1000);
    EXPECT_LE(microBefore / 1000000, seconds);
    EXPECT_LE(seconds, microAfter / 1000000);

    const long long wallBefore = wallSeconds();
    const long long stamp = Time::GetCurrentTimeSeconds();
    const long long wallAfter = wallSeconds();
    EXPECT_LE(wallBefore, stamp);
    EXPECT_LE(stamp, wallAfter);
}

TEST(TimeTest, MonotonicTimeInTwoUnitsAgreesAndNeverGoesBack) {
    long long previous = Time::GetMonotonicTimeNano();
    for (int i = 0; i < 1000; ++i) {
        const long long micro = Time::GetMonotonicTimeMicro();
        const long long nano = Time::GetMonotonicTimeNano();
        ASSERT_LE(previous / 1000, micro);
        ASSERT_LE(micro, nano / 1000);
        previous = nano;
    }
    // The clock of the kernel's own waits: a sleep of 2 ms shows as such.
    const long long before = Time::GetMonotonicTimeMicro();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const long long slept = Time::GetMonotonicTimeMicro() - before;
    EXPECT_GE(slept, 2000);
    EXPECT_LT(slept, 60 * 1000 * 1000);
}

TEST(TimeTest, StopMeasuresFromTheLastStart) {
    ref_ptr<Time> watch = new Time;
    const long long before = Time::GetCurrentTimeMicro();
    const long long unstarted = watch->stop();
    const long long after = Time::GetCurrentTimeMicro();
    EXPECT_LE(before, unstarted);
    EXPECT_LE(unstarted, after);

    watch->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const long long first = watch->stop();
    const long long second = watch->stop();
    EXPECT_GE(first, 1000);
    EXPECT_LE(first, second);
    EXPECT_LT(second, 60 * 1000 * 1000);
}

TEST(TimeTest, CopiesTakeTheStartTimeAndWarn) {
    test::LogCapture log;
    ref_ptr<Time> original = new Time;
    original->start();

    ref_ptr<Time> copy = new Time(*original);
    ref_ptr<Time> assigned = new Time;
    *assigned = *original;
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "WARN: Copy constructor not implemented for Referenced objects",
                  "WARN: Assignment operator not implemented for Referenced objects"}));

    // Measured from the same start, the three readings can only grow.
    const long long fromOriginal = original->stop();
    const long long fromCopy = copy->stop();
    const long long fromAssigned = assigned->stop();
    const long long again = original->stop();
    EXPECT_LE(fromOriginal, fromCopy);
    EXPECT_LE(fromCopy, fromAssigned);
    EXPECT_LE(fromAssigned, again);
    EXPECT_LT(again, 60 * 1000 * 1000);
}

}  // namespace
}  // namespace base
}  // namespace zolvi
