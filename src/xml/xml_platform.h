// xml_platform.h: the tree the XML classes read, how it is built from text
// and how it is written back.
//
// The tree is the portable runtime's own (apr_xml_doc, apr_xml_elem,
// apr_xml_attr, apr_text), so that XmlNode reads its fields directly and a
// caller of getImpl() gets what the runtime's functions take. It is built
// here on expat, the tokenizer the runtime's own parser uses, in a pool of
// its own. A port onto another tokenizer must build the same tree from the
// same text; the tests compare it with the runtime's parser field by field:
//
//  - Elements are linked through parent, next, first_child and last_child;
//    the root has no parent. ns_scope and priv are null.
//  - Names lose their namespace prefix, except a qualified name whose prefix
//    begins with the letters x, m, l in any case, which is kept whole with
//    no namespace. ns is an index into doc->namespaces, or APR_XML_NS_NONE.
//  - doc->namespaces holds "DAV:" at index 0 (the runtime's parser reserves
//    it), then every declared namespace name that is not empty, once, in the
//    order first met; the declarations of one start tag are taken from the
//    last to the first. Names are kept with '&', '<', '>' and '"' written as
//    references, as languages are.
//  - Attributes are held in reverse of the order the tokenizer reports them
//    (the given ones in document order, then the defaults of the document
//    type definition). Namespace declarations and xml:lang are not among
//    them.
//  - lang is the xml:lang value with '&', '<', '>' and '"' written as
//    references (the form the runtime's writer puts out as it is); an
//    element without xml:lang holds its parent's pointer, so that a writer
//    can tell an inherited language from a declared one.
//  - Texts are lists of pieces exactly as expat delivers them: a run of
//    character data, each line end, each character or entity reference,
//    each run of an entity's replacement text, each run of a character-data
//    section up to a ']'; only a carriage return inside a run of an
//    entity's text (which the runtime's parser never sees, since it takes
//    no entity declarations) is made a piece of its own. Text after a
//    child's end tag is that child's following_cdata.
//
// The parser refuses what breaks the namespace rules (the runtime's parser
// lets some of it through) and what would make the work or the tree grow
// faster than the input; see the limits below. It never reads anything but
// the given bytes: external entities and document type definitions are not
// fetched. A reference to an external general entity in the content is left
// out where it stands, and the entity is named in the outcome; one in an
// attribute value is refused, as the tokenizer has it.
//
//  - XmlTree owns one parsed tree and the private pool all of it lives in;
//    the pool is released when the last holder of the tree goes. A borrowed
//    tree (a document someone else keeps alive) has no pool.
//  - ParseXmlTree builds a tree of the bytes in a pool. It never throws and
//    never crashes when memory runs out: it reports that as its outcome.
//  - WriteXmlElement writes a subtree as text that parses back into the
//    same subtree (see there).
//  - PrepareLargeBuffer is a hint, given before a large buffer is filled in
//    one go, that lets the system back it with fewer, larger pages; it may
//    do nothing, and never changes the buffer's content.
//  - SingleByteEncoding describes an encoding the tokenizer does not know
//    itself through the C library's converters, when it is one byte per
//    character.
//
// Test seam: FailNextParserCreate makes the next `count` parses fail as
// though no tokenizer could be made.
#ifndef ZOLVI_SRC_XML_XML_PLATFORM_H
#define ZOLVI_SRC_XML_XML_PLATFORM_H

#include <apr_pools.h>
#include <apr_tables.h>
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

// Limits of ParseXmlTree.
constexpr unsigned kXmlMaxDepth = 256;              // nesting of elements
constexpr unsigned kXmlMaxAttributes = 1024;        // on one element, declarations included
constexpr unsigned kXmlMaxNamespacesInScope = 256;  // declarations on an element and its ancestors
constexpr unsigned kXmlMaxNamespaceNames = 256;     // distinct declared namespace names
constexpr unsigned kXmlMaxEntityDepth = 32;         // entity references inside entities
// The tokenizer's guard against entity expansion: once the replacement
// texts have grown past the threshold, they may not exceed this factor of
// the document's own bytes.
constexpr float kXmlMaxAmplification = 100.0f;
constexpr unsigned long long kXmlAmplificationThreshold = 1ull << 20;
// The tree may take this much memory, plus this factor of the input's size
// (a tree of ordinary text takes about ten times its size; very short
// elements up to about twenty-five). Beyond it the input is refused, so that
// neither entities nor the defaults of a document type definition can make
// a small input cost a large tree.
constexpr std::size_t kXmlTreeAllowance = std::size_t(16) << 20;
constexpr std::size_t kXmlTreeFactor = 32;

