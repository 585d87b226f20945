// xml_platform.cpp: the tree builder behind xml_platform.h, on expat's
// callbacks.
//
// Expat tokenizes and checks well-formedness; it runs without its own
// namespace processing, because the tree keeps what a namespace-aware
// tokenizer refuses (undeclared prefixes beginning with "xml") and numbers
// namespaces its own way. The namespace rules are checked here instead, and
// so are the limits: each callback looks only at what it is given, so the
// work stays in proportion to the input.
//
// Every record of the tree comes from an arena that takes large blocks from
// the pool; the arena also counts what the tree takes against its budget.
// When memory runs out (or the budget) a callback stops the tokenizer: no
// null is ever written through, and the partial tree goes with the pool.
//
// Entities: internal ones are expanded by expat, whose amplification guard
// bounds how much they can add. Expat expands a reference inside a
// replacement text by calling itself, so the depth of such references is
// bounded here before any is expanded: each declaration's depth is known
// when it is made, and raised when an entity it names is declared later.
// External ones are never read; references to general ones in the content
// are left out and named in the outcome (configureTokenizer, onDefault).
#include "xml/xml_platform.h"

// The library is built with its document type support (Debian's is), whose
// amplification guard is declared only under this name.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "zolvi/base/Base.h"

namespace zolvi {
namespace base {
namespace detail {

namespace {

std::atomic<int> parserFailures{0};

// The tokenizer takes an int count: input beyond that goes in pieces.
constexpr std::size_t kLargestFeed = std::size_t(1) << 30;

const char kXmlNamespace[] = "http://www.w3.org/XML/1998/namespace";
const char kXmlnsNamespace[] = "http://www.w3.org/2000/xmlns/";
// The runtime's parser puts this name first in every document's list.
const char kReservedNamespace[] = "DAV:";

// Memory for the tree: blocks from the pool, handed out in pieces.
class Arena {
  public:
    Arena(apr_pool_t* pool, std::size_t budget) : _pool(pool), _budget(budget) {}

    // `size` bytes aligned for any record, or null when the pool has no
    // memory (overBudget() false) or the tree would exceed its budget.
    void* allocate(std::size_t size) {
        size = (size + 7) & ~std::size_t(7);
        if (static_cast<std::size_t>(_end - _next) < size) return refill(size);
        char* piece = _next;
        _next += size;
        return piece;
    }
    bool overBudget() const { return _overBudget; }

  private:
    void* refill(std::size_t size) {
        // A large piece (a long text) gets a block of its own, and the
        // current block stays in use for what follows.
        const bool own = size > _block / 4;
        const std::size_t block = own ? size : _block;
        if (_taken + block > _budget) {
            _overBudget = true;
            return nullptr;
        }
        char* memory = static_cast<char*>(apr_palloc(_pool, block));
        if (!memory) return nullptr;
        _taken += block;
        if (own) return memory;
        if (_block < (std::size_t(1) << 20)) _block *= 2;
        _next = memory + size;
        _end = memory + block;
        return memory;
    }

    apr_pool_t* _pool;
    char* _next = nullptr;
    char* _end = nullptr;
    std::size_t _block = 8 << 10;
    std::size_t _taken = 0;
    std::size_t _budget;
    bool _overBudget = false;
};

// A prefix bound to a namespace, while the element that declares it is open.
struct Binding {
    const char* prefix;   // "" for the default namespace
    std::size_t length;
    int ns;               // APR_XML_NS_NONE for xmlns=""
    const char* pending;  // the namespace name, until it is numbered
};

// A copied element or attribute name, and where its prefix ends: the
// offset of its colon, kNoColon, or kMalformed when it is no qualified name
// (a colon first or last, or more than one).
struct QualifiedName {
    const char* text;
    int colon;
};
constexpr int kNoColon = -1;
constexpr int kMalformed = -2;

int colonOf(const char* name, std::size_t length) {
    const char* colon = static_cast<const char*>(std::memchr(name, ':', length));
    if (!colon) return kNoColon;
    const std::size_t at = static_cast<std::size_t>(colon - name);
    if (at == 0 || at + 1 == length || std::memchr(colon + 1, ':', length - at - 1)) {
        return kMalformed;
    }
    return static_cast<int>(at);
}

// Whether the `length` bytes at `a` and `b` are the same; short names are
// compared in place.
inline bool sameBytes(const char* a, const char* b, std::size_t length) {
    if (length > 16) return std::memcmp(a, b, length) == 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// Whether the `length` characters at `data` are all blanks.
inline bool blanks(const char* data, int length) {
    for (int i = 0; i < length; ++i) {
        if (data[i] != ' ') return false;
    }
    return true;
}

inline bool startsWithXml(const char* name) {
    return (name[0] == 'x' || name[0] == 'X') && (name[1] == 'm' || name[1] == 'M') &&
           (name[2] == 'l' || name[2] == 'L');
}

std::uint32_t hashBytes(const char* data, std::size_t length) {
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < length; ++i) {
        hash = (hash ^ static_cast<unsigned char>(data[i])) * 16777619u;
    }
    return hash;
}

// The names an entity's replacement text refers to with `mark` ('&' or
// '%'): a mark, a name and ';'. Character references are no names.
void referencedNames(const char* text, int length, char mark, std::vector<std::string>* names) {
    const char* end = text + length;
    for (const char* at = text; at < end; ++at) {
        if (*at != mark || at + 1 >= end || at[1] == '#') continue;
        const char* name = at + 1;
        const char* stop = name;
        while (stop < end && !std::strchr(" \t\r\n&%;<>\"'", *stop)) ++stop;
        if (stop < end && *stop == ';' && stop > name) names->emplace_back(name, stop - name);
        at = stop - 1;
    }
}

// The depth of references among the entities declared so far, general and
// parameter ones apart: an entity whose text refers to none has depth 1.
class EntityDepths {
  public:
    // Adds the declaration of `name` with its replacement text; false when
    // some entity's depth now exceeds kXmlMaxEntityDepth. Throws
    // std::bad_alloc.
    bool declare(bool parameter, const std::string& name, const char* text, int length) {
        Kind& kind = parameter ? _parameter : _general;
        std::vector<std::string> refs;
        referencedNames(text, length, parameter ? '%' : '&', &refs);
        Entity& entity = kind[name];
        if (entity.declared) return true;  // the first declaration holds
        entity.declared = true;
        unsigned depth = 1;
        for (const std::string& ref : refs) {
            Entity& target = kind[ref];
            target.referrers.push_back(name);
            if (target.declared && target.depth + 1 > depth) depth = target.depth + 1;
        }
        return raise(kind, name, depth);
    }

