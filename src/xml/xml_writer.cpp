// xml_writer.cpp: the text form of a tree, written so that it parses back
// into the same tree.
//
// The form follows the runtime writer's full style (start tags with their
// attributes, generated "ns<index>:" prefixes, xml:lang on the top element
// and wherever an element's language is its own, empty-element tags for
// elements without children and text, the text after each child), with
// what reading it back needs besides:
//  - the top element declares the namespaces (all of the list for a whole
//    document, so that the text read back numbers them alike; those used
//    otherwise), from the last index to the first, since the parser
//    numbers the declarations of one tag in that order;
//  - attributes in document order, the reverse of the list;
//  - values with '&', '<', '>', '"' and the whitespace the parser would
//    normalise (tab, line feed, carriage return) as references;
//  - every text piece such that the tokenizer delivers it again as one
//    piece of its own. A piece begins a token of its own after a tag, a
//    reference, a line end or a character-data section; after a run of
//    character data a one-character piece is written as a reference, a
//    longer one as a character-data section or after an empty comment.
//    Markup characters and a carriage return are references, and a piece
//    holding '&' or '<' (which only a character-data section gives) is one.
//
// Two passes over the tree: the first sizes the text, the second writes it
// into a buffer of exactly that size.
#include <apr_tables.h>
#include <apr_xml.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "xml/xml_platform.h"

namespace zolvi {
namespace base {
namespace detail {

namespace {

const char kXmlNamespace[] = "http://www.w3.org/XML/1998/namespace";

// Writes into a buffer sized beforehand, or only counts when it has none.
class Sink {
  public:
    explicit Sink(char* out) : _out(out) {}

    std::size_t size() const { return _size; }

    void put(const char* text, std::size_t length) {
        if (_out) std::memcpy(_out + _size, text, length);
        _size += length;
    }
    void put(const char* text) { put(text, std::strlen(text)); }
    void put(char c) {
        if (_out) _out[_size] = c;
        ++_size;
    }

    // A name of the tree. Parsed trees share one copy of each name, so its
    // length is kept by address for the next time.
    void putName(const char* name) {
        CachedLength& cached = _lengths[(reinterpret_cast<std::uintptr_t>(name) >> 3) % kLengths];
        if (cached.name != name) cached = CachedLength{name, std::strlen(name)};
        put(name, cached.length);
    }

