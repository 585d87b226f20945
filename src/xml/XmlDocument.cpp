// XmlDocument.cpp: parsing into a tree of the runtime's XML records, and
// writing it back as text.
//
// Every parse runs on a private pool that becomes the tree's own: a failed
// parse releases it at once, a successful one hands it to the XmlTree that
// the document and its nodes share. Writing allocates only the text it
// returns, so neither parsing nor writing leaves memory behind.
#include "zolvi/base/XmlDocument.h"

#include <apr_errno.h>
#include <apr_xml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/pool.h"
#include "core/report.h"
#include "xml/xml_platform.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

namespace {

// The sentences of the failures that running out of memory causes. Made when
// the library loads, so that reporting such a failure takes no memory.
const std::string kParseFailed = "Could not parse xml data.";
const std::string kWriteFailed = "Could not write xml data.";
const std::string kReadFailed = "Could not read xml data from archive.";
const std::string kHoldFailed = "Could not hold xml document.";

const char kInvalidDocument[] = "WARN: Invalid XML document";

// The line of a refused input: the platform-failure form, with `code` in
// place of the parser's general status, the description and the place.
void reportRefusal(const detail::XmlParseOutcome& outcome, int code) {
    char place[64];
    std::snprintf(place, sizeof place, " at line %lu, column %lu.", outcome.line, outcome.column);
    std::string line = outcome.atEnd ? "WARN: Could not finish parsing xml data. "
                                     : "WARN: Could not feed xml data to parser. ";
    line += outcome.description;
    line += place;
    line += ' ';
    line += detail::platformErrorText(APR_EGENERAL);
    detail::reportFailure(WARN, code, line);
}

// Names each external entity whose references a parse left out. Not a
// failure: memory that runs out costs only the line.
void reportSkipped(const detail::XmlSkippedEntity* skipped) noexcept {
    for (; skipped; skipped = skipped->next) {
        try {
            ZOLVI_NOTIFY(DEBUG) << "DEBUG: XML external entity with name=" << skipped->name
                                << " left out (never read)" << std::endl;
        } catch (...) {
        }
    }
}

// `element` with its subtree as text, its prefixes declared from
// `document`'s list: all of them for the whole document.
std::string elementText(const apr_xml_elem* element, const apr_xml_doc* document, bool whole) {
    std::string text;
    detail::WriteXmlElement(element, document ? document->namespaces : nullptr, whole, &text);
    return text;
}

// The record of a tree that someone else keeps alive; null after a report
// when memory runs out.
std::shared_ptr<detail::XmlTree> borrowTree(void* document) noexcept {
    try {
        return std::make_shared<detail::XmlTree>(static_cast<apr_xml_doc*>(document));
    } catch (const std::bad_alloc&) {
        detail::reportPlatformFailure(WARN, kHoldFailed, APR_ENOMEM);
        return nullptr;
    }
}

// The calling thread's failure record, kept aside while a stream is read so
// that a failure of the stream can be told from what came before.
struct SavedFailure {
    int code;
    std::string message;  // "" when memory for the copy could not be had

    static SavedFailure Take() {
        SavedFailure saved{Error::LastCode(), Error::LastMessage()};
        Error::Clear();
        return saved;
    }
    void restore() const {
        if (code == 0) {
            Error::Clear();
        } else {
            detail::recordFailure(code, message);
        }
    }
};

}  // namespace

XmlDocument::XmlDocument(void* document) : _tree(borrowTree(document)) {}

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
    const detail::XmlParseOutcome outcome =
        pool && pool->get() ? detail::ParseXmlTree(pool->get(), data, size)
                            : detail::XmlParseOutcome{nullptr, detail::XmlFailure::kNoParser};
    switch (outcome.failure) {
        case detail::XmlFailure::kNone:
            break;
        case detail::XmlFailure::kNoParser:
            // The parser is made from memory alone: only its lack stops it.
            detail::reportFailure(WARN, ENOMEM,
                                  "WARN: Could not parse string. Error creating parser");
            return nullptr;
        case detail::XmlFailure::kOutOfMemory:
            // The tokenizer's own lack of memory is told as its refusal;
            // the tree's as a failure of the parse.
            if (std::strncmp(outcome.description, "XML parser error code", 21) == 0) {
                reportRefusal(outcome, ENOMEM);
            } else {
                detail::reportPlatformFailure(WARN, kParseFailed, APR_ENOMEM);
            }
            return nullptr;
        default:
            reportRefusal(outcome, EPROTO);
            return nullptr;
    }
    if (!outcome.document || !outcome.document->root) {
        detail::reportFailure(WARN, EPROTO,
                              "WARN: Invalid XML document. XML parser error code: no element "
                              "found (3)");
        return nullptr;
    }
    XmlDocument* document =
        new XmlDocument(std::make_shared<detail::XmlTree>(std::move(pool), outcome.document));
    reportSkipped(outcome.skipped);
    return document;
}

