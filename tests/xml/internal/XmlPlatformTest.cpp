#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "xml/xml_platform.h"
#include "zolvi/base/XmlDocument.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

std::string numbered(const std::string& before, const std::string& after, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += before + std::to_string(i) + after;
    return text;
}

std::string repeat(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

std::string utf16(const std::string& text, bool bigEndian, bool mark) {
    std::string units;
    if (mark) units = bigEndian ? "\xfe\xff" : "\xff\xfe";
    for (char c : text) {
        if (bigEndian) units += '\0';
        units += c;
        if (!bigEndian) units += '\0';
    }
    return units;
}

TEST(XmlScreenTest, CountsOnlyRealMarkup) {
    const std::string tooMany = numbered(" a", "='1'", 1025);
    const std::string atLimit = numbered(" a", "='1'", 1024);
    const std::string attributes = "More than 1024 attributes on one element";
    const std::string scope = "More than 128 namespace declarations in scope";
    const std::string names = "More than 256 distinct namespace names";
    const std::string defaults = "Attribute default declarations are not accepted";
    struct Case {
        const char* title;
        std::string text;
        std::string refusal;  // "" when accepted
    };
    const Case cases[] = {
        {"plain", "<a b='1'>t</a>", ""},
        {"at the attribute limit", "<a" + atLimit + "/>", ""},
        {"past the attribute limit", "<a" + tooMany + "/>", attributes},
        {"spaces around =", "<a" + numbered(" a", " = \"1\"", 1025) + ">", attributes},
        {"in a comment", "<r><!--<a" + tooMany + "/>--></r>", ""},
        {"in CDATA", "<r><![CDATA[<a" + tooMany + "/>]]></r>", ""},
        {"in a processing instruction", "<r><?p <a" + tooMany + "/>?></r>", ""},
        {"in an attribute value", "<r v=\"<a" + tooMany + "/>\"/>", ""},
        {"'>' inside a value does not end the tag",
         "<a v='>'" + tooMany.substr(0, tooMany.size()) + "/>", attributes},
        {"declarations count as attributes", "<a" + numbered(" xmlns:p", "='u'", 1025) + "/>",
         attributes},
        {"declarations in scope add up",
         repeat("<e" + numbered(" xmlns:p", "='u'", 20) + ">", 6) + "<x xmlns:q='u' xmlns:r='u'/>",
         ""},
        {"one more is too many",
         repeat("<e" + numbered(" xmlns:p", "='u'", 20) + ">", 6) +
             "<x xmlns:q='u' xmlns:r='u' xmlns:s='u' xmlns:t='u' xmlns:v='u' xmlns:w='u' "
             "xmlns:y='u' xmlns:z='u' xmlns:zz='u'/>",
         scope},
        {"closed elements leave the scope",
         repeat("<e" + numbered(" xmlns:p", "='u'", 100) + "/>", 50), ""},
        {"an end tag pops its declarations",
         repeat("<e" + numbered(" xmlns:p", "='u'", 100) + "></e>", 50), ""},
        {"xmlns-like names are attributes", "<a" + numbered(" xmlnsp", "='u'", 200) + "/>", ""},
        {"distinct names", "<r>" + numbered("<a xmlns='n", "'/>", 257) + "</r>", names},
        {"repeated names", "<r>" + repeat("<a xmlns='same'/>", 1000) + "</r>", ""},
        {"attribute defaults", "<!DOCTYPE a [<!ATTLIST a x CDATA 'y'>]><a/>", defaults},
        {"element declarations only", "<!DOCTYPE a [<!ELEMENT a ANY>]><a/>", ""},
        {"ATTLIST in a comment of the subset",
         "<!DOCTYPE a [<!-- <!ATTLIST a x CDATA 'y'> -->]><a/>", ""},
        {"ATTLIST in a literal", "<!DOCTYPE a [<!ENTITY e '<!ATTLIST a x CDATA \"y\">'>]><a/>", ""},
        {"']' in a literal does not end the subset",
         "<!DOCTYPE a [<!ENTITY e ']>'><!ATTLIST a x CDATA 'y'>]><a/>", defaults},
        {"external identifier with '['", "<!DOCTYPE a SYSTEM 'x[y'><a" + tooMany + "/>",
         attributes},
        {"after the document type", "<!DOCTYPE a [<!ELEMENT a ANY>]><a" + tooMany + "/>",
         attributes},
        {"UTF-16LE", utf16("<a" + tooMany + "/>", false, true), attributes},
        {"UTF-16BE", utf16("<a" + tooMany + "/>", true, true), attributes},
        {"UTF-16LE without a mark", utf16("<a" + tooMany + "/>", false, false), attributes},
        {"UTF-16BE without a mark", utf16("<a" + tooMany + "/>", true, false), attributes},
        {"UTF-16 at the limit", utf16("<a" + atLimit + "/>", false, true), ""},
        {"long text", "<a>" + std::string(1 << 20, 'x') + "</a>", ""},
        {"a long tag after long text",
         "<r>" + std::string(1 << 20, 'x') + "<a" + tooMany + "/></r>", attributes},
        {"a long tag at the end", "<r>" + repeat("<a x='1'/>", 10000) + "<a" + tooMany, attributes},
        {"many short tags", "<r>" + repeat("<a x='1' y='2'>t</a>", 100000) + "</r>", ""},
        {"truncated tag", "<a" + atLimit.substr(0, atLimit.size() / 2), ""},
        {"truncated value", "<a x='", ""},
        {"lone '<' at the end", "<a>x<", ""},
        {"nothing", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::string refusal;
        const bool accepted = detail::ScreenXmlInput(c.text.data(), c.text.size(), &refusal);
        EXPECT_EQ(accepted, c.refusal.empty());
        EXPECT_EQ(refusal, c.refusal);
    }
}

TEST(XmlScreenTest, ParserThatCannotBeMade) {
    test::LogCapture log;
    detail::FailNextParserCreate();
    EXPECT_EQ(XmlDocument::Parse("<a/>"), nullptr);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: Could not parse string. Error creating parser"});
    ref_ptr<XmlDocument> document(XmlDocument::Parse("<a/>"));
    EXPECT_NE(document.get(), nullptr);
    EXPECT_TRUE(log.lines().empty());
}

TEST(XmlScreenTest, BorrowedDocument) {
    // A document built on a tree someone else owns: a subclass reaching the
    // protected constructors.
    struct Borrowed : XmlDocument {
        explicit Borrowed(void* document) : XmlDocument(document) {}
    };
    struct Node : XmlNode {
        explicit Node(void* element) : XmlNode(element) {}
    };
    test::LogCapture log;
    ref_ptr<XmlDocument> owner(XmlDocument::Parse("<a k='1'>t</a>"));
    ASSERT_NE(owner.get(), nullptr);
    void* element = owner->getRoot().getImpl();
    Node node(element);
    EXPECT_EQ(node.getValue(0), "t");

    ref_ptr<XmlDocument> empty = new Borrowed(nullptr);
    EXPECT_FALSE(empty->getRoot().valid());
    EXPECT_EQ(empty->dump(), "");
    EXPECT_EQ(empty->getContents(node), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>(3, "WARN: Invalid XML document"));
}

}  // namespace
}  // namespace base
}  // namespace zolvi