  private:
    struct Entity {
        bool declared = false;
        unsigned depth = 0;
        std::vector<std::string> referrers;  // entities whose text names this one
    };
    using Kind = std::unordered_map<std::string, Entity>;

    // Gives `name` at least `depth`, and the entities that refer to it one
    // more. Each raise is by at least one and stops past the limit, so the
    // work is bounded by the references times the limit.
    bool raise(Kind& kind, const std::string& name, unsigned depth) {
        std::vector<std::pair<std::string, unsigned>> work{{name, depth}};
        while (!work.empty()) {
            auto [current, wanted] = work.back();
            work.pop_back();
            Entity& entity = kind[current];
            if (!entity.declared || entity.depth >= wanted) continue;
            entity.depth = wanted;
            if (wanted > kXmlMaxEntityDepth) return false;
            for (const std::string& referrer : entity.referrers) {
                work.emplace_back(referrer, wanted + 1);
            }
        }
        return true;
    }

    Kind _general;
    Kind _parameter;
};

// The tokenizer's memory. Small pieces come from malloc; large ones (its
// buffer of the whole input) from the parse's pool, whose allocator keeps
// them for the next parse, which so writes into memory already mapped
// instead of having the system map and clear it anew each time. Expat's
// memory functions take no argument: the parse running on this thread is
// found through a thread-local pointer, set for the whole life of its
// tokenizer.
class TokenizerMemory {
  public:
    explicit TokenizerMemory(apr_pool_t* pool) : _pool(pool), _outer(t_current) {
        t_current = this;
    }
    ~TokenizerMemory() { t_current = _outer; }
    TokenizerMemory(const TokenizerMemory&) = delete;
    TokenizerMemory& operator=(const TokenizerMemory&) = delete;

    static const XML_Memory_Handling_Suite* Suite() {
        static const XML_Memory_Handling_Suite suite = {&allocate, &reallocate, &release};
        return &suite;
    }

  private:
    static constexpr std::size_t kLarge = std::size_t(256) << 10;
    static constexpr int kBlocks = 8;
    struct Block {
        void* memory;
        std::size_t size;
    };

    const Block* find(const void* memory) const {
        for (int i = 0; i < _count; ++i) {
            if (_blocks[i].memory == memory) return &_blocks[i];
        }
        return nullptr;
    }
    void* large(std::size_t size) {
        if (_count == kBlocks) return std::malloc(size);
        void* memory = apr_palloc(_pool, size);
        if (memory) _blocks[_count++] = Block{memory, size};
        return memory;
    }

    static void* allocate(std::size_t size) {
        TokenizerMemory* self = t_current;
        return self && size >= kLarge ? self->large(size) : std::malloc(size);
    }
    static void* reallocate(void* memory, std::size_t size) {
        TokenizerMemory* self = t_current;
        const Block* block = self && memory ? self->find(memory) : nullptr;
        if (!block) return std::realloc(memory, size);
        // A block of the pool is given back with the pool.
        void* moved = allocate(size);
        if (moved) std::memcpy(moved, memory, block->size < size ? block->size : size);
        return moved;
    }
    static void release(void* memory) {
        TokenizerMemory* self = t_current;
        if (self && self->find(memory)) return;
        std::free(memory);
    }

    static thread_local TokenizerMemory* t_current;

    apr_pool_t* _pool;
    TokenizerMemory* _outer;
    Block _blocks[kBlocks] = {};
    int _count = 0;
};

thread_local TokenizerMemory* TokenizerMemory::t_current = nullptr;

// The unknown-encoding handler: `data` is the builder (null for a
// tokenizer that builds nothing), told when memory ran out.
int XMLCALL onUnknownEncoding(void* data, const XML_Char* name, XML_Encoding* info);

// The external general entities declared so far, and whether a reference
// to each was left out yet.
class ExternalEntities {
  public:
    // Throws std::bad_alloc.
    void declare(const char* name) { _leftOut.emplace(name, false); }

    // The entity called by the `length` characters at `name` when it is a
    // declared external one that no reference was left out of before; else
    // null. Marks it left out. Throws std::bad_alloc.
    const std::string* firstLeftOut(const char* name, std::size_t length) {
        _name.assign(name, length);
        const auto found = _leftOut.find(_name);
        if (found == _leftOut.end() || found->second) return nullptr;
        found->second = true;
        return &found->first;
    }

