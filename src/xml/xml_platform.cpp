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
//
// Why an escape from the parser: the runtime's parser builds the tree from
// its tokenizer's callbacks with memory from the pool, and writes through
// what the pool hands out without a check. A pool that cannot get memory
// calls its abort function and then hands out null, so the callback would
// crash. The abort function of a parse pool therefore jumps back out of the
// parser to the feed or finish call that entered it. Only C frames of the
// runtime and the tokenizer lie between the two, and all they hold belongs
// to the parser, which is destroyed with the pool.
#include "xml/xml_platform.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "core/report.h"
#include "zolvi/base/Base.h"

namespace zolvi {
namespace base {
namespace detail {

namespace {

std::atomic<int> parserFailures{0};

// Where the abort function of a parse pool leaves the parser to, while a
// call into the parser is under way on this thread.
thread_local std::jmp_buf* t_parserEscape = nullptr;

int parsePoolAbort(int status) {
    poolAbort(status);
    std::jmp_buf* escape = t_parserEscape;
    if (escape) {
        t_parserEscape = nullptr;
        std::longjmp(*escape, 1);
    }
    return status;
}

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
    // Position of the first `c` at or after `from`, or `count`. Markup is
    // dense in most documents: a short look comes before the library search.
    std::size_t find(unsigned c, std::size_t from) const {
        const std::size_t near = from + 16 < count ? from + 16 : count;
        for (std::size_t i = from; i < near; ++i) {
            if (data[i] == c) return i;
        }
        if (near >= count) return count;
        const void* hit = std::memchr(data + near, static_cast<int>(c), count - near);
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

// Character classes of the ASCII range; units beyond it are ordinary.
enum : unsigned char { kSpace = 1, kNameEnd = 2, kQuote = 4 };

struct ClassTable {
    unsigned char of[128] = {};
    constexpr ClassTable() {
        for (unsigned char c : {' ', '\t', '\n', '\r'}) of[c] = kSpace | kNameEnd;
        for (unsigned char c : {'=', '>', '/'}) of[c] = kNameEnd;
        for (unsigned char c : {'"', '\''}) of[c] = kNameEnd | kQuote;
    }
};
constexpr ClassTable kClasses;

inline unsigned classOf(unsigned c) { return c < 128 ? kClasses.of[c] : 0; }
inline bool isSpace(unsigned c) { return classOf(c) & kSpace; }

template <class Units>
class Screen {
  public:
    explicit Screen(const Units& units) : _in(units) {}

    // Screens from `pos` to the end. With `elementAt`, stops at the first
    // start tag instead and stores its position there (the end when there is
    // none): the prolog alone is screened.
    bool run(std::size_t pos, std::string* refusal, std::size_t* elementAt = nullptr) {
        const std::size_t n = _in.count;
        if (elementAt) *elementAt = n;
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
                // An end tag holds no '<': the search for the next markup
                // can start right behind its opening.
                pos = open + 2;
            } else {
                if (elementAt) {
                    *elementAt = open;
                    return true;
                }
                bool deeper = false;
                if (!startTag(open + 1, &pos, &deeper, refusal)) return false;
                // Past this depth the parser refuses the document on its own.
                if (deeper && _scopes.size() > kParserMaxDepth) return true;
            }
        }
        return true;
    }

