/*
 * Checks that Uuid objects are unique when generated, also from several threads at once, and that
 * building one from raw bytes, copying it and changing single bytes are reflected in its text and
 * comparisons. Text serves as the common measure: the threads hand their identifiers over as
 * strings, and the byte cases compare against a fixed string.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "zolvi/base/Uuid.h"

namespace zolvi {
namespace base {
namespace {

// Accepts lower-case hex digits only, with hyphens at offsets 8, 13, 18 and 23; an upper-case
// digit makes it false.
bool isCanonicalText(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

TEST(UuidTest, GeneratedIdentifiersAreDistinctAndCanonical) {
    Uuid a, b;
    EXPECT_NE(a, b);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(isCanonicalText(a.toString())) << a.toString();
    EXPECT_NE(a.toString(), b.toString());
}

TEST(UuidTest, GenerationFromManyThreadsStaysUnique) {
    const int kThreads = 4, kEach = 2000;
    // Sized before the threads start, so the outer vector never moves, and each thread appends
    // only to its own inner list; no lock is needed.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kEach; ++i) made[t].push_back(Uuid().toString());
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<std::string> all;
    for (const std::vector<std::string>& list : made) all.insert(list.begin(), list.end());
    // A repeated identifier would collapse in the set and leave fewer than 8000.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(UuidTest, FromBytes) {
    unsigned char bytes[20];
    // Index 15 gives 0xff, and from 16 on the cast wraps: 0x110 becomes 0x10.
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(0x11 * i);
    struct Case {
        unsigned int size;
        const char* text;
        std::vector<std::string> log;
    };
    // A wrong size is logged but still yields a value: 20 bytes are cut to the first 16, and 4
    // bytes are filled up with zeros.
    const Case cases[] = {
        {16, "00112233-4455-6677-8899-aabbccddeeff", {}},
        {20,
         "00112233-4455-6677-8899-aabbccddeeff",
         {"FATAL: Can not create UUID from 20 bytes data (expected 16)"}},
        {4,
         "00112233-0000-0000-0000-000000000000",
         {"FATAL: Can not create UUID from 4 bytes data (expected 16)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        test::LogCapture log;
        Uuid u(bytes, c.size);
        EXPECT_EQ(log.lines(), c.log);
        EXPECT_EQ(u.toString(), c.text);
        EXPECT_EQ(u.ptr()[0], 0x00);
        EXPECT_EQ(u[3], 0x33);
    }
}

TEST(UuidTest, CopiesCompareEqualAndBytesAreModifiable) {
    Uuid original;
    Uuid copy(original);
    EXPECT_EQ(copy, original);
    Uuid assigned;
    assigned = original;
    EXPECT_EQ(assigned, original);
    EXPECT_EQ(assigned.toString(), original.toString());

    copy[3] = 0x7f;
    EXPECT_EQ(copy.toString().substr(6, 2), "7f");
    EXPECT_EQ(copy.ptr()[3], 0x7f);
    const Uuid& constant = copy;
    EXPECT_EQ(constant[3], 0x7f);
    EXPECT_EQ(constant.ptr(), copy.ptr());
    // Any single byte makes a difference, the last one included.
    Uuid other(original);
    other[15] = static_cast<unsigned char>(other[15] ^ 1);
    EXPECT_NE(other, original);
}

}  // namespace
}  // namespace base
}  // namespace zolvi
