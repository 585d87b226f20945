// xml_parse_fuzz: XmlDocument::Parse of hostile text, then every read
// operation of the tree, and the tree written out and read back.
//
// The input is parsed twice, as a string and from an in-memory Archive that
// hands its bytes out in small pieces; both parses must agree (both fail, or
// both give the same text). A parsed tree is then walked depth-first within
// a fixed budget of elements, and every navigation and lookup runs on each
// element visited; the whole-text operations (dump, getContents) and the
// searches over the tree run on a few elements only, so the effort per
// input stays bounded whatever its shape. What dump writes must parse again
// and be written the same once more, and getContents of the root must be
// that same text. Finally setAttribute changes the root (its lines to standard
// output are discarded here), and the changed tree must still read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zolvi/base/Archive.h"
#include "zolvi/base/XmlDocument.h"
#include "zolvi/base/XmlNode.h"

namespace {

using zolvi::base::ref_ptr;
using zolvi::base::XmlDocument;
using zolvi::base::XmlNode;

constexpr std::size_t kElementBudget = 2000;
constexpr std::size_t kCostlyBudget = 8;

// Bytes handed out at most `piece` at a time; announces what is left.
class MemoryArchive : public zolvi::base::Archive {
  public:
    MemoryArchive(const std::uint8_t* data, std::size_t size, unsigned int piece)
        : _data(data), _size(size), _piece(piece) {}
    ~MemoryArchive() override = default;

    unsigned int write(const void*, unsigned int) override { return 0; }
    unsigned int read(void* data, unsigned int size) override {
        std::size_t count = _size - _offset;
        if (count > size) count = size;
        if (count > _piece) count = _piece;
        std::memcpy(data, _data + _offset, count);
        _offset += count;
        return static_cast<unsigned int>(count);
    }
    unsigned int getAvailable() const override {
        return static_cast<unsigned int>(_size - _offset);
    }

  private:
    const std::uint8_t* _data;
    std::size_t _size;
    std::size_t _offset = 0;
    unsigned int _piece;
};

// Swallows everything written to it.
class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

volatile std::size_t gSink;

void visit(XmlDocument& document, const XmlNode& root, const XmlNode& node, std::size_t index) {
    const std::string name = node.getName();
    std::size_t sum = name.size() + node.getLang().size();
    sum += node.getValue(0).size() + node.getValue(1).size() + node.getLastValue().size();
    const std::string text = node.getText();
    if (text.size() < node.getValue(0).size()) zolvi::fuzz::Fail("getText shorter than a piece");
    sum += text.size();
    sum += node.getAttribute(name).size() + node.getAttribute("id").size();

    const XmlNode first = node.getFirstChild();
    const XmlNode last = node.getLastChild();
    if (first.valid() != last.valid()) zolvi::fuzz::Fail("first and last child disagree");
    if (first.valid()) {
        const std::string childName = first.getName();
        const XmlNode child = node.getChild(childName);
        if (!child.valid()) zolvi::fuzz::Fail("getChild misses the first child's name");
        sum += node.getChildValue(childName).size();
        std::vector<XmlNode> children;
        node.getChildren(childName, children);
        if (children.empty()) zolvi::fuzz::Fail("getChildren misses the first child's name");
        std::vector<std::string> values;
        node.getChildrenValue(childName, values);
        if (values.size() != children.size()) {
            zolvi::fuzz::Fail("getChildren and getChildrenValue disagree");
        }
        sum += node.getChild(last.getName()).getName().size();
    }
    if (index < kCostlyBudget) {
        sum += document.getContents(node).size();
        const XmlNode found = root.findNextRecursive(name);
        if (!found.valid()) zolvi::fuzz::Fail("findNextRecursive misses an element of the tree");
        if (found.getName() != name) zolvi::fuzz::Fail("findNextRecursive found another name");
    }
    gSink = gSink + sum;
}

// `text`, a whole document written by the library, parses, and is written
// exactly the same again (it declares every namespace as it numbers them),
// and once more.
void readsBack(const std::string& text, const char* what) {
    ref_ptr<XmlDocument> again = XmlDocument::Parse(text);
    if (!again) zolvi::fuzz::Fail((std::string(what) + " does not parse").c_str());
    const std::string second = again->dump();
    if (second != text) {
        zolvi::fuzz::Fail((std::string(what) + " does not read back the same").c_str());
    }
    ref_ptr<XmlDocument> third = XmlDocument::Parse(second);
    if (!third || third->dump() != second) {
        zolvi::fuzz::Fail((std::string(what) + " does not read back the same twice").c_str());
    }
}

void walk(XmlDocument& document) {
    const XmlNode root = document.getRoot();
    if (!root.valid()) zolvi::fuzz::Fail("a parsed document without a root");
    std::vector<XmlNode> pending{root};
    std::size_t visited = 0;
    while (!pending.empty() && visited < kElementBudget) {
        XmlNode node = pending.back();
        pending.pop_back();
        visit(document, root, node, visited++);
        // Siblings after children: document order.
        const XmlNode next = node.getNext();
        if (next.valid() && visited > 1) pending.push_back(next);
        const XmlNode child = node.getFirstChild();
        if (child.valid()) pending.push_back(child);
    }
    const std::string dump = document.dump();
    readsBack(dump, "dump");
    if (document.getContents(root) != dump) {
        zolvi::fuzz::Fail("getContents of the root is not dump");
    }
    root.setAttribute("id", "changed \"<&>\t\n\r");
    readsBack(document.dump(), "dump after setAttribute");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zolvi::fuzz::QuietLog();
    if (!std::getenv("ZOLVI_FUZZ_LOG")) {
        static NullBuffer discard;
        std::cout.rdbuf(&discard);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ref_ptr<XmlDocument> fromText = XmlDocument::Parse(text);
    MemoryArchive archive(data, size, 1 + static_cast<unsigned int>(size % 61));
    ref_ptr<XmlDocument> fromArchive = XmlDocument::Parse(&archive);
    if (!fromText != !fromArchive) {
        zolvi::fuzz::Fail("Parse of a string and of an archive with its bytes disagree");
    }
    if (!fromText) return 0;
    if (fromText->dump() != fromArchive->dump()) {
        zolvi::fuzz::Fail("Parse of a string and of an archive give different trees");
    }
    fromArchive = nullptr;
    walk(*fromText);
    return 0;
}