  private:
    std::unordered_map<std::string, bool> _leftOut;
    std::string _name;  // reused for each lookup
};

class TreeBuilder {
  public:
    // Memory ran out in the encoding's set-up.
    void encodingOutOfMemory() { _encodingOutOfMemory = true; }

    TreeBuilder(apr_pool_t* pool, std::size_t inputSize, XmlParseOutcome* outcome)
        : _pool(pool),
          _arena(pool, budgetFor(inputSize)),
          _outcome(outcome),
          _inputSize(inputSize) {}

    ~TreeBuilder() {
        if (_parser) XML_ParserFree(_parser);
    }
    TreeBuilder(const TreeBuilder&) = delete;
    TreeBuilder& operator=(const TreeBuilder&) = delete;

    void parse(const char* data, std::size_t size);

  private:
    static std::size_t budgetFor(std::size_t inputSize) {
        const std::size_t most = ~std::size_t(0);
        if (inputSize > (most - kXmlTreeAllowance) / kXmlTreeFactor) return most;
        return kXmlTreeAllowance + kXmlTreeFactor * inputSize;
    }

    bool setUp();
    bool refusedOnlyAtEnd(const char* data, std::size_t size);
    void finish();
    void failFromTokenizer(bool atEnd);

    // Records the failure at the current position and stops the tokenizer.
    void fail(XmlFailure failure, const char* description);
    void failOutOfMemory() {
        if (_arena.overBudget()) {
            char text[96];
            std::snprintf(text, sizeof text, "The tree would take more than %zu bytes of memory",
                          budgetFor(_inputSize));
            fail(XmlFailure::kLimit, text);
        } else {
            fail(XmlFailure::kOutOfMemory, "Out of memory");
        }
    }

    template <class T>
    T* allocateRecord() {
        void* memory = _arena.allocate(sizeof(T));
        if (!memory) return nullptr;
        std::memset(memory, 0, sizeof(T));
        return static_cast<T*>(memory);
    }
    const char* copy(const char* text, std::size_t length);
    const char* copyQuoted(const char* text);
    bool elementName(const char* name, QualifiedName* out);
    bool attributeName(const char* name, QualifiedName* out);

    bool declare(const char* name, const char* value);
    bool numberDeclarations(unsigned from);
    int numberNamespace(const char* name);
    bool resolve(const QualifiedName& name, bool element, int* ns, const char** local);
    bool lookUp(const char* prefix, std::size_t length, int* ns) const;
    bool distinctAttributes(const apr_xml_elem* element);
    void appendText(const XML_Char* data, int length);
    void appendPiece(const XML_Char* data, int length);

    void startElement(const XML_Char* name, const XML_Char** attributes);
    void endElement();
    void declareEntity(const XML_Char* name, int parameter, const XML_Char* value, int length,
                       const XML_Char* notation);
    void leaveOut(const XML_Char* name, std::size_t length);

    static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
        static_cast<TreeBuilder*>(data)->startElement(name, attributes);
    }
    static void XMLCALL onEnd(void* data, const XML_Char*) {
        static_cast<TreeBuilder*>(data)->endElement();
    }
    static void XMLCALL onText(void* data, const XML_Char* text, int length) {
        static_cast<TreeBuilder*>(data)->appendText(text, length);
    }
    static void XMLCALL onEntity(void* data, const XML_Char* name, int parameter,
                                 const XML_Char* value, int length, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char* notation) {
        static_cast<TreeBuilder*>(data)->declareEntity(name, parameter, value, length, notation);
    }
    static void XMLCALL onNotation(void* data, const XML_Char* name, const XML_Char*,
                                   const XML_Char*, const XML_Char*) {
        if (std::strchr(name, ':')) {
            static_cast<TreeBuilder*>(data)->fail(XmlFailure::kNamespace,
                                                  "A notation name holds a colon");
        }
    }
    static void XMLCALL onInstruction(void* data, const XML_Char* target, const XML_Char*) {
        if (std::strchr(target, ':')) {
            static_cast<TreeBuilder*>(data)->fail(
                XmlFailure::kNamespace, "A processing instruction target holds a colon");
        }
    }
    // What the tokenizer passes on without a handler of its own: markup
    // the tree does not keep, and each reference to an entity it does not
    // expand, as "&name;". Among those are the references to external
    // general entities in the content (directly or in an internal entity's
    // text), which are so left out where they stand.
    static void XMLCALL onDefault(void* data, const XML_Char* text, int length) {
        if (length > 2 && text[0] == '&' && text[length - 1] == ';') {
            static_cast<TreeBuilder*>(data)->leaveOut(text + 1,
                                                      static_cast<std::size_t>(length - 2));
        }
    }
    apr_pool_t* _pool;
    Arena _arena;
    XmlParseOutcome* _outcome;
    std::size_t _inputSize;
    XML_Parser _parser = nullptr;
    bool _failed = false;
    bool _encodingOutOfMemory = false;
    bool _entityTexts = false;  // internal general entities were declared

    apr_xml_doc* _document = nullptr;
    apr_xml_elem* _current = nullptr;
    unsigned _depth = 0;

