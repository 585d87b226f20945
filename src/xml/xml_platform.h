// xml_platform.h: what the XML classes take from the portable runtime's XML
// facility, and the guards put in front of it.
//
// The tree is the runtime's own (apr_xml_doc, apr_xml_elem, apr_xml_attr,
// apr_text), built by its parser and written by WriteXmlElement; XmlDocument
// and XmlNode read its fields directly. A port onto another parser must
// build the same tree with the same facts (text pieces as delivered, reverse
// attribute order, prefixes stripped, xml:lang inherited, at most 256 levels
// of nesting) and meet this contract:
//
//  - XmlTree owns one parsed tree and the private pool all of it lives in;
//    the pool is released when the last holder of the tree goes. A borrowed
//    tree (a document someone else keeps alive) has no pool.
//  - CreateParser makes a parser on a pool, or null when it cannot; the
//    parser's own resources go with that pool.
//  - FeedParser and FinishParser hand the parser its input and its end.
//    Memory that runs out inside the parser ends the call with APR_ENOMEM
//    (never a crash, whether the tokenizer or the pool ran out); the parser
//    is then unusable, and only the destruction of its pool may follow.
//  - ScreenXmlInput looks at the bytes before the parser sees them and
//    refuses what would make the parser's work or the tree grow faster than
//    the input: too many attributes on one element, too many namespace
//    declarations in scope, too many distinct namespace names, attribute
//    defaults declared in a document type definition. It reads the input
//    once, in time proportional to its size, and allocates only for the
//    namespace names it meets. It does not judge well-formedness: what it
//    lets through the parser still checks.
//
//  - WriteXmlElement writes a subtree as text in the writer's full style,
//    escaping what the parser decoded.
//  - PrepareLargeBuffer is a hint, given before a large buffer is filled in
//    one go, that lets the system back it with fewer, larger pages; it may
//    do nothing, and never changes the buffer's content.
//
// Test seam: FailNextParserCreate makes the next `count` CreateParser calls
// answer null, as though the runtime had failed.
#ifndef ZOLVI_SRC_XML_XML_PLATFORM_H
#define ZOLVI_SRC_XML_XML_PLATFORM_H

#include <apr_pools.h>
#include <apr_xml.h>

#include <cstddef>
#include <string>

#include "core/pool.h"

namespace zolvi {
namespace base {
namespace detail {

class XmlTree {
  public:
    // A tree that lives in `pool` and goes with it.
    XmlTree(PoolRef pool, apr_xml_doc* document) : _pool(std::move(pool)), _document(document) {}
    // A borrowed tree: its memory is kept alive by someone else.
    explicit XmlTree(apr_xml_doc* document) : _document(document) {}
    XmlTree(const XmlTree&) = delete;
    XmlTree& operator=(const XmlTree&) = delete;

    // The document, or null when there is none or its pool was destroyed
    // from outside (the runtime torn down at exit).
    apr_xml_doc* document() const { return _pool && !_pool->get() ? nullptr : _document; }
    // The pool that changes to the tree take memory from: the tree's own,
    // or the process-wide pool for a borrowed tree.
    apr_pool_t* pool() const;

  private:
    PoolRef _pool;
    apr_xml_doc* _document;
};

// A parser on `pool`, or null. The pool's abort function becomes the
// parser's: it records ENOMEM (and, within FeedParser and FinishParser,
// ends the call).
apr_xml_parser* CreateParser(apr_pool_t* pool);

// apr_xml_parser_feed of `size` bytes (at most INT_MAX) and
// apr_xml_parser_done, or APR_ENOMEM when the pool could not get memory
// inside the parser (see above).
apr_status_t FeedParser(apr_xml_parser* parser, const char* data, std::size_t size);
apr_status_t FinishParser(apr_xml_parser* parser, apr_xml_doc** document);

// Limits of ScreenXmlInput.
constexpr unsigned kXmlMaxAttributes = 1024;        // on one element, declarations included
constexpr unsigned kXmlMaxNamespacesInScope = 128;  // declarations on an element and its ancestors
constexpr unsigned kXmlMaxNamespaceNames = 256;     // distinct declared namespace names

// True when the parser may have `data`; otherwise false with `*refusal` set
// to a short description of the reason (without a final full stop).
bool ScreenXmlInput(const char* data, std::size_t size, std::string* refusal);

// A hint for the `size` bytes at `data`, about to be written from start to
// end: buffers of several megabytes (a whole document as text) are asked
// for large pages, which spares the system most of its page faults.
void PrepareLargeBuffer(void* data, std::size_t size);

// `element` and its subtree as text, into `*text` (which is replaced). The
// form is the runtime writer's full style, with '&', '<' and '>' escaped in
// texts and '"' too in attribute values, so that no text or value changes
// the structure of the text. Throws std::bad_alloc when the text does not
// fit in memory.
void WriteXmlElement(const apr_xml_elem* element, std::string* text);

// Test seam: the next `count` CreateParser calls fail.
void FailNextParserCreate(int count = 1);

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_XML_XML_PLATFORM_H
