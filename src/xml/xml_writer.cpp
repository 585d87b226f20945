// xml_writer.cpp: the text form of a tree of the runtime's XML facility.
//
// The form is the runtime writer's full style: start tags with their
// attributes in list order, generated "ns<index>:" prefixes and no namespace
// declarations, xml:lang on the top element and wherever an element's
// language is its own, empty-element tags for elements without children and
// text, and the text after each child. Unlike the runtime's writer it
// escapes what the parser decoded: '&', '<' and '>' in text, and '"' too in
// attribute values, so that no text or value changes the structure of what
// is written. Languages are written as they stand: the parser keeps them
// escaped. Whitespace the parser normalises (a carriage return in text;
// tab, line feed and carriage return in values) and the generated namespace
// prefixes, which nothing declares, are written as they are, so such text
// does not read back as the same tree (XmlDocument.h says what does).
//
// Two passes over the tree: the first sizes the text, the second writes it
// into a buffer of exactly that size.
#include <apr_xml.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "xml/xml_platform.h"

namespace zolvi {
namespace base {
namespace detail {

namespace {

constexpr const char kTextSpecials[] = "&<>";
constexpr const char kValueSpecials[] = "&<>\"";

const char* replacementFor(char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        default:
            return "&quot;";
    }
}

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

    void putEscaped(const char* text, const char* specials) {
        if (!text) return;
        for (;;) {
            const std::size_t plain = std::strcspn(text, specials);
            put(text, plain);
            text += plain;
            if (!*text) return;
            put(replacementFor(*text));
            ++text;
        }
    }

    void putPrefix(int ns) {
        if (ns == APR_XML_NS_NONE) return;
        char prefix[24];
        int length = std::snprintf(prefix, sizeof prefix, "ns%d:", ns);
        put(prefix, static_cast<std::size_t>(length));
    }

    void putTexts(const apr_text_header& texts) {
        for (const apr_text* piece = texts.first; piece; piece = piece->next) {
            putEscaped(piece->text, kTextSpecials);
        }
    }

  private:
    char* _out;
    std::size_t _size = 0;
};

void writeElement(Sink* sink, const apr_xml_elem* element) {
    sink->put('<');
    sink->putPrefix(element->ns);
    sink->put(element->name);
    for (const apr_xml_attr* attr = element->attr; attr; attr = attr->next) {
        sink->put(' ');
        sink->putPrefix(attr->ns);
        sink->put(attr->name);
        sink->put("=\"", 2);
        sink->putEscaped(attr->value, kValueSpecials);
        sink->put('"');
    }
    // An inherited language is the parent's own text (the same pointer).
    if (element->lang && (!element->parent || element->lang != element->parent->lang)) {
        sink->put(" xml:lang=\"");
        sink->put(element->lang);
        sink->put('"');
    }
    if (!element->first_child && !element->first_cdata.first) {
        sink->put("/>", 2);
        return;
    }
    sink->put('>');
    sink->putTexts(element->first_cdata);
    for (const apr_xml_elem* child = element->first_child; child; child = child->next) {
        writeElement(sink, child);
        sink->putTexts(child->following_cdata);
    }
    sink->put("</", 2);
    sink->putPrefix(element->ns);
    sink->put(element->name);
    sink->put('>');
}

}  // namespace

void WriteXmlElement(const apr_xml_elem* element, std::string* text) {
    Sink counter(nullptr);
    writeElement(&counter, element);
    text->clear();
    text->resize(counter.size());
    if (counter.size() == 0) return;
    PrepareLargeBuffer(&(*text)[0], counter.size());
    Sink writer(&(*text)[0]);
    writeElement(&writer, element);
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
