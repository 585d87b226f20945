/// \file
/// \brief A small value handle on one element of a parsed XML tree, with the navigation and lookup operations.

/// \class zolvi::base::XmlNode
/// \brief A small value handle on one element of a parsed XML tree, with
/// the navigation and lookup operations.
///
/// Nodes come from an XmlDocument (XmlDocument.h): getRoot() and the
/// navigation operations below. A node shares the ownership of its tree: the
/// tree stays in memory while its document or any node taken from it is held,
/// so a node stays valid and readable after its document object has been
/// released, and the tree's memory is given back when the last holder goes.
/// A default-constructed node is invalid.
///
/// What the tree holds, as the parser builds it:
///  - The text of an element is a list of pieces: the character data between
///    its start tag and its first child element (or its end tag), in document
///    order. One run of text may arrive as several pieces: each line end,
///    each character or predefined entity reference, each run of an entity's
///    replacement text (and each carriage return in it) and each part of a
///    character-data section up to a ']' is a piece of its own. getText joins them; getValue gives them one by
///    one. Text that follows a child element belongs to that child and no
///    operation here reaches it (XmlDocument::dump writes it).
///  - Names are stored without their namespace prefix; a prefix beginning
///    with the letters x, m, l (in any case) is kept.
///  - Attributes are held in reverse document order. Namespace declarations
///    (xmlns, xmlns:p) and xml:lang are not among them. An element's language
///    is its xml:lang value, or else its parent's language.
///  - Entity and character references are replaced by the characters they
///    stand for: an attribute written a="&amp;" reads back as "&", and so is
///    the language. The attribute defaults of a document type definition
///    are attributes like the others.
///
/// Every operation except the constructors, assignment, valid() and getImpl()
/// first checks the node: on an invalid node it logs
/// "WARN: Invalid XML node pointer" and returns "", an invalid node, false,
/// or leaves its output list untouched. Name comparisons are exact, byte for
/// byte. Lookups are linear walks over the sibling and attribute lists. No
/// operation blocks or throws.
///
/// Failures set the calling thread's Error (Error.h), with the line as its
/// message, whether or not the level lets the line through; success leaves
/// Error as it was. Reaching the end of a walk (no next sibling, no child,
/// no text for getLastValue) is no failure.
///
///   | operation              | nothing found | log line when nothing is found           | code   |
///   |------------------------|---------------|------------------------------------------|--------|
///   | any, on an invalid node| "", invalid,  | WARN: "Invalid XML node pointer"         | EINVAL |
///   |                        | false         |                                          |        |
///   | getValue(i)            | ""            | WARN: "XML Value index=<i> not found"    | ENOENT |
///   | getLastValue           | ""            | none                                     | -      |
///   | getNext, getFirstChild,| invalid node  | none                                     | -      |
///   | getLastChild           |               |                                          |        |
///   | findNextRecursive      | invalid node  | none; the message is                     | ENOENT |
///   |                        |               | "DEBUG: XML node with name=<n> not found"|        |
///   | getChild               | invalid node  | DEBUG: "XML child with name=\<n\> not      | ENOENT |
///   |                        |               | found"                                   |        |
///   | getAttribute,          | "" / false    | DEBUG: "XML Attribute with name=\<n\> not  | ENOENT |
///   | setAttribute           |               | found"                                   |        |
///
/// Memory that runs out gives "", an invalid node or false (getChildren and
/// getChildrenValue: an empty list), a WARN line "Could not copy xml text.
/// <system>" (texts), "Could not list xml children. <system>" (lists) or
/// "Could not set xml attribute. <system>" (setAttribute), and ENOMEM.
///
/// setAttribute also writes progress lines to standard output (std::cout),
/// whatever the notification level; see there.
///
/// Thread safety: copying a node and releasing it may happen on any thread at
/// any time (the shared ownership of the tree is counted atomically). The
/// read-only operations (everything but setAttribute) may run on one tree
/// from several threads at once. setAttribute changes the tree and takes
/// memory from it: while it runs, no other thread may use that tree (its
/// document, its copies or any of its nodes). Different trees are
/// independent.
#ifndef ZOLVI_BASE_XMLNODE_H
#define ZOLVI_BASE_XMLNODE_H

#include <memory>
#include <string>
#include <vector>

#include "zolvi/base/Export.h"

