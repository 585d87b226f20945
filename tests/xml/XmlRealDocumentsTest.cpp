// Documents as real files have them (tests/xml/corpus): document type
// definitions with attribute lists and defaults, internal entities,
// references to external entities, namespaces declared and unused, and
// single-byte encodings other than Latin-1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "xml/xml_test_support.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/XmlDocument.h"
#include "zolvi/base/XmlNode.h"

namespace zolvi {
namespace base {
namespace {

using test::ParseXml;

class XmlRealDocumentsTest : public ::testing::Test {
  protected:
    // A failed parse is recorded here with the file name, but a function with a return value
    // cannot stop the test. Callers therefore check the pointer again with ASSERT before they use
    // it.
    ref_ptr<XmlDocument> corpus(const std::string& name) {
        ref_ptr<XmlDocument> document =
            ParseXml(test::ReadWholeFile(test::XmlTestSourceDir() + "/corpus/" + name));
        EXPECT_NE(document.get(), nullptr) << name;
        return document;
    }

    // Captures from the start of each test, so warnings given while a corpus file is parsed count
    // too.
    test::LogCapture log;
};

// The attribute list in the document type must not disturb what the elements themselves state.
// Each value is read from a different entry, one of them with a character outside ASCII that comes
// back as the two bytes of its UTF-8 form.
TEST_F(XmlRealDocumentsTest, AttributeListsWithoutDefaults) {
    ref_ptr<XmlDocument> document = corpus("iso-codes.xml");
    ASSERT_NE(document.get(), nullptr);
    std::vector<XmlNode> entries;
    document->getRoot().getChildren("iso_3166_entry", entries);
    // Fatal, since the entries are indexed below.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].getAttribute("alpha_3_code"), "AUT");
    EXPECT_EQ(entries[1].getAttribute("common_name"), "Bolivia");
    EXPECT_EQ(entries[2].getAttribute("name"), "C\xc3\xb4te d'Ivoire");
    // #IMPLIED adds nothing.
    setNotifyLevel(DEBUG);
    // An empty result alone could also mean an attribute with an empty value. The debug line,
    // visible at the level set above, proves that the attribute is absent.
    EXPECT_EQ(entries[0].getAttribute("common_name"), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "DEBUG: XML Attribute with name=common_name not found"});
}

// A default fills in an attribute that the element leaves out and gives way to one that it states.
// The rows follow the books in document order, so the second shows its own format and language and
// the third its own source.
TEST_F(XmlRealDocumentsTest, AttributeDefaultsAreApplied) {
    ref_ptr<XmlDocument> document = corpus("attribute-defaults.xml");
    ASSERT_NE(document.get(), nullptr);
    XmlNode catalog = document->getRoot();
    EXPECT_EQ(catalog.getAttribute("version"), "2");
    std::vector<XmlNode> books;
    catalog.getChildren("book", books);
    ASSERT_EQ(books.size(), 3u);
    struct Row {
        const char* format;
        const char* lang;
        const char* source;  // in the namespace a fixed default declares
        const char* tokens;  // normalised as its declared type says
    };
    // The list of tokens has its blanks reduced to single spaces, as XML requires of attribute
    // types other than CDATA. An empty entry stands for a book from which nothing is read.
    const Row rows[] = {
        {"paper", "en", "catalogue", ""},
        {"ebook", "de", "catalogue", "a b c"},
        {"paper", "en", "import", ""},
    };
    for (std::size_t i = 0; i < books.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(books[i].getAttribute("format"), rows[i].format);
        EXPECT_EQ(books[i].getAttribute("lang"), rows[i].lang);
        EXPECT_EQ(books[i].getAttribute("source"), rows[i].source);
        log.lines();
        EXPECT_EQ(books[i].getAttribute("tokens"), rows[i].tokens);
    }
    // Written out, the defaults are attributes like the others.
    const std::string dump = document->dump();
    // The prefix ns1 is the writer's own, and its declaration is not on this element. The
    // attribute tokens is missing from the tag because this book has no value for it.
    EXPECT_NE(dump.find("<book id=\"b1\" format=\"paper\" lang=\"en\" ns1:source=\"catalogue\">"),
              std::string::npos)
        << dump;
}

// Entities are replaced during parsing, so the nodes show plain text, attribute values or elements
// with no trace of a reference. Each document uses them in a different way, and the empty log at
// the end covers them all.
TEST_F(XmlRealDocumentsTest, InternalEntitiesAreExpanded) {
    ref_ptr<XmlDocument> mime = corpus("mime-database.xml");
    ASSERT_NE(mime.get(), nullptr);
    XmlNode type = mime->getRoot().getChild("mime-type");
    EXPECT_EQ(type.getChildValue("comment"), "Office document (spreadsheet)");
    // The angle brackets are part of the text here and did not open an element.
    EXPECT_EQ(mime->getRoot().getLastChild().getChildValue("comment"), "Example script <shell>");
    // The default of the fixed xmlns puts every element in the namespace.
    EXPECT_NE(mime->dump().find("<ns1:mime-info xmlns:ns1=\"http://www.freedesktop.org/"
                                "standards/shared-mime-info\">"),
              std::string::npos);

    ref_ptr<XmlDocument> dbus = corpus("dbus-interface.xml");
    ASSERT_NE(dbus.get(), nullptr);
    std::vector<XmlNode> interfaces;
    dbus->getRoot().getChildren("interface", interfaces);
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0].getAttribute("name"), "org.example.Player");
    EXPECT_EQ(interfaces[1].getAttribute("name"), "org.example.Player.Tracks");