    // Namespace names in index order, and a table that finds them.
    const char* _names[kXmlMaxNamespaceNames + 1] = {};
    std::size_t _nameLengths[kXmlMaxNamespaceNames + 1] = {};
    unsigned _nameCount = 0;
    static constexpr unsigned kNameSlots = 1024;  // a power of two, over twice the names
    std::uint16_t _nameSlots[kNameSlots] = {};     // index + 1, 0 for a free slot

    Binding _bindings[kXmlMaxNamespacesInScope];
    unsigned _bindingCount = 0;
    unsigned _scopeStart[kXmlMaxDepth] = {};  // _bindingCount before each open element

    // Names repeat: elements take a shared copy, found by a cheap hash of
    // the name; attributes by the tokenizer's pointer, which stays the same
    // for one name through the whole parse.
    static constexpr unsigned kNameCache = 512;
    struct CachedName {
        QualifiedName name{nullptr, kNoColon};
        std::size_t length = 0;
    };
    CachedName _elementNames[kNameCache];
    struct CachedAttribute {
        const char* key = nullptr;
        QualifiedName name{nullptr, kNoColon};
    };
    CachedAttribute _attributeNames[kNameCache];
    // One-character texts (line ends, references) share one copy each, and
    // runs of blanks (indentation) the tail of one run.
    char* _singles = nullptr;
    static constexpr std::size_t kBlanks = 64;
    char* _blanks = nullptr;

