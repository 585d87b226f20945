/// \file
/// \brief Static text helpers for 8-bit and 16-bit text.
///
/// StringUtilsTempl<std::string> (also named StringUtils) splits text at a
/// set of separator characters, compares in natural order ("file2" before
/// "file10"), tests a suffix and narrows 16-bit text to 8-bit text.
/// StringUtilsTempl<String16> offers the same names for 16-bit text, but none
/// of them is implemented: each writes a WARN line and returns an empty
/// result. Replace is not implemented for either kind of text.
///
/// 8-bit text is treated as a zero-terminated string: a zero byte inside a
/// text ends it for Split and the comparisons.
///
/// Errors (Error.h): each operation that is not implemented sets the calling
/// thread's Error to ENOSYS with its line. When memory runs out, Split and
/// WString2String leave their output as it was, write "WARN: Could not split
/// the text. Out of memory" or "WARN: Could not convert the text. Out of
/// memory", and set ENOMEM. Nothing else fails; success leaves Error as it
/// was.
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

    /// Not implemented: writes
    /// "WARN: StringUtils::Replace(ansi string) not implemented" and returns "".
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

    /// Does nothing: the class holds no data.
    StringUtilsTempl& operator=(const StringUtilsTempl&) { return *this; }
};

/// The same names for 16-bit text, each of which only reports "not
/// implemented" (ENOSYS).
template <>
class ZOLVI_BASE_EXPORT StringUtilsTempl<String16> {
  public:
    /// Not implemented: writes
    /// "WARN: StringUtils::Split(unicode string) not implemented", returns 0
    /// and leaves `out` untouched.
    static unsigned int Split(const String16& text, const String16& separators,
                              std::vector<String16>& out);
    /// Not implemented: writes
    /// "WARN: StringUtils::Replace(unicode string) not implemented" and
    /// returns an empty text.
    static String16 Replace(const String16& text, const String16& from, const String16& to);
    /// Not implemented: writes
    /// "WARN: StringUtils::Compare(unicode string) not implemented" and
    /// returns 0.
    static int Compare(const String16& a, const String16& b);
    /// Not implemented: writes
    /// "WARN: StringUtils::CompareIgnoreCase(unicode string) not implemented"
    /// and returns 0.
    static int CompareIgnoreCase(const String16& a, const String16& b);

    /// Does nothing: the class holds no data.
    StringUtilsTempl& operator=(const StringUtilsTempl&) { return *this; }
};

/// The 8-bit helpers.
typedef StringUtilsTempl<std::string> StringUtils;

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_STRINGUTILS_H
