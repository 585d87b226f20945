// XmlNode.cpp: navigation and lookups over the runtime's element records.
#include "zolvi/base/XmlNode.h"

#include <apr_strings.h>
#include <apr_xml.h>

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

// The element behind a node, or null after "WARN: Invalid XML node pointer"
// when there is none (or its tree is gone with the runtime).
const apr_xml_elem* checkedElement(void* element, const std::shared_ptr<detail::XmlTree>& tree) {
    if (element && (!tree || tree->document())) return static_cast<const apr_xml_elem*>(element);
    notify(WARN) << "WARN: Invalid XML node pointer" << std::endl;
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
        detail::reportPlatformFailure(WARN, "Could not copy xml text.", APR_ENOMEM);
        return std::string();
    }
}

const apr_xml_attr* findAttribute(const apr_xml_elem* element, const std::string& name) {
    for (const apr_xml_attr* attribute = element->attr; attribute; attribute = attribute->next) {
        if (named(attribute, name)) return attribute;
    }
    notify(DEBUG) << "DEBUG: XML Attribute with name=" << name << " not found" << std::endl;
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
    return element ? copyText(element->lang) : std::string();
}

std::string XmlNode::getValue(unsigned int index) const {
    const apr_xml_elem* element = checkedElement(_element, _tree);
    if (!element) return std::string();
    const apr_text* piece = element->first_cdata.first;
    for (unsigned int i = 0; piece && i < index; ++i) piece = piece->next;
    if (!piece) {
        notify(WARN) << "WARN: XML Value index=" << index << " not found" << std::endl;
        return std::string();
    }
    return copyText(piece->text);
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
            if (depth == 0) return XmlNode();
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
    notify(DEBUG) << "DEBUG: XML child with name=" << name << " not found" << std::endl;
    return XmlNode();
}

std::string XmlNode::getChildValue(const std::string& name) const {
    return getChild(name).getValue(0);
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
        detail::reportPlatformFailure(WARN, "Could not list xml children.", APR_ENOMEM);
    }
}

void XmlNode::getChildrenValue(const std::string& name, std::vector<std::string>& out) const {
    const apr_xml_elem* element = checkedElement(_element, _tree);
    if (!element) return;
    std::vector<std::string>().swap(out);
    try {
        for (apr_xml_elem* child = element->first_child; child; child = child->next) {
            if (named(child, name)) out.push_back(related(child).getValue(0));
        }
    } catch (const std::bad_alloc&) {
        detail::reportPlatformFailure(WARN, "Could not list xml children.", APR_ENOMEM);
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
        notify(DEBUG) << "DEBUG: XML Attribute with name=" << name << " not found" << std::endl;
        return false;
    }
    // A borrowed tree (no owner of ours) takes the memory from the
    // process-wide pool.
    apr_pool_t* pool = _tree ? _tree->pool() : static_cast<apr_pool_t*>(Base::GetMemoryPool());
    apr_xml_attr* replacement =
        pool ? static_cast<apr_xml_attr*>(apr_palloc(pool, sizeof(apr_xml_attr))) : nullptr;
    if (!replacement) {
        detail::reportPlatformFailure(WARN, "Could not set xml attribute.", APR_ENOMEM);
        return false;
    }
    std::cout << "Aux name " << attribute->name << std::endl;
    replacement->name = apr_pstrdup(pool, attribute->name);
    std::cout << "Attr name " << replacement->name << std::endl;
    std::cout << "Value " << value << std::endl;
    replacement->value = apr_pstrdup(pool, value.c_str());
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
