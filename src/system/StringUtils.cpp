// StringUtils.cpp: the text helpers: for 8-bit text on the runtime's
// tokenizer and natural-order comparison, for 16-bit text the same rules
// written out here, and the UTF-8 / UTF-16 conversions.
#include "zolvi/base/StringUtils.h"

#include <apr_strings.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "core/report.h"

namespace zolvi {
namespace base {

namespace {

// The runtime's comparisons return any negative or positive number.
int sign(int comparison) { return (comparison > 0) - (comparison < 0); }

// Every occurrence of `from` in `text`, left to right, without overlap.
template <class Text>
Text replaceAll(const Text& text, const Text& from, const Text& to) {
    if (from.empty()) return text;
    Text result;
    typename Text::size_type start = 0;
    for (typename Text::size_type found = text.find(from); found != Text::npos;
         found = text.find(from, start)) {
        result.append(text, start, found - start);
        result.append(to);
        start = found + from.size();
    }
    result.append(text, start, Text::npos);
    return result;
}

// --- 16-bit text as characters ---------------------------------------------

constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A 16-bit text up to its first zero unit, read character by character.
class Characters {
  public:
    explicit Characters(const String16& text) : _text(text.data()), _size(text.size()) {
        for (size_t i = 0; i < _size; ++i) {
            if (_text[i] == 0) {
                _size = i;
                break;
            }
        }
    }
    // The character at unit `i` (0 at the end) and the units it takes.
    char32_t at(size_t i, size_t* width) const {
        *width = 1;
        if (i >= _size) return 0;
        const char32_t unit = _text[i];
        if (isHighSurrogate(unit) && i + 1 < _size && isLowSurrogate(_text[i + 1])) {
            *width = 2;
            return 0x10000 + ((unit - 0xD800) << 10) + (_text[i + 1] - 0xDC00);
        }
        return unit;
    }
    char32_t at(size_t i) const {
        size_t width;
        return at(i, &width);
    }

  private:
    const unsigned short* _text;
    size_t _size;
};

bool isSpace(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }

// The built-in locale whose towupper_l is Unicode's simple mapping; null
// where the C library has none (only a-z are mapped then).
locale_t unicodeLocale() {
    static const locale_t locale = [] {
        locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!made) made = ::newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
        return made;
    }();
    return locale;
}

char32_t upper(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
    // Lone surrogates are no characters to map.
    if (isHighSurrogate(c) || isLowSurrogate(c)) return c;
    const locale_t locale = unicodeLocale();
    if (!locale) return c;
    return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), locale));
}

// Digit runs aligned at the right: the longer run is the larger number;
// of two as long, the first digit that differs decides.
int compareRight(const Characters& a, size_t ai, const Characters& b, size_t bi) {
    int bias = 0;
    for (;; ++ai, ++bi) {
        const char32_t ca = a.at(ai), cb = b.at(bi);
        const bool da = isDigit(ca), db = isDigit(cb);
        if (!da && !db) return bias;
        if (!da) return -1;
        if (!db) return 1;
        if (ca < cb) {
            if (!bias) bias = -1;
        } else if (ca > cb) {
            if (!bias) bias = 1;
        }
    }
}

// Digit runs aligned at the left (a run that starts with 0, a fraction):
// the first digit that differs decides, and a run that ends first is less.
int compareLeft(const Characters& a, size_t ai, const Characters& b, size_t bi) {
    for (;; ++ai, ++bi) {
        const char32_t ca = a.at(ai), cb = b.at(bi);
        const bool da = isDigit(ca), db = isDigit(cb);
        if (!da && !db) return 0;
        if (!da) return -1;
        if (!db) return 1;
        if (ca < cb) return -1;
        if (ca > cb) return 1;
    }
}