    ref_ptr<XmlDocument> chapter = corpus("docbook-chapter.xml");
    ASSERT_NE(chapter.get(), nullptr);
    // The title comes back in one string although getValue would give it in pieces, because
    // getChildValue joins them.
    EXPECT_EQ(chapter->getRoot().getChildValue("title"), "Getting started with Zolvi 1.0");
    // An entity that holds markup gives elements.
    XmlNode note = chapter->getRoot().getChild("note");
    // This element must exist in the tree like one written out in the body, with a para child that
    // can be looked up by name.
    ASSERT_TRUE(note.valid());
    EXPECT_EQ(note.getChildValue("para"), "Zolvi 1.0 needs a C++17 compiler.");

    ref_ptr<XmlDocument> page = corpus("xhtml-entities.xml");
    ASSERT_NE(page.get(), nullptr);
    XmlNode lead = page->getRoot().getChild("body").getFirstChild();
    EXPECT_EQ(lead.getAttribute("title"), "Example\xc2\xa0GmbH \"Impressum\"");
    XmlNode footer = page->getRoot().getChild("body").getChild("footer");
    EXPECT_EQ(footer.getText(), "\xc2\xa9 2024 Example\xc2\xa0GmbH \xe2\x80\x94 ");
    EXPECT_EQ(footer.getChildValue("em"), "all");

    // A parameter entity between the declarations declares what it holds.
    ref_ptr<XmlDocument> declared =
        ParseXml("<!DOCTYPE a [<!ENTITY % p '<!ENTITY e \"from a parameter entity\">'>%p;]>"
                 "<a>&e;</a>");
    ASSERT_NE(declared.get(), nullptr);
    EXPECT_EQ(declared->getRoot().getText(), "from a parameter entity");
    EXPECT_TRUE(log.lines().empty());
}

// Style sheets and notices kept in files of their own: each reference in
// the text, direct or through an internal entity, is left out where it
// stands, nothing is read, and each entity left out is named once.
TEST_F(XmlRealDocumentsTest, ExternalEntitiesAreLeftOutUnread) {
    setNotifyLevel(DEBUG);
    Error::Clear();
    ref_ptr<XmlDocument> document = corpus("external-entities.xml");
    ASSERT_NE(document.get(), nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "DEBUG: XML external entity with name=sitecss left out (never read)",
                               "DEBUG: XML external entity with name=notice left out (never read)",
                           }));
    EXPECT_EQ(Error::LastCode(), 0);
    std::vector<XmlNode> templates;
    document->getRoot().getChildren("template", templates);
    ASSERT_EQ(templates.size(), 3u);
    // Directly in the text: the element keeps the text around it.
    EXPECT_EQ(document->getContents(templates[0].getChild("style")), "<style type=\"text/css\"/>");
    XmlNode print = templates[2].getChild("style");
    EXPECT_EQ(print.getText(), "body { margin: 0 }\n");
    EXPECT_EQ(print.getLastValue(), "\n");
    // Through an internal entity's text: the pieces before and after it.
    XmlNode footer = templates[1].getChild("p");
    EXPECT_EQ(footer.getValue(0), "Copyright ");
    EXPECT_EQ(footer.getValue(1), " Example Ltd.");
    EXPECT_EQ(footer.getAttribute("class"), "footer");
    // Written out, the text reads back as the same tree, without the entities.
    const std::string dump = document->dump();
    EXPECT_EQ(dump.find("sitecss"), std::string::npos) << dump;
    ref_ptr<XmlDocument> again = ParseXml(dump);
    ASSERT_NE(again.get(), nullptr);
    EXPECT_EQ(again->dump(), dump);
    EXPECT_TRUE(log.lines().empty());
}

