/*
 * Checks the string helpers through tables of inputs and expected results, with a trace that names
 * the failing row. The 8-bit operations are checked by their results, including what happens to an
 * output argument that already holds something. The operations without an implementation are
 * checked by their empty or zero result together with the one warning they log, which a LogCapture
 * around the call picks up.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "zolvi/base/StringUtils.h"

namespace zolvi {
namespace base {
namespace {

using Fields = std::vector<std::string>;

TEST(StringUtilsTest, Split) {
    struct Case {
        std::string text;
        std::string separators;
        Fields expected;
    };
    // Empty fields are dropped, so runs of separators and separators at either end add nothing:
    // "a,b;;c" gives three fields and ",,," gives none.
    const Case cases[] = {
        {"a,b;;c", ",;", {"a", "b", "c"}},
        {",,a,,", ",", {"a"}},
        {",,,", ",", {}},
        {"one", ",", {"one"}},
        {" usr  local bin ", " ", {"usr", "local", "bin"}},
        // The separators are a set of characters, not a separator text.
        {"a<>b><c", "<>", {"a", "b", "c"}},
        // A zero byte ends the text.
        {std::string("a,b\0c,d", 7), ",", {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" at \"" + c.separators + "\"");
        // Old content makes sure that Split replaces the output and does not append to it, even
        // when no field is found.
        Fields out = {"left", "over"};
        EXPECT_EQ(StringUtils::Split(c.text, c.separators, out), c.expected.size());
        EXPECT_EQ(out, c.expected);
    }
}

// An empty text or an empty separator set returns 0 before the output is cleared, unlike ",,,",
// which has no fields either but empties it.
TEST(StringUtilsTest, SplitOfNothingLeavesTheOutputAlone) {
    const Fields before = {"kept"};
    Fields out = before;
    EXPECT_EQ(StringUtils::Split("", ",", out), 0u);
    EXPECT_EQ(out, before);
    EXPECT_EQ(StringUtils::Split("a,b", "", out), 0u);
    EXPECT_EQ(out, before);
}

TEST(StringUtilsTest, NaturalOrderComparison) {
    struct Case {
        std::string a, b;
        int compare;
        int compareIgnoreCase;
    };
    // Digit runs compare by value, so "file2" sorts before "file10" although '2' is greater than
    // '1'. The results are exactly -1, 0 or 1, not just a sign.
    const Case cases[] = {
        {"file2", "file10", -1, -1},
        {"file10", "file2", 1, 1},
        {"abc", "abd", -1, -1},
        {"abc", "abc", 0, 0},
        {"a b", "ab", 0, 0},  // white space is skipped
        {"ABC", "abc", -1, 0},
        {"File2", "file10", -1, -1},
        {"img12", "img10", 1, 1},
        // A run with a leading zero compares digit by digit, as a fraction.
        {"a01", "a1", -1, -1},
        {"v1.05", "v1.5", -1, -1},
        {"", "a", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.a + "\" vs \"" + c.b + "\"");
        EXPECT_EQ(StringUtils::Compare(c.a, c.b), c.compare);
        EXPECT_EQ(StringUtils::CompareIgnoreCase(c.a, c.b), c.compareIgnoreCase);
        // Equality follows the comparison, so texts that differ in white space alone count as
        // equal.
        EXPECT_EQ(StringUtils::EqualsIgnoreCase(c.a, c.b), c.compareIgnoreCase == 0);
    }
    EXPECT_TRUE(StringUtils::EqualsIgnoreCase("A B", "ab"));
}

TEST(StringUtilsTest, Ends) {
    struct Case {
        std::string text, suffix;
        bool expected;
    };
    // The match is case-sensitive and tied to the end of the text. An empty suffix fits any text,
    // and a suffix longer than the text does not fit.
    const Case cases[] = {
        {"library.dll", ".dll", true},
        {"x", ".dll", false},
        {"", "", true},
        {"", "/", false},
        {"abc", "", true},
        {"library.DLL", ".dll", false},
        {".dll", ".dll", true},
        {"dll", ".dll", false},
        {"a.dll.so", ".dll", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" ends with \"" + c.suffix + "\"");
        EXPECT_EQ(StringUtils::Ends(c.text, c.suffix), c.expected);
    }
}

TEST(StringUtilsTest, WString2StringNarrowsUnitByUnit) {
    std::string out = "previous content";
    // Units up to 0xFF keep their value as one byte and larger ones become a space: 0x263A and
    // 0x0100 turn into spaces, 0x00FF stays. No multi-byte encoding takes place, so the length is
    // kept.
    StringUtils::WString2String(out, String16{0x41, 0xE9, 0x263A, 0x00FF, 0x0100});
    EXPECT_EQ(out, std::string("A\xE9 \xFF "));
    StringUtils::WString2String(out, String16());
    EXPECT_EQ(out, "");
}

TEST(StringUtilsTest, UnimplementedOperationsOnlyWarn) {
    using Utils16 = StringUtilsTempl<String16>;
    const String16 text{'a', ',', 'b'};
    const String16 comma{','};
    // Holds one element so that the Split row can tell an untouched output from a cleared one.
    std::vector<String16> out16 = {text};
    struct Case {
        const char* line;
        std::function<bool()> returnsEmpty;
    };
    const Case cases[] = {
        {"WARN: StringUtils::Replace(ansi string) not implemented",
         [] { return StringUtils::Replace("abc", "b", "x").empty(); }},
        {"WARN: StringUtils::Split(unicode string) not implemented",
         [&] { return Utils16::Split(text, comma, out16) == 0 && out16.size() == 1; }},
        {"WARN: StringUtils::Replace(unicode string) not implemented",
         [&] { return Utils16::Replace(text, comma, text).empty(); }},
        {"WARN: StringUtils::Compare(unicode string) not implemented",
         [&] { return Utils16::Compare(text, comma) == 0; }},
        {"WARN: StringUtils::CompareIgnoreCase(unicode string) not implemented",
         [&] { return Utils16::CompareIgnoreCase(text, comma) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A new capture per row keeps the warnings of earlier rows out of the comparison.
        test::LogCapture log;
        EXPECT_TRUE(c.returnsEmpty());
        EXPECT_EQ(log.lines(), Fields{c.line});
    }
}

}  // namespace
}  // namespace base
}  // namespace zolvi
