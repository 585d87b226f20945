// XmlDocument.cpp: parsing into a tree of the runtime's XML facility, and
// writing it back as text.
//
// Every parse runs on a private pool that becomes the tree's own: a failed
// parse releases it at once, a successful one hands it to the XmlTree that
// the document and its nodes share. Writing takes a short-lived pool of its
// own, so neither parsing nor writing leaves memory behind.
#include "zolvi/base/XmlDocument.h"

#include <apr_errno.h>
#include <apr_xml.h>

#include <memory>
#include <new>

#include "core/pool.h"
#include "core/report.h"
#include "xml/xml_platform.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

namespace {

// The parser's description of what it last refused.
std::string parserError(apr_xml_parser* parser) {
    char buffer[256];
    buffer[0] = '\0';
    apr_xml_parser_geterror(parser, buffer, sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

// The parser hands its input to a tokenizer that takes an int count, so
// input beyond that goes in pieces; anything smaller goes in one call.
constexpr std::size_t kLargestFeed = std::size_t(1) << 30;

apr_status_t feedAll(apr_xml_parser* parser, const char* data, std::size_t size) {
    do {
        const std::size_t piece = size < kLargestFeed ? size : kLargestFeed;
        apr_status_t status = apr_xml_parser_feed(parser, data, piece);
        if (status != APR_SUCCESS) return status;
        data += piece;
        size -= piece;
    } while (size > 0);
    return APR_SUCCESS;
}

// `element` with its subtree as text, "" when the writer gives nothing.
std::string elementText(const apr_xml_elem* element, apr_array_header_t* namespaces) {
    detail::PoolRef pool = detail::NewPool();
    if (!pool || !pool->get()) {
        detail::reportPlatformFailure(WARN, "Could not write xml data.", APR_ENOMEM);
        return std::string();
    }
    const char* text = nullptr;
    apr_size_t size = 0;
    apr_xml_to_text(pool->get(), element, APR_XML_X2T_FULL, namespaces, nullptr, &text, &size);
    if (size == 0 || !text) return std::string();
    // The size counts the terminating zero.
    std::string result;
    result.reserve(size - 1);
    detail::PrepareLargeBuffer(&result[0], size - 1);
    result.append(text, size - 1);
    return result;
}

}  // namespace

XmlDocument::XmlDocument(void* document)
    : _tree(std::make_shared<detail::XmlTree>(static_cast<apr_xml_doc*>(document))) {}

XmlDocument::XmlDocument(std::shared_ptr<detail::XmlTree> tree) : _tree(std::move(tree)) {}

XmlDocument::XmlDocument(const XmlDocument& other) : Referenced(other), _tree(other._tree) {}

XmlDocument& XmlDocument::operator=(const XmlDocument& other) {
    Referenced::operator=(other);
    _tree = other._tree;
    return *this;
}

XmlDocument::~XmlDocument() = default;

XmlDocument* XmlDocument::ParseBytes(const char* data, std::size_t size) {
    detail::PoolRef pool = detail::NewPool();
    apr_xml_parser* parser = pool && pool->get() ? detail::CreateParser(pool->get()) : nullptr;
    if (!parser) {
        notify(WARN) << "WARN: Could not parse string. Error creating parser" << std::endl;
        return nullptr;
    }
    std::string refusal;
    if (!detail::ScreenXmlInput(data, size, &refusal)) {
        detail::reportPlatformFailure(WARN, "Could not feed xml data to parser. " + refusal + ".",
                                      APR_EGENERAL);
        return nullptr;
    }
    apr_status_t status = feedAll(parser, data, size);
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(
            WARN, "Could not feed xml data to parser. " + parserError(parser) + ".", status);
        return nullptr;
    }
    apr_xml_doc* document = nullptr;
    status = apr_xml_parser_done(parser, &document);
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(
            WARN, "Could not finish parsing xml data. " + parserError(parser) + ".", status);
        return nullptr;
    }
    if (!document || !document->root) {
        notify(WARN) << "WARN: Invalid XML document. " << parserError(parser) << std::endl;
        return nullptr;
    }
    return new XmlDocument(std::make_shared<detail::XmlTree>(std::move(pool), document));
}

XmlDocument* XmlDocument::Parse(const std::string& text) {
    if (text.empty()) {
        notify(WARN) << "WARN: Could not parse empty string" << std::endl;
        return nullptr;
    }
    try {
        return ParseBytes(text.data(), text.size());
    } catch (const std::bad_alloc&) {
        detail::reportPlatformFailure(WARN, "Could not parse xml data.", APR_ENOMEM);
        return nullptr;
    }
}

XmlDocument* XmlDocument::Parse(Archive* archive) {
    if (!archive) {
        notify(WARN) << "WARN: Could not parse invalid archive" << std::endl;
        return nullptr;
    }
    try {
        const unsigned int available = archive->getAvailable();
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[available ? available : 1]);
        if (!buffer) {
            detail::reportPlatformFailure(WARN, "Could not read xml data from archive.",
                                          APR_ENOMEM);
            return nullptr;
        }
        // A stream may hand out less than it announced in one read.
        unsigned int count = 0;
        while (count < available) {
            const unsigned int got = archive->read(buffer.get() + count, available - count);
            if (got == 0 || got > available - count) break;
            count += got;
        }
        return ParseBytes(buffer.get(), count);
    } catch (const std::bad_alloc&) {
        detail::reportPlatformFailure(WARN, "Could not parse xml data.", APR_ENOMEM);
        return nullptr;
    }
}

XmlNode XmlDocument::getRoot() const {
    apr_xml_doc* document = _tree ? _tree->document() : nullptr;
    if (!document) {
        notify(WARN) << "WARN: Invalid XML document" << std::endl;
        return XmlNode();
    }
    return XmlNode(document->root, _tree);
}

const std::string XmlDocument::dump() {
    apr_xml_doc* document = _tree ? _tree->document() : nullptr;
    if (!document) {
        notify(WARN) << "WARN: Invalid XML document" << std::endl;
        return "";
    }
    try {
        return elementText(document->root, document->namespaces);
    } catch (const std::bad_alloc&) {
        detail::reportPlatformFailure(WARN, "Could not write xml data.", APR_ENOMEM);
        return "";
    }
}

std::string XmlDocument::getContents(const XmlNode& node) const {
    apr_xml_doc* document = _tree ? _tree->document() : nullptr;
    if (!document) {
        notify(WARN) << "WARN: Invalid XML document" << std::endl;
        return "";
    }
    // The node keeps its own tree alive; a node whose tree is gone (the
    // runtime torn down) counts as invalid.
    const bool treeAlive = !node._tree || node._tree->document();
    if (!node._element || !treeAlive) {
        notify(WARN) << "WARN: Invalid XML node pointer" << std::endl;
        return "";
    }
    try {
        return elementText(static_cast<const apr_xml_elem*>(node._element), document->namespaces);
    } catch (const std::bad_alloc&) {
        detail::reportPlatformFailure(WARN, "Could not write xml data.", APR_ENOMEM);
        return "";
    }
}

}  // namespace base
}  // namespace zolvi