int naturalCompare(const String16& left, const String16& right, bool foldCase) {
    const Characters a(left), b(right);
    size_t ai = 0, bi = 0;
    for (;;) {
        size_t aw, bw;
        char32_t ca = a.at(ai, &aw), cb = b.at(bi, &bw);
        while (isSpace(ca)) ca = a.at(++ai, &aw);
        while (isSpace(cb)) cb = b.at(++bi, &bw);
        if (isDigit(ca) && isDigit(cb)) {
            const int result =
                ca == '0' || cb == '0' ? compareLeft(a, ai, b, bi) : compareRight(a, ai, b, bi);
            if (result != 0) return result;
        }
        if (ca == 0 && cb == 0) return 0;
        if (foldCase) {
            ca = upper(ca);
            cb = upper(cb);
        }
        if (ca < cb) return -1;
        if (ca > cb) return 1;
        ai += aw;
        bi += bw;
    }
}

// --- UTF-8 ------------------------------------------------------------------------

void appendUtf8(std::string* out, char32_t c) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void appendUtf16(String16* out, char32_t c) {
    if (c < 0x10000) {
        out->push_back(static_cast<unsigned short>(c));
    } else {
        c -= 0x10000;
        out->push_back(static_cast<unsigned short>(0xD800 + (c >> 10)));
        out->push_back(static_cast<unsigned short>(0xDC00 + (c & 0x3FF)));
    }
}

// The character that begins at byte `i` of `in`, and the bytes it takes;
// for an invalid sequence false, with `*length` the bytes of its maximal
// part that could have begun a valid one (at least 1), which one U+FFFD
// replaces.
bool decodeUtf8(const std::string& in, size_t i, char32_t* c, size_t* length) {
    const unsigned char lead = static_cast<unsigned char>(in[i]);
    *length = 1;
    if (lead < 0x80) {
        *c = lead;
        return true;
    }
    size_t needed;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong below
        if (lead == 0xED) high = 0x9F;  // surrogates above
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong below
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return false;  // a continuation byte, C0, C1, F5-FF
    }
    for (size_t k = 1; k <= needed; ++k) {
        if (i + k >= in.size()) return false;
        const unsigned char next = static_cast<unsigned char>(in[i + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
        value = (value << 6) | (next & 0x3F);
        *length = k + 1;
    }
    *c = value;
    return true;
}

void reportInvalid(const char* from, const char* what, size_t offset) noexcept {
    char line[128];
    std::snprintf(line, sizeof line, "WARN: Could not convert the text from %s. %s %zu", from, what,
                  offset);
    detail::reportFailure(WARN, EILSEQ, line);
}

}  // namespace

unsigned int StringUtilsTempl<std::string>::Split(const std::string& text,
                                                  const std::string& separators,
                                                  std::vector<std::string>& out) {
    if (text.empty() || separators.empty()) return 0;
    try {
        // The tokenizer writes zero bytes into the text it cuts, so it works
        // on a copy of its own, zero-terminated. The fields are gathered
        // apart and handed over at the end, so that `out` stays as it was
        // when memory runs out.
        std::vector<char> buffer(text.c_str(), text.c_str() + text.size() + 1);
        std::vector<std::string> fields;
        char* state = nullptr;
        for (char* token = apr_strtok(buffer.data(), separators.c_str(), &state); token;
             token = apr_strtok(nullptr, separators.c_str(), &state)) {
            fields.emplace_back(token);
        }
        out.swap(fields);
        return static_cast<unsigned int>(out.size());
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not split the text");
        return 0;
    }
}

