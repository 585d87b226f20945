/*
 * Checks the XML parser and writer from outside: text, an archive or a file goes into
 * XmlDocument::Parse, and the result is judged by its dump, by its nodes and by the warnings
 * logged on the way. The tests share a fixture with a log capture, and they count on lines()
 * returning just what was logged since the previous call, so a test that provokes a warning has to
 * collect it before the next exact check. Tables of cases cover refused input and the written
 * form, and a round trip compares whole trees. The later tests turn to lifetime: nodes without
 * their document, copies on one tree, use from several threads, and memory over many rounds.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "xml/xml_test_support.h"
#include "zolvi/base/Archive.h"
#include "zolvi/base/File.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/XmlDocument.h"
#include "zolvi/base/XmlNode.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros, while Clang answers through __has_feature below;
// either way the memory test at the end is skipped.
#define ZOLVI_XML_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The __has_feature test sits in an #if of its own because a preprocessor without that operator
// could not parse the expression, even behind a defined() on the same line.
#define ZOLVI_XML_SANITIZED 1
#endif
#endif

namespace zolvi {
namespace base {
namespace {

using test::ParseXml;
using test::StartsWith;

// The runtime's text for its general error status, which the parser
// answers for every refused input.
const char kGeneralError[] = " Internal error (specific information not available)";

// An Archive over a string that hands out at most `chunk` bytes per read.
class StringArchive : public Archive {
  public:
    // The announced size is given apart from the data, so a case can announce less or more than
    // the string holds.
    StringArchive(std::string data, unsigned int chunk, unsigned int announced)
        : _data(std::move(data)), _chunk(chunk), _announced(announced) {}
    unsigned int write(const void*, unsigned int) override { return 0; }
    // Copies the next bytes and moves on, and answers 0 once the string is used up, which is how a
    // reader learns of the end. With the 18 bytes of "<a k='v'>hello</a>" and a chunk of 3, six
    // reads return 3 and a seventh returns 0.
    unsigned int read(void* data, unsigned int size) override {
        // The explicit std::size_t lets the unsigned int limits and the remaining length stand in
        // one list. The subtraction cannot wrap, since _at grows by no more than what remains.
        const std::size_t n = std::min<std::size_t>({size, _chunk, _data.size() - _at});
        std::memcpy(data, _data.data() + _at, n);
        _at += n;
        ++reads;
        return static_cast<unsigned int>(n);
    }
    // Stays the same however much has been read: it is the size announced at the start, not the
    // rest.
    unsigned int getAvailable() const override { return _announced; }
    ~StringArchive() override = default;

    int reads = 0;

  private:
    std::string _data;
    // Offset of the next unread byte, from 0 up to and including _data.size().
    std::size_t _at = 0;
    unsigned int _chunk;
    unsigned int _announced;
};

class XmlDocumentTest : public ::testing::Test {
  protected:
    // Built anew with the fixture for each test, so warnings of one test do not reach another's
    // checks.
    test::LogCapture log;
};

// Each refused text must give null, leave no counted object behind and log exactly one line.
TEST_F(XmlDocumentTest, RefusedInputWarnsAndGivesNull) {
    // The two prefixes tell when the error came up: while the data was being fed, or only at the
    // end, when the text turned out to be incomplete.
    const std::string feed = "WARN: Could not feed xml data to parser. ";
    const std::string finish = "WARN: Could not finish parsing xml data. ";
    struct Case {
        const char* title;
        std::string text;
        std::string line;  // the whole line, or its start when it ends in "..."
    };
    // Lines and columns count from 1. In "<a><b></a>" the end tag starts at column 7 and the error
    // points at its name, column 9; for the truncated "<a><b>" it is column 7, one past the six
    // characters. The zero-byte text is built with its length, 8, because a plain C string would
    // end at the zero.
    const Case cases[] = {
        {"empty text", "", "WARN: Could not parse empty string"},
        {"mismatched tag", "<a><b></a>",
         feed + "XML parser error code: mismatched tag (7) at line 1, column 9." + kGeneralError},
        {"mismatched tag on a later line", "<a>\n  <b>\n  </c>",
         feed + "XML parser error code: mismatched tag (7) at line 3, column 5." + kGeneralError},
        {"junk after the root", "<a/><b/>",
         feed + "XML parser error code: junk after document element (9) at line 1, column 5." +
             kGeneralError},
        {"undefined entity", "<a>&nope;</a>",
         feed + "XML parser error code: undefined entity (11) at line 1, column 4." +
             kGeneralError},
        {"invalid UTF-8", "<a>\xff\xfe</a>",
         feed + "XML parser error code: not well-formed (invalid token) (4) at line 1, column 4." +
             kGeneralError},
        {"overlong UTF-8", "<a>\xc0\xaf</a>",
         feed + "XML parser error code: not well-formed (invalid token) (4) at line 1, column 4." +
             kGeneralError},
        {"zero byte", std::string("<a>\0</a>", 8),
         feed + "XML parser error code: not well-formed (invalid token) (4) at line 1, column 4." +
             kGeneralError},
        {"unknown prefix", "<a>\n <p:a/></a>",
         feed + "An undefined namespace prefix was used at line 2, column 2." + kGeneralError},
        {"an attribute twice in one namespace", "<a xmlns:x='u' xmlns:y='u' x:k='1' y:k='2'/>",
         feed + "An attribute was given twice in one namespace at line 1, column 1." +
             kGeneralError},
        {"unknown encoding", "<?xml version='1.0' encoding='x-no-such-encoding'?><a/>",
         feed + "XML parser error code: unknown encoding (18) at line 1, column 31." +
             kGeneralError},
        {"encoding of more than a byte per character",
         "<?xml version='1.0' encoding='Shift_JIS'?><a/>",
         feed + "XML parser error code: unknown encoding (18) at line 1, column 31." +
             kGeneralError},
        // An external entity is left out of the text, but may not stand in
        // a value: directly or through an internal entity.
        {"external entity in an attribute value",
         "<!DOCTYPE a [<!ENTITY e SYSTEM 'e.xml'>]><a k='&e;'/>",
         feed +
             "XML parser error code: reference to external entity in attribute (16) at line "
             "1, column 48." +
             kGeneralError},
        {"external entity in an attribute value through an internal one",
         "<!DOCTYPE a [<!ENTITY e SYSTEM 'e.xml'><!ENTITY i 'x&e;'>]><a k='&i;'/>",
         feed +
             "XML parser error code: reference to external entity in attribute (16) at line "
             "1, column 60." +
             kGeneralError},
        {"undeclared entity", "<!DOCTYPE a [<!ENTITY e SYSTEM 'e.xml'>]><a>&f;</a>",
         feed + "XML parser error code: undefined entity (11) at line 1, column 45." +
             kGeneralError},
        {"truncated after a start tag", "<a><b>",
         finish + "XML parser error code: no element found (3) at line 1, column 7." +
             kGeneralError},
        {"truncated inside a tag", "<a><b x='1", finish + "XML parser error code: ..."},
        {"no element", "<?xml version='1.0'?><!-- c -->",
         finish + "XML parser error code: no element found (3) at line 1, column 32." +
             kGeneralError},
        {"text only", "plain",
         finish + "XML parser error code: syntax error (2) at line 1, column 1." + kGeneralError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Taken before the parse, so that the comparison after it shows whether a half-built
        // document or another counted object stayed alive.
        const unsigned int before = Referenced::InstanceCount();
        XmlDocument* document = XmlDocument::Parse(c.text);
        EXPECT_EQ(document, nullptr);
        EXPECT_EQ(Referenced::InstanceCount(), before);
        std::vector<std::string> lines = log.lines();
        // An assertion rather than an expectation, because lines[0] is read below and must exist.
        ASSERT_EQ(lines.size(), 1u);
        const std::string& line = c.line;
        // An expected line ending in "..." is compared only up to the dots; the others must match
        // in full, position included.
        if (line.size() > 3 && line.compare(line.size() - 3, 3, "...") == 0) {
            EXPECT_TRUE(StartsWith(lines[0], line.substr(0, line.size() - 3))) << lines[0];
        } else {
            EXPECT_EQ(lines[0], line);
        }
    }
}

TEST_F(XmlDocumentTest, ParsesFromAnArchive) {
    const std::string text = "<a k='v'>hello</a>";
    struct Case {
        const char* title;
        unsigned int chunk;
        unsigned int announced;
        bool parses;
    };
    // The parser goes by the announced size but accepts an earlier end. Announcing 5 lets it see
    // only "<a k=", which is refused; announcing 1000 still parses, because the read that returns
    // 0 ends the input.
    const Case cases[] = {
        {"one read", 1 << 20, static_cast<unsigned int>(text.size()), true},
        {"short reads are continued", 3, static_cast<unsigned int>(text.size()), true},
        {"announcing less parses less", 1 << 20, 5, false},
        {"announcing more stops at the end", 1 << 20, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        StringArchive archive(text, c.chunk, c.announced);
        ref_ptr<XmlDocument> document(XmlDocument::Parse(&archive));
        EXPECT_EQ(document.get() != nullptr, c.parses);
        if (document) {
            EXPECT_EQ(document->getRoot().getValue(0), "hello");
        }
        // Throws away the warning of the refused case, so that the exact comparisons below see
        // only their own lines.
        log.lines();
    }

    // An archive that announces nothing gets as far as the finishing step and fails there with "no
    // element found", unlike an empty string, which has a warning of its own.
    StringArchive none(text, 100, 0);
    EXPECT_EQ(XmlDocument::Parse(&none), nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARN: Could not finish parsing xml data. XML parser error code: no "
                               "element found (3) at line 1, column 1." +
                               std::string(kGeneralError)});

    // The cast selects the archive overload, whose null check has its own message.
    EXPECT_EQ(XmlDocument::Parse(static_cast<Archive*>(nullptr)), nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: Could not parse invalid archive"});
}

TEST_F(XmlDocumentTest, ParsesAFile) {
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char name[] = "/tmp/zolvi-xml-test-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string text = test::GenerateDocument(64 * 1024);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it
    // before the file is opened for reading below.
    std::ofstream(name, std::ios::binary) << text;
    {
        ref_ptr<File> file = new File;
        ASSERT_TRUE(file->open(name, File::READ));
        ref_ptr<XmlDocument> document(XmlDocument::Parse(file.get()));
        ASSERT_NE(document.get(), nullptr);
        ref_ptr<XmlDocument> direct = ParseXml(text);
        ASSERT_NE(direct.get(), nullptr);
        // The same bytes parsed from memory serve as the reference, so the test does not depend on
        // what the generated document looks like.
        EXPECT_EQ(document->dump(), direct->dump());
    }
    std::remove(name);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(XmlDocumentTest, WritesTheTreeBack) {
    struct Case {
        const char* text;
        const char* dump;
    };
    // The dump is compared character by character, so this table fixes the written form. Adjacent
    // pieces stay separate by writing a character as a reference: "x&#65;y" holds x, A and y, and
    // A comes out as &#x41; (65 is 0x41) so that it does not merge with its neighbours. Declared
    // namespaces get the prefixes ns1, ns2 and so on, and DAV: gets ns0.
    const Case cases[] = {
        {"<a/>", "<a/>"},
        {"<a></a>", "<a/>"},
        {"<a>x<b/>y</a>", "<a>x<b/>y</a>"},
        {"<?xml version='1.0'?>\n<!-- c --><a><?pi x?><b>1</b>\n</a>", "<a><b>1</b>\n</a>"},
        // Attributes in document order.
        {"<a x='1' y='2' z='3'/>", "<a x=\"1\" y=\"2\" z=\"3\"/>"},
        {"<a k='&amp;' v='&lt;&quot;'>&amp;&#65;</a>",
         "<a k=\"&amp;\" v=\"&lt;&quot;\">&amp;A</a>"},
        // A character-data section with markup characters stays one.
        {"<a><![CDATA[<b>]]></a>", "<a><![CDATA[<b>]]></a>"},
        {"<a>1<b>&gt;</b>x&lt;y</a>", "<a>1<b>&gt;</b>x&lt;y</a>"},
        {"<a>a > b</a>", "<a>a > b</a>"},
        // Pieces that would run together are kept apart.
        {"<a>x&#65;y</a>", "<a>x&#x41;y</a>"},
        {"<a>&#65;&#66;</a>", "<a>A&#x42;</a>"},
        {"<a>one<![CDATA[two]]>three</a>", "<a>one<![CDATA[two]]>three</a>"},
        {"<a>one<![CDATA[t]o]]>three</a>", "<a>one&#x74;]o<![CDATA[three]]></a>"},
        {"<a xml:lang='en'><b><c xml:lang='fr'/></b></a>",
         "<a xml:lang=\"en\"><b><c xml:lang=\"fr\"/></b></a>"},
        // Generated prefixes are declared on the root, the last index first.
        {"<x:a xmlns:x='u' xmlns='d'><b c='1' x:d='2'/><xmlfoo:q/></x:a>",
         "<ns2:a xmlns:ns2=\"u\" xmlns:ns1=\"d\"><ns1:b c=\"1\" ns2:d=\"2\"/><xmlfoo:q/></ns2:a>"},
        {"<a xmlns='d'><b xmlns=''/></a>", "<ns1:a xmlns:ns1=\"d\"><b/></ns1:a>"},
        {"<a xmlns:u='urn:unused'/>", "<a xmlns:ns1=\"urn:unused\"/>"},
        {"<D:a xmlns:D='DAV:'/>", "<ns0:a xmlns:ns0=\"DAV:\"/>"},
        // Whitespace the parser would normalise.
        {"<a>x&#13;y</a>", "<a>x&#13;y</a>"},
        {"<a k='1&#9;2&#10;3&#13;4'/>", "<a k=\"1&#9;2&#10;3&#13;4\"/>"},
        {"<a xml:lang='x&#9;y'/>", "<a xml:lang=\"x&#9;y\"/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ref_ptr<XmlDocument> document = ParseXml(c.text);
        ASSERT_NE(document.get(), nullptr);
        EXPECT_EQ(document->dump(), c.dump);
    }
    EXPECT_TRUE(log.lines().empty());
}

// The same text, pieces, attributes and languages of every element of two
// trees, through the public operations.
void expectSameTree(const XmlNode& a, const XmlNode& b) {
    // A failed assertion leaves only this call; the comparison goes on with the next pair of
    // nodes.
    ASSERT_EQ(a.valid(), b.valid());
    if (!a.valid()) return;
    EXPECT_EQ(a.getName(), b.getName());
    EXPECT_EQ(a.getLang(), b.getLang());
    EXPECT_EQ(a.getText(), b.getText());
    EXPECT_EQ(a.getLastValue(), b.getLastValue());
    XmlNode x = a.getFirstChild();
    XmlNode y = b.getFirstChild();
    // Walks both child lists in step and stops at the shorter one. With three children against
    // two, x is still valid afterwards and y is not, which the check below reports.
    for (; x.valid() && y.valid(); x = x.getNext(), y = y.getNext()) expectSameTree(x, y);
    EXPECT_EQ(x.valid(), y.valid());
}

// What dump writes reads back as the same tree: whatever the texts and
// values hold, with namespaces, entities, document type definitions and
// whitespace of every kind.
TEST_F(XmlDocumentTest, WrittenTextReadsBackAsTheSameTree) {
    std::vector<std::string> texts = {
        "<a k='&amp;&lt;&gt;&quot;&apos;'>&amp;&lt;&gt;\"'</a>",
        "<a><![CDATA[</a><b attr=\"x\">]]></a>",
        "<r xml:lang='a&quot;b&amp;c'><c>&lt;/r&gt;</c>tail &amp; more</r>",
        "<a>&#x1F600; &#233;t&#233; \xc3\xa9</a>",
        // Each of these did not read back before: generated prefixes that
        // nothing declared, and whitespace that the parser normalises.
        "<x:a xmlns:x='u'/>",
        "<a xmlns='u'><b/></a>",
        "<a xmlns:x='u' x:k='1'/>",
        "<a>x&#13;y</a>",
        "<a k='1&#9;2&#10;3&#13;4'/>",
    };
    for (const std::string& file : test::XmlCorpusFiles()) {
        texts.push_back(test::ReadWholeFile(file));
    }
    for (const std::string& text : texts) {
        // The first 120 characters are enough to recognise a text without printing a whole corpus
        // file on failure.
        SCOPED_TRACE(text.substr(0, 120));
        ref_ptr<XmlDocument> document = ParseXml(text);
        ASSERT_NE(document.get(), nullptr);
        const std::string dump = document->dump();
        ref_ptr<XmlDocument> again = ParseXml(dump);
        ASSERT_NE(again.get(), nullptr) << dump;
        // Writing must be stable: the dump of the reparsed tree equals the first dump, which also
        // compares the attributes and their order.
        EXPECT_EQ(again->dump(), dump);
        expectSameTree(document->getRoot(), again->getRoot());
    }
    EXPECT_TRUE(log.lines().empty());
    // The values the gaps were about, read back one by one.
    ref_ptr<XmlDocument> values = ParseXml(
        ParseXml("<a xmlns:x='urn:x' k='1&#9;2&#10;3&#13;4'>x&#13;y<x:b x:j='2'/></a>")->dump());
    ASSERT_NE(values.get(), nullptr);
    // Written raw, these three characters would each come back as a space, because XML normalises
    // whitespace in attribute values. They survive only as character references.
    EXPECT_EQ(values->getRoot().getAttribute("k"), "1\t2\n3\r4");
    // A raw carriage return in text would be read as a line feed, so it too has to be written as a
    // reference.
    EXPECT_EQ(values->getRoot().getText(), "x\ry");
    EXPECT_EQ(values->getRoot().getFirstChild().getAttribute("j"), "2");
    // A value set from outside cannot change the structure of the text.
    ref_ptr<XmlDocument> document = ParseXml("<a k='1'><b/></a>");
    ASSERT_NE(document.get(), nullptr);
    {
        test::StdoutCapture out;
        // Unescaped, this value would close the start tag and open an element named evil; the tab
        // and the line feed test the whitespace rule as well.
        EXPECT_TRUE(document->getRoot().setAttribute("k", "\"/><evil x=\"\t\n"));
    }
    ref_ptr<XmlDocument> again = ParseXml(document->dump());
    ASSERT_NE(again.get(), nullptr);
    EXPECT_EQ(again->getRoot().getAttribute("k"), "\"/><evil x=\"\t\n");
    // The first child is still b, so the value stayed inside its attribute.
    EXPECT_EQ(again->getRoot().getFirstChild().getName(), "b");
    // The language of an element written alone follows the same rule as
    // before: inherited, it is not written.
    ref_ptr<XmlDocument> lang = ParseXml("<r xml:lang='&lt;'><c>&amp;</c></r>");
    ASSERT_NE(lang.get(), nullptr);
    EXPECT_EQ(lang->getContents(lang->getRoot().getFirstChild()), "<c>&amp;</c>");
    EXPECT_EQ(lang->dump(), "<r xml:lang=\"&lt;\"><c>&amp;</c></r>");
}

// Writes single elements and checks what goes with them: their own subtree and the declarations it
// needs, but not the text after their end tag, such as "after" behind a.
TEST_F(XmlDocumentTest, ContentsOfOneElement) {
    ref_ptr<XmlDocument> document = ParseXml("<r xml:lang='en'><a k='1'>t<b/>u</a>after<c/></r>");
    ASSERT_NE(document.get(), nullptr);
    XmlNode a = document->getRoot().getFirstChild();
    // The language goes with the document's root and with elements that
    // declare their own, not with an inheriting element written alone.
    EXPECT_EQ(document->getContents(a), "<a k=\"1\">t<b/>u</a>");
    EXPECT_EQ(document->getContents(a.getFirstChild()), "<b/>");
    EXPECT_EQ(document->getContents(document->getRoot()), document->dump());
    // The root is written as the whole document, with the namespaces that
    // nothing uses declared.
    ref_ptr<XmlDocument> unused = ParseXml("<r xmlns:u='urn:unused'><a/></r>");
    ASSERT_NE(unused.get(), nullptr);
    EXPECT_EQ(unused->getContents(unused->getRoot()), "<r xmlns:ns1=\"urn:unused\"><a/></r>");
    EXPECT_EQ(unused->dump(), "<r xmlns:ns1=\"urn:unused\"><a/></r>");
    EXPECT_EQ(unused->getContents(unused->getRoot().getFirstChild()), "<a/>");
    // One element declares the prefixes it and its subtree use, numbered
    // as in its own document; the whole document declares them all.
    ref_ptr<XmlDocument> spaced =
        ParseXml("<r xmlns:a='urn:a' xmlns:b='urn:b'><a:x><a:y/></a:x><b:z b:k='1'/><w/></r>");
    ASSERT_NE(spaced.get(), nullptr);
    XmlNode x = spaced->getRoot().getFirstChild();
    // The prefix stays ns2 although this is the only namespace declared here, so an element is
    // spelled the same alone as in the whole document.
    EXPECT_EQ(spaced->getContents(x), "<ns2:x xmlns:ns2=\"urn:a\"><ns2:y/></ns2:x>");
    EXPECT_EQ(spaced->getContents(x.getNext()), "<ns1:z xmlns:ns1=\"urn:b\" ns1:k=\"1\"/>");
    EXPECT_EQ(spaced->getContents(spaced->getRoot().getLastChild()), "<w/>");
    EXPECT_EQ(spaced->dump(),
              "<r xmlns:ns2=\"urn:a\" xmlns:ns1=\"urn:b\"><ns2:x><ns2:y/></ns2:x>"
              "<ns1:z ns1:k=\"1\"/><w/></r>");
    // A document may write a node of another document's tree: the prefixes and declarations come
    // from the node's side, since this document has no namespaces at all.
    EXPECT_EQ(document->getContents(x), spaced->getContents(x));

    ref_ptr<XmlDocument> other = ParseXml("<z/>");
    ASSERT_NE(other.get(), nullptr);
    EXPECT_EQ(other->getContents(a.getFirstChild()), "<b/>");
    EXPECT_TRUE(log.lines().empty());

    // An invalid node gives an empty string and one warning.
    EXPECT_EQ(document->getContents(XmlNode()), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: Invalid XML node pointer"});
}

TEST_F(XmlDocumentTest, NodesOutliveTheirDocument) {
    const unsigned int before = Referenced::InstanceCount();
    XmlNode b;
    {
        ref_ptr<XmlDocument> document = ParseXml("<a><b k='v'>text<c/></b></a>");
        ASSERT_NE(document.get(), nullptr);
        b = document->getRoot().getFirstChild();
    }
    // The count is back to its start while b is still held, so the document object is gone and the
    // node alone keeps the tree for the checks below.
    EXPECT_EQ(Referenced::InstanceCount(), before);
    ASSERT_TRUE(b.valid());
    EXPECT_EQ(b.getName(), "b");
    EXPECT_EQ(b.getValue(0), "text");
    EXPECT_EQ(b.getAttribute("k"), "v");
    EXPECT_EQ(b.getFirstChild().getName(), "c");
    test::StdoutCapture out;
    EXPECT_TRUE(b.setAttribute("k", "w"));
    EXPECT_EQ(b.getAttribute("k"), "w");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(XmlDocumentTest, CopiesShareOneTree) {
    ref_ptr<XmlDocument> document = ParseXml("<a k='1'/>");
    ASSERT_NE(document.get(), nullptr);
    // The copy constructor logs a warning, yet the copy is usable: it refers to the same tree and
    // does not duplicate it.
    ref_ptr<XmlDocument> copy = new XmlDocument(*document);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARN: Copy constructor not implemented for Referenced objects"});
    EXPECT_EQ(copy->getRoot().getImpl(), document->getRoot().getImpl());

    ref_ptr<XmlDocument> other = ParseXml("<b/>");
    ASSERT_NE(other.get(), nullptr);
    // Holds on to the old tree of `other`, to show that the assignment below replaces the
    // document's tree without harming nodes taken from it earlier.
    XmlNode keptRoot = other->getRoot();
    *other = *document;
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARN: Assignment operator not implemented for Referenced objects"});
    EXPECT_EQ(other->dump(), "<a k=\"1\"/>");
    EXPECT_EQ(keptRoot.getName(), "b");

    test::StdoutCapture out;
    document = nullptr;  // the copy still holds the tree
    EXPECT_TRUE(copy->getRoot().setAttribute("k", "2"));
    // The change was made through `copy` and is seen through `other`, because both stand on the
    // one tree.
    EXPECT_EQ(other->dump(), "<a k=\"2\"/>");
}

TEST_F(XmlDocumentTest, DocumentsOnSeveralThreads) {
    const int kThreads = 8;
    const int kRounds = 40;
    // One shared tree is read by every thread while each parses its own.
    ref_ptr<XmlDocument> shared = ParseXml(test::GenerateDocument(8 * 1024));
    ASSERT_NE(shared.get(), nullptr);
    // Computed before the threads start, so that they all compare with a string nobody writes any
    // more.
    const std::string sharedDump = shared->dump();
    // One slot per thread, written without a lock since no two threads touch the same element. The
    // counts are turned into test failures after the joins.
    std::vector<int> failures(kThreads, 0);
    std::vector<XmlNode> handedOver(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            const std::string id = std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                const std::string text =
                    "<doc t='" + id + "'><v>" + std::to_string(round) + "</v><w>x</w></doc>";
                ref_ptr<XmlDocument> own(XmlDocument::Parse(text));
                // The null check comes first, so the calls after it run only on a parsed document.
                if (!own || own->getRoot().getAttribute("t") != id ||
                    own->getRoot().getChildValue("v") != std::to_string(round) ||
                    own->dump() != "<doc t=\"" + id + "\"><v>" + std::to_string(round) +
                                       "</v><w>x</w></doc>") {
                    ++failures[t];
                }
                XmlNode item = shared->getRoot().findNextRecursive("item");
                if (item.getAttribute("id") != "0" || shared->dump() != sharedDump) ++failures[t];
                // A node of this thread's tree, released later by another.
                if (own) handedOver[(t + 1) % kThreads] = own->getRoot().getLastChild();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
    // The trees of the last round are released here, on the main thread, after the threads that
    // built them have ended.
    handedOver.clear();
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(XmlDocumentTest, ParseAndReleaseInALoopStaysInBoundedMemory) {
#ifdef ZOLVI_XML_SANITIZED
    GTEST_SKIP() << "the sanitizers keep released memory in quarantine";
#else
    // Resident memory of this process in KiB, from the VmRSS line of Linux's /proc, or -1 when
    // there is no such line.
    const auto residentKiB = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            // substr(6) drops "VmRSS:"; stol skips the blanks and stops at the unit. Its result is
            // a long, so the other return has to be -1L for the lambda to have one return type.
            if (StartsWith(line, "VmRSS:")) return std::stol(line.substr(6));
        }
        return -1L;
    };
    const std::string text = test::GenerateDocument(1 << 20);
    // The first rounds let the allocator reach its working size. The baseline is taken after 20 of
    // the 300 rounds, so 280 rounds are measured.
    const int kWarmUp = 20;
    const int kRounds = 300;
    long warm = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (round == kWarmUp) warm = residentKiB();
        // Declared outside the inner block so that it outlives the document: the tree is then
        // released through the node, at the end of the round.
        XmlNode kept;
        {
            ref_ptr<XmlDocument> document = ParseXml(text);
            ASSERT_NE(document.get(), nullptr);
            kept = document->getRoot().getLastChild();
            // Writing is included in rounds 0, 50, 100, 150, 200 and 250 only. The size check
            // makes sure that the dump covers a good part of the text.
            if (round % 50 == 0) {
                ASSERT_GT(document->dump().size(), text.size() / 2);
            }
        }
        ASSERT_EQ(kept.getName(), "item");
    }
    const long end = residentKiB();
    // 16 * 1024 KiB is 16 MiB, or about 58 KiB for each of the 280 rounds. Keeping even a tenth of
    // a text of about 1 MiB per round would exceed it, while ordinary allocator movement fits.
    EXPECT_LT(end - warm, 16 * 1024)
        << "resident KiB after warm-up " << warm << ", at the end " << end;
#endif
}

}  // namespace
}  // namespace base
}  // namespace zolvi
