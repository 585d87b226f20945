// xml_tree_compare.h: the runtime's own XML parser next to the library's
// tree builder, and a field-by-field comparison of their trees. Used by the
// differential test and the differential fuzz target.
#ifndef ZOLVI_TESTS_XML_INTERNAL_XML_TREE_COMPARE_H
#define ZOLVI_TESTS_XML_INTERNAL_XML_TREE_COMPARE_H

#include <apr_pools.h>
#include <apr_xml.h>

#include <cstring>
#include <string>

#include "xml/xml_platform.h"

namespace zolvi {
namespace test {

// A parse by the runtime's parser, in a pool of its own.
class RuntimeParse {
  public:
    RuntimeParse(const char* data, std::size_t size) {
        apr_pool_create(&_pool, nullptr);
        apr_xml_parser* parser = apr_xml_parser_create(_pool);
        apr_status_t status = apr_xml_parser_feed(parser, data, size);
        if (status == APR_SUCCESS) status = apr_xml_parser_done(parser, &_document);
        if (status != APR_SUCCESS) {
            char buffer[256] = {};
            apr_xml_parser_geterror(parser, buffer, sizeof buffer);
            _error = buffer;
            _document = nullptr;
        }
    }
    ~RuntimeParse() { apr_pool_destroy(_pool); }
    RuntimeParse(const RuntimeParse&) = delete;
    RuntimeParse& operator=(const RuntimeParse&) = delete;

    apr_xml_doc* document() const { return _document; }
    const std::string& error() const { return _error; }
    // Refused for an entity declaration, which the runtime's parser never
    // takes.
    bool refusedEntities() const { return _error.find("parsing aborted (35)") != std::string::npos; }
    // Refused for an encoding the tokenizer does not know itself.
    bool refusedEncoding() const { return _error.find("unknown encoding (18)") != std::string::npos; }

  private:
    apr_pool_t* _pool = nullptr;
    apr_xml_doc* _document = nullptr;
    std::string _error;
};

// A parse by the library's builder, in a pool of its own.
class BuilderParse {
  public:
    BuilderParse(const char* data, std::size_t size) {
        apr_pool_create(&_pool, nullptr);
        _outcome = base::detail::ParseXmlTree(_pool, data, size);
    }
    ~BuilderParse() { apr_pool_destroy(_pool); }
    BuilderParse(const BuilderParse&) = delete;
    BuilderParse& operator=(const BuilderParse&) = delete;

    apr_xml_doc* document() const { return _outcome.document; }
    const base::detail::XmlParseOutcome& outcome() const { return _outcome; }