    void putDecimal(unsigned value) {
        char digits[12];
        char* at = digits + sizeof digits;
        do {
            *--at = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        put(at, static_cast<std::size_t>(digits + sizeof digits - at));
    }

    void putReference(std::uint32_t value) {
        char reference[16];
        char* at = reference + sizeof reference;
        *--at = ';';
        do {
            *--at = "0123456789ABCDEF"[value & 0xF];
            value >>= 4;
        } while (value);
        *--at = 'x';
        *--at = '#';
        *--at = '&';
        put(at, static_cast<std::size_t>(reference + sizeof reference - at));
    }

    // An attribute value: markup characters and the whitespace that the
    // parser normalises as references.
    void putValue(const char* text) {
        if (!text) return;
        for (;;) {
            const std::size_t plain = std::strcspn(text, "&<>\"\t\n\r");
            put(text, plain);
            text += plain;
            switch (*text) {
                case '\0':
                    return;
                case '&':
                    put("&amp;", 5);
                    break;
                case '<':
                    put("&lt;", 4);
                    break;
                case '>':
                    put("&gt;", 4);
                    break;
                case '"':
                    put("&quot;", 6);
                    break;
                case '\t':
                    put("&#9;", 4);
                    break;
                case '\n':
                    put("&#10;", 5);
                    break;
                default:
                    put("&#13;", 5);
                    break;
            }
            ++text;
        }
    }

    // A language or a namespace name as the tree keeps it (markup already as
    // references): only the whitespace that the parser would normalise is
    // replaced.
    void putQuoted(const char* text) {
        for (;;) {
            const std::size_t plain = std::strcspn(text, "\t\n\r");
            put(text, plain);
            text += plain;
            if (!*text) return;
            put(*text == '\t' ? "&#9;" : *text == '\n' ? "&#10;" : "&#13;");
            ++text;
        }
    }

    // Marks in `*used` each namespace index a prefix is written for.
    void noteNamespaces(std::vector<unsigned char>* used) { _used = used; }

    void putPrefix(int ns) {
        if (ns == APR_XML_NS_NONE) return;
        if (_used && ns >= 0 && static_cast<std::size_t>(ns) < _used->size()) (*_used)[ns] = 1;
        put("ns", 2);
        if (ns < 0) {
            put('-');
            putDecimal(static_cast<unsigned>(-static_cast<long>(ns)));
        } else {
            putDecimal(static_cast<unsigned>(ns));
        }
        put(':');
    }

    void putTexts(const apr_text_header& texts) {
        bool afterData = false;  // the text so far ends in a run of character data
        for (const apr_text* piece = texts.first; piece; piece = piece->next) {
            if (piece->text) putPiece(piece->text, &afterData);
        }
    }

  private:
    // Bytes in the UTF-8 sequence that `lead` begins.
    static std::size_t sequenceLength(unsigned char lead) {
        if (lead < 0xC0) return 1;
        if (lead < 0xE0) return 2;
        if (lead < 0xF0) return 3;
        return 4;
    }

    static std::uint32_t decode(const unsigned char* text, std::size_t length) {
        if (length == 1) return text[0];
        std::uint32_t value = text[0] & (0x7F >> length);
        for (std::size_t i = 1; i < length; ++i) value = value << 6 | (text[i] & 0x3F);
        return value;
    }

    void putPiece(const char* text, bool* afterData) {
        const unsigned char lead = static_cast<unsigned char>(text[0]);
        if (!lead) return;
        // Most pieces hold none of these, and are found so in one pass.
        const std::size_t plain = std::strcspn(text, "&<\r\n]");
        if (text[plain] == '\0') {
            if (sequenceLength(lead) == plain) return putCharacter(text, plain, afterData);
            if (!*afterData) {
                put(text, plain);
                *afterData = true;
            } else {
                putSection(text, plain);
                *afterData = false;
            }
            return;
        }
        const std::size_t length = plain + std::strlen(text + plain);
        if (sequenceLength(lead) == length) return putCharacter(text, length, afterData);
        if (length == 1) return putCharacter(text, 1, afterData);
        putMixed(text, length, afterData);
    }

    // A piece of one character.
    void putCharacter(const char* text, std::size_t length, bool* afterData) {
        switch (text[0]) {
            case '\n':
                put('\n');
                break;
            case '&':
                put("&amp;", 5);
                break;
            case '<':
                put("&lt;", 4);
                break;
            case '>':
                put("&gt;", 4);
                break;
            case '\r':
                put("&#13;", 5);
                break;
            default:
                if (!*afterData) {
                    put(text, length);
                    *afterData = true;
                    return;
                }
                putReference(decode(reinterpret_cast<const unsigned char*>(text), length));
                break;
        }
        *afterData = false;
    }

    void putSection(const char* text, std::size_t length) {
        put("<![CDATA[", 9);
        put(text, length);
        put("]]>", 3);
    }

    // A longer piece that holds a markup character, a line end or a ']'.
    void putMixed(const char* text, std::size_t length, bool* afterData) {
        const bool plain = std::strcspn(text, "&<\r\n") == length;
        const char* bracket = static_cast<const char*>(std::memchr(text, ']', length));
        const bool closer = bracket && std::strstr(bracket, "]]>");
        if (plain && !closer && !*afterData) {
            put(text, length);
            *afterData = true;
            return;
        }
        // A character-data section delivers its content as one piece when
        // it holds no line end and no ']' but at its start.
        if (!closer && std::strcspn(text, "\r\n") == length &&
            !std::memchr(text + 1, ']', length - 1)) {
            putSection(text, length);
            *afterData = false;
            return;
        }
        if (plain && !closer) {
            put("<!---->", 7);
            put(text, length);
            *afterData = true;
            return;
        }
        // No parsed text gives such a piece: its characters survive, its cut
        // may not.
        for (const char* at = text; *at; ++at) {
            switch (*at) {
                case '&':
                    put("&amp;", 5);
                    break;
                case '<':
                    put("&lt;", 4);
                    break;
                case '>':
                    put("&gt;", 4);
                    break;
                case '\r':
                    put("&#13;", 5);
                    break;
                default:
                    put(*at);
                    break;
            }
        }
        *afterData = true;
    }

    struct CachedLength {
        const char* name;
        std::size_t length;
    };
    static constexpr std::size_t kLengths = 64;
    CachedLength _lengths[kLengths] = {};

    char* _out;
    std::size_t _size = 0;
    std::vector<unsigned char>* _used = nullptr;
};

// The declarations of the top element: each namespace marked in `used`,
// from the last index to the first (the order the parser numbers one tag's
// declarations in).
void putDeclarations(Sink* sink, const apr_array_header_t* namespaces,
                     const std::vector<unsigned char>& used) {
    const char* const* names = reinterpret_cast<const char* const*>(namespaces->elts);
    for (std::size_t i = used.size(); i > 0; --i) {
        const std::size_t index = i - 1;
        if (!used[index] || !names[index]) continue;
        // Only the prefix xml may be bound to its name; no element or
        // attribute is in that namespace, so the prefix stands in for ns<i>.
        if (std::strcmp(names[index], kXmlNamespace) == 0) {
            sink->put(" xmlns:xml=\"");
        } else {
            char declaration[32];
            const int length =
                std::snprintf(declaration, sizeof declaration, " xmlns:ns%zu=\"", index);
            sink->put(declaration, static_cast<std::size_t>(length));
        }
        sink->putQuoted(names[index]);
        sink->put('"');
    }
}

void putAttribute(Sink* sink, const apr_xml_attr* attr) {
    sink->put(' ');
    sink->putPrefix(attr->ns);
    sink->putName(attr->name);
    sink->put("=\"", 2);
    sink->putValue(attr->value);
    sink->put('"');
}

// The attributes in document order: the list from its end.
void putAttributes(Sink* sink, const apr_xml_attr* first) {
    constexpr std::size_t kInPlace = 32;
    const apr_xml_attr* inPlace[kInPlace];
    std::size_t count = 0;
    const apr_xml_attr* attr = first;
    for (; attr && count < kInPlace; attr = attr->next) inPlace[count++] = attr;
    if (attr) {
        std::vector<const apr_xml_attr*> all(inPlace, inPlace + count);
        for (; attr; attr = attr->next) all.push_back(attr);
        for (std::size_t i = all.size(); i > 0; --i) putAttribute(sink, all[i - 1]);
        return;
    }
    for (std::size_t i = count; i > 0; --i) putAttribute(sink, inPlace[i - 1]);
}

void writeElement(Sink* sink, const apr_xml_elem* element, const std::string& declarations,
                  bool top) {
    sink->put('<');
    sink->putPrefix(element->ns);
    sink->putName(element->name);
    if (top) sink->put(declarations.data(), declarations.size());
    putAttributes(sink, element->attr);
    // An inherited language is the parent's own text (the same pointer).
    if (element->lang && (!element->parent || element->lang != element->parent->lang)) {
        sink->put(" xml:lang=\"");
        sink->putQuoted(element->lang);
        sink->put('"');
    }
    if (!element->first_child && !element->first_cdata.first) {
        sink->put("/>", 2);
        return;
    }
    sink->put('>');
    sink->putTexts(element->first_cdata);
    for (const apr_xml_elem* child = element->first_child; child; child = child->next) {
        writeElement(sink, child, declarations, false);
        sink->putTexts(child->following_cdata);
    }
    sink->put("</", 2);
    sink->putPrefix(element->ns);
    sink->putName(element->name);
    sink->put('>');
}

}  // namespace

void WriteXmlElement(const apr_xml_elem* element, const apr_array_header_t* namespaces,
                     bool allNamespaces, std::string* text) {
    // The first pass counts the text without the top element's
    // declarations and notes the namespaces it writes prefixes for; the
    // declarations follow from those.
    const std::size_t known =
        namespaces && namespaces->nelts > 0 ? static_cast<std::size_t>(namespaces->nelts) : 0;
    std::vector<unsigned char> used(known, 0);
    const std::string none;
    Sink counter(nullptr);
    counter.noteNamespaces(&used);
    writeElement(&counter, element, none, true);
    // Every namespace is declared for a whole document; index 0, where
    // every parse puts the same name, only when it is used.
    if (allNamespaces) {
        for (std::size_t i = 1; i < known; ++i) used[i] = 1;
    }
    std::string declarations;
    if (known > 0) {
        Sink sizer(nullptr);
        putDeclarations(&sizer, namespaces, used);
        declarations.resize(sizer.size());
        Sink writer(sizer.size() ? &declarations[0] : nullptr);
        if (sizer.size()) putDeclarations(&writer, namespaces, used);
    }
    text->clear();
    text->resize(counter.size() + declarations.size());
    if (text->empty()) return;
    PrepareLargeBuffer(&(*text)[0], text->size());
    Sink writer(&(*text)[0]);
    writeElement(&writer, element, declarations, true);
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