std::string StringUtilsTempl<std::string>::Replace(const std::string& text, const std::string& from,
                                                   const std::string& to) {
    try {
        return replaceAll(text, from, to);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    detail::reportOutOfMemory("Could not replace in the text");
    return std::string();
}

int StringUtilsTempl<std::string>::Compare(const std::string& a, const std::string& b) {
    return sign(apr_strnatcmp(a.c_str(), b.c_str()));
}

int StringUtilsTempl<std::string>::CompareIgnoreCase(const std::string& a, const std::string& b) {
    return sign(apr_strnatcasecmp(a.c_str(), b.c_str()));
}

bool StringUtilsTempl<std::string>::EqualsIgnoreCase(const std::string& a, const std::string& b) {
    return CompareIgnoreCase(a, b) == 0;
}

bool StringUtilsTempl<std::string>::Ends(const std::string& text, const std::string& suffix) {
    if (suffix.empty()) return true;
    if (text.size() < suffix.size()) return false;
    return text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void StringUtilsTempl<std::string>::WString2String(std::string& out, const String16& in) {
    try {
        out.resize(in.size());
    } catch (const std::bad_alloc&) {
        // resize leaves the text as it was when it cannot get the memory.
        detail::reportOutOfMemory("Could not convert the text");
        return;
    }
    for (String16::size_type i = 0; i < in.size(); ++i) {
        out[i] = in[i] < 256 ? static_cast<char>(in[i]) : ' ';
    }
}

bool StringUtilsTempl<std::string>::Utf8ToUtf16(String16& out, const std::string& in,
                                                Invalid invalid) {
    try {
        String16 converted;
        converted.reserve(in.size());
        for (size_t i = 0; i < in.size();) {
            char32_t c;
            size_t length;
            if (!decodeUtf8(in, i, &c, &length)) {
                if (invalid == REFUSE_INVALID) {
                    reportInvalid("UTF-8", "Invalid sequence at byte", i);
                    return false;
                }
                c = kReplacement;
            }
            appendUtf16(&converted, c);
            i += length;
        }
        out.swap(converted);
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    detail::reportOutOfMemory("Could not convert the text");
    return false;
}

bool StringUtilsTempl<std::string>::Utf16ToUtf8(std::string& out, const String16& in,
                                                Invalid invalid) {
    try {
        std::string converted;
        converted.reserve(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            char32_t c = in[i];
            if (isHighSurrogate(c) && i + 1 < in.size() && isLowSurrogate(in[i + 1])) {
                c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
                ++i;
            } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
                if (invalid == REFUSE_INVALID) {
                    reportInvalid("UTF-16", "Lone surrogate at unit", i);
                    return false;
                }
                c = kReplacement;
            }
            appendUtf8(&converted, c);
        }
        out.swap(converted);
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    detail::reportOutOfMemory("Could not convert the text");
    return false;
}

unsigned int StringUtilsTempl<String16>::Split(const String16& text, const String16& separators,
                                               std::vector<String16>& out) {
    // Zero-terminated, as the 8-bit Split sees its text and its set.
    const size_t end = std::min(text.find(static_cast<unsigned short>(0)), text.size());
    const size_t setEnd =
        std::min(separators.find(static_cast<unsigned short>(0)), separators.size());
    if (end == 0 || setEnd == 0) return 0;
    try {
        const String16 set(separators, 0, setEnd);
        std::vector<String16> fields;
        size_t start = text.find_first_not_of(set, 0);
        while (start < end) {
            size_t stop = std::min(text.find_first_of(set, start), end);
            fields.emplace_back(text, start, stop - start);
            start = stop < end ? text.find_first_not_of(set, stop) : end;
        }
        out.swap(fields);
        return static_cast<unsigned int>(out.size());
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not split the text");
        return 0;
    }
}

String16 StringUtilsTempl<String16>::Replace(const String16& text, const String16& from,
                                             const String16& to) {
    try {
        return replaceAll(text, from, to);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    detail::reportOutOfMemory("Could not replace in the text");
    return String16();
}

int StringUtilsTempl<String16>::Compare(const String16& a, const String16& b) {
    return naturalCompare(a, b, false);
}

int StringUtilsTempl<String16>::CompareIgnoreCase(const String16& a, const String16& b) {
    return naturalCompare(a, b, true);
}

}  // namespace base
}  // namespace zolvi
