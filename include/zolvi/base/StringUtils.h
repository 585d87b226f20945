/// \file
/// \brief Static text helpers for 8-bit and 16-bit text.
///
/// StringUtilsTempl<std::string> (also named StringUtils) splits text at a
/// set of separator characters, replaces every occurrence of a text,
/// compares in natural order ("file2" before "file10"), tests a suffix,
/// narrows 16-bit text to 8-bit text, and converts between UTF-8 and UTF-16
/// without losing a character. StringUtilsTempl<String16> splits, replaces
/// and compares 16-bit text as the 8-bit helpers do bytes.
///
/// Text is treated as a zero-terminated string by Split and the comparisons:
/// a zero byte (or zero code unit) inside a text ends it for them, and a
/// zero in the separators ends the set. Replace and the UTF conversions work
/// on the whole text, zeros included.
///
/// Errors (Error.h): when memory runs out, Split, Replace and the
/// conversions leave their output as it was (Replace returns ""), write
/// "WARN: Could not split the text. Out of memory", "WARN: Could not replace
/// in the text. Out of memory" or "WARN: Could not convert the text. Out of
/// memory", and set ENOMEM. A conversion refused for invalid input writes
/// its line and sets EILSEQ (see Utf8ToUtf16). Nothing else fails; success
/// leaves Error as it was.
///
/// Thread safety: all operations are reentrant and may be called from any
/// thread; none keeps state between calls.
#ifndef ZOLVI_BASE_STRINGUTILS_H
#define ZOLVI_BASE_STRINGUTILS_H

#include <string>
#include <vector>

#include "zolvi/base/Export.h"
#include "zolvi/base/Types.h"

namespace zolvi {
namespace base {

/// Defined only for std::string and String16 (below).
template <class T>
class StringUtilsTempl;

/// The helpers for 8-bit text (StringUtils).
template <>
class ZOLVI_BASE_EXPORT StringUtilsTempl<std::string> {
  public:
    /// Cuts `text` into the fields between separators, where every character
    /// of `separators` is a separator on its own. Runs of separators count as
    /// one and separators at either end give no empty fields: "a,b;;c" at
    /// ",;" gives "a", "b", "c". Replaces the content of `out` with the
    /// fields and returns their number (0 for a text of separators only).
    /// An empty `text` or empty `separators` returns 0 and leaves `out` as
    /// it was (no failure: there is nothing to split). When memory runs out,
    /// returns 0 with `out` as it was (see Errors above).
    static unsigned int Split(const std::string& text, const std::string& separators,
                              std::vector<std::string>& out);

    /// `text` with every occurrence of `from` replaced by `to`, found left
    /// to right without overlap ("aaa", "aa", "b" gives "ba"); the text
    /// that `to` brings in is not searched again. An empty `from` gives
    /// `text` unchanged.
    static std::string Replace(const std::string& text, const std::string& from,
                               const std::string& to);

    /// Natural-order comparison: -1 when `a` sorts before `b`, 0 when equal,
    /// 1 after. White space is skipped wherever it occurs; runs of digits
    /// compare by numeric value ("file2" < "file10"), except that a run
    /// starting with "0" compares digit by digit, as a fraction would; other
    /// characters compare by their code ("ABC" < "abc").
    static int Compare(const std::string& a, const std::string& b);
    /// As Compare, with letters compared as upper case ("ABC" equals "abc").
    static int CompareIgnoreCase(const std::string& a, const std::string& b);
    /// CompareIgnoreCase(a, b) == 0.
    static bool EqualsIgnoreCase(const std::string& a, const std::string& b);

    /// True when `text` ends with `suffix` (exactly, case-sensitive); always
    /// true for an empty suffix.
    static bool Ends(const std::string& text, const std::string& suffix);

    /// Sets `out` to `in` narrowed unit by unit: a code unit below 256 becomes
    /// the byte of that value, any other a blank (' ').
    static void WString2String(std::string& out, const String16& in);

    /// What a UTF conversion does with input that is not valid.
    enum Invalid {
        /// Refuses the whole text: false, `out` as it was, a WARN line and
        /// EILSEQ.
        REFUSE_INVALID = 0,
        /// Writes U+FFFD, the replacement character, in place of each
        /// invalid piece (as the Unicode standard recommends: one for each
        /// maximal part of a sequence that could have begun a valid one, one
        /// for each other byte; one for each lone surrogate) and succeeds.
        REPLACE_INVALID = 1
    };

