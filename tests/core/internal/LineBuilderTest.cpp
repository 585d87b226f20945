#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/report.h"
#include "support/log_capture.h"
#include "zolvi/base/Error.h"

namespace zolvi {
namespace base {
namespace {

using detail::FixedLine;

TEST(LineBuilderTest, JoinsTextAndNumbersAndCutsAtItsCapacity) {
    FixedLine<16> line;
    line << "n=" << 42 << " u=" << 7u << " " << -3LL;
    EXPECT_STREQ(line.c_str(), "n=42 u=7 -3");
    line << std::string("abcdefgh") << static_cast<const char*>(nullptr);
    // 15 characters and the end: what does not fit is dropped.
    EXPECT_STREQ(line.c_str(), "n=42 u=7 -3abcd");
    EXPECT_EQ(line.size(), 15u);
    line << "more" << 12345;
    EXPECT_STREQ(line.c_str(), "n=42 u=7 -3abcd");
}

TEST(LineBuilderTest, FormatsWithinTheRoomLeft) {
    struct Case {
        const char* start;
        const char* expected;
    };
    for (const Case& c : {Case{"", "x=12 y"}, Case{"abc", "abcx=12"}, Case{"abcdefg", "abcdefg"}}) {
        SCOPED_TRACE(c.start);
        FixedLine<8> line;
        line << c.start;
        line.format("x=%d %s", 12, "y");
        EXPECT_STREQ(line.c_str(), c.expected);
        EXPECT_EQ(line.size(), std::strlen(c.expected));
    }
}

TEST(LineBuilderTest, TrimsBlanksAndAFinalStop) {
    detail::FailureLine line;
    line << "Could not open. "
         << " ";
    line.trimEnd();
    EXPECT_STREQ(line.c_str(), "Could not open.");
    line.trimEnd(true);
    EXPECT_STREQ(line.c_str(), "Could not open");
    line.trimEnd(true);
    EXPECT_STREQ(line.c_str(), "Could not open");
}

TEST(LineBuilderTest, ReportsAndRecordsTheLineWithItsCode) {
    test::LogCapture log;
    Error::Clear();
    detail::FailureLine line;
    line << "WARN: Could not use '"
         << "x"
         << "'. ";
    line.errorText(ENOENT);
    line.report(WARN, ENOENT);
    const std::string expected = std::string("WARN: Could not use 'x'. ") + std::strerror(ENOENT);
    EXPECT_EQ(log.lines(), std::vector<std::string>{expected});
    EXPECT_EQ(Error::LastCode(), ENOENT);
    EXPECT_EQ(Error::LastMessage(), expected);

    detail::FailureLine silent;
    silent << "WARN: nothing logged";
    silent.record(EINVAL);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    EXPECT_EQ(Error::LastCode(), EINVAL);
    EXPECT_EQ(Error::LastMessage(), "WARN: nothing logged");
}

TEST(LineBuilderTest, ALongLineIsRecordedUpToWhatErrorKeeps) {
    test::LogCapture log;
    detail::NamingLine line;
    const std::string name(3000, 'n');
    line << "WARN: The name '" << name << "' is refused";
    line.report(WARN, EINVAL);
    const std::string whole = "WARN: The name '" + name + "' is refused";
    EXPECT_EQ(log.lines(), std::vector<std::string>{whole});  // logged whole
    EXPECT_EQ(Error::LastMessage(), whole.substr(0, detail::kFailureLineCapacity - 1));
}

}  // namespace
}  // namespace base
}  // namespace zolvi
