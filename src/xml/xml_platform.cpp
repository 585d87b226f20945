// xml_platform.cpp: the runtime's XML parser behind xml_platform.h, and the
// screen that guards it.
//
// Why a screen: the runtime's parser resolves every prefix by walking from
// the element up through all its ancestors and all their namespace
// declarations, and files each declared namespace name by a linear search
// of the names seen so far; attribute defaults declared in a document type
// definition are copied onto every element they apply to. A few kilobytes
// can so cost minutes or gigabytes. Its own guards (entity declarations
// refused, nesting stopped at 256 levels) cover the rest; the screen bounds
// what they leave open before the parser sees a byte.
#include "xml/xml_platform.h"

#include <atomic>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "zolvi/base/Base.h"

namespace zolvi {
namespace base {
namespace detail {

namespace {

std::atomic<int> parserFailures{0};

// The nesting depth past which the runtime's parser refuses a document
// itself; the screen stops tracking there.
constexpr unsigned kParserMaxDepth = 256;

// Code units of the input: single bytes (UTF-8 and the other encodings that
// keep ASCII as it is) or 16-bit units of either byte order. Markup is ASCII
// in all of them, so the screen compares units with ASCII characters.
struct ByteUnits {
    const unsigned char* data;
    std::size_t count;
    unsigned at(std::size_t i) const { return data[i]; }
    // Position of the first `c` at or after `from`, or `count`.
    std::size_t find(unsigned c, std::size_t from) const {
        if (from >= count) return count;
        const void* hit = std::memchr(data + from, static_cast<int>(c), count - from);
        return hit ? static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data)
                   : count;
    }
    std::string raw(std::size_t begin, std::size_t end) const {
        return std::string(reinterpret_cast<const char*>(data + begin), end - begin);
    }
};

template <bool kBigEndian>
struct WideUnits {
    const unsigned char* data;
    std::size_t count;
    unsigned at(std::size_t i) const {
        return kBigEndian ? (unsigned(data[2 * i]) << 8) | data[2 * i + 1]
                          : (unsigned(data[2 * i + 1]) << 8) | data[2 * i];
    }
    std::size_t find(unsigned c, std::size_t from) const {
        for (std::size_t i = from; i < count; ++i) {
            if (at(i) == c) return i;
        }
        return count;
    }
    std::string raw(std::size_t begin, std::size_t end) const {
        return std::string(reinterpret_cast<const char*>(data + 2 * begin), 2 * (end - begin));
    }
};

bool isSpace(unsigned c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <class Units>
class Screen {
  public:
    explicit Screen(const Units& units) : _in(units) {}

    bool run(std::string* refusal) {
        std::size_t pos = 0;
        const std::size_t n = _in.count;
        while (pos < n) {
            const std::size_t open = _in.find('<', pos);
            if (open + 1 >= n) return true;
            const unsigned next = _in.at(open + 1);
            if (next == '!') {
                if (startsWith(open + 2, "--")) {
                    pos = findText(open + 4, "-->", 3);
                } else if (startsWith(open + 2, "[CDATA[")) {
                    pos = findText(open + 9, "]]>", 3);
                } else if (!declaration(open + 2, &pos, refusal)) {
                    return false;
                }
            } else if (next == '?') {
                pos = findText(open + 2, "?>", 2);
            } else if (next == '/') {
                if (!_scopes.empty()) {
                    _inScope -= _scopes.back();
                    _scopes.pop_back();
                }
                pos = _in.find('>', open + 2) + 1;
            } else {
                bool deeper = false;
                if (!startTag(open + 1, &pos, &deeper, refusal)) return false;
                // Past this depth the parser refuses the document on its own.
                if (deeper && _scopes.size() > kParserMaxDepth) return true;
            }
        }
        return true;
    }

  private:
    bool startsWith(std::size_t at, const char* text) const {
        for (std::size_t i = 0; text[i]; ++i) {
            if (at + i >= _in.count || _in.at(at + i) != static_cast<unsigned char>(text[i])) {
                return false;
            }
        }
        return true;
    }

    // The position just past the next `text` at or after `from`, or the end.
    std::size_t findText(std::size_t from, const char* text, std::size_t length) const {
        for (std::size_t at = _in.find(static_cast<unsigned char>(text[0]), from); at < _in.count;
             at = _in.find(static_cast<unsigned char>(text[0]), at + 1)) {
            if (startsWith(at, text)) return at + length;
        }
        return _in.count;
    }

    // Past a quoted literal that opens at `at`, or the end.
    std::size_t skipLiteral(std::size_t at) const {
        const std::size_t close = _in.find(_in.at(at), at + 1);
        return close < _in.count ? close + 1 : _in.count;
    }

    // A markup declaration after "<!" (a document type declaration in
    // practice). Its internal subset may declare entities (the parser
    // refuses those) and attribute defaults (refused here).
    bool declaration(std::size_t at, std::size_t* end, std::string* refusal) {
        std::size_t i = at;
        while (i < _in.count) {
            const unsigned c = _in.at(i);
            if (c == '"' || c == '\'') {
                i = skipLiteral(i);
            } else if (c == '>') {
                *end = i + 1;
                return true;
            } else if (c == '[') {
                break;
            } else {
                ++i;
            }
        }
        if (i >= _in.count) {
            *end = _in.count;
            return true;
        }
        // The internal subset, up to its closing ']'.
        ++i;
        while (i < _in.count) {
            const unsigned c = _in.at(i);
            if (c == '"' || c == '\'') {
                i = skipLiteral(i);
            } else if (c == ']') {
                *end = _in.find('>', i + 1) + 1;
                return true;
            } else if (c == '<' && startsWith(i + 1, "!--")) {
                i = findText(i + 4, "-->", 3);
            } else if (c == '<' && startsWith(i + 1, "?")) {
                i = findText(i + 2, "?>", 2);
            } else if (c == '<' && startsWith(i + 1, "!ATTLIST")) {
                *refusal = "Attribute default declarations are not accepted";
                return false;
            } else {
                ++i;
            }
        }
        *end = _in.count;
        return true;
    }

    // A start tag whose name begins at `at`. Counts its attributes and
    // namespace declarations; `*deeper` tells whether it opened an element
    // (it was not an empty-element tag).
    bool startTag(std::size_t at, std::size_t* end, bool* deeper, std::string* refusal) {
        std::size_t i = at;
        const std::size_t n = _in.count;
        while (i < n && !isSpace(_in.at(i)) && _in.at(i) != '>' && _in.at(i) != '/') ++i;
        unsigned attributes = 0;
        unsigned declarations = 0;
        bool empty = false;
        while (i < n) {
            const unsigned c = _in.at(i);
            if (isSpace(c)) {
                ++i;
            } else if (c == '>') {
                ++i;
                break;
            } else if (c == '/') {
                ++i;
                if (i < n && _in.at(i) == '>') {
                    empty = true;
                    ++i;
                    break;
                }
            } else if (c == '"' || c == '\'') {
                i = skipLiteral(i);
            } else {
                const std::size_t nameStart = i;
                while (i < n) {
                    const unsigned d = _in.at(i);
                    if (isSpace(d) || d == '=' || d == '>' || d == '/' || d == '"' || d == '\'') {
                        break;
                    }
                    ++i;
                }
                if (++attributes > kXmlMaxAttributes) {
                    *refusal = "More than " + std::to_string(kXmlMaxAttributes) +
                               " attributes on one element";
                    return false;
                }
                const std::size_t nameLength = i - nameStart;
                const bool isDeclaration = nameLength >= 5 && startsWith(nameStart, "xmlns") &&
                                           (nameLength == 5 || _in.at(nameStart + 5) == ':');
                while (i < n && isSpace(_in.at(i))) ++i;
                if (i < n && _in.at(i) == '=') ++i;
                while (i < n && isSpace(_in.at(i))) ++i;
                if (i < n && (_in.at(i) == '"' || _in.at(i) == '\'')) {
                    const std::size_t valueEnd = skipLiteral(i);
                    if (isDeclaration) {
                        ++declarations;
                        _names.insert(_in.raw(i + 1, valueEnd > i + 1 ? valueEnd - 1 : i + 1));
                        if (_names.size() > kXmlMaxNamespaceNames) {
                            *refusal = "More than " + std::to_string(kXmlMaxNamespaceNames) +
                                       " distinct namespace names";
                            return false;
                        }
                    }
                    i = valueEnd;
                }
            }
        }
        if (_inScope + declarations > kXmlMaxNamespacesInScope) {
            *refusal = "More than " + std::to_string(kXmlMaxNamespacesInScope) +
                       " namespace declarations in scope";
            return false;
        }
        *end = i;
        *deeper = !empty;
        if (*deeper) {
            _scopes.push_back(declarations);
            _inScope += declarations;
        }
        return true;
    }

    const Units _in;
    std::vector<unsigned> _scopes;  // namespace declarations of each open element
    unsigned _inScope = 0;
    std::unordered_set<std::string> _names;
};

template <class Units>
bool screenUnits(const Units& units, std::string* refusal) {
    return Screen<Units>(units).run(refusal);
}

}  // namespace

apr_pool_t* XmlTree::pool() const {
    if (_pool) return _pool->get();
    return static_cast<apr_pool_t*>(Base::GetMemoryPool());
}

apr_xml_parser* CreateParser(apr_pool_t* pool) {
    if (parserFailures.load(std::memory_order_relaxed) > 0 &&
        parserFailures.fetch_sub(1, std::memory_order_relaxed) > 0) {
        return nullptr;
    }
    return pool ? apr_xml_parser_create(pool) : nullptr;
}

void FailNextParserCreate(int count) { parserFailures.store(count, std::memory_order_relaxed); }

bool ScreenXmlInput(const char* data, std::size_t size, std::string* refusal) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    // The parser takes a document whose first or second byte is zero, or
    // that starts with a byte-order mark of 16-bit units, as UTF-16; the
    // screen reads it in the same units.
    if (size >= 2) {
        if ((bytes[0] == 0xFE && bytes[1] == 0xFF) || bytes[0] == 0) {
            return screenUnits(WideUnits<true>{bytes, size / 2}, refusal);
        }
        if ((bytes[0] == 0xFF && bytes[1] == 0xFE) || bytes[1] == 0) {
            return screenUnits(WideUnits<false>{bytes, size / 2}, refusal);
        }
    }
    return screenUnits(ByteUnits{bytes, size}, refusal);
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