    std::unique_ptr<EntityDepths> _entities;
    std::unique_ptr<ExternalEntities> _externals;
    XmlSkippedEntity* _lastSkipped = nullptr;
};

int XMLCALL onUnknownEncoding(void* data, const XML_Char* name, XML_Encoding* info) {
    bool outOfMemory = false;
    if (!SingleByteEncoding(name, info->map, &outOfMemory)) {
        if (outOfMemory && data) static_cast<TreeBuilder*>(data)->encodingOutOfMemory();
        return XML_STATUS_ERROR;
    }
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

void TreeBuilder::fail(XmlFailure failure, const char* description) {
    if (_failed) return;
    _failed = true;
    _outcome->failure = failure;
    std::snprintf(_outcome->description, sizeof _outcome->description, "%s", description);
    _outcome->line = XML_GetCurrentLineNumber(_parser);
    _outcome->column = XML_GetCurrentColumnNumber(_parser) + 1;
    XML_StopParser(_parser, XML_FALSE);
}

const char* TreeBuilder::copy(const char* text, std::size_t length) {
    char* copied = static_cast<char*>(_arena.allocate(length + 1));
    if (!copied) return nullptr;
    std::memcpy(copied, text, length);
    copied[length] = '\0';
    return copied;
}

// The form the runtime's parser keeps a language in: '&', '<', '>' and '"'
// as references.
const char* TreeBuilder::copyQuoted(const char* text) {
    std::size_t length = 0;
    std::size_t extra = 0;
    for (const char* at = text; *at; ++at, ++length) {
        switch (*at) {
            case '&':
                extra += 4;
                break;
            case '<':
            case '>':
                extra += 3;
                break;
            case '"':
                extra += 5;
                break;
            default:
                break;
        }
    }
    if (extra == 0) return copy(text, length);
    char* quoted = static_cast<char*>(_arena.allocate(length + extra + 1));
    if (!quoted) return nullptr;
    char* out = quoted;
    for (const char* at = text; *at; ++at) {
        const char* replacement = nullptr;
        switch (*at) {
            case '&':
                replacement = "&amp;";
                break;
            case '<':
                replacement = "&lt;";
                break;
            case '>':
                replacement = "&gt;";
                break;
            case '"':
                replacement = "&quot;";
                break;
            default:
                *out++ = *at;
                continue;
        }
        const std::size_t size = std::strlen(replacement);
        std::memcpy(out, replacement, size);
        out += size;
    }
    *out = '\0';
    return quoted;
}

bool TreeBuilder::elementName(const char* name, QualifiedName* out) {
    // Its length and a hash in one pass: names are short.
    std::uint32_t hash = 2166136261u;
    std::size_t length = 0;
    for (; name[length]; ++length) {
        hash = (hash ^ static_cast<unsigned char>(name[length])) * 16777619u;
    }
    CachedName& cached = _elementNames[hash % kNameCache];
    if (cached.length == length && sameBytes(cached.name.text, name, length)) {
        *out = cached.name;
        return true;
    }
    const char* copied = copy(name, length);
    if (!copied) return false;
    cached.name = QualifiedName{copied, colonOf(copied, length)};
    cached.length = length;
    *out = cached.name;
    return true;
}

bool TreeBuilder::attributeName(const char* name, QualifiedName* out) {
    const unsigned slot = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(name) >> 3) %
                          kNameCache;
    CachedAttribute& cached = _attributeNames[slot];
    if (cached.key == name) {
        *out = cached.name;
        return true;
    }
    const std::size_t length = std::strlen(name);
    const char* copied = copy(name, length);
    if (!copied) return false;
    cached.key = name;
    cached.name = QualifiedName{copied, colonOf(copied, length)};
    *out = cached.name;
    return true;
}

// A namespace declaration `name`="`value`" on the element being opened:
// checked and bound; numbered once the whole tag is read.
bool TreeBuilder::declare(const char* name, const char* value) {
    const char* prefix = name[5] == ':' ? name + 6 : "";
    if (name[5] == ':' && (!*prefix || std::strchr(prefix, ':'))) {
        fail(XmlFailure::kNamespace, "A malformed qualified name was used");
        return false;
    }
    const bool xmlPrefix = std::strcmp(prefix, "xml") == 0;
    const bool xmlName = std::strcmp(value, kXmlNamespace) == 0;
    if (std::strcmp(prefix, "xmlns") == 0) {
        fail(XmlFailure::kNamespace, "The prefix xmlns was declared");
        return false;
    }
    if (xmlPrefix != xmlName) {
        fail(XmlFailure::kNamespace,
             xmlPrefix ? "The prefix xml was bound to another namespace name"
                       : "The namespace name of xml was bound to another prefix");
        return false;
    }
    if (std::strcmp(value, kXmlnsNamespace) == 0) {
        fail(XmlFailure::kNamespace, "The namespace name of xmlns was bound to a prefix");
        return false;
    }
    if (*prefix && !*value) {
        fail(XmlFailure::kNamespace, "A namespace prefix was defined with an empty URI");
        return false;
    }
    if (_bindingCount >= kXmlMaxNamespacesInScope) {
        char text[80];
        std::snprintf(text, sizeof text, "More than %u namespace declarations in scope",
                      kXmlMaxNamespacesInScope);
        fail(XmlFailure::kLimit, text);
        return false;
    }
    const std::size_t length = std::strlen(prefix);
    const char* copied = copy(prefix, length);
    if (!copied) {
        failOutOfMemory();
        return false;
    }
    _bindings[_bindingCount++] = Binding{copied, length, APR_XML_NS_NONE, *value ? value : nullptr};
    return true;
}

// The namespace names of the bindings from `from` on, from the last to the
// first, as the runtime's parser numbers them.
bool TreeBuilder::numberDeclarations(unsigned from) {
    for (unsigned i = _bindingCount; i > from; --i) {
        Binding& binding = _bindings[i - 1];
        if (!binding.pending) continue;
        binding.ns = numberNamespace(binding.pending);
        binding.pending = nullptr;
        if (binding.ns < 0) return false;
    }
    return true;
}

// The index of the namespace `name`, numbered anew when it is new. The list
// keeps names as the runtime's parser does, with '&', '<', '>' and '"' as
// references.
int TreeBuilder::numberNamespace(const char* name) {
    if (std::strpbrk(name, "&<>\"")) {
        name = copyQuoted(name);
        if (!name) {
            failOutOfMemory();
            return -1;
        }
    }
    const std::size_t length = std::strlen(name);
    unsigned slot = hashBytes(name, length) & (kNameSlots - 1);
    for (; _nameSlots[slot]; slot = (slot + 1) & (kNameSlots - 1)) {
        const unsigned index = _nameSlots[slot] - 1;
        if (_nameLengths[index] == length && std::memcmp(_names[index], name, length) == 0) {
            return static_cast<int>(index);
        }
    }
    if (_nameCount > kXmlMaxNamespaceNames) {
        char text[80];
        std::snprintf(text, sizeof text, "More than %u distinct namespace names",
                      kXmlMaxNamespaceNames);
        fail(XmlFailure::kLimit, text);
        return -1;
    }
    const char* copied = copy(name, length);
    if (!copied) {
        failOutOfMemory();
        return -1;
    }
    _names[_nameCount] = copied;  // a second copy only for a quoted name, which is rare
    _nameLengths[_nameCount] = length;
    _nameSlots[slot] = static_cast<std::uint16_t>(++_nameCount);
    return static_cast<int>(_nameCount - 1);
}

bool TreeBuilder::lookUp(const char* prefix, std::size_t length, int* ns) const {
    for (unsigned i = _bindingCount; i > 0; --i) {
        const Binding& binding = _bindings[i - 1];
        if (binding.length == length && sameBytes(binding.prefix, prefix, length)) {
            *ns = binding.ns;
            return true;
        }
    }
    return false;
}

// The namespace and the local part of an element's or attribute's name.
bool TreeBuilder::resolve(const QualifiedName& name, bool element, int* ns, const char** local) {
    const char* qualified = name.text;
    if (name.colon == kNoColon) {
        *local = qualified;
        // Attributes without a prefix are in no namespace; elements in the
        // default one.
        if (element && lookUp("", 0, ns)) return true;
        *ns = APR_XML_NS_NONE;
        return true;
    }
    if (name.colon == kMalformed) {
        fail(XmlFailure::kNamespace, "A malformed qualified name was used");
        return false;
    }
    const std::size_t colon = static_cast<std::size_t>(name.colon);
    if (startsWithXml(qualified)) {
        if (element && colon == 5 && std::memcmp(qualified, "xmlns", 5) == 0) {
            fail(XmlFailure::kNamespace, "An element name has the prefix xmlns");
            return false;
        }
        // Reserved prefixes stay part of the name.
        *local = qualified;
        *ns = APR_XML_NS_NONE;
        return true;
    }
    if (!lookUp(qualified, colon, ns)) {
        fail(XmlFailure::kNamespace, "An undefined namespace prefix was used");
        return false;
    }
    *local = qualified + colon + 1;
    return true;
}

// Whether two of the `count` attributes at `named` have the same name in
// the same namespace. A table, so that a flood of attributes costs no
// square; kept out of line, with its tables, for the rare many.
__attribute__((noinline)) bool repeatedInTable(const apr_xml_attr* const* named, unsigned count) {
    constexpr unsigned kSlots = 2 * kXmlMaxAttributes;  // a power of two
    std::uint16_t slots[kSlots] = {};
    for (unsigned i = 0; i < count; ++i) {
        const char* name = named[i]->name;
        unsigned slot = (hashBytes(name, std::strlen(name)) ^
                         static_cast<unsigned>(named[i]->ns) * 2654435761u) &
                        (kSlots - 1);
        for (; slots[slot]; slot = (slot + 1) & (kSlots - 1)) {
            const apr_xml_attr* other = named[slots[slot] - 1];
            if (other->ns == named[i]->ns && std::strcmp(other->name, name) == 0) return true;
        }
        slots[slot] = static_cast<std::uint16_t>(i + 1);
    }
    return false;
}

__attribute__((noinline)) bool repeatedAmongMany(const apr_xml_elem* element) {
    const apr_xml_attr* named[kXmlMaxAttributes];
    unsigned count = 0;
    for (const apr_xml_attr* attr = element->attr; attr; attr = attr->next) {
        if (attr->ns != APR_XML_NS_NONE) named[count++] = attr;
    }
    return repeatedInTable(named, count);
}

// No two attributes of `element` may have the same name in one namespace.
bool TreeBuilder::distinctAttributes(const apr_xml_elem* element) {
    unsigned count = 0;
    for (const apr_xml_attr* attr = element->attr; attr; attr = attr->next) {
        if (attr->ns != APR_XML_NS_NONE) ++count;
    }
    if (count < 2) return true;
    bool repeated = false;
    if (count > 8) {
        repeated = repeatedAmongMany(element);
    } else {
        for (const apr_xml_attr* a = element->attr; a && !repeated; a = a->next) {
            if (a->ns == APR_XML_NS_NONE) continue;
            for (const apr_xml_attr* b = a->next; b; b = b->next) {
                if (b->ns == a->ns && std::strcmp(a->name, b->name) == 0) {
                    repeated = true;
                    break;
                }
            }
        }
    }
    if (repeated) {
        fail(XmlFailure::kNamespace, "An attribute was given twice in one namespace");
        return false;
    }
    return true;
}

void TreeBuilder::startElement(const XML_Char* name, const XML_Char** attributes) {
    if (_failed) return;
    if (_depth >= kXmlMaxDepth) {
        char text[80];
        std::snprintf(text, sizeof text, "The maximum element nesting limit (%u) was exceeded",
                      kXmlMaxDepth);
        fail(XmlFailure::kLimit, text);
        return;
    }
    unsigned count = 0;
    while (attributes[2 * count]) {
        if (++count > kXmlMaxAttributes) {
            char text[80];
            std::snprintf(text, sizeof text, "More than %u attributes on one element",
                          kXmlMaxAttributes);
            fail(XmlFailure::kLimit, text);
            return;
        }
    }
    apr_xml_elem* element = allocateRecord<apr_xml_elem>();
    QualifiedName qualified;
    if (!element || !elementName(name, &qualified)) return failOutOfMemory();

    const unsigned scope = _bindingCount;
    for (unsigned i = 0; i < count; ++i) {
        const char* attrName = attributes[2 * i];
        const char* value = attributes[2 * i + 1];
        if (attrName[0] == 'x' && attrName[1] == 'm' && attrName[2] == 'l') {
            if (attrName[3] == 'n' && attrName[4] == 's' &&
                (attrName[5] == '\0' || attrName[5] == ':')) {
                if (!declare(attrName, value)) return;
                continue;
            }
            if (std::strcmp(attrName + 3, ":lang") == 0) {
                element->lang = copyQuoted(value);
                if (!element->lang) return failOutOfMemory();
                continue;
            }
        }
        apr_xml_attr* attr = allocateRecord<apr_xml_attr>();
        QualifiedName attrQualified;
        if (!attr || !attributeName(attrName, &attrQualified) ||
            !(attr->value = copy(value, std::strlen(value)))) {
            return failOutOfMemory();
        }
        // Until the names are resolved below, ns holds where the prefix ends.
        attr->name = attrQualified.text;
        attr->ns = attrQualified.colon;
        attr->next = element->attr;
        element->attr = attr;
    }
    if (!numberDeclarations(scope)) return;

    // The element is part of the tree from here on.
    apr_xml_elem* parent = _current;
    element->parent = parent;
    if (!parent) {
        _document->root = element;
    } else if (!parent->last_child) {
        parent->first_child = parent->last_child = element;
    } else {
        parent->last_child->next = element;
        parent->last_child = element;
    }
    if (!element->lang && parent) element->lang = parent->lang;
    _scopeStart[_depth++] = scope;
    _current = element;

    if (!resolve(qualified, true, &element->ns, &element->name)) return;
    for (apr_xml_attr* attr = element->attr; attr; attr = attr->next) {
        if (!resolve(QualifiedName{attr->name, attr->ns}, false, &attr->ns, &attr->name)) return;
    }
    distinctAttributes(element);
}

void TreeBuilder::endElement() {
    if (_failed) return;
    _bindingCount = _scopeStart[--_depth];
    _current = _current->parent;
}

void TreeBuilder::appendText(const XML_Char* data, int length) {
    if (_failed || !_current) return;
    // A carriage return reaches a run of text only from an entity's
    // replacement text (the document's own are line ends, and a reference
    // is a piece of its own). There it becomes a piece of its own too, as
    // the reference that put it in the entity would have been: so every
    // piece can be written in a form that reads back as that piece.
    if (_entityTexts && length > 1) {
        const char* cr = static_cast<const char*>(std::memchr(data, '\r', length));
        if (cr) {
            const char* end = data + length;
            for (const char* at = data; at < end && !_failed;) {
                cr = static_cast<const char*>(std::memchr(at, '\r', end - at));
                const char* stop = cr ? cr : end;
                if (stop > at) appendPiece(at, static_cast<int>(stop - at));
                if (cr && !_failed) appendPiece(cr, 1);
                at = cr ? cr + 1 : end;
            }
            return;
        }
    }
    appendPiece(data, length);
}

void TreeBuilder::appendPiece(const XML_Char* data, int length) {
    apr_text* piece;
    if (length == 1 && static_cast<unsigned char>(data[0]) < 0x80) {
        if (!_singles) {
            _singles = static_cast<char*>(_arena.allocate(256));
            if (!_singles) return failOutOfMemory();
            for (unsigned c = 0; c < 128; ++c) {
                _singles[2 * c] = static_cast<char>(c);
                _singles[2 * c + 1] = '\0';
            }
        }
        piece = static_cast<apr_text*>(_arena.allocate(sizeof(apr_text)));
        if (!piece) return failOutOfMemory();
        piece->text = _singles + 2 * static_cast<unsigned char>(data[0]);
    } else if (static_cast<std::size_t>(length) <= kBlanks && blanks(data, length)) {
        if (!_blanks) {
            _blanks = static_cast<char*>(_arena.allocate(kBlanks + 1));
            if (!_blanks) return failOutOfMemory();
            std::memset(_blanks, ' ', kBlanks);
            _blanks[kBlanks] = '\0';
        }
        piece = static_cast<apr_text*>(_arena.allocate(sizeof(apr_text)));
        if (!piece) return failOutOfMemory();
        piece->text = _blanks + kBlanks - length;
    } else {
        // The record and its text in one piece of memory.
        char* memory = static_cast<char*>(_arena.allocate(sizeof(apr_text) + length + 1));
        if (!memory) return failOutOfMemory();
        piece = reinterpret_cast<apr_text*>(memory);
        char* text = memory + sizeof(apr_text);
        std::memcpy(text, data, static_cast<std::size_t>(length));
        text[length] = '\0';
        piece->text = text;
    }
    piece->next = nullptr;
    // Text after a child belongs to that child.
    apr_text_header* list =
        _current->last_child ? &_current->last_child->following_cdata : &_current->first_cdata;
    if (list->last) {
        list->last->next = piece;
    } else {
        list->first = piece;
    }
    list->last = piece;
}

void TreeBuilder::declareEntity(const XML_Char* name, int parameter, const XML_Char* value,
                                int length, const XML_Char* notation) {
    if (_failed) return;
    if (std::strchr(name, ':')) {
        fail(XmlFailure::kNamespace, "An entity name holds a colon");
        return;
    }
    try {
        // External entities are never read: their references in the
        // content are left out (onDefault). An unparsed one may not
        // be referenced at all, which the tokenizer checks.
        if (!value) {
            if (!parameter && !notation) {
                if (!_externals) _externals.reset(new ExternalEntities);
                _externals->declare(name);
            }
            return;
        }
        if (!parameter) _entityTexts = true;
        if (!_entities) _entities.reset(new EntityDepths);
        if (!_entities->declare(parameter != 0, name, value, length)) {
            char text[96];
            std::snprintf(text, sizeof text, "Entities refer to each other more than %u levels deep",
                          kXmlMaxEntityDepth);
            fail(XmlFailure::kLimit, text);
        }
    } catch (const std::bad_alloc&) {
        fail(XmlFailure::kOutOfMemory, "Out of memory");
    }
}

// Notes the entity `name` in the outcome when it is an external one, the
// first time a reference to it is left out. (A reference to an undeclared
// entity left out because an unread external part might declare it is no
// such entity.)
void TreeBuilder::leaveOut(const XML_Char* name, std::size_t length) {
    if (_failed || !_externals) return;
    try {
        const std::string* entity = _externals->firstLeftOut(name, length);
        if (!entity) return;
        XmlSkippedEntity* skipped = allocateRecord<XmlSkippedEntity>();
        const char* copied = skipped ? copy(entity->data(), entity->size()) : nullptr;
        if (!copied) return failOutOfMemory();
        skipped->name = copied;
        if (_lastSkipped) {
            _lastSkipped->next = skipped;
        } else {
            _outcome->skipped = skipped;
        }
        _lastSkipped = skipped;
    } catch (const std::bad_alloc&) {
        fail(XmlFailure::kOutOfMemory, "Out of memory");
    }
}

// What every tokenizer of a parse is told, whether it builds a tree or
// not: the same input gives the same refusals.
void configureTokenizer(XML_Parser parser, void* encodingData) {
    XML_SetUnknownEncodingHandler(parser, &onUnknownEncoding, encodingData);
    // Internal parameter entities are expanded. No tokenizer has an
    // external-entity handler, so none reads anything: the external subset
    // and external parameter entities are left out as unread (as a parser
    // that reads no external entity must: the declarations after them are
    // skipped, and so are references to entities they might declare), and
    // references to external general entities are passed on as markup
    // (onDefault). (A handler that read nothing would cost, for each such
    // reference, a walk over all the general entities declared.)
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_ALWAYS);
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, kXmlMaxAmplification);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, kXmlAmplificationThreshold);
}

