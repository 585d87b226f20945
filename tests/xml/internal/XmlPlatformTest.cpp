#include <apr_pools.h>
#include <apr_xml.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/report.h"
#include "support/log_capture.h"
#include "xml/xml_platform.h"
#include "zolvi/base/Error.h"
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
    Error::Clear();
    EXPECT_EQ(XmlDocument::Parse("<a/>"), nullptr);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: Could not parse string. Error creating parser"});
    EXPECT_EQ(Error::LastCode(), ENOMEM);
    EXPECT_EQ(Error::LastMessage(), "WARN: Could not parse string. Error creating parser");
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

// The pool of a parser takes the parser's abort function. Outside a call
// into the parser it records the failure and returns, so that the pool's
// null reaches the caller (an attribute value set later).
TEST(XmlParserPoolTest, AbortOutsideTheParserRecordsAndReturns) {
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(apr_pool_create_ex(&pool, nullptr, &detail::poolAbort, nullptr), APR_SUCCESS);
    apr_xml_parser* parser = detail::CreateParser(pool);
    ASSERT_NE(parser, nullptr);
    apr_abortfunc_t abort = apr_pool_abort_get(pool);
    ASSERT_NE(abort, nullptr);
    Error::Clear();
    EXPECT_EQ(abort(APR_ENOMEM), APR_ENOMEM);
    EXPECT_EQ(Error::LastCode(), ENOMEM);
    const char text[] = "<a k='1'>t</a>";
    apr_xml_doc* document = nullptr;
    EXPECT_EQ(detail::FeedParser(parser, text, sizeof text - 1), APR_SUCCESS);
    EXPECT_EQ(detail::FinishParser(parser, &document), APR_SUCCESS);
    ASSERT_NE(document, nullptr);
    EXPECT_STREQ(document->root->name, "a");
    apr_pool_destroy(pool);
}

// Where nothing needs escaping, the writer's text is the runtime writer's,
// byte for byte: every element, prefix, language and text as it puts them.
TEST(XmlWriterTest, WritesTheRuntimeWritersFormWhereNothingNeedsEscaping) {
    const char* cases[] = {
        "<a/>",
        "<a>x<b/>y<c>z</c>\n</a>",
        "<a z='3' y='2' x=''/>",
        "<r xml:lang='en'><b><c xml:lang='fr'>t</c><d xml:lang='en'/></b>after</r>",
        "<x:a xmlns:x='u' xmlns='d'><b c='1' x:d='2'/><xmlfoo:q/><y:e xmlns:y='v'/></x:a>",
        "<a xmlns='d'><b xmlns=''>1</b>2</a>",
        "<a>&#x1F600; caf\xc3\xa9</a>",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        apr_pool_t* pool = nullptr;
        ASSERT_EQ(apr_pool_create_ex(&pool, nullptr, &detail::poolAbort, nullptr), APR_SUCCESS);
        apr_xml_parser* parser = apr_xml_parser_create(pool);
        apr_xml_doc* document = nullptr;
        ASSERT_EQ(apr_xml_parser_feed(parser, text, std::strlen(text)), APR_SUCCESS);
        ASSERT_EQ(apr_xml_parser_done(parser, &document), APR_SUCCESS);
        for (const apr_xml_elem* element = document->root; element;
             element = element->first_child) {
            const char* expected = nullptr;
            apr_size_t size = 0;
            apr_xml_to_text(pool, element, APR_XML_X2T_FULL, document->namespaces, nullptr,
                            &expected, &size);
            std::string written;
            detail::WriteXmlElement(element, &written);
            EXPECT_EQ(written, std::string(expected, size - 1));
        }
        apr_pool_destroy(pool);
    }
}

}  // namespace
}  // namespace base
}  // namespace zolvi