// An XHTML page that declares namespaces nothing uses, the reserved one
// among them: the root's contents are the document's text, declarations
// and all, and read back numbered as before.
TEST_F(XmlRealDocumentsTest, UnusedNamespacesStayDeclaredOnTheRoot) {
    ref_ptr<XmlDocument> page = corpus("unused-namespaces.xml");
    ASSERT_NE(page.get(), nullptr);
    const std::string dump = page->dump();
    EXPECT_TRUE(test::StartsWith(dump,
                                 "<ns3:html xmlns:ns3=\"http://www.w3.org/1999/xhtml\" "
                                 "xmlns:ns2=\"http://example.org/ns/page-properties\" "
                                 "xmlns:xml=\"http://www.w3.org/XML/1998/namespace\" "
                                 "xml:lang=\"en\">"))
        << dump;
    EXPECT_EQ(page->getContents(page->getRoot()), dump);
    ref_ptr<XmlDocument> other = ParseXml("<other/>");
    ASSERT_NE(other.get(), nullptr);
    EXPECT_EQ(other->getContents(page->getRoot()), dump);
    ref_ptr<XmlDocument> again = ParseXml(dump);
    ASSERT_NE(again.get(), nullptr);
    EXPECT_EQ(again->dump(), dump);
    EXPECT_EQ(again->getContents(again->getRoot()), dump);
    // One element below the root declares only what it uses.
    EXPECT_EQ(page->getContents(page->getRoot().getChild("head")),
              "<ns3:head xmlns:ns3=\"http://www.w3.org/1999/xhtml\"><ns3:title>Release "
              "notes</ns3:title></ns3:head>");
    EXPECT_TRUE(log.lines().empty());
}

// Each file is read in its own encoding and compared with the same words in UTF-8, both as element
// text and as an attribute value, since both pass through the conversion.
TEST_F(XmlRealDocumentsTest, SingleByteEncodings) {
    struct Case {
        const char* file;
        const char* text;  // in UTF-8
    };
    const Case cases[] = {
        {"koi8-r.xml", "Привет, мир"},
        {"windows-1251.xml", "Здравствуй, мир"},
        {"iso-8859-2.xml", "Zażółć gęślą jaźń"},
        {"iso-8859-3.xml", "Ġgantija ħ ċ"},
        {"iso-8859-4.xml", "ķ ļ ŗ ū"},
        {"iso-8859-5.xml", "Кириллица"},
        {"iso-8859-6.xml", "مرحبا"},
        {"iso-8859-7.xml", "Γειά σου"},
        {"iso-8859-8.xml", "שלום"},
        {"iso-8859-9.xml", "Ağaç şğı"},
        {"iso-8859-10.xml", "ŧ ŋ Þ ð"},
        {"iso-8859-11.xml", "สวัสดี"},
        {"iso-8859-13.xml", "Ąžuolas ū"},
        {"iso-8859-14.xml", "Ŵ ŷ ḃ"},
        {"iso-8859-15.xml", "€ œ Š"},
        {"iso-8859-16.xml", "Ș ț €"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ref_ptr<XmlDocument> document = corpus(std::string("encodings/") + c.file);
        ASSERT_NE(document.get(), nullptr);
        XmlNode greeting = document->getRoot();
        EXPECT_EQ(greeting.getText(), c.text);
        EXPECT_EQ(greeting.getAttribute("note"), c.text);
        // A missing first child would make getNext log a warning and fail the empty-log check
        // after the loop, so this line demands exactly one child element.
        EXPECT_EQ(greeting.getFirstChild().getNext().valid(), false);
        // The text is written in UTF-8, and reads back the same.
        ref_ptr<XmlDocument> again = ParseXml(document->dump());
        ASSERT_NE(again.get(), nullptr);
        EXPECT_EQ(again->getRoot().getText(), c.text);
    }
    EXPECT_TRUE(log.lines().empty());

    // Encodings of more than one byte per character, and names that are no
    // encoding's, stay refused.
    for (const char* name : {"Shift_JIS", "EUC-JP", "GB18030", "UTF-7", "UTF-32", "x-unknown"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ParseXml(std::string("<?xml version='1.0' encoding='") + name + "'?><a/>").get(),
                  nullptr);
        const std::vector<std::string> lines = log.lines();
        // One refusal logs one line, and the check must be fatal because the line is then taken by
        // index.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("unknown encoding (18)"), std::string::npos) << lines[0];
    }
}

}  // namespace
}  // namespace base
}  // namespace zolvi