bool TreeBuilder::setUp() {
    _parser = XML_ParserCreate_MM(nullptr, TokenizerMemory::Suite(), nullptr);
    if (!_parser) return false;
    XML_SetUserData(_parser, this);
    XML_SetElementHandler(_parser, &onStart, &onEnd);
    XML_SetCharacterDataHandler(_parser, &onText);
    XML_SetEntityDeclHandler(_parser, &onEntity);
    XML_SetNotationDeclHandler(_parser, &onNotation);
    XML_SetProcessingInstructionHandler(_parser, &onInstruction);
    XML_SetDefaultHandlerExpand(_parser, &onDefault);
    configureTokenizer(_parser, this);
    return true;
}

// Whether the tokenizer, given the input as not yet complete, takes all of
// it: then what it refused was only that the input ended there (a document
// cut short, or no element at all), which is told apart in the report.
// Asked of a second tokenizer that builds nothing, and only after a refusal.
bool TreeBuilder::refusedOnlyAtEnd(const char* data, std::size_t size) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) return false;
    configureTokenizer(parser, nullptr);
    bool taken = true;
    do {
        const std::size_t piece = size < kLargestFeed ? size : kLargestFeed;
        taken = XML_Parse(parser, data, static_cast<int>(piece), XML_FALSE) == XML_STATUS_OK;
        data += piece;
        size -= piece;
    } while (taken && size > 0);
    XML_ParserFree(parser);
    return taken;
}

