/*
 * Checks the string helpers for 8-bit and 16-bit text: splitting, replacing, natural-order
 * comparison, suffixes, and conversion between UTF-8 and UTF-16. Tables of cases fix the expected
 * results, including what happens to an output that already has content and what a refused
 * conversion logs. Two randomized tests go further: one holds the 16-bit helpers to the results of
 * the 8-bit ones on ASCII text, the other holds the conversions to Python's codecs. Both use fixed
 * seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/StringUtils.h"

namespace zolvi {
namespace base {
namespace {

using Fields = std::vector<std::string>;

// Empty fields are dropped, so the two adjacent separators in "a,b;;c" still give three fields.
// The result is the number of fields stored.
TEST(StringUtilsTest, Split) {
    struct Case {
        std::string text;
        std::string separators;
        Fields expected;
    };
    // A text made up of separators gives no fields but still clears the output, unlike an empty
    // text, which the next test covers.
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
        // The output starts with two stale entries, so a Split that appended to them would fail
        // the comparison.
        Fields out = {"left", "over"};
        EXPECT_EQ(StringUtils::Split(c.text, c.separators, out), c.expected.size());
        EXPECT_EQ(out, c.expected);
    }
}

// With an empty text or an empty set of separators, Split returns 0 before touching the output. A
// caller cannot take a result of 0 as proof that the output is empty.
TEST(StringUtilsTest, SplitOfNothingLeavesTheOutputAlone) {
    const Fields before = {"kept"};
    Fields out = before;
    EXPECT_EQ(StringUtils::Split("", ",", out), 0u);
    EXPECT_EQ(out, before);
    EXPECT_EQ(StringUtils::Split("a,b", "", out), 0u);
    EXPECT_EQ(out, before);
}

// Runs of digits compare by value: "file2" comes before "file10" because 2 < 10, though the
// character '2' is greater than '1'. The results are exactly -1, 0 or 1, not just a sign.
TEST(StringUtilsTest, NaturalOrderComparison) {
    struct Case {
        std::string a, b;
        int compare;
        int compareIgnoreCase;
    };
    // In "File2" against "file10" the two columns agree for different reasons: with case, 'F'
    // sorts before 'f'; without it, 2 is less than 10.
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
        // Equality must follow from the comparison, so texts that differ only in white space or
        // case are equal as well.
        EXPECT_EQ(StringUtils::EqualsIgnoreCase(c.a, c.b), c.compareIgnoreCase == 0);
    }
    EXPECT_TRUE(StringUtils::EqualsIgnoreCase("A B", "ab"));
}

// The match is exact in case. An empty suffix fits any text, even an empty one, and a suffix
// longer than the text does not fit.
TEST(StringUtilsTest, Ends) {
    struct Case {
        std::string text, suffix;
        bool expected;
    };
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
    // Units up to 0xFF become the byte of the same value, while 0x263A and 0x0100, which do not
    // fit in a byte, become a blank each.
    StringUtils::WString2String(out, String16{0x41, 0xE9, 0x263A, 0x00FF, 0x0100});
    EXPECT_EQ(out, std::string("A\xE9 \xFF "));
    // Empty input clears the output here, whereas Split leaves it as it was.
    StringUtils::WString2String(out, String16());
    EXPECT_EQ(out, "");
}

// --- Replace ------------------------------------------------------------------

TEST(StringUtilsTest, ReplaceEveryOccurrenceLeftToRight) {
    // The search resumes behind each match: in "aaa" the match at 0 takes two characters and
    // leaves one 'a', giving "ba". For the same reason replacing "a" by "aa" ends after one step.
    struct Case {
        std::string text, from, to, expected;
    };
    const Case cases[] = {
        {"a.b.c", ".", "/", "a/b/c"},
        {"aaa", "aa", "b", "ba"},  // no overlap, from the left
        {"aaaa", "aa", "b", "bb"},
        {"abc", "", "x", "abc"},  // an empty `from`: unchanged
        {"", "a", "b", ""},
        {"abc", "abc", "", ""},
        {"a", "a", "aa", "aa"},  // what `to` brings is not searched again
        {"xyz", "q", "r", "xyz"},
        {"${HOME}/${HOME}", "${HOME}", "/root", "/root//root"},
        {"καλημέρα κόσμε", "κ", "Κ", "Καλημέρα Κόσμε"},
        {"привет, мир", "мир", "world", "привет, world"},
        {"東京と京都", "京", "[京]", "東[京]と[京]都"},
        {"a😀b😀", "😀", ":)", "a:)b:)"},
        {std::string("a\0b\0c", 5), std::string("\0", 1), "-", "a-b-c"},  // zeros too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\": \"" + c.from + "\" -> \"" + c.to + "\"");
        // A new capture for each case starts at the current end of the log, so a line is blamed on
        // the case that wrote it. Replace must log nothing, even for an empty `from`.
        test::LogCapture log;
        EXPECT_EQ(StringUtils::Replace(c.text, c.from, c.to), c.expected);
        EXPECT_EQ(log.lines(), Fields());
    }
}

// --- 16-bit text ------------------------------------------------------------------

using Utils16 = StringUtilsTempl<String16>;
using Fields16 = std::vector<String16>;

// String16 holds unsigned short units, not char16_t, so u"" literals are copied unit by unit. A
// surrogate pair stays two units.
String16 u16(const std::u16string& text) { return String16(text.begin(), text.end()); }

// ASCII text as 16-bit text, unit for byte.
String16 widen(const std::string& text) { return String16(text.begin(), text.end()); }

// Makes 16-bit text readable in failure messages. Replacement mode is needed because some cases
// contain lone surrogates, which the strict mode would refuse.
std::string show(const String16& text) {
    std::string out;
    StringUtils::Utf16ToUtf8(out, text, StringUtils::REPLACE_INVALID);
    return out;
}

TEST(StringUtilsTest, Split16) {
    struct Case {
        String16 text, separators;
        Fields16 expected;
    };
    // A separator such as the ideographic comma is a single unit here though it takes three bytes
    // in UTF-8. The emoji fields show that a surrogate pair is not cut in half.
    const Case cases[] = {
        {u16(u"a,b;;c"), u16(u",;"), {u16(u"a"), u16(u"b"), u16(u"c")}},
        {u16(u",,a,,"), u16(u","), {u16(u"a")}},
        {u16(u",,,"), u16(u","), {}},
        {u16(u"α β  γ"), u16(u" "), {u16(u"α"), u16(u"β"), u16(u"γ")}},
        {u16(u"один;два,три"), u16(u",;"), {u16(u"один"), u16(u"два"), u16(u"три")}},
        {u16(u"東京、大阪、、京都"), u16(u"、"), {u16(u"東京"), u16(u"大阪"), u16(u"京都")}},
        {u16(u"😀|😃"), u16(u"|"), {u16(u"😀"), u16(u"😃")}},
        // A zero unit ends the text.
        {String16{'a', ',', 'b', 0, 'c', ',', 'd'}, u16(u","), {u16(u"a"), u16(u"b")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + show(c.text) + "\" at \"" + show(c.separators) + "\"");
        Fields16 out = {u16(u"left"), u16(u"over")};
        EXPECT_EQ(Utils16::Split(c.text, c.separators, out), c.expected.size());
        EXPECT_EQ(out, c.expected);
    }
    // Nothing to split: the output is left alone (a zero ends the set too).
    const Fields16 before = {u16(u"kept")};
    // In the last pair the set of separators starts with a zero, so it counts as empty and its
    // comma is not used.
    for (const auto& nothing :
         {std::make_pair(String16(), u16(u",")), std::make_pair(u16(u"a,b"), String16()),
          std::make_pair(u16(u"a,b"), String16{0, ','})}) {
        Fields16 out = before;
        EXPECT_EQ(Utils16::Split(nothing.first, nothing.second, out), 0u);
        EXPECT_EQ(out, before);
    }
}

// A zero unit is ordinary text for Replace and can itself be searched for, while Split and Compare
// stop at it.
TEST(StringUtilsTest, Replace16) {
    struct Case {
        String16 text, from, to, expected;
    };
    const Case cases[] = {
        {u16(u"aaa"), u16(u"aa"), u16(u"b"), u16(u"ba")},
        {u16(u"abc"), String16(), u16(u"x"), u16(u"abc")},
        {u16(u"Ωμέγα ωμέγα"), u16(u"μέγα"), u16(u"MEGA"), u16(u"ΩMEGA ωMEGA")},
        {u16(u"Москва"), u16(u"ква"), u16(u"-"), u16(u"Мос-")},
        {u16(u"中文中文"), u16(u"文"), u16(u"国"), u16(u"中国中国")},
        {u16(u"x😀y😀"), u16(u"😀"), u16(u"🎉"), u16(u"x🎉y🎉")},
        {String16{'a', 0, 'b'}, String16{0}, u16(u"_"), u16(u"a_b")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + show(c.text) + "\"");
        EXPECT_EQ(Utils16::Replace(c.text, c.from, c.to), c.expected);
    }
}

TEST(StringUtilsTest, NaturalOrderComparison16) {
    struct Case {
        String16 a, b;
        int compare;
        int compareIgnoreCase;
    };
    // Case is mapped one character to one, so "ß" is compared as itself and sorts after "SS". With
    // case, the first differing letter decides: in "Привет" the small second letter has the higher
    // code point, hence 1.
    const Case cases[] = {
        {u16(u"file2"), u16(u"file10"), -1, -1},
        {u16(u"a b"), u16(u"ab"), 0, 0},
        {u16(u"ABC"), u16(u"abc"), -1, 0},
        {u16(u"a01"), u16(u"a1"), -1, -1},
        {u16(u"ΣΊΣΥΦΟΣ"), u16(u"σίσυφος"), -1, 0},  // final sigma maps as sigma
        {u16(u"Привет"), u16(u"ПРИВЕТ"), 1, 0},
        {u16(u"Ёлка"), u16(u"ёлка"), -1, 0},
        {u16(u"文件2"), u16(u"文件10"), -1, -1},
        {u16(u"第 3 章"), u16(u"第3章"), 0, 0},
        {u16(u"ß"), u16(u"SS"), 1, 1},  // no mapping that changes the length
        // Code point order: outside the Basic Multilingual Plane is after
        // all of it, U+FFFD included (in code unit order it would be before).
        {u16(u"😀"), u16(u"\uFFFD"), 1, 1},
        {u16(u"😀2"), u16(u"😀10"), -1, -1},
        // Deseret: a pair with a case mapping of its own.
        {u16(u"\U00010428"), u16(u"\U00010400"), 1, 0},
        // A lone surrogate is a character by its unit, below U+E000.
        {String16{0xD83D}, u16(u"\uE000"), -1, -1},
        {String16{0xD83D}, u16(u"😀"), -1, -1},
        {String16{'a', 0, 'z'}, u16(u"a"), 0, 0},  // a zero ends the text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + show(c.a) + "\" vs \"" + show(c.b) + "\"");
        EXPECT_EQ(Utils16::Compare(c.a, c.b), c.compare);
        // Swapping the arguments must turn the sign around; without that the comparison could not
        // serve as an order for sorting.
        EXPECT_EQ(Utils16::Compare(c.b, c.a), -c.compare);
        EXPECT_EQ(Utils16::CompareIgnoreCase(c.a, c.b), c.compareIgnoreCase);
        EXPECT_EQ(Utils16::CompareIgnoreCase(c.b, c.a), -c.compareIgnoreCase);
    }
}

// On ASCII text the 16-bit helpers give what the 8-bit ones give, for
// texts drawn from the units that matter to them.
TEST(StringUtilsTest, On7BitTextThe16BitHelpersAgreeWithThe8BitOnes) {
    // '0' appears twice, so runs with leading zeros come up more often. '_' lies between 'Z' and
    // 'a' in ASCII, so its place depends on whether case is folded up or down; both versions must
    // fold the same way.
    const std::string alphabet = "0012389 \t\n.,;aAbBzZ_~";
    std::mt19937 random(28);
    // Texts have 0 to 8 characters, so empty ones occur as well.
    auto draw = [&] {
        std::string text(random() % 9, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        return text;
    };
    for (int i = 0; i < 20000; ++i) {
        // `c` serves as search text and as separator set. Cutting it to two characters makes
        // matches likely, and it can be empty, which exercises the paths that change nothing.
        const std::string a = draw(), b = draw(), c = draw().substr(0, 2);
        SCOPED_TRACE("\"" + a + "\" \"" + b + "\" \"" + c + "\"");
        ASSERT_EQ(Utils16::Compare(widen(a), widen(b)), StringUtils::Compare(a, b));
        ASSERT_EQ(Utils16::CompareIgnoreCase(widen(a), widen(b)),
                  StringUtils::CompareIgnoreCase(a, b));
        ASSERT_EQ(Utils16::Replace(widen(a), widen(c), widen(b)),
                  widen(StringUtils::Replace(a, c, b)));
        // Both outputs start with the same entry, so they also agree when Split leaves them alone,
        // and differ if just one version clears its output.
        Fields out8 = {"x"};
        Fields16 out16 = {widen("x")};
        ASSERT_EQ(Utils16::Split(widen(a), widen(c), out16), StringUtils::Split(a, c, out8));
        Fields16 widened;
        // out8 was filled by the assertion above, so the widening has to come after it.
        for (const std::string& field : out8) widened.push_back(widen(field));
        ASSERT_EQ(out16, widened);
    }
}

// --- UTF-8 and UTF-16 -----------------------------------------------------------------

TEST(StringUtilsTest, ConversionsKeepEveryCharacter) {
    // The last row joins the smallest and largest characters of each UTF-8 length. U+10000 becomes
    // the pair D800 DC00 and U+10FFFF the pair DBFF DFFF, the two ends of the surrogate ranges.
    const std::pair<std::string, String16> cases[] = {
        {"", String16()},
        {"plain ASCII", u16(u"plain ASCII")},
        {"Ελληνικά", u16(u"Ελληνικά")},
        {"Кириллица", u16(u"Кириллица")},
        {"中文 日本語 한국어", u16(u"中文 日本語 한국어")},
        {"emoji 😀 and 🇩🇪", u16(u"emoji 😀 and 🇩🇪")},
        {std::string("nul\0inside", 10), String16{'n', 'u', 'l', 0, 'i', 'n', 's', 'i', 'd', 'e'}},
        // The edges of each length: U+007F, U+0080, U+07FF, U+0800, U+FFFF,
        // U+10000, U+10FFFF.
        {"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         String16{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0xD800, 0xDC00, 0xDBFF, 0xDFFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Valid text must convert alike in both modes, since the mode matters for invalid input
        // alone. The outputs hold "old" beforehand, so the empty row also shows that they are
        // cleared.
        for (StringUtils::Invalid invalid :
             {StringUtils::REFUSE_INVALID, StringUtils::REPLACE_INVALID}) {
            String16 wide = u16(u"old");
            std::string narrow = "old";
            EXPECT_TRUE(StringUtils::Utf8ToUtf16(wide, c.first, invalid));
            EXPECT_EQ(wide, c.second);
            EXPECT_TRUE(StringUtils::Utf16ToUtf8(narrow, c.second, invalid));
            EXPECT_EQ(narrow, c.first);
        }
    }
}

TEST(StringUtilsTest, InvalidUtf8IsRefusedOrReplaced) {
    const unsigned short R = 0xFFFD;
    struct Case {
        const char* what;
        std::string in;
        size_t offset;      // of the refusal
        String16 replaced;  // with REPLACE_INVALID
    };
    // A sequence that is cut short gives one U+FFFD for the part that was valid so far: E2 82
    // gives one. Where the second byte cannot follow the lead, the bytes are replaced one by one:
    // after E0 the byte 80 is not allowed, so E0 80 AF gives three. The offset is that of the
    // first byte of the first bad sequence, not of the byte that revealed it.
    const Case cases[] = {
        {"a lone continuation byte", "a\x80z", 1, String16{'a', R, 'z'}},
        {"continuation bytes", "\xBF\x80", 0, String16{R, R}},
        {"C0, an overlong lead", "\xC0\xAF", 0, String16{R, R}},
        {"C1, an overlong lead", "\xC1\xBF", 0, String16{R, R}},
        {"an overlong three-byte form", "x\xE0\x80\xAF", 1, String16{'x', R, R, R}},
        {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", 0, String16{R, R, R, R}},
        {"a surrogate", "\xED\xA0\x80", 0, String16{R, R, R}},
        {"a surrogate pair in three-byte forms", "\xED\xA0\xBD\xED\xB8\x80", 0, String16(6, R)},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, String16{R, R, R, R}},
        {"F5, beyond any lead", "\xF5\x80\x80\x80", 0, String16(4, R)},
        {"FF", "ok\xFF", 2, String16{'o', 'k', R}},
        {"cut short at the end", "ab\xE2\x82", 2, String16{'a', 'b', R}},
        {"a four-byte form cut short", "\xF0\x9F\x98", 0, String16{R}},
        {"cut short by another character", "\xE2\x82z\xC3", 0, String16{R, 'z', R}},
        {"cut short by a new lead", "\xCE\xCE\xB1", 0, String16{R, 0x3B1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        String16 out = u16(u"untouched");
        test::LogCapture log;
        // Without a mode the conversion refuses invalid input, and the output must then keep its
        // old content.
        EXPECT_FALSE(StringUtils::Utf8ToUtf16(out, c.in));
        EXPECT_EQ(out, u16(u"untouched"));
        // The same text, with its "WARN: " prefix, is expected in the log and as the last error
        // message.
        const std::string line =
            "WARN: Could not convert the text from UTF-8. Invalid sequence at byte " +
            std::to_string(c.offset);
        EXPECT_EQ(log.lines(), Fields{line});
        EXPECT_EQ(Error::LastCode(), EILSEQ);
        EXPECT_EQ(Error::LastMessage(), line);
        EXPECT_TRUE(StringUtils::Utf8ToUtf16(out, c.in, StringUtils::REPLACE_INVALID));
        EXPECT_EQ(out, c.replaced);
        // The earlier call to lines() already took the refusal's line, so an empty result here
        // means that the replacement logged nothing.
        EXPECT_EQ(log.lines(), Fields());
    }
}

TEST(StringUtilsTest, LoneSurrogatesAreRefusedOrReplaced) {
    // U+FFFD as UTF-8, three bytes for one replaced unit.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        String16 in;
        size_t offset;
        std::string replaced;
    };
    // Offsets count 16-bit units. In D83D D83D DE00 the first unit is alone, while the second
    // still pairs with DE00 and becomes a four-byte character. A reversed pair is two lone
    // surrogates, so it gives two replacements.
    const Case cases[] = {
        {"a high surrogate at the end", String16{'a', 0xD83D}, 1, "a" + R},
        {"a high surrogate before a letter", String16{0xD83D, 'b'}, 0, R + "b"},
        {"two high surrogates, then a low one", String16{0xD83D, 0xD83D, 0xDE00}, 0,
         R + "\xF0\x9F\x98\x80"},
        {"a low surrogate alone", String16{'x', 0xDE00}, 1, "x" + R},
        {"the pair reversed", String16{0xDE00, 0xD83D}, 0, R + R},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = "untouched";
        test::LogCapture log;
        EXPECT_FALSE(StringUtils::Utf16ToUtf8(out, c.in));
        EXPECT_EQ(out, "untouched");
        // The message differs from the UTF-8 one and counts in units, but the error code is the
        // same.
        EXPECT_EQ(log.lines(), Fields{"WARN: Could not convert the text from UTF-16. Lone "
                                      "surrogate at unit " +
                                      std::to_string(c.offset)});
        EXPECT_EQ(Error::LastCode(), EILSEQ);
        EXPECT_TRUE(StringUtils::Utf16ToUtf8(out, c.in, StringUtils::REPLACE_INVALID));
        EXPECT_EQ(out, c.replaced);
    }
}

std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned char; as a negative char, a byte such as E9 would give an
    // index before the start of `digits`.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string bytesOf(const std::string& hex) {
    std::string out;
    // Undoes hexOf two digits at a time. Writing the bound as i + 2 <= size also works for an
    // empty text, where size - 2 would wrap around.
    for (size_t i = 0; i + 2 <= hex.size(); i += 2) {
        out += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// UTF-16LE bytes, as Python's codec takes them.
std::string littleEndian(const String16& units) {
    std::string out;
    for (unsigned short unit : units) {
        // The low byte goes first: 0x263A becomes 3A 26.
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    return out;
}

String16 fromLittleEndian(const std::string& bytes) {
    String16 out;
    for (size_t i = 0; i + 2 <= bytes.size(); i += 2) {
        // The casts keep bytes from 0x80 up from being sign-extended, which would set the upper
        // bits of the unit. For 3A 26 this gives 0x3A | 0x26 << 8 = 0x263A.
        out.push_back(static_cast<unsigned short>(static_cast<unsigned char>(bytes[i]) |
                                                  static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return out;
}

// Python's codecs as the reference: random byte strings (most of them
// invalid UTF-8) and random unit strings (with lone surrogates) through
// both, strictly and with replacement.
TEST(StringUtilsTest, ConversionsAgreeWithPythonsCodecs) {
    // A non-zero status means that python3 could not be run, so the test is skipped rather than
    // failed.
    if (std::system("python3 -c '' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 is not installed: the comparison with its codecs is skipped";
    }
    std::mt19937 random(2027);
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                         0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                         0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    const unsigned short units[] = {0x0000, 0x0041, 0x00E9, 0x07FF, 0x0800, 0xD7FF, 0xD800, 0xD83D,
                                    0xDBFF, 0xDC00, 0xDE00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
    std::vector<std::string> bytes;
    std::vector<String16> wides;
    std::string table8, table16;
    for (int i = 0; i < 4000; ++i) {
        std::string text(random() % 12, '\0');
        for (char& c : text) {
            // About two bytes in three come from the table and the others from the whole range, so
            // near-valid sequences are frequent without leaving out other bytes.
            c = static_cast<char>(random() % 3 ? interesting[random() % sizeof interesting]
                                               : random() % 256);
        }
        bytes.push_back(text);
        // An empty text still writes its own blank line, so line i of the file belongs to string
        // i.
        table8 += hexOf(text) + "\n";
        String16 wide(random() % 8, 0);
        for (unsigned short& unit : wide) {
            unit = random() % 3 ? units[random() % (sizeof units / sizeof *units)]
                                : static_cast<unsigned short>(random() % 65536);
        }
        wides.push_back(wide);
        table16 += hexOf(littleEndian(wide)) + "\n";
    }
    const test::TempDir directory;
    // An empty path means that the directory could not be made; going on would write the files to
    // the root directory.
    ASSERT_NE(directory.path(), "");
    const std::string& base = directory.path();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Python opens it.
    std::ofstream(base + "/in8") << table8;
    std::ofstream(base + "/in16") << table16;
    // Each line in, one line out: the strict result in hex of the other
    // form ("-" when refused), a blank, the result with replacement.
    std::ofstream(base + "/codecs.py")
        << "import sys\n"
           "d = sys.argv[1]\n"
           "def go(src, dst, codec, other):\n"
           "    with open(d + '/' + src) as f, open(d + '/' + dst, 'w') as o:\n"
           "        for line in f:\n"
           "            raw = bytes.fromhex(line.strip())\n"
           "            try:\n"
           "                strict = raw.decode(codec).encode(other).hex()\n"
           "            except UnicodeDecodeError:\n"
           "                strict = '-'\n"
           "            loose = raw.decode(codec, 'replace').encode(other).hex()\n"
           "            o.write((strict or '=') + ' ' + (loose or '=') + '\\n')\n"
           "go('in8', 'out8', 'utf-8', 'utf-16-le')\n"
           "go('in16', 'out16', 'utf-16-le', 'utf-8')\n";
    // The directory is passed both as part of the script's path and as its argument, under which
    // the script finds its inputs and puts its outputs.
    ASSERT_EQ(std::system(("python3 " + base + "/codecs.py " + base).c_str()), 0);
    // The script writes "=" for an empty result, because >> skips blanks and would otherwise take
    // the next field in its place.
    auto field = [](const std::string& hex) { return hex == "=" ? std::string() : bytesOf(hex); };

    std::ifstream out8(base + "/out8"), out16(base + "/out16");
    test::LogCapture log;  // the refusals' lines stay out of the output
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::string strict, replaced;
        ASSERT_TRUE(out8 >> strict >> replaced);
        SCOPED_TRACE("UTF-8 " + hexOf(bytes[i]));
        String16 ours;
        // Both sides must agree on whether the bytes are valid, before any content is compared.
        ASSERT_EQ(StringUtils::Utf8ToUtf16(ours, bytes[i]), strict != "-");
        if (strict != "-") {
            ASSERT_EQ(ours, fromLittleEndian(field(strict)));
        }
        ASSERT_TRUE(StringUtils::Utf8ToUtf16(ours, bytes[i], StringUtils::REPLACE_INVALID));
        // This also compares how many U+FFFD a bad sequence gives, not just where the valid text
        // resumes.
        ASSERT_EQ(ours, fromLittleEndian(field(replaced)));
    }
    // The other direction, read in step with `wides`. The input has two bytes for each unit, so
    // surrogates without a partner are the only errors the codec can meet.
    for (size_t i = 0; i < wides.size(); ++i) {
        std::string strict, replaced;
        ASSERT_TRUE(out16 >> strict >> replaced);
        SCOPED_TRACE("UTF-16LE " + hexOf(littleEndian(wides[i])));
        std::string ours;
        ASSERT_EQ(StringUtils::Utf16ToUtf8(ours, wides[i]), strict != "-");
        // After a refusal there is no strict result to compare, and "-" must not reach bytesOf,
        // which expects hex digits.
        if (strict != "-") {
            ASSERT_EQ(ours, field(strict));
        }
        ASSERT_TRUE(StringUtils::Utf16ToUtf8(ours, wides[i], StringUtils::REPLACE_INVALID));
        ASSERT_EQ(ours, field(replaced));
    }
}

}  // namespace
}  // namespace base
}  // namespace zolvi