  private:
    apr_pool_t* _pool = nullptr;
    base::detail::XmlParseOutcome _outcome;
};

namespace detail {

inline bool sameText(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

inline std::string shown(const char* text) { return text ? "\"" + std::string(text) + "\"" : "null"; }

inline bool samePieces(const apr_text_header& a, const apr_text_header& b, const std::string& where,
                       std::string* difference) {
    const apr_text* x = a.first;
    const apr_text* y = b.first;
    for (int i = 0; x || y; ++i, x = x->next, y = y->next) {
        if (!x || !y) {
            *difference = where + ": one list of pieces ends at piece " + std::to_string(i);
            return false;
        }
        if (!sameText(x->text, y->text)) {
            *difference = where + ": piece " + std::to_string(i) + " is " + shown(x->text) +
                          " against " + shown(y->text);
            return false;
        }
    }
    if ((a.last == nullptr) != (b.last == nullptr) ||
        (a.last && !sameText(a.last->text, b.last->text))) {
        *difference = where + ": the last pieces differ";
        return false;
    }
    return true;
}

inline bool sameElement(const apr_xml_elem* a, const apr_xml_elem* b, const std::string& path,
                        std::string* difference) {
    const std::string where = path + "/" + (a->name ? a->name : "?");
    if (!sameText(a->name, b->name) || a->ns != b->ns) {
        *difference = where + ": element " + shown(a->name) + " in " + std::to_string(a->ns) +
                      " against " + shown(b->name) + " in " + std::to_string(b->ns);
        return false;
    }
    if (!sameText(a->lang, b->lang)) {
        *difference = where + ": language " + shown(a->lang) + " against " + shown(b->lang);
        return false;
    }
    const bool inheritsA = a->parent && a->lang == a->parent->lang;
    const bool inheritsB = b->parent && b->lang == b->parent->lang;
    if (inheritsA != inheritsB) {
        *difference = where + ": the language is inherited in one tree only";
        return false;
    }
    const apr_xml_attr* x = a->attr;
    const apr_xml_attr* y = b->attr;
    for (int i = 0; x || y; ++i, x = x->next, y = y->next) {
        if (!x || !y) {
            *difference = where + ": one list of attributes ends at " + std::to_string(i);
            return false;
        }
        if (!sameText(x->name, y->name) || x->ns != y->ns || !sameText(x->value, y->value)) {
            *difference = where + ": attribute " + std::to_string(i) + " " + shown(x->name) + " (" +
                          std::to_string(x->ns) + ") = " + shown(x->value) + " against " +
                          shown(y->name) + " (" + std::to_string(y->ns) + ") = " + shown(y->value);
            return false;
        }
    }
    if (!samePieces(a->first_cdata, b->first_cdata, where + " text", difference) ||
        !samePieces(a->following_cdata, b->following_cdata, where + " following text",
                    difference)) {
        return false;
    }
    const apr_xml_elem* c = a->first_child;
    const apr_xml_elem* d = b->first_child;
    for (int i = 0; c || d; ++i, c = c->next, d = d->next) {
        if (!c || !d) {
            *difference = where + ": one list of children ends at " + std::to_string(i);
            return false;
        }
        if (c->parent != a || d->parent != b) {
            *difference = where + ": child " + std::to_string(i) + " has another parent";
            return false;
        }
        if (!sameElement(c, d, where, difference)) return false;
        if (!c->next && (a->last_child != c || b->last_child != d)) {
            *difference = where + ": the last child is not last_child";
            return false;
        }
    }
    return true;
}

}  // namespace detail

// Whether the two trees hold the same namespace list, elements, names,
// namespace indices, languages (and whether each is inherited), attributes
// in the same order, and text pieces. `*difference` says where they part.
inline bool SameTree(const apr_xml_doc* a, const apr_xml_doc* b, std::string* difference) {
    const int count = a->namespaces ? a->namespaces->nelts : 0;
    if (count != (b->namespaces ? b->namespaces->nelts : 0)) {
        *difference = "namespace lists of " + std::to_string(count) + " and " +
                      std::to_string(b->namespaces ? b->namespaces->nelts : 0) + " names";
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const char* x = reinterpret_cast<const char**>(a->namespaces->elts)[i];
        const char* y = reinterpret_cast<const char**>(b->namespaces->elts)[i];
        if (!detail::sameText(x, y)) {
            *difference = "namespace " + std::to_string(i) + ": " + detail::shown(x) +
                          " against " + detail::shown(y);
            return false;
        }
    }
    if (!a->root || !b->root) {
        *difference = "a tree without a root";
        return false;
    }
    if (a->root->parent || b->root->parent || a->root->next || b->root->next) {
        *difference = "a root with a parent or a sibling";
        return false;
    }
    return detail::sameElement(a->root, b->root, "", difference);
}

// What the builder does with input the runtime's parser accepts or refuses
// must be one of these; anything else is a fault of the builder.
//  - both accept: the trees are the same;
//  - both refuse;
//  - only the runtime's parser accepts: the builder refused for the
//    namespace rules or for one of its limits;
//  - only the builder accepts: the runtime's parser refused for an entity
//    declaration or an encoding the tokenizer does not know.
// Returns "" when the outcome is one of them, else what is wrong.
inline std::string CompareParses(const char* data, std::size_t size) {
    RuntimeParse runtime(data, size);
    BuilderParse builder(data, size);
    using base::detail::XmlFailure;
    const XmlFailure failure = builder.outcome().failure;
    if (runtime.document() && builder.document()) {
        std::string difference;
        if (!SameTree(runtime.document(), builder.document(), &difference)) {
            return "the trees differ: " + difference;
        }
        return "";
    }
    if (!runtime.document() && !builder.document()) return "";
    if (runtime.document()) {
        if (failure == XmlFailure::kNamespace || failure == XmlFailure::kLimit) return "";
        return std::string("only the runtime's parser accepts; the builder says: ") +
               builder.outcome().description;
    }
    if (runtime.refusedEntities() || runtime.refusedEncoding()) return "";
    return "only the builder accepts; the runtime's parser says: " + runtime.error();
}

}  // namespace test
}  // namespace zolvi

#endif  // ZOLVI_TESTS_XML_INTERNAL_XML_TREE_COMPARE_H