void TreeBuilder::failFromTokenizer(bool atEnd) {
    _outcome->atEnd = atEnd;
    if (_failed) return;
    _failed = true;
    const XML_Error error = XML_GetErrorCode(_parser);
    _outcome->failure = error == XML_ERROR_NO_MEMORY ||
                                (error == XML_ERROR_UNKNOWN_ENCODING && _encodingOutOfMemory)
                            ? XmlFailure::kOutOfMemory
                            : XmlFailure::kMalformed;
    std::snprintf(_outcome->description, sizeof _outcome->description,
                  "XML parser error code: %s (%d)", XML_ErrorString(error),
                  static_cast<int>(error));
    _outcome->line = XML_GetCurrentLineNumber(_parser);
    _outcome->column = XML_GetCurrentColumnNumber(_parser) + 1;
}

void TreeBuilder::parse(const char* data, std::size_t size) {
    if (!setUp()) {
        _outcome->failure = XmlFailure::kNoParser;
        return;
    }
    _document = allocateRecord<apr_xml_doc>();
    if (!_document) return failOutOfMemory();
    if (numberNamespace(kReservedNamespace) != 0) return;
    // The whole input in one call that is also the last: the tokenizer
    // then skips the count of lines and columns it makes after each call
    // that is not.
    const char* at = data;
    std::size_t left = size;
    do {
        const std::size_t piece = left < kLargestFeed ? left : kLargestFeed;
        const bool last = piece == left;
        if (XML_Parse(_parser, at, static_cast<int>(piece), last) != XML_STATUS_OK) {
            const bool ownFailure = _failed || XML_GetErrorCode(_parser) == XML_ERROR_NO_MEMORY;
            return failFromTokenizer(last && !ownFailure && refusedOnlyAtEnd(data, size));
        }
        at += piece;
        left -= piece;
    } while (left > 0);
    finish();
}

