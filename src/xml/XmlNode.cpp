// XmlNode.cpp: navigation and lookups over the runtime's element records.
#include "zolvi/base/XmlNode.h"

#include <apr_pools.h>
#include <apr_xml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>

#include "core/report.h"
#include "xml/xml_platform.h"
#include "zolvi/base/Base.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

namespace {

// The sentences of the failures that running out of memory causes. Made when
// the library loads, so that reporting such a failure takes no memory.
const std::string kCopyFailed = "Could not copy xml text.";
const std::string kListFailed = "Could not list xml children.";
const std::string kSetFailed = "Could not set xml attribute.";

const char kInvalidNode[] = "WARN: Invalid XML node pointer";

// The element behind a node, or null after "WARN: Invalid XML node pointer"
// when there is none (or its tree is gone with the runtime).
const apr_xml_elem* checkedElement(void* element, const std::shared_ptr<detail::XmlTree>& tree) {
    if (element && (!tree || tree->document())) return static_cast<const apr_xml_elem*>(element);
    detail::reportFailure(WARN, EINVAL, kInvalidNode);
    return nullptr;
}

bool named(const apr_xml_elem* element, const std::string& name) {
    return std::strlen(element->name) == name.size() &&
           std::memcmp(element->name, name.data(), name.size()) == 0;
}

bool named(const apr_xml_attr* attribute, const std::string& name) {
    return std::strlen(attribute->name) == name.size() &&
           std::memcmp(attribute->name, name.data(), name.size()) == 0;
}

// A copy of a text of the tree; "" after a report when memory runs out.
std::string copyText(const char* text) {
    try {
        return text ? std::string(text) : std::string();
    } catch (const std::bad_alloc&) {
        detail::reportPlatformFailure(WARN, kCopyFailed, APR_ENOMEM);
        return std::string();
    }
}

// Reports that nothing named `name` was found: the line
// `before` + name + " not found" at `severity` (or, with `logged` false, the
// record alone), with ENOENT. Composed on the stack where it fits, so that a
// miss takes no memory; a name too long for that is cut only when memory
// for the whole line cannot be had.
void reportMissing(NotifySeverity severity, const char* before, const std::string& name,
                   bool logged = true) noexcept {
    static const char kAfter[] = " not found";
    const auto emit = [&](const char* line) {
        if (logged) {
            detail::reportFailure(severity, ENOENT, line);
        } else {
            detail::recordFailure(ENOENT, line);
        }
    };
    char line[512];
    const std::size_t head = std::strlen(before);
    const std::size_t tail = sizeof kAfter - 1;
    if (head + name.size() + tail < sizeof line) {
        std::memcpy(line, before, head);
        std::memcpy(line + head, name.data(), name.size());
        std::memcpy(line + head + name.size(), kAfter, tail + 1);
        emit(line);
        return;
    }
    try {
        emit((before + name + kAfter).c_str());
        return;
    } catch (const std::bad_alloc&) {
    }
    const std::size_t kept = sizeof line - 1 - head - tail;
    std::memcpy(line, before, head);
    std::memcpy(line + head, name.data(), kept);
    std::memcpy(line + head + kept, kAfter, tail + 1);
    emit(line);
}

// `text` copied into `pool`, or null when the pool cannot get the memory
// (where the runtime's own copy would write through the null it gets).
char* copyIntoPool(apr_pool_t* pool, const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(apr_palloc(pool, size));
    if (copy) std::memcpy(copy, text, size);
    return copy;
}

// The text piece of `element` at `index`, or null after
// "WARN: XML Value index=<index> not found".
const apr_text* pieceAt(const apr_xml_elem* element, unsigned int index) {
    const apr_text* piece = element->first_cdata.first;
    for (unsigned int i = 0; piece && i < index; ++i) piece = piece->next;
    if (!piece) {
        char line[64];
        std::snprintf(line, sizeof line, "WARN: XML Value index=%u not found", index);
        detail::reportFailure(WARN, ENOENT, line);
    }
    return piece;
}

// The text pieces of `element` joined. Throws std::bad_alloc.
std::string joinedText(const apr_xml_elem* element) {
    std::size_t size = 0;
    for (const apr_text* piece = element->first_cdata.first; piece; piece = piece->next) {
        if (piece->text) size += std::strlen(piece->text);
    }
    std::string text;
    text.reserve(size);
    for (const apr_text* piece = element->first_cdata.first; piece; piece = piece->next) {
        if (piece->text) text += piece->text;
    }
    return text;
}

// The value of a child for getChildValue and getChildrenValue: its whole
// text, or "" after the missing-piece warning for index 0 when it has none.
// Throws std::bad_alloc.
std::string childText(const apr_xml_elem* child) {
    if (!child->first_cdata.first) {
        pieceAt(child, 0);
        return std::string();
    }
    return joinedText(child);
}

// A language as the tree keeps it, with '&', '<', '>' and '"' written as
// references, read back. Throws std::bad_alloc.
std::string unquoted(const char* text) {
    std::string value;
    static const struct {
        const char* reference;
        std::size_t length;
        char character;
    } kReferences[] = {{"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}};
    for (const char* at = text; *at;) {
        const char* amp = std::strchr(at, '&');
        if (!amp) {
            value += at;
            break;
        }
        value.append(at, amp - at);
        at = amp;
        bool replaced = false;
        for (const auto& reference : kReferences) {
            if (std::strncmp(at, reference.reference, reference.length) == 0) {
                value += reference.character;
                at += reference.length;
                replaced = true;
                break;
            }
        }
        if (!replaced) value += *at++;
    }
    return value;
}

const char kAttributeMissing[] = "DEBUG: XML Attribute with name=";
const char kChildMissing[] = "DEBUG: XML child with name=";

const apr_xml_attr* findAttribute(const apr_xml_elem* element, const std::string& name) {
    for (const apr_xml_attr* attribute = element->attr; attribute; attribute = attribute->next) {
        if (named(attribute, name)) return attribute;
    }
    reportMissing(DEBUG, kAttributeMissing, name);
    return nullptr;
}

}  // namespace

XmlNode::XmlNode() : _element(nullptr) {}

XmlNode::XmlNode(void* element) : _element(element) {}

XmlNode::XmlNode(void* element, std::shared_ptr<detail::XmlTree> tree)
    : _element(element), _tree(element ? std::move(tree) : nullptr) {}

XmlNode::XmlNode(const XmlNode& other) = default;

XmlNode& XmlNode::operator=(const XmlNode& other) = default;

XmlNode::~XmlNode() = default;

XmlNode XmlNode::related(void* element) const { return XmlNode(element, _tree); }

std::string XmlNode::getName() const {
    const apr_xml_elem* element = checkedElement(_element, _tree);
    return element ? copyText(element->name) : std::string();
}

std::string XmlNode::getLang() const {
    const apr_xml_elem* element = checkedElement(_element, _tree);
    if (!element || !element->lang) return std::string();
    try {
        return unquoted(element->lang);
    } catch (const std::bad_alloc&) {
        detail::reportPlatformFailure(WARN, kCopyFailed, APR_ENOMEM);
        return std::string();
    }
}

std::string XmlNode::getText() const {
    const apr_xml_elem* element = checkedElement(_element, _tree);
    if (!element) return std::string();
    try {
        return joinedText(element);
    } catch (const std::bad_alloc&) {
        detail::reportPlatformFailure(WARN, kCopyFailed, APR_ENOMEM);
        return std::string();
    }
}

std::string XmlNode::getValue(unsigned int index) const {
    const apr_xml_elem* element = checkedElement(_element, _tree);
    if (!element) return std::string();
    const apr_text* piece = pieceAt(element, index);
    return piece ? copyText(piece->text) : std::string();
}

std::string XmlNode::getLastValue() const {
    const apr_xml_elem* element = checkedElement(_element, _tree);
    if (!element || !element->first_cdata.last) return std::string();
    return copyText(element->first_cdata.last->text);
}

XmlNode XmlNode::getNext() const {
    const apr_xml_elem* element = checkedElement(_element, _tree);
    return element ? related(element->next) : XmlNode();
}

XmlNode XmlNode::getFirstChild() const {
    const apr_xml_elem* element = checkedElement(_element, _tree);
    return element ? related(element->first_child) : XmlNode();
}

XmlNode XmlNode::getLastChild() const {
    const apr_xml_elem* element = checkedElement(_element, _tree);
    return element ? related(element->last_child) : XmlNode();
}

XmlNode XmlNode::findNextRecursive(const std::string& name) const {
    const apr_xml_elem* start = checkedElement(_element, _tree);
    if (!start) return XmlNode();
    // Pre-order walk of this element and its following siblings, each with
    // its subtree. Iterative, so a deep tree costs no stack; `depth` counts
    // the levels below the starting one, which the walk never leaves.
    const apr_xml_elem* current = start;
    unsigned long depth = 0;
    for (;;) {
        if (named(current, name)) return related(const_cast<apr_xml_elem*>(current));
        if (current->first_child) {
            current = current->first_child;
            ++depth;
            continue;
        }
        while (!current->next) {
            if (depth == 0) {
                reportMissing(DEBUG, "DEBUG: XML node with name=", name, false);
                return XmlNode();
            }
            current = current->parent;
            --depth;
        }
        current = current->next;
    }
}

XmlNode XmlNode::getChild(const std::string& name) const {
    const apr_xml_elem* element = checkedElement(_element, _tree);
    if (!element) return XmlNode();
    for (apr_xml_elem* child = element->first_child; child; child = child->next) {
        if (named(child, name)) return related(child);
    }
    reportMissing(DEBUG, kChildMissing, name);
    return XmlNode();
}

std::string XmlNode::getChildValue(const std::string& name) const {
    const XmlNode child = getChild(name);
    const bool looked = _element && (!_tree || _tree->document());
    if (!looked) return child.getValue(0);
    if (child.valid()) {
        try {
            return childText(static_cast<const apr_xml_elem*>(child._element));
        } catch (const std::bad_alloc&) {
            detail::reportPlatformFailure(WARN, kCopyFailed, APR_ENOMEM);
            return std::string();
        }
    }
    // The value of no child: its invalid-node line follows the miss, and
    // the record keeps the miss, which is the cause.
    child.getValue(0);
    reportMissing(DEBUG, kChildMissing, name, false);
    return std::string();
}

void XmlNode::getChildren(const std::string& name, std::vector<XmlNode>& out) const {
    const apr_xml_elem* element = checkedElement(_element, _tree);
    if (!element) return;
    std::vector<XmlNode>().swap(out);
    try {
        for (apr_xml_elem* child = element->first_child; child; child = child->next) {
            if (named(child, name)) out.push_back(related(child));
        }
    } catch (const std::bad_alloc&) {
        std::vector<XmlNode>().swap(out);
        detail::reportPlatformFailure(WARN, kListFailed, APR_ENOMEM);
    }
}

void XmlNode::getChildrenValue(const std::string& name, std::vector<std::string>& out) const {
    const apr_xml_elem* element = checkedElement(_element, _tree);
    if (!element) return;
    std::vector<std::string>().swap(out);
    try {
        for (apr_xml_elem* child = element->first_child; child; child = child->next) {
            if (!named(child, name)) continue;
            // A value that cannot be copied fails the whole list.
            out.push_back(childText(child));
        }
    } catch (const std::bad_alloc&) {
        std::vector<std::string>().swap(out);
        detail::reportPlatformFailure(WARN, kListFailed, APR_ENOMEM);
    }
}

std::string XmlNode::getAttribute(const std::string& name) const {
    const apr_xml_elem* element = checkedElement(_element, _tree);
    if (!element) return std::string();
    const apr_xml_attr* attribute = findAttribute(element, name);
    return attribute ? copyText(attribute->value) : std::string();
}

bool XmlNode::setAttribute(const std::string& name, const std::string& value) const {
    std::cout << "En set attribute " << std::endl;
    const apr_xml_elem* found = checkedElement(_element, _tree);
    if (!found) return false;
    apr_xml_elem* element = const_cast<apr_xml_elem*>(found);
    apr_xml_attr* before = nullptr;
    apr_xml_attr* attribute = element->attr;
    while (attribute && !named(attribute, name)) {
        before = attribute;
        attribute = attribute->next;
    }
    if (!attribute) {
        reportMissing(DEBUG, kAttributeMissing, name);
        return false;
    }
    // A borrowed tree (no owner of ours) takes the memory from the
    // process-wide pool. The pool hands out null when it cannot get memory
    // (its abort function records that and returns); the tree is changed
    // only once every piece of the new record is there.
    apr_pool_t* pool = _tree ? _tree->pool() : static_cast<apr_pool_t*>(Base::GetMemoryPool());
    apr_xml_attr* replacement =
        pool ? static_cast<apr_xml_attr*>(apr_palloc(pool, sizeof(apr_xml_attr))) : nullptr;
    if (!replacement) {
        detail::reportPlatformFailure(WARN, kSetFailed, APR_ENOMEM);
        return false;
    }
    std::cout << "Aux name " << attribute->name << std::endl;
    replacement->name = copyIntoPool(pool, attribute->name);
    if (!replacement->name) {
        detail::reportPlatformFailure(WARN, kSetFailed, APR_ENOMEM);
        return false;
    }
    std::cout << "Attr name " << replacement->name << std::endl;
    std::cout << "Value " << value << std::endl;
    replacement->value = copyIntoPool(pool, value.c_str());
    if (!replacement->value) {
        detail::reportPlatformFailure(WARN, kSetFailed, APR_ENOMEM);
        return false;
    }
    std::cout << "Attr value " << replacement->value << std::endl;
    replacement->ns = attribute->ns;
    replacement->next = attribute->next;
    if (before) {
        before->next = replacement;
    } else {
        element->attr = replacement;
    }
    return true;
}

}  // namespace base
}  // namespace zolvi
