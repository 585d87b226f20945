/*
 * Draws many random values and checks limits that must hold for each draw, then properties that
 * show only over a long run, such as both ends being reached or a spread over the range. The
 * run-based checks are statistical, but the draw counts make a chance failure negligible. The last
 * test reseeds with std::srand and expects a mixed sequence of draws to repeat, so the kind and
 * order of the draws must not vary between runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "zolvi/base/Random.h"

namespace zolvi {
namespace base {
namespace {

const int kDraws = 20000;

TEST(RandomTest, IntegerRanges) {
    // The mustSee pair is narrower than [low, high] where an end needs one exact draw: for a = 10,
    // b = 0 the result 10 is allowed but not demanded, while 0 and 9 must turn up.
    struct Case {
        int a, b;
        int low, high;   // every result lies in [low, high]
        int mustSeeLow;  // values that a run of draws must produce
        int mustSeeHigh;
    };
    const Case cases[] = {
        {0, 10, 0, 9, 0, 9},      // the upper bound is never reached
        {5, 5, 5, 5, 5, 5},       // an empty range gives its bound
        {-10, 0, -10, 0, -9, 0},  // truncation toward zero: -10 only for a zero draw
        {10, 0, 0, 10, 0, 9},     // a > b: between b and a
        {100, 103, 100, 102, 100, 102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("NextInt(" + std::to_string(c.a) + ", " + std::to_string(c.b) + ")");
        std::set<int> seen;
        for (int i = 0; i < kDraws; ++i) {
            int r = Random::NextInt(c.a, c.b);
            ASSERT_GE(r, c.low);
            ASSERT_LE(r, c.high);
            seen.insert(r);
        }
        EXPECT_TRUE(seen.count(c.mustSeeLow));
        EXPECT_TRUE(seen.count(c.mustSeeHigh));
    }
}

TEST(RandomTest, LongRangesUseSixtyFourBits) {
    const long long a = 0, b = 1ll << 40;
    bool aboveThirtyTwoBits = false;
    for (int i = 0; i < 1000; ++i) {
        long long r = Random::NextLong(a, b);
        ASSERT_GE(r, a);
        ASSERT_LT(r, b);
        // About 255 of 256 values below 2^40 need more than 32 bits, so 1000 draws without one
        // mean the high bits are lost.
        if (r > 0xffffffffll) aboveThirtyTwoBits = true;
    }
    EXPECT_TRUE(aboveThirtyTwoBits);

    for (int i = 0; i < 1000; ++i) {
        // The upper bound is allowed here, since truncation toward zero can lift a negative value
        // onto it.
        long long r = Random::NextLong(-5000000000ll, -4000000000ll);
        ASSERT_GE(r, -5000000000ll);
        ASSERT_LE(r, -4000000000ll);
    }
    EXPECT_EQ(Random::NextLong(7, 7), 7);
}

TEST(RandomTest, FloatingPointRangesExcludeTheUpperBound) {
    // The start values lie outside the ranges, so the first draw replaces them.
    double lowestD = 3, highestD = 0;
    float lowestF = 3, highestF = -3;
    for (int i = 0; i < kDraws; ++i) {
        double d = Random::NextDouble(1.0, 2.0);
        ASSERT_GE(d, 1.0);
        ASSERT_LT(d, 2.0);
        lowestD = std::min(lowestD, d);
        highestD = std::max(highestD, d);
        float f = Random::NextFloat(-1.0f, 1.0f);
        ASSERT_GE(f, -1.0f);
        ASSERT_LT(f, 1.0f);
        lowestF = std::min(lowestF, f);
        highestF = std::max(highestF, f);
    }
    // The draws spread over the range, not a corner of it.
    EXPECT_LT(lowestD, 1.01);
    EXPECT_GT(highestD, 1.99);
    EXPECT_LT(lowestF, -0.98f);
    EXPECT_GT(highestF, 0.98f);
}

TEST(RandomTest, BytesAndBitsCoverTheirRange) {
    std::set<int> bytes;
    int trues = 0;
    for (int i = 0; i < kDraws; ++i) {
        bytes.insert(Random::NextByte());
        if (Random::NextBool()) ++trues;
    }
    EXPECT_EQ(bytes.size(), 256u);
    // Of 20000 draws, more than 5000 and fewer than 15000 must be true.
    EXPECT_GT(trues, kDraws / 4);
    EXPECT_LT(trues, kDraws * 3 / 4);
}

TEST(RandomTest, SequenceFollowsTheProgramsSeed) {
    auto run = [] {
        std::vector<long long> values;
        for (int i = 0; i < 50; ++i) {
            values.push_back(Random::NextInt(0, 1000000));
            values.push_back(Random::NextLong(0, 1ll << 50));
            values.push_back(Random::NextByte());
        }
        return values;
    };
    std::srand(12345);
    const std::vector<long long> first = run();
    // Reseed directly before run(): a draw in between would shift the sequence.
    std::srand(12345);
    EXPECT_EQ(run(), first);
    std::srand(54321);
    EXPECT_NE(run(), first);
}

}  // namespace
}  // namespace base
}  // namespace zolvi