// The namespace list, in the runtime's array form.
void TreeBuilder::finish() {
    apr_array_header_t* list = allocateRecord<apr_array_header_t>();
    const char** names =
        static_cast<const char**>(_arena.allocate(_nameCount * sizeof(const char*)));
    if (!list || !names) return failOutOfMemory();
    std::memcpy(names, _names, _nameCount * sizeof(const char*));
    list->pool = _pool;
    list->elt_size = sizeof(const char*);
    list->nelts = static_cast<int>(_nameCount);
    list->nalloc = static_cast<int>(_nameCount);
    list->elts = reinterpret_cast<char*>(names);
    _document->namespaces = list;
    _outcome->document = _document;
}

}  // namespace

apr_pool_t* XmlTree::pool() const {
    if (_pool) return _pool->get();
    return static_cast<apr_pool_t*>(Base::GetMemoryPool());
}

XmlParseOutcome ParseXmlTree(apr_pool_t* pool, const char* data, std::size_t size) noexcept {
    XmlParseOutcome outcome;
    if (parserFailures.load(std::memory_order_relaxed) > 0 &&
        parserFailures.fetch_sub(1, std::memory_order_relaxed) > 0) {
        outcome.failure = XmlFailure::kNoParser;
        return outcome;
    }
    // Outlives the builder, whose tokenizer gives its memory back last.
    TokenizerMemory memory(pool);
    // The builder is large (its tables are fixed), so it lives on the heap.
    std::unique_ptr<TreeBuilder> builder(new (std::nothrow) TreeBuilder(pool, size, &outcome));
    if (!builder) {
        outcome.failure = XmlFailure::kNoParser;
        return outcome;
    }
    builder->parse(data, size);
    return outcome;
}

void PrepareLargeBuffer(void* data, std::size_t size) {
    // Below this the page faults do not matter against the writing.
    constexpr std::size_t kLarge = std::size_t(8) << 20;
    if (size < kLarge) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + size) & ~(page - 1);
    // Advice only: a system without large pages refuses it, and nothing is
    // lost.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void FailNextParserCreate(int count) { parserFailures.store(count, std::memory_order_relaxed); }

}  // namespace detail
}  // namespace base
}  // namespace zolvi
