/*
 * Feeds the XML parser documents built to cost far more than their size, or to make it reach for
 * files and servers, and checks that they are refused quickly or parsed without the outside parts.
 * The inputs are put together by three small string builders, and the tests read the captured log
 * after a parse to see which limit spoke. The last test comes at the same limits from the
 * permitted side, so changing a limit means adjusting the numbers in both the refused and the
 * accepted inputs.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "xml/xml_test_support.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/XmlDocument.h"
#include "zolvi/base/XmlNode.h"

namespace zolvi {
namespace base {
namespace {

using test::ParseXml;
using test::StartsWith;

// Reserves the full size first, since some callers ask for a million pieces. A count of 0 gives an
// empty string.
std::string repeat(const std::string& piece, int count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

// Counts from 0, so numbered(" a", "='1'", 2) gives " a0='1' a1='1'" and the last number is count
// - 1.
std::string numbered(const std::string& before, const std::string& after, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += before + std::to_string(i) + after;
    return text;
}

// `text` as UTF-16 little-endian units after a byte-order mark.
std::string utf16le(const std::string& text) {
    std::string units = "\xff\xfe";
    for (char c : text) {
        // Each byte becomes a unit with a zero high byte, '<' turning into 3C 00. That is right
        // for ASCII text only; a UTF-8 sequence would come out as several wrong characters.
        units += c;
        units += '\0';
    }
    return units;
}

// Each text must be refused within the time allowed and log exactly one line, whose beginning
// names the limit or error. The two prefixes tell when the refusal came: while data was being fed,
// or at the end, when something was still open.
TEST(XmlHostileInputTest, RefusedInBoundedTimeWithTheParseFailureWarning) {
    const std::string feed = "WARN: Could not feed xml data to parser. ";
    const std::string finish = "WARN: Could not finish parsing xml data. ";
    std::string laughs = "<!DOCTYPE l [<!ENTITY l0 'ha'>";
    // l0 is 2 bytes long and each further entity names the one before ten times, so l9 would
    // expand to 2 * 10^9 bytes.
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " '" +
                  repeat("&l" + std::to_string(i - 1) + ";", 10) + "'>";
    }
    laughs += "]><l>&l9;</l>";
    // The same through parameter entities between the declarations (their
    // texts hold references, written as &#37; for '%').
    std::string parameters = "<!DOCTYPE l [<!ENTITY % p0 ' '>";
    for (int i = 1; i < 10; ++i) {
        // The character reference turns into '%' when the declaration is read, so the reference it
        // forms is expanded only when %p9; is. A plain %p0; inside a declaration is forbidden in
        // the internal subset and would be refused for that reason, without reaching the limit.
        // Expanded in full, p9 is 10^9 blanks.
        parameters += "<!ENTITY % p" + std::to_string(i) + " '" +
                      repeat("&#37;p" + std::to_string(i - 1) + ";", 10) + "'>";
    }
    parameters += "%p9;]><l/>";
    // A chain of entities each naming the one before: expanding it nests
    // as deep as the chain is long.
    std::string chain = "<!DOCTYPE l [<!ENTITY e0 'x'>";
    // Each entity names just one other, so the result is a single 'x' and no amount of output
    // gives the chain away. Its depth alone has to be caught.
    for (int i = 1; i < 100000; ++i) {
        chain += "<!ENTITY e" + std::to_string(i) + " '&e" + std::to_string(i - 1) + ";'>";
    }
    chain += "]><l>&e99999;</l>";
    // Used cut in half, and with three bytes inserted 20 bytes before its end. Those bytes encode
    // a surrogate, which UTF-8 does not allow, so the check must still work after megabytes of
    // good text.
    const std::string big = test::GenerateDocument(4 << 20);
    const std::string amplification =
        "XML parser error code: limit on input amplification factor (from DTD and entities) "
        "breached (43) at line 1, column ";
    struct Case {
        const char* title;
        std::string text;
        // Ends before the column where that is left open. For deep nesting it is exact: 256 tags
        // of 3 characters fill columns 1 to 768, so the 257th <a> starts at 769. With 9 characters
        // a tag it is 256 * 9 + 1 = 2305.
        std::string start;  // start of the one warning line
    };
    // The counts are chosen so that the intended limit is the one that trips. 1000 defaults stay
    // under 1024 attributes, but on 100000 elements they come to 1.6 * 10^9 bytes of values, so
    // the tree's size stops them. Three declarations on each nested element pass 256 at the 86th,
    // with 258 in scope. Declarations count as attributes as well: 1000 of them trip the namespace
    // limit, while 2000 trip the attribute limit first.
    const Case cases[] = {
        {"entity expansion", laughs, feed + amplification},
        {"parameter entities", parameters, feed + amplification},
        {"one large entity many times",
         "<!DOCTYPE l [<!ENTITY a '" + std::string(50000, 'x') + "'>]><l>" +
             repeat("&a;", 20000) + "</l>",
         feed + amplification},
        {"entities nested deeply", chain,
         feed + "Entities refer to each other more than 32 levels deep at line 1, column "},
        {"an entity that refers to itself", "<!DOCTYPE l [<!ENTITY e 'a&e;'>]><l>&e;</l>",
         feed + "Entities refer to each other more than 32 levels deep at line 1, column "},
        {"attribute defaults past the attribute limit",
         "<!DOCTYPE a [<!ATTLIST a " + numbered(" d", " CDATA 'v'", 2000) + ">]><r>" +
             repeat("<a/>", 100000) + "</r>",
         feed + "More than 1024 attributes on one element at line 1, column "},
        {"attribute defaults multiply",
         "<!DOCTYPE a [<!ATTLIST a " + numbered(" d", " CDATA 'vvvvvvvvvvvvvvvv'", 1000) +
             ">]><r>" + repeat("<a/>", 100000) + "</r>",
         feed + "The tree would take more than "},
        {"deep nesting", repeat("<a>", 1000000) + repeat("</a>", 1000000),
         feed + "The maximum element nesting limit (256) was exceeded at line 1, column 769."},
        {"deep nesting, unclosed", repeat("<a x='1'>", 1000000),
         feed + "The maximum element nesting limit (256) was exceeded at line 1, column 2305."},
        {"many attributes", "<a" + numbered(" a", "='1'", 200000) + "/>",
         feed + "More than 1024 attributes on one element at line 1, column 1."},
        {"many namespace declarations",
         "<a" + numbered(" xmlns:p", "='u'", 1000) + ">" + repeat("<b/>", 200000) + "</a>",
         feed + "More than 256 namespace declarations in scope at line 1, column 1."},
        {"namespace declarations piled up in scope",
         repeat("<a xmlns:p='u' xmlns:q='u' xmlns:r='u'>", 200) + "<b/>" + repeat("</a>", 200),
         feed + "More than 256 namespace declarations in scope at line 1, column "},
        {"many distinct namespace names",
         "<r>" + numbered("<a xmlns='urn:", "'/>", 100000) + "</r>",
         feed + "More than 256 distinct namespace names at line 1, column "},
        {"namespace flood in UTF-16",
         utf16le("<a" + numbered(" xmlns:p", "='u'", 2000) + ">" + repeat("<b/>", 20000) + "</a>"),
         feed + "More than 1024 attributes on one element at line 1, column "},
        {"truncated large document", big.substr(0, big.size() / 2),
         finish + "XML parser error code: no element found (3) at line "},
        {"invalid UTF-8 late in a large document",
         big.substr(0, big.size() - 20) + "\xed\xa0\x80" + big.substr(big.size() - 20),
         feed + "XML parser error code: "},
        {"unclosed comment", "<a><!--" + repeat("x", 1 << 20), finish + "XML parser error code: "},
        {"unclosed attribute value", "<a b='" + repeat("x", 1 << 20), finish},
    };
    test::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const auto start = std::chrono::steady_clock::now();
        XmlDocument* document = XmlDocument::Parse(c.text);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        EXPECT_EQ(document, nullptr);
        // Reached only when the expectation above has failed. Parse returns a bare pointer, so
        // taking a reference and dropping it frees the document.
        if (document) {
            document->ref();
            document->unref();
        }
        // Generous: the refused inputs take milliseconds; without their
        // guards some of them take hours.
        EXPECT_LT(seconds, 60);
        std::vector<std::string> lines = log.lines();
        // An ASSERT, because lines[0] is read next. A wrong count ends the test and the remaining
        // cases are not run.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(StartsWith(lines[0], c.start)) << lines[0];
    }
}

TEST(XmlHostileInputTest, NothingOutsideTheInputIsRead) {
    // A listening socket stands for a web server, a file with a marker for
    // anything on disk; neither may be touched.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The socket is non-blocking, so that the accept at the end returns at once when nobody has
    // connected, instead of waiting for ever.
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so the system picks a free one, and getsockname below reads it back
    // for the URL.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // From here on the kernel completes connections by itself and queues them. A parser that
    // connected during any case would still be found by the single accept after the loop.
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/evil.dtd";

    char name[] = "/tmp/zolvi-xml-dtd-XXXXXX";
    // Writes the unique part into the array in place of the X's, which is why `name` is not a
    // pointer to a literal.
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Reading this file would show in two ways: as the text of &e; and as a default for the
    // attribute d. The loop below looks for both.
    std::ofstream(name) << "<!ENTITY e 'MARKER'><!ATTLIST a d CDATA 'MARKER'>";
    const std::string file = std::string("file://") + name;

    struct Case {
        const char* title;
        std::string text;
        bool parses;
    };
    // With the external subset left unread, &e; has no declaration. XML lets a parser that skips
    // that subset carry on, so these documents are accepted. The last case is refused because its
    // reference stands in an attribute value.
    const Case cases[] = {
        {"external DTD by URL", "<!DOCTYPE a SYSTEM '" + url + "'><a>&e;</a>", true},
        {"external DTD by file", "<!DOCTYPE a SYSTEM '" + file + "'><a>&e;</a>", true},
        {"external DTD by path", "<!DOCTYPE a SYSTEM '" + std::string(name) + "'><a/>", true},
        {"public identifier", "<!DOCTYPE a PUBLIC '-//x//y' '" + url + "'><a/>", true},
        // Left out where they stand.
        {"external entity by URL", "<!DOCTYPE a [<!ENTITY e SYSTEM '" + url + "'>]><a>&e;</a>",
         true},
        {"external entity by file", "<!DOCTYPE a [<!ENTITY e SYSTEM '" + file + "'>]><a>&e;</a>",
         true},
        {"external entity by path",
         "<!DOCTYPE a [<!ENTITY e SYSTEM '" + std::string(name) + "'><!ENTITY i '&e;'>]><a>&i;</a>",
         true},
        // Not read, as the external subset is not: what it would declare
        // is not there.
        {"external parameter entity",
         "<!DOCTYPE a [<!ENTITY % p SYSTEM '" + file + "'>%p;]><a>&e;</a>", true},
        {"unparsed entity",
         "<!DOCTYPE a [<!NOTATION n SYSTEM 'x'><!ENTITY u SYSTEM '" + url + "' NDATA n>]><a/>",
         true},
        {"external entity in an attribute value",
         "<!DOCTYPE a [<!ENTITY e SYSTEM '" + file + "'>]><a d='&e;'/>", false},
    };
    test::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ref_ptr<XmlDocument> document = ParseXml(c.text);
        EXPECT_EQ(document.get() != nullptr, c.parses);
        if (document) {
            EXPECT_EQ(document->dump().find("MARKER"), std::string::npos);
            EXPECT_EQ(document->getRoot().getAttribute("d"), "");
        }
        // The lines are dropped unread: this test is about what was touched, not about what was
        // logged.
        log.lines();
    }
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the parser connected";
    ::close(listener);
    std::remove(name);
}

// 100000 pairs of &e0; and &i;, where i names two more entities, make 300000 references among
// 100001 declarations. A walk over the declarations for each would take some 3 * 10^10 steps.
TEST(XmlHostileInputTest, ReferencesLeftOutCostWhatTheirTextCosts) {
    // Many references to external entities, directly and through an
    // internal one, among many declarations: each reference costs its own
    // text, not a walk over the declarations.
    const std::string text = "<!DOCTYPE r [" + numbered("<!ENTITY e", " SYSTEM 'x'>", 100000) +
                             "<!ENTITY i '&e1;&e2;'>]><r>" + repeat("&e0;&i;", 100000) + "</r>";
    test::LogCapture log;
    // The notes on entities left out are DEBUG lines and would not be captured at a higher level.
    setNotifyLevel(DEBUG);
    const auto start = std::chrono::steady_clock::now();
    ref_ptr<XmlDocument> document = ParseXml(text);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    ASSERT_NE(document.get(), nullptr);
    // Generous: it takes milliseconds; with a walk per reference, minutes.
    EXPECT_LT(seconds, 60);
    // Nothing stands in for a reference left out, not even an empty text, so the root is written
    // as an empty element.
    EXPECT_EQ(document->dump(), "<r/>");
    const std::string line = "DEBUG: XML external entity with name=";
    // One line for each entity name, in the order first met, however often it is referenced. A
    // line per reference would be 300000 of them.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line + "e0 left out (never read)",
                                                     line + "e1 left out (never read)",
                                                     line + "e2 left out (never read)"}));
    // The same in UTF-16.
    document = ParseXml(utf16le("<!DOCTYPE r [<!ENTITY css SYSTEM 'x.css'>]><r>a&css;b</r>"));
    ASSERT_NE(document.get(), nullptr);
    // Piece 1 is the second text piece: the reference left out still divides the text around it
    // into "a" and "b".
    EXPECT_EQ(document->getRoot().getValue(1), "b");
    EXPECT_EQ(log.lines(), std::vector<std::string>{line + "css left out (never read)"});
}

TEST(XmlHostileInputTest, LargeOrdinaryDocumentsStillParse) {
    // At the limits, and well-formed documents far larger than the hostile
    // ones above.
    const std::string atLimits = repeat("<e>", 255) + "<a" + numbered(" a", "='1'", 1000) +
                                 numbered(" xmlns:p", "='u'", 24) + "/>" + repeat("</e>", 255);
    // The text above stands exactly at two limits: 255 <e> and the <a> inside them make 256
    // levels, and 1000 plain attributes with 24 declarations make 1024. One more of either would
    // be refused.
    test::LogCapture log;
    ref_ptr<XmlDocument> document = ParseXml(atLimits);
    ASSERT_NE(document.get(), nullptr);
    EXPECT_EQ(document->getRoot().findNextRecursive("a").getAttribute("a999"), "1");

    // There are 251 distinct names here, urn:0 to urn:249 and urn:same, which is under 256. The
    // repeated name must count once: counted at every use, it would bring the total to 500 and the
    // document would be refused.
    const std::string manyNamespaces =
        "<r>" + numbered("<a xmlns='urn:same'><b xmlns:p='urn:", "'/></a>", 250) + "</r>";
    EXPECT_NE(ParseXml(manyNamespaces).get(), nullptr);

    // UTF-16 goes through the same limits and parses like UTF-8.
    ref_ptr<XmlDocument> wide = ParseXml(utf16le("<a k='v'>" + repeat("<b/>", 1000) + "t</a>"));
    ASSERT_NE(wide.get(), nullptr);
    EXPECT_EQ(wide->getRoot().getAttribute("k"), "v");
    // The text "t" comes after the last <b/>, so getLastChild has to pass over text to reach an
    // element.
    EXPECT_EQ(wide->getRoot().getLastChild().getName(), "b");

    const std::string big = test::GenerateDocument(8 << 20);
    document = ParseXml(big);
    ASSERT_NE(document.get(), nullptr);
    EXPECT_EQ(document->getRoot().getLastChild().getChildValue("price"),
              document->getRoot().getLastChild().getChild("price").getValue(0));
    // Covers all the parses of this test: being at a limit or very large must not cause a warning.
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace base
}  // namespace zolvi
