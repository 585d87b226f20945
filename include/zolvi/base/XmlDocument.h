/// \file
/// \brief XML text, or the bytes of an Archive, parsed into a tree held in memory, and the tree written back as text that parses into the same tree.

/// \class zolvi::base::XmlDocument
/// \brief XML text, or the bytes of an Archive, parsed into a tree
/// held in memory, and the tree written back as text that parses into the
/// same tree.
///
/// Documents are made by Parse alone and are reference counted (Referenced.h):
/// hold them with ref_ptr. Each document's tree lives in memory of its own;
/// the document and every XmlNode taken from it (XmlNode.h) share it, so
/// nodes stay valid after the document object is released, and the memory
/// is given back when the last of them goes. Parsing and releasing documents
/// in a loop therefore runs in bounded memory.
///
/// Parsing is strict and safe for input from outside:
///  - nothing is ever fetched or read besides the given bytes: no external
///    entity, no external document type definition, no URL. An external
///    parameter entity or subset is left out, as by any parser that reads
///    no external entities (the declarations that follow it are skipped,
///    and a reference to an entity it might declare adds nothing);
///  - a reference to an external general entity (declared with SYSTEM or
///    PUBLIC) in the text, directly or through an internal entity's
///    replacement text, is left out where it stands: the entity is never
///    read, and the text on either side of the reference stays, as pieces
///    of their own. When the document parses, each entity so left out is
///    named once, in the order of its first reference, by the line
///    "DEBUG: XML external entity with name=<name> left out (never read)"
///    (Error is left as it was). A reference to one in an attribute value
///    refuses the document, as XML requires ("reference to external entity
///    in attribute (16)"), and so do a reference to an unparsed entity and
///    one to an entity that is not declared where nothing left unread could
///    declare it ("undefined entity (11)");
///  - the internal subset of a document type definition is taken: attribute
///    lists (their defaults and fixed values are added to the elements,
///    values normalised as their declared types say), internal general and
///    parameter entities, which are expanded. Entities may refer to entities
///    at most 32 levels deep, and once their expansion has added 1 MiB, it
///    may not exceed 100 times the document's own size: entity bombs fail
///    at once. The tree may take at most 16 MiB plus 32 times the input's
///    size (ordinary text takes about ten times), so that neither entities
///    nor defaults make a few kilobytes cost gigabytes;
///  - the namespace rules hold: every prefix is declared (except prefixes
///    beginning with "xml", which stay part of the name), names are
///    qualified names, no attribute is given twice in one namespace, and
///    the prefixes xml and xmlns and their namespace names are used only as
///    reserved;
///  - elements nest at most 256 levels deep, an element carries at most
///    1024 attributes (declarations and defaults included), at most 256
///    namespace declarations are in scope at any element, and a document
///    uses at most 256 distinct namespace names;
///  - the input is UTF-8, UTF-16, ISO-8859-1 or US-ASCII, or an encoding of
///    one byte per character that the C library converts from (KOI8-R,
///    windows-1251, ISO-8859-2 to -16 and the like), named in the XML
///    declaration; malformed, truncated or wrongly encoded input (invalid
///    UTF-8 among it) is refused.
/// A refused input costs time and memory in proportion to its size, and gets
/// the parse-failure report below and a null result.
///
/// Failures (each logged line ends with a line end; "<error>" is the
/// parser's own description, "<place>" says where, "at line <l>, column <c>"
/// counted from 1 with columns in characters; "<system>" is the runtime's
/// text for its general status). Each sets the calling thread's Error
/// (Error.h) to the code below, with the line as its message; success
/// leaves Error as it was.
///
///   | situation                        | log (WARN)                             | code   | result |
///   |----------------------------------|----------------------------------------|--------|--------|
///   | Parse of empty text              | "Could not parse empty string"         | EINVAL | null   |
///   | Parse of a null archive          | "Could not parse invalid archive"      | EINVAL | null   |
///   | no parser could be made          | "Could not parse string. Error         | ENOMEM | null   |
///   |                                  |  creating parser"                      |        |        |
///   | input refused as it is read      | "Could not feed xml data to parser.    | EPROTO | null   |
///   | (malformed, over the limits)     |  \<error\> \<place\>. \<system\>"            |        |        |
///   | input refused at its end         | "Could not finish parsing xml data.    | EPROTO | null   |
///   | (truncated, no element)          |  \<error\> \<place\>. \<system\>"            |        |        |
///   | the tokenizer ran out of memory  | "Could not feed xml data to parser.    | ENOMEM | null   |
///   |                                  |  XML parser error code: out of memory  |        |        |
///   |                                  |  (1) \<place\>. \<system\>"                |        |        |
///   | memory ran out elsewhere in Parse| "Could not parse xml data. <system>"   | ENOMEM | null   |
///   | no buffer for an archive's bytes | "Could not read xml data from archive. | ENOMEM | null   |
///   |                                  |  \<system\>"                             |        |        |
///   | getRoot/dump/getContents without | "Invalid XML document"                 | EINVAL | invalid|
///   | a tree                           |                                        |        | / ""   |
///   | getContents of an invalid node   | "Invalid XML node pointer"             | EINVAL | ""     |
///   | no memory for the text of dump   | "Could not write xml data. <system>"   | ENOMEM | ""     |
///   | or getContents                   |                                        |        |        |
///
/// \<error\> is the tokenizer's "XML parser error code: <what> (<number>)",
/// or one of the parser's own sentences: "An undefined namespace prefix was
/// used", "A namespace prefix was defined with an empty URI", "An attribute
/// was given twice in one namespace", "A malformed qualified name was used",
/// "The maximum element nesting limit (256) was exceeded", "More than 1024
/// attributes on one element", "Entities refer to each other more than 32
/// levels deep" and the like. An entity bomb is the tokenizer's "limit on
/// input amplification factor (from DTD and entities) breached (43)".
///
/// A document the parser refuses for its content gets EPROTO whatever the
/// reason (\<error\> tells it); a refusal for lack of memory gets ENOMEM. When
/// the archive of Parse(Archive*) fails while it is read (it logs and records
/// its own failure), the parse goes on with the bytes it gave; if that parse
/// fails, Error keeps the stream's failure (its code and its line), which is
/// the cause, unless the parse ran out of memory itself.
///
/// Thread safety: different documents may be parsed, read and written from
/// different threads at once. One tree may be read (getRoot, dump,
/// getContents and the read-only XmlNode operations) from several threads at
/// once; XmlNode::setAttribute needs the tree to itself. Parse may be called
/// from any thread.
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
    /// Parses `text` (all of its bytes) into a new document with a count of 0
    /// that the caller owns (normally through ref_ptr). Null on failure, after
    /// the log line of the table above; a failed parse leaves nothing behind.
    /// Runs in time and memory proportional to the text's size.
    static XmlDocument* Parse(const std::string& text);
    /// As Parse(text), with the bytes read from `archive`: as many as its
    /// getAvailable() announces, read into one temporary buffer (released
    /// before returning); reading stops early when the archive gives no more.
    /// An archive with nothing available gives a parse of no bytes, which
    /// fails at its end ("no element found"). A buffer that cannot be had:
    /// "WARN: Could not read xml data from archive. <system>", null. See
    /// above for the Error of a stream that fails while it is read.
    static XmlDocument* Parse(Archive* archive);

    /// Writes Referenced's copy warning, then shares `other`'s tree.
    XmlDocument(const XmlDocument& other);
    /// Writes Referenced's assignment warning, then shares `other`'s tree
    /// (this document's former tree stays alive while nodes still hold it).
    XmlDocument& operator=(const XmlDocument& other);

    /// A node on the root element.
    XmlNode getRoot() const;
    /// The whole document as text: getContents of the root element, which
    /// declares every namespace of the document, those that nothing uses
    /// too (so that they keep their numbers; see below).
    ///
    /// Parse(dump()) gives the same tree for every parsed document: the same
    /// elements, names, namespaces with the same indices, attributes in the
    /// same order with the same values, languages, and the same text pieces
    /// (XmlNode::getValue), so that its dump is the same text once more.
    /// Defaults of the document type definition and expanded entities are
    /// written as what they gave; the definition itself is not written. This
    /// holds after setAttribute too, provided the values set hold only
    /// characters that XML allows, in UTF-8.
    const std::string dump();
    /// The element of `node`, with its subtree, as text: the start tag with
    /// its attributes in document order, the text pieces, the child elements
    /// each followed by its following text, and the end tag; an element
    /// without children and text is written as an empty-element tag.
    ///  - Texts and values are escaped: '&', '<', '>' (and '"' in values) as
    ///    references; a carriage return in a text, and a tab, line feed or
    ///    carriage return in a value, as character references, so that the
    ///    parser does not turn them into other characters.
    ///  - Each text piece is written so that it reads back as one piece: a
    ///    piece that would otherwise run into the one before it is written
    ///    as a character reference (one character), a character-data
    ///    section, or after an empty comment; a piece that holds '&' or '<'
    ///    (only a character-data section gives one) as a character-data
    ///    section.
    ///  - An element or attribute in a namespace is written with the prefix
    ///    "ns<i>:", i being the namespace's index in the list of the node's
    ///    document; namespace indices start at 1 (the parser keeps index 0,
    ///    the name "DAV:", for its own use). The written element declares
    ///    each prefix that it or its subtree uses ("xmlns:ns<i>=...", and
    ///    "xmlns:xml=..." for the name reserved to the prefix xml), from
    ///    the highest index to the lowest; the root element of a document
    ///    declares every namespace of the document, used or not (index 0
    ///    only when used), so that its text is that of dump().
    ///  - xml:lang is written on the document's root element and on each
    ///    element that declares its own (not on a written element that
    ///    inherits its language).
    /// The node may come from any document. What is written parses back into
    /// the same elements, names, namespace names, attributes in the same
    /// order, values, languages (but an inherited one of the written element)
    /// and text pieces; the namespaces are numbered anew from 1, in the order
    /// of their old numbers (for the root element, as they were numbered).
    std::string getContents(const XmlNode& node) const;

  protected:
    ///@{
    /// A document on `document` (an apr_xml_doc*, null allowed) that owns
    /// nothing: the caller keeps the tree's memory alive while the document,
    /// its copies and its nodes are used. When memory runs out it holds no
    /// tree, after "WARN: Could not hold xml document. <system>" (ENOMEM).
    explicit XmlDocument(void* document);
    ~XmlDocument() override;
    ///@}

  private:
    explicit XmlDocument(std::shared_ptr<detail::XmlTree> tree);
    static XmlDocument* ParseBytes(const char* data, std::size_t size);

    std::shared_ptr<detail::XmlTree> _tree;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_XMLDOCUMENT_H
