/*
 * Parses short XML texts and checks what XmlNode reads, finds and changes in the resulting tree.
 * Most tests take their node from the fixture's root(), which also holds the document; those that
 * write the document out again parse it themselves. A result is judged by the value returned and,
 * in many tests, by the exact lines logged on the way. Reading the captured lines also empties the
 * capture, so a comparison covers what was logged since the last read, and a test drains the
 * capture before a step whose lines it wants alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "xml/xml_test_support.h"
#include "zolvi/base/XmlDocument.h"
#include "zolvi/base/XmlNode.h"

namespace zolvi {
namespace base {
namespace {

using test::ParseXml;

// Compared as a whole line, so a change to the library's wording must be made here too.
const char kInvalidNode[] = "WARN: Invalid XML node pointer";

class XmlNodeTest : public ::testing::Test {
  protected:
    // Each call replaces the document held by the fixture and so drops its reference to the
    // previous tree. The tests finish with the nodes of one text before they ask for the next.
    XmlNode root(const std::string& text) {
        _document = ParseXml(text);
        // A fatal ASSERT needs a function returning void, so a failed parse is recorded here and
        // the test goes on with an invalid node, whose empty results then fail the later checks.
        EXPECT_NE(_document.get(), nullptr) << text;
        return _document ? _document->getRoot() : XmlNode();
    }

    test::LogCapture log;

  private:
    // Keeps the tree alive while a test holds nodes of it, since root() hands out the node alone.
    ref_ptr<XmlDocument> _document;
};

// An element's text is not one string but a list of pieces, split where the parser delivers them:
// a newline, a reference and a CDATA section each give a piece of their own. Text after a child
// element is not among them, so "x<b/>y" has the single piece "x".
TEST_F(XmlNodeTest, TextPiecesAsTheParserDeliversThem) {
    struct Case {
        const char* document;
        std::vector<std::string> pieces;  // getValue(0), getValue(1), ...
        const char* last;
    };
    const Case cases[] = {
        {"<a>x<b/>y</a>", {"x"}, "x"},
        {"<a>one\ntwo</a>", {"one", "\n", "two"}, "two"},
        {"<a>a&amp;b</a>", {"a", "&", "b"}, "b"},
        {"<a>&#65;&#x42;</a>", {"A", "B"}, "B"},
        {"<a><![CDATA[<raw>]]></a>", {"<raw>"}, "<raw>"},
        {"<a><b>inner</b></a>", {}, ""},
        {"<a/>", {}, ""},
        {"<a>\xc3\xa9t\xc3\xa9</a>", {"\xc3\xa9t\xc3\xa9"}, "\xc3\xa9t\xc3\xa9"},
        {"<?xml version='1.0' encoding='ISO-8859-1'?><a>\xe9</a>", {"\xc3\xa9"}, "\xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        XmlNode node = root(c.document);
        // The comparison is by index, so a piece that was split or joined differently shows up as
        // a shifted value.
        for (unsigned int i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(node.getValue(i), c.pieces[i]);
        EXPECT_EQ(node.getLastValue(), c.last);
        // Discards anything logged so far, so that the comparison below sees the one warning of
        // the missing index.
        log.lines();
        // The number of pieces is the first index past the end: "one\ntwo" has the pieces 0 to 2,
        // so 3 is asked for and must be named in the warning. An element without text is asked for
        // index 0.
        const unsigned int missing = static_cast<unsigned int>(c.pieces.size());
        EXPECT_EQ(node.getValue(missing), "");
        EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: XML Value index=" +
                                                        std::to_string(missing) + " not found"});
    }
}

// getText joins the pieces that getValue gives one by one; getChildValue
// and getChildrenValue give a child's whole text.
TEST_F(XmlNodeTest, WholeTextOfAnElement) {
    struct Case {
        const char* document;
        const char* text;
    };
    // The joined text ends at the first child element, like the list of pieces, so
    // "before<b>inner</b>after" gives "before". The \r\n becomes a single \n because XML
    // normalises line ends on input, and the &amp; inside the entity is resolved when the entity
    // is used.
    const Case cases[] = {
        {"<t>R&amp;D notes</t>", "R&D notes"},
        {"<t>one\ntwo\r\nthree</t>", "one\ntwo\nthree"},
        {"<t>a&#65;&#x42;<![CDATA[<c>]]>d</t>", "aAB<c>d"},
        {"<t>before<b>inner</b>after</t>", "before"},
        {"<t><b>inner</b></t>", ""},
        {"<t/>", ""},
        {"<!DOCTYPE t [<!ENTITY e 'entity &amp; text'>]><t>x &e; y</t>", "x entity & text y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        XmlNode node = root(c.document);
        EXPECT_EQ(node.getText(), c.text);
    }
    // Covers the whole table, including the elements without text: there getText returns the empty
    // string silently, whereas getValue(0) warns.
    EXPECT_TRUE(log.lines().empty());

    // At this level a lookup that finds nothing is logged too, so the empty logs below also show
    // that the children were found.
    setNotifyLevel(DEBUG);
    XmlNode r = root("<r><t>R&amp;D notes</t><u/><t>line\nend</t><t>x&#65;</t></r>");
    EXPECT_EQ(r.getChildValue("t"), "R&D notes");
    // Reading by index still gives the first piece, "R", of the three that getChildValue joined
    // into "R&D notes".
    EXPECT_EQ(r.getChild("t").getValue(0), "R");
    EXPECT_TRUE(log.lines().empty());
    std::vector<std::string> values;
    r.getChildrenValue("t", values);
    EXPECT_EQ(values, (std::vector<std::string>{"R&D notes", "line\nend", "xA"}));
    EXPECT_TRUE(log.lines().empty());
    // A child without text still says so.
    EXPECT_EQ(r.getChildValue("u"), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: XML Value index=0 not found"});
    EXPECT_EQ(XmlNode().getText(), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{kInvalidNode});
}

// The index is unsigned and must be printed that way: the largest 32-bit value appears as
// 4294967295 and not as -1. Each failed read logs its own line, in call order.
TEST_F(XmlNodeTest, MissingPieceReportsTheRequestedIndex) {
    XmlNode node = root("<a>one\ntwo</a>");
    log.lines();
    EXPECT_EQ(node.getValue(7), "");
    EXPECT_EQ(node.getValue(4294967295u), "");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"WARN: XML Value index=7 not found",
                                        "WARN: XML Value index=4294967295 not found"}));
}

TEST_F(XmlNodeTest, NamesLoseTheirPrefixExceptXml) {
    struct Case {
        const char* document;
        const char* rootName;
        const char* childName;
    };
    // A prefix is dropped once its namespace is resolved. A prefix that starts with "xml" in any
    // mix of case stays part of the name, and it needs no declaration: xmlfoo and XmL are bound
    // nowhere in these texts.
    const Case cases[] = {
        {"<x:a xmlns:x='u'><x:b/></x:a>", "a", "b"},
        {"<a xmlns='u'><b/></a>", "a", "b"},
        {"<a xmlns:p='u'><xmlfoo:b/></a>", "a", "xmlfoo:b"},
        {"<a xmlns:p='u'><XmL:b/></a>", "a", "XmL:b"},
        {"<a-1.b_c><d.e/></a-1.b_c>", "a-1.b_c", "d.e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        XmlNode node = root(c.document);
        EXPECT_EQ(node.getName(), c.rootName);
        EXPECT_EQ(node.getFirstChild().getName(), c.childName);
    }
}

// Navigation sees elements alone: the text "t" between b and c is passed over, so the next sibling
// of b is c.
TEST_F(XmlNodeTest, SiblingAndChildNavigation) {
    XmlNode a = root("<a><b/>t<c><d/></c><b/></a>");
    XmlNode first = a.getFirstChild();
    XmlNode last = a.getLastChild();
    EXPECT_EQ(first.getName(), "b");
    EXPECT_EQ(first.getNext().getName(), "c");
    // Both b elements have the same name, so the underlying pointers are compared to prove that
    // the second one was reached.
    EXPECT_EQ(first.getNext().getNext().getImpl(), last.getImpl());
    EXPECT_EQ(first.getNext().getFirstChild().getName(), "d");
    EXPECT_EQ(first.getNext().getFirstChild().getImpl(), first.getNext().getLastChild().getImpl());
    EXPECT_TRUE(a.valid());
    EXPECT_FALSE(a.getNext().valid());
    EXPECT_FALSE(last.getNext().valid());
    EXPECT_FALSE(first.getFirstChild().valid());
    EXPECT_FALSE(first.getLastChild().valid());
    // Running off the end of a sibling list or asking a childless element for a child is an
    // ordinary result and logs nothing, unlike the same call on an invalid node.
    EXPECT_TRUE(log.lines().empty());
}

// The search tests the start node itself, then its children, then its following siblings, depth
// first. It does not climb to the parent, so what lies after the parent is out of reach.
TEST_F(XmlNodeTest, FindNextRecursiveSearchesDownAndAcrossNeverUp) {
    // Element ids (attribute n) tell which match was found.
    XmlNode r = root(
        "<r n='0'><a n='1'><k n='2'><k n='3'/></k></a><a n='4'><b n='5'><k n='6'/></b></a>"
        "<k n='7'/></r>");
    struct Case {
        const char* title;
        XmlNode start;
        const char* name;
        const char* found;  // n of the result, nullptr for none
    };
    XmlNode firstA = r.getFirstChild();
    XmlNode k2 = firstA.getFirstChild();
    XmlNode k3 = k2.getFirstChild();
    XmlNode b5 = firstA.getNext().getFirstChild();
    // From k2 the search returns k2 itself, so a caller looking for the next match goes on from
    // its first child, k3. From k3, which has neither children nor later siblings, "a" is not
    // found although a4 follows its grandparent a1. From a4 it descends through b5 to k6 before it
    // would come to the sibling k7.
    const Case cases[] = {
        {"the root finds the first match in document order", r, "k", "2"},
        {"a matching start node yields itself", k2, "k", "2"},
        {"the next match is found from the match's first child", k2.getFirstChild(), "k", "3"},
        {"from a subtree on through the following siblings", firstA.getNext(), "k", "6"},
        {"a last child does not reach its parent's later siblings", k3, "a", nullptr},
        {"a child's search misses a later sibling of its parent", b5, "k", "6"},
        {"deeper than the start, nothing else", b5.getFirstChild(), "a", nullptr},
        {"siblings after the start", firstA, "k", "2"},
        {"the root itself", r, "r", "0"},
        {"no such name", r, "zz", nullptr},
        {"names are case-sensitive", r, "K", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        XmlNode found = c.start.findNextRecursive(c.name);
        if (c.found) {
            // Fatal, because reading the attribute of an invalid node would log a warning and blur
            // the real failure.
            ASSERT_TRUE(found.valid());
            EXPECT_EQ(found.getAttribute("n"), c.found);
        } else {
            EXPECT_FALSE(found.valid());
        }
    }
    EXPECT_TRUE(log.lines().empty());
}

// Lookups consider direct children and match the name exactly, so B is not counted among the b
// elements. A single lookup takes the first match.
TEST_F(XmlNodeTest, ChildLookups) {
    setNotifyLevel(DEBUG);
    XmlNode a = root("<a><b>1</b><c/><b>2</b><b/><B>x</B></a>");
    EXPECT_EQ(a.getChild("b").getValue(0), "1");
    EXPECT_EQ(a.getChildValue("b"), "1");
    EXPECT_TRUE(log.lines().empty());

    std::vector<XmlNode> nodes;
    a.getChildren("b", nodes);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[1].getValue(0), "2");
    // The vector still holds three nodes from the call before; a search without a match must empty
    // it, not leave old results behind.
    a.getChildren("none", nodes);
    EXPECT_TRUE(nodes.empty());

    std::vector<std::string> values{"stale"};
    a.getChildrenValue("b", values);
    // The old entry is gone, and the b without text contributes an empty string, so the positions
    // in the result correspond to the elements. That empty element accounts for the one warning.
    EXPECT_EQ(values, (std::vector<std::string>{"1", "2", ""}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: XML Value index=0 not found"});

    EXPECT_FALSE(a.getChild("x").valid());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG: XML child with name=x not found"});
    // Two lines, because the lookup first reports the missing child and the value is then read
    // from the invalid node it returned. An existing child without text, like c below, gives the
    // index warning instead.
    EXPECT_EQ(a.getChildValue("x"), "");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"DEBUG: XML child with name=x not found", kInvalidNode}));
    EXPECT_EQ(a.getChildValue("c"), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: XML Value index=0 not found"});
}

TEST_F(XmlNodeTest, AttributesAndLanguage) {
    setNotifyLevel(DEBUG);
    XmlNode a = root(
        "<a xmlns='d' xmlns:p='u' xml:lang='en' k='1' p:q='2' amp='&amp;&lt;' sp=' x '>"
        "<b><c xml:lang='fr'/></b></a>");
    struct Case {
        const char* name;
        const char* value;  // nullptr: not found
    };
    // Attributes are found by their name without the prefix, so p:q answers to "q" and not to
    // "p:q". Namespace declarations and xml:lang are kept apart from the attributes and cannot be
    // read as such.
    const Case cases[] = {
        {"k", "1"},        {"q", "2"},         {"amp", "&<"},  {"sp", " x "},
        {"p:q", nullptr},  {"xmlns", nullptr}, {"p", nullptr}, {"xml:lang", nullptr},
        {"lang", nullptr}, {"K", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing attribute also gives the empty string, so the log line is what tells it from
        // an empty value.
        EXPECT_EQ(a.getAttribute(c.name), c.value ? c.value : "");
        std::vector<std::string> expected;
        if (!c.value)
            expected.push_back(std::string("DEBUG: XML Attribute with name=") + c.name +
                               " not found");
        EXPECT_EQ(log.lines(), expected);
    }
    // The language is inherited: b has none of its own and takes "en" from a, while c overrides it
    // with "fr". Without a declaration on the way up the result is empty.
    EXPECT_EQ(a.getLang(), "en");
    EXPECT_EQ(a.getFirstChild().getLang(), "en");
    EXPECT_EQ(a.getFirstChild().getFirstChild().getLang(), "fr");
    EXPECT_EQ(root("<a><b/></a>").getFirstChild().getLang(), "");
    // The language is its value, with no reference left in it.
    XmlNode escaped = root("<a xml:lang='x&amp;y &lt;&gt;&quot;&apos;&#9;'><b/></a>");
    EXPECT_EQ(escaped.getLang(), "x&y <>\"'\t");
    EXPECT_EQ(escaped.getFirstChild().getLang(), "x&y <>\"'\t");
    // References are resolved exactly once: &amp;amp; becomes &amp; and must not go on to become a
    // bare ampersand.
    EXPECT_EQ(root("<a xml:lang='&amp;amp;'/>").getLang(), "&amp;");
    EXPECT_EQ(root("<a xml:lang=''/>").getLang(), "");
}

TEST_F(XmlNodeTest, SetAttributeReplacesAndWritesItsProgress) {
    setNotifyLevel(DEBUG);
    ref_ptr<XmlDocument> document = ParseXml("<a k='old' j='2' i='1'/>");
    ASSERT_NE(document.get(), nullptr);
    XmlNode a = document->getRoot();
    // Refers to the same element, so a change made through one node must be visible through the
    // other.
    XmlNode copy = a;
    test::StdoutCapture out;

    // The first, a middle and the last record of the list (reverse order).
    for (const char* name : {"i", "j", "k"}) {
        SCOPED_TRACE(name);
        const std::string value = std::string("new ") + name + " & more";
        EXPECT_TRUE(a.setAttribute(name, value));
        // The five lines are the same whichever record is hit, so the records passed over on the
        // way to a match print nothing.
        EXPECT_EQ(out.lines(),
                  (std::vector<std::string>{"En set attribute ", std::string("Aux name ") + name,
                                            std::string("Attr name ") + name, "Value " + value,
                                            "Attr value " + value}));
        EXPECT_EQ(copy.getAttribute(name), value);
    }
    // Values are stored as given and escaped on writing, hence the &amp; here but not in
    // getAttribute. Replacing a value leaves the order of the attributes alone.
    EXPECT_EQ(document->dump(),
              "<a k=\"new k &amp; more\" j=\"new j &amp; more\" i=\"new i &amp; more\"/>");

    // Setting does not create: an unknown name returns false and leaves the document unchanged,
    // after the first progress line has already been printed.
    EXPECT_FALSE(a.setAttribute("missing", "v"));
    EXPECT_EQ(out.lines(), std::vector<std::string>{"En set attribute "});
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"DEBUG: XML Attribute with name=missing not found"});
    EXPECT_EQ(document->dump(),
              "<a k=\"new k &amp; more\" j=\"new j &amp; more\" i=\"new i &amp; more\"/>");

    // The progress lines do not depend on the notification level.
    setNotifyLevel(ALWAYS);
    EXPECT_FALSE(XmlNode().setAttribute("k", "v"));
    EXPECT_EQ(out.lines(), std::vector<std::string>{"En set attribute "});
}

TEST_F(XmlNodeTest, SetAttributeKeepsTheNamespace) {
    ref_ptr<XmlDocument> document = ParseXml("<a xmlns:p='u' p:k='1'/>");
    ASSERT_NE(document.get(), nullptr);
    const std::string before = document->dump();
    test::StdoutCapture out;
    EXPECT_TRUE(document->getRoot().setAttribute("k", "2"));
    std::string expected = before;
    // The expected text is derived from the document's own output by exchanging the quoted value,
    // three characters for three, so the test does not depend on the prefix the writer chooses.
    expected.replace(expected.find("\"1\""), 3, "\"2\"");
    EXPECT_EQ(document->dump(), expected);
}

TEST_F(XmlNodeTest, EveryOperationOnAnInvalidNodeWarns) {
    // Any extra debug line would be captured as well, so the exact counts below show that nothing
    // but the invalid-node warning is logged.
    setNotifyLevel(DEBUG);
    const XmlNode invalid;
    XmlNode mutableInvalid;
    EXPECT_FALSE(invalid.valid());
    EXPECT_EQ(mutableInvalid.getImpl(), nullptr);
    // Asking whether a node is valid, or for its pointer, is how callers test it and must stay
    // silent.
    EXPECT_TRUE(log.lines().empty());

    struct Case {
        const char* operation;
        bool (*call)(const XmlNode&);  // true when the result is the empty one
        // One for a direct call. getChildValue logs two, one for the child lookup and one for
        // reading the value of the invalid child.
        int warnings;
    };
    const Case cases[] = {
        {"getName", [](const XmlNode& n) { return n.getName().empty(); }, 1},
        {"getLang", [](const XmlNode& n) { return n.getLang().empty(); }, 1},
        {"getValue", [](const XmlNode& n) { return n.getValue(0).empty(); }, 1},
        {"getLastValue", [](const XmlNode& n) { return n.getLastValue().empty(); }, 1},
        {"getText", [](const XmlNode& n) { return n.getText().empty(); }, 1},
        {"getNext", [](const XmlNode& n) { return !n.getNext().valid(); }, 1},
        {"getFirstChild", [](const XmlNode& n) { return !n.getFirstChild().valid(); }, 1},
        {"getLastChild", [](const XmlNode& n) { return !n.getLastChild().valid(); }, 1},
        {"findNextRecursive", [](const XmlNode& n) { return !n.findNextRecursive("a").valid(); },
         1},
        {"getChild", [](const XmlNode& n) { return !n.getChild("a").valid(); }, 1},
        {"getChildValue", [](const XmlNode& n) { return n.getChildValue("a").empty(); }, 2},
        {"getAttribute", [](const XmlNode& n) { return n.getAttribute("a").empty(); }, 1},
        {"getChildren",
         [](const XmlNode& n) {
             // On an invalid node the output vectors are left as they were, unlike a search that
             // runs and finds nothing, which empties them. The two placeholder nodes must
             // therefore survive.
             std::vector<XmlNode> out(2);
             n.getChildren("a", out);
             return out.size() == 2;
         },
         1},
        {"getChildrenValue",
         [](const XmlNode& n) {
             std::vector<std::string> out{"kept"};
             n.getChildrenValue("a", out);
             return out == std::vector<std::string>{"kept"};
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        EXPECT_TRUE(c.call(invalid));
        EXPECT_EQ(log.lines(), std::vector<std::string>(c.warnings, kInvalidNode));
    }
}

// Copies share the element they point to, and assigning to a copy rebinds that copy alone: after
// it has been made invalid, b still names its element.
TEST_F(XmlNodeTest, NodesAreSmallValues) {
    XmlNode a = root("<a><b/></a>");
    XmlNode b = a.getFirstChild();
    XmlNode copy(b);
    EXPECT_EQ(copy.getImpl(), b.getImpl());
    copy = a;
    EXPECT_EQ(copy.getImpl(), a.getImpl());
    copy = XmlNode();
    EXPECT_FALSE(copy.valid());
    EXPECT_EQ(b.getName(), "b");
}

}  // namespace
}  // namespace base
}  // namespace zolvi