    /// Sets `out` to the UTF-16 form of the UTF-8 text `in`: every
    /// character, those outside the Basic Multilingual Plane as surrogate
    /// pairs, and U+0000 as a zero unit. Invalid UTF-8 is a byte that
    /// cannot begin a character (80-BF alone, C0, C1, F5-FF), a sequence cut
    /// short (by the end of the text or by a byte that cannot continue it),
    /// an overlong form (E0 80-9F, F0 80-8F; C0 and C1 above), a surrogate
    /// (ED A0-BF) and a value above U+10FFFF (F4 90-BF). With REFUSE_INVALID
    /// such input gives false with "WARN: Could not convert the text from
    /// UTF-8. Invalid sequence at byte <offset>" (EILSEQ) and leaves `out`
    /// as it was; with REPLACE_INVALID it is replaced as Invalid says. True
    /// on success.
    static bool Utf8ToUtf16(String16& out, const std::string& in, Invalid invalid = REFUSE_INVALID);
    /// Sets `out` to the UTF-8 form of the UTF-16 text `in`, a surrogate pair
    /// as the one character it stands for. Invalid UTF-16 is a lone
    /// surrogate: a high one (D800-DBFF) not followed by a low one, a low one
    /// (DC00-DFFF) not preceded by a high one. With REFUSE_INVALID it gives
    /// false with "WARN: Could not convert the text from UTF-16. Lone
    /// surrogate at unit <offset>" (EILSEQ) and leaves `out` as it was;
    /// with REPLACE_INVALID each lone surrogate becomes U+FFFD. True on
    /// success.
    static bool Utf16ToUtf8(std::string& out, const String16& in, Invalid invalid = REFUSE_INVALID);

    /// Does nothing: the class holds no data.
    StringUtilsTempl& operator=(const StringUtilsTempl&) { return *this; }
};

/// The helpers for 16-bit text: what the 8-bit ones do on bytes, on code
/// units and the characters they form.
///
/// Characters: a well-formed surrogate pair is one character, the one
/// outside the Basic Multilingual Plane that it stands for; every other
/// unit, a lone surrogate included, is a character of its own. Separators,
/// white space (blank, tab, line feed, vertical tab, form feed, carriage
/// return) and decimal digits (0-9) are the ones the 8-bit helpers know.
///
/// Order: the comparisons compare characters by their code point (a lone
/// surrogate by its unit), so a character outside the Basic Multilingual
/// Plane (a surrogate pair) sorts after every character inside it, U+E000
/// to U+FFFF included, as in UTF-32 and not as the bare code units would;
/// white space and runs of digits are handled as by the 8-bit Compare, and
/// on 7-bit text both give the same results. CompareIgnoreCase compares each character after
/// Unicode's simple upper-case mapping (the C library's towupper_l in its
/// built-in C.UTF-8 locale, which covers surrogate pairs too: U+10428 is
/// equal to U+10400, "σ" and "ς" to "Σ"); mappings that change the length of
/// the text ("ß" to "SS") are not applied. On a C library without that
/// locale only the letters a-z are mapped.
template <>
class ZOLVI_BASE_EXPORT StringUtilsTempl<String16> {
  public:
    /// As the 8-bit Split: every unit of `separators` is a separator; runs
    /// count as one; no empty fields; an empty text or set returns 0 with
    /// `out` as it was. Separators are code units: a surrogate among them
    /// cuts wherever that unit is, inside a pair too.
    static unsigned int Split(const String16& text, const String16& separators,
                              std::vector<String16>& out);
    /// As the 8-bit Replace, on code units.
    static String16 Replace(const String16& text, const String16& from, const String16& to);
    /// Natural-order comparison, as the 8-bit Compare, in the order above:
    /// -1, 0 or 1.
    static int Compare(const String16& a, const String16& b);
    /// As Compare, after the simple upper-case mapping of each character.
    static int CompareIgnoreCase(const String16& a, const String16& b);

    /// Does nothing: the class holds no data.
    StringUtilsTempl& operator=(const StringUtilsTempl&) { return *this; }
};

/// The 8-bit helpers.
typedef StringUtilsTempl<std::string> StringUtils;

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_STRINGUTILS_H
