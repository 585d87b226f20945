// XmlDocument.h: XML text, or the bytes of an Archive, parsed into a tree
// held in memory, and the tree written back as text.
//
// Documents are made by Parse alone and are reference counted (Referenced.h):
// hold them with ref_ptr. Each document's tree lives in memory of its own;
// the document and every XmlNode taken from it (XmlNode.h) share it, so
// nodes stay valid after the document object is released, and the memory
// is given back when the last of them goes. Parsing and releasing documents
// in a loop therefore runs in bounded memory.
//
// Parsing is strict and safe for input from outside:
//  - nothing is ever fetched or read besides the given bytes: no external
//    entity, no external document type definition, no URL;
//  - entity declarations and attribute-default declarations are refused,
//    so no entity or default can multiply the input;
//  - elements nest at most 256 levels deep, an element carries at most
//    1024 attributes, at most 128 namespace declarations are in scope at any
//    element, and a document uses at most 256 distinct namespace names;
//  - malformed, truncated or wrongly encoded input (invalid UTF-8 among it)
//    is refused.
// A refused input costs time and memory in proportion to its size, and gets
// the parse-failure report below and a null result.
//
// Failures (each logged line ends with a line end; "<error>" is the
// parser's own description, "<system>" the runtime's text for the status).
// Each sets the calling thread's Error (Error.h) to the code below, with the
// line as its message; success leaves Error as it was.
//
//   | situation                        | log (WARN)                             | code   | result |
//   |----------------------------------|----------------------------------------|--------|--------|
//   | Parse of empty text              | "Could not parse empty string"         | EINVAL | null   |
//   | Parse of a null archive          | "Could not parse invalid archive"      | EINVAL | null   |
//   | no parser could be made          | "Could not parse string. Error         | ENOMEM | null   |
//   |                                  |  creating parser"                      |        |        |
//   | input refused while fed          | "Could not feed xml data to parser.    | EPROTO | null   |
//   | (malformed, over the limits)     |  <error>. <system>"                    |        |        |
//   | input refused at its end         | "Could not finish parsing xml data.    | EPROTO | null   |
//   | (truncated, no element)          |  <error>. <system>"                    |        |        |
//   | parser ended without a tree      | "Invalid XML document. <error>"        | EPROTO | null   |
//   | the tokenizer ran out of memory  | "Could not feed xml data to parser.    | ENOMEM | null   |
//   |                                  |  XML parser error code: out of memory  |        |        |
//   |                                  |  (1). <system>"                        |        |        |
//   | memory ran out elsewhere in Parse| "Could not parse xml data. <system>"   | ENOMEM | null   |
//   | no buffer for an archive's bytes | "Could not read xml data from archive. | ENOMEM | null   |
//   |                                  |  <system>"                             |        |        |
//   | getRoot/dump/getContents without | "Invalid XML document"                 | EINVAL | invalid|
//   | a tree                           |                                        |        | / ""   |
//   | getContents of an invalid node   | "Invalid XML node pointer"             | EINVAL | ""     |
//   | no memory for the text of dump   | "Could not write xml data. <system>"   | ENOMEM | ""     |
//   | or getContents                   |                                        |        |        |
//
// A document the parser refuses for its content gets EPROTO whatever the
// reason (<error> tells it); a refusal for lack of memory gets ENOMEM. When
// the archive of Parse(Archive*) fails while it is read (it logs and records
// its own failure), the parse goes on with the bytes it gave; if that parse
// fails, Error keeps the stream's failure (its code and its line), which is
// the cause, unless the parse ran out of memory itself.
//
// Thread safety: different documents may be parsed, read and written from
// different threads at once. One tree may be read (getRoot, dump,
// getContents and the read-only XmlNode operations) from several threads at
// once; XmlNode::setAttribute needs the tree to itself. Parse may be called
// from any thread.
#ifndef ZOLVI_BASE_XMLDOCUMENT_H
#define ZOLVI_BASE_XMLDOCUMENT_H

#include <memory>
#include <string>

#include "zolvi/base/Archive.h"
#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/XmlNode.h"

namespace zolvi {
namespace base {

class ZOLVI_BASE_EXPORT XmlDocument : public Referenced {
  public:
    // Parses `text` (all of its bytes) into a new document with a count of 0
    // that the caller owns (normally through ref_ptr). Null on failure, after
    // the log line of the table above; a failed parse leaves nothing behind.
    // Runs in time and memory proportional to the text's size.
    static XmlDocument* Parse(const std::string& text);
    // As Parse(text), with the bytes read from `archive`: as many as its
    // getAvailable() announces, read into one temporary buffer (released
    // before returning); reading stops early when the archive gives no more.
    // An archive with nothing available gives a parse of no bytes, which
    // fails at its end ("no element found"). A buffer that cannot be had:
    // "WARN: Could not read xml data from archive. <system>", null. See
    // above for the Error of a stream that fails while it is read.
    static XmlDocument* Parse(Archive* archive);

    // Writes Referenced's copy warning, then shares `other`'s tree.
    XmlDocument(const XmlDocument& other);
    // Writes Referenced's assignment warning, then shares `other`'s tree
    // (this document's former tree stays alive while nodes still hold it).
    XmlDocument& operator=(const XmlDocument& other);

    // A node on the root element.
    XmlNode getRoot() const;
    // The whole document as text (see getContents).
    const std::string dump();
    // The element of `node`, with its subtree, as text: the start tag with
    // its attributes, the text pieces, the child elements each followed by
    // its following text, and the end tag; an element without children and
    // text is written as an empty-element tag. Text and attribute values are
    // escaped ('&', '<' and '>', and '"' in values): a value read from
    // "&amp;" is written as "&amp;" again, and no text or value, also one
    // set with XmlNode::setAttribute, can change the structure of what is
    // written. An element or attribute in a namespace is written with the
    // prefix "ns<i>:", i being the namespace's index in the document's list;
    // no namespace declaration is written; namespace indices start at 1 (the
    // parser keeps index 0 for its own use). xml:lang is written on the
    // document's root element and on each element that declares its own.
    // The node may come from any document.
    //
    // What the text gives when it is parsed again: the same elements,
    // attributes, values and texts, so that it is written as the same text
    // once more, provided that
    //  - no element or attribute of the subtree is in a namespace (the
    //    generated prefixes are not declared, so such text does not parse);
    //  - no text holds a carriage return, and no attribute value a tab, line
    //    feed or carriage return (all written as they are, and normalised by
    //    the parser to a line feed and to blanks); in parsed documents only
    //    character references put them there;
    //  - every value set with setAttribute holds only characters that XML
    //    allows, in UTF-8.
    // The texts may come in pieces cut differently (XmlNode::getValue): a
    // character reference or a character-data section is a piece of its own
    // only where the original text had one.
    std::string getContents(const XmlNode& node) const;

  protected:
    // A document on `document` (an apr_xml_doc*, null allowed) that owns
    // nothing: the caller keeps the tree's memory alive while the document,
    // its copies and its nodes are used. When memory runs out it holds no
    // tree, after "WARN: Could not hold xml document. <system>" (ENOMEM).
    explicit XmlDocument(void* document);
    ~XmlDocument() override;

  private:
    explicit XmlDocument(std::shared_ptr<detail::XmlTree> tree);
    static XmlDocument* ParseBytes(const char* data, std::size_t size);

    std::shared_ptr<detail::XmlTree> _tree;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_XMLDOCUMENT_H