XmlDocument* XmlDocument::Parse(const std::string& text) {
    if (text.empty()) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not parse empty string");
        return nullptr;
    }
    try {
        return ParseBytes(text.data(), text.size());
    } catch (const std::bad_alloc&) {
        detail::reportPlatformFailure(WARN, kParseFailed, APR_ENOMEM);
        return nullptr;
    }
}

XmlDocument* XmlDocument::Parse(Archive* archive) {
    if (!archive) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not parse invalid archive");
        return nullptr;
    }
    try {
        const unsigned int available = archive->getAvailable();
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[available ? available : 1]);
        if (!buffer) {
            detail::reportPlatformFailure(WARN, kReadFailed, APR_ENOMEM);
            return nullptr;
        }
        // A stream may hand out less than it announced in one read. Whether
        // it failed on the way shows in the calling thread's record, which
        // is cleared for the reads and put back after them.
        const SavedFailure before = SavedFailure::Take();
        unsigned int count = 0;
        while (count < available) {
            const unsigned int got = archive->read(buffer.get() + count, available - count);
            if (got == 0 || got > available - count) break;
            count += got;
        }
        const SavedFailure stream = SavedFailure::Take();
        if (stream.code == 0) before.restore();
        XmlDocument* document = ParseBytes(buffer.get(), count);
        // The stream's failure (which it logged itself) is the cause of a
        // parse of what it gave that fails, unless the parse ran out of
        // memory on its own; after a parse that still succeeded it stays
        // the last failure.
        if (stream.code != 0 && (document || Error::LastCode() != ENOMEM)) stream.restore();
        return document;
    } catch (const std::bad_alloc&) {
        detail::reportPlatformFailure(WARN, kParseFailed, APR_ENOMEM);
        return nullptr;
    }
}

XmlNode XmlDocument::getRoot() const {
    apr_xml_doc* document = _tree ? _tree->document() : nullptr;
    if (!document) {
        detail::reportFailure(WARN, EINVAL, kInvalidDocument);
        return XmlNode();
    }
    return XmlNode(document->root, _tree);
}

const std::string XmlDocument::dump() {
    apr_xml_doc* document = _tree ? _tree->document() : nullptr;
    if (!document) {
        detail::reportFailure(WARN, EINVAL, kInvalidDocument);
        return "";
    }
    try {
        return elementText(document->root, document, true);
    } catch (const std::bad_alloc&) {
        detail::reportPlatformFailure(WARN, kWriteFailed, APR_ENOMEM);
        return "";
    }
}

std::string XmlDocument::getContents(const XmlNode& node) const {
    apr_xml_doc* document = _tree ? _tree->document() : nullptr;
    if (!document) {
        detail::reportFailure(WARN, EINVAL, kInvalidDocument);
        return "";
    }
    // The node keeps its own tree alive; a node whose tree is gone (the
    // runtime torn down) counts as invalid.
    const bool treeAlive = !node._tree || node._tree->document();
    if (!node._element || !treeAlive) {
        detail::reportFailure(WARN, EINVAL, "WARN: Invalid XML node pointer");
        return "";
    }
    // Its prefixes are declared from its own tree's list; the root of a
    // tree is written as the whole document is, with all of them.
    const apr_xml_doc* own = node._tree ? node._tree->document() : document;
    const apr_xml_elem* element = static_cast<const apr_xml_elem*>(node._element);
    try {
        return elementText(element, own, own && own->root == element);
    } catch (const std::bad_alloc&) {
        detail::reportPlatformFailure(WARN, kWriteFailed, APR_ENOMEM);
        return "";
    }
}

}  // namespace base
}  // namespace zolvi