// Why a parse failed.
enum class XmlFailure {
    kNone,
    kNoParser,     // no tokenizer could be made (memory)
    kMalformed,    // the tokenizer refused the text: syntax, encoding, an entity bomb
    kNamespace,    // the namespace rules are broken
    kLimit,        // one of the limits above is exceeded
    kOutOfMemory,  // memory ran out while building the tree, or in the tokenizer
};

// An external general entity whose references were left out of the tree.
struct XmlSkippedEntity {
    const char* name;
    const XmlSkippedEntity* next;
};

struct XmlParseOutcome {
    apr_xml_doc* document = nullptr;  // the tree on success, in the given pool
    XmlFailure failure = XmlFailure::kNone;
    // Whether the input was refused only once its end was known (a document
    // cut short), rather than while it was read.
    bool atEnd = false;
    // What was refused, without a final full stop: the tokenizer's error as
    // "XML parser error code: <text> (<code>)", or a sentence of the
    // builder's ("An undefined namespace prefix was used").
    char description[192] = {};
    // Where, both counted from 1; columns count characters.
    unsigned long line = 0;
    unsigned long column = 0;
    // The external general entities referenced in the content, each once,
    // in the order of their first reference; in the same pool.
    const XmlSkippedEntity* skipped = nullptr;
};

// Parses the `size` bytes at `data` (any size; the tokenizer takes them in
// pieces of at most 1 GiB) into a tree whose every part is allocated from
// `pool`. The tree is complete when document is set; on failure the pool
// holds a partial tree, which the caller releases with the pool.
XmlParseOutcome ParseXmlTree(apr_pool_t* pool, const char* data, std::size_t size) noexcept;

// A hint for the `size` bytes at `data`, about to be written from start to
// end: buffers of several megabytes (a whole document as text) are asked
// for large pages, which spares the system most of its page faults.
void PrepareLargeBuffer(void* data, std::size_t size);

// `element` and its subtree as text, into `*text` (which is replaced). The
// attributes of a start tag are written in document order (the reverse of
// the list). The top element declares "xmlns:ns<i>" for the namespaces of
// `namespaces` (which may be null): with `allNamespaces` every one but
// index 0, which is declared only when used, so that the text parsed again
// numbers them as they are numbered here; otherwise only those the subtree
// uses. Declarations go from the last index to the first, the order in
// which the parser numbers the declarations of one tag. xml:lang is written
// on the top element and wherever an element's language is its own. Each
// text piece is written so that the tokenizer delivers it again as one
// piece: markup characters and a carriage return as references, a piece
// that would run into the one before it as a reference, a character-data
// section or after an empty comment. In attribute values '&', '<', '>',
// '"', tab, line feed and carriage return are references. Throws
// std::bad_alloc when the text does not fit in memory.
void WriteXmlElement(const apr_xml_elem* element, const apr_array_header_t* namespaces,
                     bool allNamespaces, std::string* text);

// Fills `map` for the encoding called `name` (as the XML declaration gives
// it) with the Unicode value of each byte, -1 for a byte that is no
// character, when the C library converts from that encoding one byte per
// character. False when it does not know the name, when the encoding is not
// one byte per character, or when the name is not an encoding name (only
// letters, digits, '.', '_' and '-', at most 63 of them); `*outOfMemory`
// then tells whether memory ran out on the way.
bool SingleByteEncoding(const char* name, int map[256], bool* outOfMemory) noexcept;

// Test seam: the next `count` parses fail as though no tokenizer could be
// made.
void FailNextParserCreate(int count = 1);

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_XML_XML_PLATFORM_H