    // A start tag whose '<' is at `open`; refused for too many attributes.
    bool startTagAt(std::size_t open, std::string* refusal) {
        std::size_t end = 0;
        bool deeper = false;
        return startTag(open + 1, &end, &deeper, refusal);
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
        while (i < n && !(classOf(_in.at(i)) & kNameEnd)) ++i;
        unsigned attributes = 0;
        unsigned declarations = 0;
        bool empty = false;
        while (i < n) {
            const unsigned c = _in.at(i);
            const unsigned cls = classOf(c);
            if (cls & kSpace) {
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
            } else if (cls & kQuote) {
                i = skipLiteral(i);
            } else {
                // An attribute is a name, '=' and a quoted value; anything
                // else ends the tag (the parser refuses it there).
                const std::size_t nameStart = i;
                while (i < n && !(classOf(_in.at(i)) & kNameEnd)) ++i;
                const std::size_t nameLength = i - nameStart;
                while (i < n && isSpace(_in.at(i))) ++i;
                if (i >= n || _in.at(i) != '=') break;
                ++i;
                while (i < n && isSpace(_in.at(i))) ++i;
                if (i >= n || !(classOf(_in.at(i)) & kQuote)) break;
                if (++attributes > kXmlMaxAttributes) {
                    *refusal = "More than " + std::to_string(kXmlMaxAttributes) +
                               " attributes on one element";
                    return false;
                }
                const bool isDeclaration = nameLength >= 5 && startsWith(nameStart, "xmlns") &&
                                           (nameLength == 5 || _in.at(nameStart + 5) == ':');
                {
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
    return Screen<Units>(units).run(0, refusal);
}

// Occurrences of `word` in the bytes.
std::size_t countWord(const unsigned char* data, std::size_t size, const char* word,
                      std::size_t length) {
    std::size_t count = 0;
    const unsigned char* end = data + size;
    for (const unsigned char* at = data; at + length <= end; ++at) {
        at = static_cast<const unsigned char*>(std::memchr(at, word[0], end - at));
        if (!at || at + length > end) break;
        if (std::memcmp(at, word, length) == 0) ++count;
    }
    return count;
}

// The screen of 8-bit input, cut short where the answer is known cheaply.
// The prolog gets the full screen (it holds the document type declaration).
// In the rest, the namespace limits cannot be reached when "xmlns" occurs
// no more often than they allow; and an element with more attributes than
// allowed needs a tag longer than two windows (each attribute takes at least
// five bytes: blank, name, '=', two quotes) with no '<' in it, since a tag
// holds none. So only windows without a '<' call for a closer look, at the
// tag that opens before them; should that one look too long, the full
// screen decides. Many "xmlns" get the full screen as well.
bool screenBytes(const unsigned char* data, std::size_t size, std::string* refusal) {
    Screen<ByteUnits> screen(ByteUnits{data, size});
    std::size_t body = 0;
    if (!screen.run(0, refusal, &body)) return false;
    if (countWord(data + body, size - body, "xmlns", 5) > kXmlMaxNamespacesInScope) {
        return screen.run(body, refusal);
    }
    constexpr std::size_t kWindow = 5 * kXmlMaxAttributes / 2;
    static_assert(2 * kWindow < 5 * (kXmlMaxAttributes + 1), "a long tag spans a whole window");
    bool previousEmpty = false;
    for (std::size_t window = body; window < size; window += kWindow) {
        const std::size_t length = size - window < kWindow ? size - window : kWindow;
        if (std::memchr(data + window, '<', length)) {
            previousEmpty = false;
            continue;
        }
        // The first of a run of windows without markup: the tag before it.
        if (previousEmpty) continue;
        previousEmpty = true;
        const void* open = memrchr(data + body, '<', window - body);
        if (!open) continue;
        const std::size_t at = static_cast<const unsigned char*>(open) - data;
        const unsigned next = at + 1 < size ? data[at + 1] : 0;
        if (next == '/' || next == '!' || next == '?') continue;
        // The '<' may lie in a comment, a character-data section or a
        // literal: only the full screen can tell.
        std::string unused;
        if (!screen.startTagAt(at, &unused)) {
            return Screen<ByteUnits>(ByteUnits{data, size}).run(0, refusal);
        }
    }
    return true;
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
    if (!pool) return nullptr;
    // The parser's creation calls the abort function itself when the
    // tokenizer cannot be made.
    apr_pool_abort_set(&parsePoolAbort, pool);
    std::jmp_buf escape;
    t_parserEscape = &escape;
    if (setjmp(escape) != 0) return nullptr;
    apr_xml_parser* parser = apr_xml_parser_create(pool);
    t_parserEscape = nullptr;
    return parser;
}

apr_status_t FeedParser(apr_xml_parser* parser, const char* data, std::size_t size) {
    std::jmp_buf escape;
    t_parserEscape = &escape;
    if (setjmp(escape) != 0) return APR_ENOMEM;
    const apr_status_t status = apr_xml_parser_feed(parser, data, size);
    t_parserEscape = nullptr;
    return status;
}

apr_status_t FinishParser(apr_xml_parser* parser, apr_xml_doc** document) {
    std::jmp_buf escape;
    t_parserEscape = &escape;
    if (setjmp(escape) != 0) return APR_ENOMEM;
    const apr_status_t status = apr_xml_parser_done(parser, document);
    t_parserEscape = nullptr;
    return status;
}

void PrepareLargeBuffer(void* data, std::size_t size) {
    // Below this the page faults do not matter against the writing.
    constexpr std::size_t kLarge = std::size_t(8) << 20;
    if (size < kLarge) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + size) & ~(page - 1);
    // Advice only: a system without large pages refuses it, and nothing is
    // lost.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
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
    return screenBytes(bytes, size, refusal);
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