namespace zolvi {
namespace base {

namespace detail {
class XmlTree;
}

class XmlDocument;

class ZOLVI_BASE_EXPORT XmlNode {
  public:
    /// An invalid node.
    XmlNode();
    ///@{
    /// The copy stands for the same element and shares its tree.
    XmlNode(const XmlNode& other);
    XmlNode& operator=(const XmlNode& other);
    ~XmlNode();
    ///@}

    /// True when the node stands for an element.
    bool valid() const { return _element != nullptr; }
    /// The element (the runtime's apr_xml_elem*, as its parser would have
    /// built it), null for an invalid node. The pointer is usable while this
    /// node (or another holder of its tree) lives.
    void* getImpl() { return _element; }

    /// The element's name, without its namespace prefix.
    std::string getName() const;
    /// The element's language (its own xml:lang or its nearest ancestor's),
    /// as the value it stands for (xml:lang="x&amp;y" gives "x&y"); "" when
    /// it has none.
    std::string getLang() const;
    /// The text piece at the 0-based position `index`. Missing:
    /// "WARN: XML Value index=<index> not found", "".
    std::string getValue(unsigned int index) const;
    /// The last text piece; "" (without a message) when there is none.
    std::string getLastValue() const;
    /// The element's whole text before its first child element (or its end
    /// tag): every piece, joined in order. "" (without a message) when it has
    /// none.
    std::string getText() const;

    ///@{
    /// The next sibling, the first child, the last child; invalid (without a
    /// message) when there is none.
    XmlNode getNext() const;
    XmlNode getFirstChild() const;
    XmlNode getLastChild() const;
    ///@}

    /// Depth-first search in document order over this element, its subtree,
    /// then each following sibling with its subtree; never goes up. A node
    /// whose own name matches yields itself: to find the next match, search
    /// from its getFirstChild() or getNext(). Invalid node when nothing
    /// matches: no line is logged, and Error says ENOENT with
    /// "DEBUG: XML node with name=<name> not found".
    XmlNode findNextRecursive(const std::string& name) const;
    /// The first child (in document order) named `name`. None:
    /// "DEBUG: XML child with name=<name> not found", invalid node.
    XmlNode getChild(const std::string& name) const;
    /// The whole text (getText) of the first child named `name`:
    /// \<t\>R&amp;D notes\</t\> gives "R&D notes". A missing child logs the DEBUG
    /// line of getChild and then "WARN: Invalid XML node pointer", and Error
    /// keeps the miss (ENOENT, the DEBUG line); a child without text logs the
    /// missing-piece warning of getValue for index 0 (ENOENT), "".
    std::string getChildValue(const std::string& name) const;
    /// Empties `out` (releasing its storage), then appends every child named
    /// `name`, in document order. An invalid node leaves `out` as it was.
    /// Memory that runs out leaves `out` empty.
    void getChildren(const std::string& name, std::vector<XmlNode>& out) const;
    /// Empties `out`, then appends the whole text (getText) of every child
    /// named `name`, in document order (a child without text gives "" and the
    /// missing-piece warning for index 0, and sets Error to ENOENT although
    /// the list is complete). An invalid node leaves `out` as it was; memory
    /// that runs out leaves it empty.
    void getChildrenValue(const std::string& name, std::vector<std::string>& out) const;

    /// The value of the first attribute named `name` (names without prefix).
    /// None: "DEBUG: XML Attribute with name=<name> not found", "".
    std::string getAttribute(const std::string& name) const;
    /// Replaces the value of the existing attribute `name` with `value`; never
    /// adds an attribute. Every call first writes the line "En set attribute "
    /// to standard output; when the attribute is found, four more lines follow
    /// there: "Aux name <name>", "Attr name <name>", "Value <value>",
    /// "Attr value <value>". Result true. Invalid node: false after the first
    /// line (and the WARN line). No such attribute:
    /// "DEBUG: XML Attribute with name=<name> not found", false. Every node
    /// and document on the tree sees the new value, and a later dump writes
    /// it. The memory of the new value belongs to the tree. When that memory
    /// cannot be had, the tree is left as it was (the lines to standard
    /// output stop where it ran out), false.
    bool setAttribute(const std::string& name, const std::string& value) const;

  protected:
    /// A node on `element` (an apr_xml_elem*, null for an invalid node) that
    /// does not own anything: the caller keeps the element's memory alive
    /// while the node and its copies are used.
    explicit XmlNode(void* element);

  private:
    friend class XmlDocument;
    XmlNode(void* element, std::shared_ptr<detail::XmlTree> tree);
    XmlNode related(void* element) const;

    void* _element;
    std::shared_ptr<detail::XmlTree> _tree;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_XMLNODE_H
