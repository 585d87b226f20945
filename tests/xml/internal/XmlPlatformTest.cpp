// The tree builder against the runtime's own parser, its refusals and
// limits, and the writer's text parsed back.
#include <apr_pools.h>
#include <apr_xml.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/report.h"
#include "support/log_capture.h"
#include "xml/internal/xml_tree_compare.h"
#include "xml/xml_platform.h"
#include "xml/xml_test_support.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/XmlDocument.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using detail::XmlFailure;
using test::BuilderParse;
using test::CompareParses;
using test::RuntimeParse;
using test::SameTree;

// Counts from 0, so numbered(" a", "='1'", 3) gives " a0='1' a1='1' a2='1'" and a count of 1024
// ends at 1023. The running number keeps names distinct, which attributes on one element must be
// to stay well-formed. A count of 0 gives an empty string.
std::string numbered(const std::string& before, const std::string& after, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += before + std::to_string(i) + after;
    return text;
}

// Unlike numbered(), the copies are identical. Nesting is built from two calls with the same
// count, one for the start tags and one for the end tags; if the counts differ, the text is no
// longer well-formed.
std::string repeat(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

// Widens each byte to one two-byte unit by adding a zero byte. That is right for ASCII input
// alone: a byte of a longer UTF-8 sequence, such as C3, would turn into the separate character
// U+00C3. Without the mark, a parser has to tell the byte order from the first bytes.
std::string utf16(const std::string& text, bool bigEndian, bool mark) {
    std::string units;
    if (mark) units = bigEndian ? "\xfe\xff" : "\xff\xfe";
    for (char c : text) {
        // The zero is the high half of the unit, so it goes first in big-endian order and last in
        // little-endian: '<' (3C) becomes 00 3C or 3C 00.
        if (bigEndian) units += '\0';
        units += c;
        if (!bigEndian) units += '\0';
    }
    // The string is full of zero bytes, so it has to be handed on with its size(). strlen would
    // stop at the first of them, which in unmarked big-endian text is the very first byte.
    return units;
}

// Documents on which the two parsers must agree, each showing one way the
// tree is built.
std::vector<std::string> differentialCases() {
    // Two tests use this list, and both need every entry to be accepted: one requires a tree from
    // the runtime's parser, the other parses, writes and parses again. A new entry must therefore
    // be well-formed, keep the namespace rules and stay within the builder's limits; the entries
    // with 256 nested elements and 1024 attributes sit exactly on two of them.
    return {
        "<a/>",
        "<a>x<b/>y<c>z</c>\n</a>",
        "<a z='3' y='2' x=''/>",
        "<a>one\ntwo\r\nthree\rfour</a>",
        "<a>a&amp;b&lt;c&gt;d&quot;e&apos;f&#65;&#x42;&#x1F600;</a>",
        "<a>x&#13;y&#9;<![CDATA[a]b]]c&<]]>z&gt;&amp;\nq</a>",
        "<a><![CDATA[]]><![CDATA[]x]]]]><![CDATA[>]]></a>",
        "<a>]]&gt; ]> ] ]x</a>",
        "<r xml:lang='en'><b><c xml:lang='fr'>t</c><d xml:lang='en'/></b>after</r>",
        "<a xml:lang='a&amp;&lt;&gt;&quot;&apos;b&#9;c'><b/><c xml:lang=''/></a>",
        "<x:a xmlns:x='u' xmlns='d'><b c='1' x:d='2'/><xmlfoo:q/><y:e xmlns:y='v'/></x:a>",
        "<a xmlns='d'><b xmlns=''>1</b>2</a>",
        "<a xmlns:a='1' k='v' xmlns:b='2' j='w' xmlns:c='3'/>",
        "<r><a xmlns:p='1'/><b xmlns:q='2' xmlns:p='1'/><c xmlns:z='3' xmlns:y='DAV:'/></r>",
        "<a xmlns:p='u'><p:b xmlns:p='v' xmlns='w' p:x='1' y='2'/></a>",
        // Namespace names are kept with markup characters as references.
        "<a xmlns:p='u&amp;&lt;&gt;&quot;v' p:k='x&amp;y'><b xmlns:q='u&amp;&lt;&gt;&quot;v'/></a>",
        "<!DOCTYPE a [<!ATTLIST a xmlns:p CDATA 'u]]&gt;v' z CDATA 'q&gt;r'>]><a p:k='1'/>",
        "<a xmlnsfoo='1' XMLNS:p='u' xmlfoo:bar='2' XmL:lang='3' xml:space='preserve'/>",
        "<a xmlns:xml='http://www.w3.org/XML/1998/namespace' xml:base='b'><xml:c/></a>",
        "<a xmlns:p='u' p:xmlns='x' p:lang='l'/>",
        "<?xml version='1.0' encoding='ISO-8859-1'?><a k='\xe9'>\xe9t\xe9</a>",
        "<?xml version='1.0' encoding='US-ASCII'?><a>plain</a>",
        "\xef\xbb\xbf<a>after a byte-order mark</a>",
        utf16("<a k='v'><b/>text\nline</a>", false, true),
        utf16("<a k='v'><b/>text\nline</a>", true, true),
        utf16("<?xml version='1.0' encoding='UTF-16'?><a/>", true, false),
        "<?xml version='1.0' encoding='ISO-8859-1'?><a>" + std::string(3000, '\xe9') + "</a>",
        "<!DOCTYPE a [<!ELEMENT a ANY><!ATTLIST a x CDATA 'y' z CDATA #IMPLIED>]><a/>",
        "<!DOCTYPE a [<!ATTLIST a xmlns CDATA 'urn:d' xmlns:p CDATA 'urn:p' p:k CDATA 'v'>]>"
        "<a><a xmlns=''/></a>",
        "<!DOCTYPE a [<!ATTLIST a t NMTOKENS #IMPLIED c CDATA #IMPLIED>]>"
        "<a t='  x   y ' c='  x   y '/>",
        "<!DOCTYPE a SYSTEM 'a.dtd'><a>&undeclared;</a>",
        "<!DOCTYPE a PUBLIC '-//x//y' 'a.dtd' [<!ELEMENT a (#PCDATA)>]><a>t</a>",
        "<?xml version='1.0' standalone='yes'?><!-- c --><?pi data?><a><!-- c --><?pi?>t</a>"
        "<!-- after --><?after?>",
        "<a k='&#9;&#10;&#13; x\ty\nz\r\nw'/>",
        repeat("<e>", 256) + "text" + repeat("</e>", 256),
        "<a" + numbered(" a", "='1'", 1024) + "/>",
        "<a-1.b_c><d.e/>\xc3\xa9\xe2\x82\xac</a-1.b_c>",
        test::GenerateDocument(1 << 20),
    };
}

// An empty string from CompareParses means agreement; anything else is printed as the difference.
// The check is not fatal, so a loop over many documents goes on after a mismatch, and the title
// tells which document it was.
void expectAgreement(const std::string& text, const std::string& title) {
    SCOPED_TRACE(title);
    EXPECT_EQ(CompareParses(text.data(), text.size()), "");
}

TEST(XmlTreeBuilderTest, BuildsTheRuntimesTreeFromTheSameText) {
    for (const std::string& text : differentialCases()) {
        // The title is cut to 200 characters because some entries are very long, such as the
        // generated document, and would swamp a failure message. Shorter texts are shown whole.
        expectAgreement(text, text.substr(0, 200));
        // Both really accept these, so the comparison above compared trees.
        RuntimeParse runtime(text.data(), text.size());
        EXPECT_NE(runtime.document(), nullptr) << runtime.error();
    }
}

// The comparison tells every part of a tree: so an agreement above means
// the same tree.
TEST(XmlTreeBuilderTest, TheComparisonSeesEveryDifference) {
    // The prefix p is declared although nothing in this text uses it. That lets the variants below
    // put p: on an attribute or an element without any other change, so each variant departs from
    // this text in one respect: a language, the order or value of attributes, a namespace, a piece
    // of text, or an element.
    const char* base = "<a xmlns:p='u' k='1' j='2' xml:lang='en'>t\nu<b/>f<c xml:lang='en'/></a>";
    const char* others[] = {
        "<a xmlns:p='u' k='1' j='2' xml:lang='en'>t\nu<b/>f<c xml:lang='fr'/></a>",
        "<a xmlns:p='u' j='2' k='1' xml:lang='en'>t\nu<b/>f<c xml:lang='en'/></a>",
        "<a xmlns:p='u' k='1' j='3' xml:lang='en'>t\nu<b/>f<c xml:lang='en'/></a>",
        "<a xmlns:p='u' k='1' p:j='2' xml:lang='en'>t\nu<b/>f<c xml:lang='en'/></a>",
        "<a xmlns:p='v' k='1' j='2' xml:lang='en'>t\nu<b/>f<c xml:lang='en'/></a>",
        "<a xmlns:p='u' k='1' j='2' xml:lang='en'>t u<b/>f<c xml:lang='en'/></a>",
        "<a xmlns:p='u' k='1' j='2' xml:lang='en'>t\nu<b/>g<c xml:lang='en'/></a>",
        "<a xmlns:p='u' k='1' j='2' xml:lang='en'>t\nu<b/>f<c/></a>",
        "<a xmlns:p='u' k='1' j='2' xml:lang='en'>t\nu<b/>f<c xml:lang='en'/><d/></a>",
        "<a xmlns:p='u' k='1' j='2' xml:lang='en'>t\nu<p:b/>f<c xml:lang='en'/></a>",
    };
    BuilderParse first(base, std::strlen(base));
    ASSERT_NE(first.document(), nullptr);
    for (const char* other : others) {
        SCOPED_TRACE(other);
        BuilderParse second(other, std::strlen(other));
        // A variant that failed to parse would have no tree to compare, and the test would say
        // nothing about the comparison, so the test ends here in that case.
        ASSERT_NE(second.document(), nullptr);
        std::string difference;
        EXPECT_FALSE(SameTree(first.document(), second.document(), &difference));
        // The difference must be put into words as well, since that text is what the other tests
        // print when two trees do not match.
        EXPECT_FALSE(difference.empty());
    }
    // The opposite check: a comparison that called all trees different would pass the loop above.
    // Two separate parses of one text must count as the same tree.
    BuilderParse same(base, std::strlen(base));
    std::string difference;
    EXPECT_TRUE(SameTree(first.document(), same.document(), &difference)) << difference;
}

TEST(XmlTreeBuilderTest, AgreesWithTheRuntimeOverTheCorpora) {
    // The real-world-shaped documents, the fuzzer's seeds, and (when it was
    // fetched) every document of the conformance suite, whatever it tests.
    std::vector<std::string> files = test::XmlCorpusFiles();
    const std::vector<std::string> seeds =
        test::FilesUnder(test::XmlTestSourceDir() + "/../../fuzz/corpus");
    files.insert(files.end(), seeds.begin(), seeds.end());
    // Guards against a wrong directory: with few or no files found, the loop below would pass
    // having compared next to nothing. The count is taken before the conformance suite is added,
    // so it speaks for the local files alone.
    ASSERT_GT(files.size(), 20u);
    std::string why;
    const std::string suite = test::XmlConformanceSuiteDir(&why);
    if (!suite.empty()) {
        for (const std::string& file : test::FilesUnder(suite + "/xmlconf")) {
            // The size is tested first because size() - 4 is unsigned: for a shorter path it would
            // wrap to a huge position and compare() would throw. For "x.xml" the comparison starts
            // at position 1.
            if (file.size() > 4 && file.compare(file.size() - 4, 4, ".xml") == 0) {
                files.push_back(file);
            }
        }
    }
    for (const std::string& file : files) expectAgreement(test::ReadWholeFile(file), file);
    // The skip comes last because GTEST_SKIP leaves the test at once. By now the local files have
    // been compared, and a mismatch among them still makes the test fail; the skip just reports
    // that the suite was not part of the run.
    if (suite.empty()) GTEST_SKIP() << "compared without the conformance suite: " << why;
}

TEST(XmlTreeBuilderTest, RefusesWhatBreaksTheNamespaceRules) {
    // The runtime's parser accepts each of these.
    struct Case {
        const char* title;
        std::string text;
        const char* refusal;
    };
    // Prefixes do not make names differ, their namespace names do. In the case with many
    // attributes, numbered() gives x:a0 to x:a19, and as x and y are both bound to 'u', y:a7 is
    // the same attribute as x:a7. The case with a default is alike, but there y:k comes from the
    // attribute list and x:k from the tag.
    const Case cases[] = {
        {"one attribute through two prefixes",
         "<a xmlns:x='u' xmlns:y='u'><b x:k='1' y:k='2'/></a>",
         "An attribute was given twice in one namespace"},
        {"the same through a default attribute",
         "<!DOCTYPE b [<!ATTLIST b y:k CDATA 'd'>]><b xmlns:x='u' xmlns:y='u' x:k='1'/>",
         "An attribute was given twice in one namespace"},
        {"many attributes, two alike",
         "<a xmlns:x='u' xmlns:y='u'" + numbered(" x:a", "='1'", 20) + " y:a7='2'/>",
         "An attribute was given twice in one namespace"},
        {"two colons", "<a><b p:q:r='1' xmlns:p='u'/></a>", "A malformed qualified name was used"},
        {"colon at the start", "<:foo/>", "A malformed qualified name was used"},
        {"attribute with a colon at the start", "<a :b='1'/>",
         "A malformed qualified name was used"},
        {"xmlns: with no prefix", "<a xmlns:='u'/>", "A malformed qualified name was used"},
        {"the prefix xmlns declared", "<a xmlns:xmlns='u'/>", "The prefix xmlns was declared"},
        {"xml bound elsewhere", "<a xmlns:xml='urn:other'/>",
         "The prefix xml was bound to another namespace name"},
        {"the xml name bound to another prefix",
         "<a xmlns:yml='http://www.w3.org/XML/1998/namespace'/>",
         "The namespace name of xml was bound to another prefix"},
        {"the xml name as the default", "<a xmlns='http://www.w3.org/XML/1998/namespace'/>",
         "The namespace name of xml was bound to another prefix"},
        {"the xmlns name bound", "<a xmlns:p='http://www.w3.org/2000/xmlns/'/>",
         "The namespace name of xmlns was bound to a prefix"},
        {"an element with the prefix xmlns", "<a><xmlns:b/></a>",
         "An element name has the prefix xmlns"},
        {"colon in an instruction target", "<?a:b data?><a/>",
         "A processing instruction target holds a colon"},
        {"colon in a notation name", "<!DOCTYPE a [<!NOTATION a:b SYSTEM 'n'>]><a/>",
         "A notation name holds a colon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string& text = c.text;
        // Acceptance by this parser shows that the text is well-formed, so what the builder
        // refuses below is the use of names and not a slip in the test's own XML.
        RuntimeParse runtime(text.data(), text.size());
        EXPECT_NE(runtime.document(), nullptr) << runtime.error();
        BuilderParse builder(text.data(), text.size());
        EXPECT_EQ(builder.document(), nullptr);
        // Both the kind of failure and the exact sentence are checked, so a text refused for some
        // other reason does not pass.
        EXPECT_EQ(builder.outcome().failure, XmlFailure::kNamespace);
        EXPECT_STREQ(builder.outcome().description, c.refusal);
    }
    // And the ones both refuse, with the runtime's words.
    const Case both[] = {
        {"undeclared prefix", "<a><p:b/></a>", "An undefined namespace prefix was used"},
        {"undeclared attribute prefix", "<a p:k='1'/>", "An undefined namespace prefix was used"},
        {"colon at the end", "<foo: />", "A malformed qualified name was used"},
        {"unbinding a prefix", "<p:a xmlns:p='u'><p:b xmlns:p=''/></p:a>",
         "A namespace prefix was defined with an empty URI"},
        {"colon in an entity name", "<!DOCTYPE a [<!ENTITY a:b 'x'>]><a/>",
         "An entity name holds a colon"},
    };
    for (const Case& c : both) {
        SCOPED_TRACE(c.title);
        BuilderParse builder(c.text.data(), c.text.size());
        EXPECT_EQ(builder.outcome().failure, XmlFailure::kNamespace);
        EXPECT_STREQ(builder.outcome().description, c.refusal);
    }
}

TEST(XmlTreeBuilderTest, LimitsAreCheckedAsTheTreeIsBuilt) {
    // One past the limit: the names run from a0 to a1024.
    const std::string tooMany = numbered(" a", "='1'", 1025);
    // Declarations and defaults count too. In the case with defaults, 1000 come from the attribute
    // list and 25 stand in the tag, 1025 together.
    const std::string attributes = "More than 1024 attributes on one element";
    // The count runs over the open elements, even where an inner one declares the same prefixes
    // again: five nested elements with 50 declarations and an innermost one with 6 make 256, which
    // passes, and with 7 they make 257. Fifty siblings with 200 each pass, as no more than 200 are
    // in scope at a time.
    const std::string scope = "More than 256 namespace declarations in scope";
    // This counts different names over the whole document, also those of elements already closed:
    // n0 to n255 pass and n256 is one too many, while 1000 elements that all declare 'same' add a
    // single name.
    const std::string names = "More than 256 distinct namespace names";
    const std::string depth = "The maximum element nesting limit (256) was exceeded";
    const std::string entities = "Entities refer to each other more than 32 levels deep";
    // The description goes on after these words, so the checks below compare the start of it.
    const std::string tree = "The tree would take more than ";
    // Chains of entities, each naming the one before (or the one after).
    std::string backward = "<!DOCTYPE r [<!ENTITY e0 'x'>";
    // The same chain in the opposite order: here e1 names e2, which is declared after it, so the
    // depth cannot be known when e1 is declared. The last link, e41, is added in the case itself.
    std::string forward = "<!DOCTYPE r [";
    for (int i = 1; i <= 40; ++i) {
        backward += "<!ENTITY e" + std::to_string(i) + " '&e" + std::to_string(i - 1) + ";'>";
        forward += "<!ENTITY e" + std::to_string(i) + " '&e" + std::to_string(i + 1) + ";'>";
    }
    // Parameter entities that keep a reference in their text (&#37; is '%').
    std::string parameters = "<!DOCTYPE r [<!ENTITY % p0 'x'>";
    // A plain % reference is not allowed inside a declaration of the internal subset. The
    // character reference is resolved when the entity is declared, so the text of p1 becomes
    // "%p0;". No case refers to p40, so the refusal has to come from the declarations alone.
    for (int i = 1; i <= 40; ++i) {
        parameters += "<!ENTITY % p" + std::to_string(i) + " '&#37;p" + std::to_string(i - 1) + ";'>";
    }
    std::string chain31 = "<!DOCTYPE r [<!ENTITY e0 'x'>";
    // Stops at e31: with e0 that makes 32 entities, so a reference to e31 goes exactly 32 levels
    // deep, the most that is accepted.
    for (int i = 1; i < 32; ++i) {
        chain31 += "<!ENTITY e" + std::to_string(i) + " '&e" + std::to_string(i - 1) + ";'>";
    }
    struct Case {
        const char* title;
        std::string text;
        std::string refusal;  // the start of the description; "" when accepted
    };
    // Most limits are tried from both sides, at the last accepted value and one beyond it. The
    // last two cases are small texts that grow: 100000 elements with 1000 defaults each would need
    // 100 million attributes, and 50 times 100 times 100 references would give 500000 repeats of a
    // short text.
    const Case cases[] = {
        {"at the attribute limit", "<a" + numbered(" a", "='1'", 1024) + "/>", ""},
        {"past the attribute limit", "<a" + tooMany + "/>", attributes},
        {"declarations count as attributes", "<a" + numbered(" xmlns:p", "='u'", 1025) + "/>",
         attributes},
        {"defaults count as attributes",
         "<!DOCTYPE a [<!ATTLIST a " + numbered(" d", " CDATA 'v'", 1000) + ">]><a" +
             numbered(" s", "='1'", 25) + "/>",
         attributes},
        {"UTF-16 past the attribute limit", utf16("<a" + tooMany + "/>", false, true), attributes},
        {"declarations in scope add up to the limit",
         repeat("<e" + numbered(" xmlns:p", "='u'", 50) + ">", 5) +
             "<x" + numbered(" xmlns:q", "='u'", 6) + "/>" + repeat("</e>", 5),
         ""},
        {"one more is too many",
         repeat("<e" + numbered(" xmlns:p", "='u'", 50) + ">", 5) +
             "<x" + numbered(" xmlns:q", "='u'", 7) + "/>",
         scope},
        {"closed elements leave the scope",
         "<r>" + repeat("<e" + numbered(" xmlns:p", "='u'", 200) + "/>", 50) + "</r>", ""},
        {"distinct names at the limit", "<r>" + numbered("<a xmlns='n", "'/>", 256) + "</r>", ""},
        {"distinct names past it", "<r>" + numbered("<a xmlns='n", "'/>", 257) + "</r>", names},
        {"repeated names", "<r>" + repeat("<a xmlns='same'/>", 1000) + "</r>", ""},
        {"nesting at the limit", repeat("<a>", 256) + repeat("</a>", 256), ""},
        {"nesting past it", repeat("<a>", 257) + repeat("</a>", 257), depth},
        {"entities nested 32 deep", chain31 + "]><r>&e31;</r>", ""},
        {"entities nested deeper", backward + "]><r>&e40;</r>", entities},
        {"declared before the entities they name", forward + "<!ENTITY e41 'x'>]><r>&e1;</r>",
         entities},
        {"an entity that names itself, unused", "<!DOCTYPE r [<!ENTITY e 'a&e;'>]><r/>", entities},
        {"parameter entities nested deeper", parameters + "]><r/>", entities},
        {"defaults that multiply",
         "<!DOCTYPE r [<!ATTLIST a " + numbered(" d", " CDATA 'vvvvvvvvvvvvvvvv'", 1000) +
             ">]><r>" + repeat("<a/>", 100000) + "</r>",
         tree},
        {"entity expansion into many pieces",
         "<!DOCTYPE r [<!ENTITY a '" + repeat("x&#38;#65;", 100) + "'><!ENTITY b '" +
             repeat("&a;", 100) + "'>]><r>" + repeat("&b;", 50) + "</r>",
         "XML parser error code: limit on input amplification factor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const auto start = std::chrono::steady_clock::now();
        BuilderParse builder(c.text.data(), c.text.size());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        // A very wide margin, meant for slow machines too. It fails if a growing text is worked
        // through to the end before it is refused. The steady clock is not moved by changes of the
        // system time.
        EXPECT_LT(seconds, 60);
        if (c.refusal.empty()) {
            EXPECT_NE(builder.document(), nullptr) << builder.outcome().description;
        } else {
            EXPECT_EQ(builder.document(), nullptr);
            EXPECT_TRUE(test::StartsWith(builder.outcome().description, c.refusal))
                << builder.outcome().description;
        }
    }
}

TEST(XmlTreeBuilderTest, FailuresSayWhere) {
    struct Case {
        const char* text;
        XmlFailure failure;
        // True when the text ran out before the document was complete, as opposed to an error at
        // some place within it.
        bool atEnd;
        unsigned long line;
        // Counted from 1 and in characters, not bytes: in the third case two letters of two bytes
        // each stand before the element, and the column is 3, not 5.
        unsigned long column;
    };
    // For a wrong end tag the place is the name after "</", so column 9 in the first case. For an
    // entity reference it is the '&', also inside an attribute value. For a text that runs out it
    // is one past the last character: six characters give column 7.
    const Case cases[] = {
        {"<a><b></a>", XmlFailure::kMalformed, false, 1, 9},
        {"<a>\n  <b>\n  </c>", XmlFailure::kMalformed, false, 3, 5},
        {"<a>\n\xc3\xa9\xc3\xa9<p:b/></a>", XmlFailure::kNamespace, false, 2, 3},
        {"<a><b>", XmlFailure::kMalformed, true, 1, 7},
        {"<a>&e;</a>", XmlFailure::kMalformed, false, 1, 4},
        {"<!DOCTYPE a [<!ENTITY e SYSTEM 'x'>]>\n<a k='&e;'/>", XmlFailure::kMalformed, false, 2, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BuilderParse builder(c.text, std::strlen(c.text));
        const detail::XmlParseOutcome& outcome = builder.outcome();
        EXPECT_EQ(outcome.failure, c.failure) << outcome.description;
        EXPECT_EQ(outcome.atEnd, c.atEnd);
        EXPECT_EQ(outcome.line, c.line);
        EXPECT_EQ(outcome.column, c.column);
    }
}

TEST(XmlTreeBuilderTest, SingleByteEncodingsOfTheCLibrary) {
    int map[256];
    // Starts as true so that the first check proves the function sets it, and does not merely
    // leave it alone.
    bool outOfMemory = true;
    ASSERT_TRUE(detail::SingleByteEncoding("KOI8-R", map, &outOfMemory));
    EXPECT_FALSE(outOfMemory);
    EXPECT_EQ(map['<'], '<');
    // The map gives the Unicode code point for each byte. The same letter sits at C1 in KOI8-R and
    // at E0 in windows-1251, so the two checks also show that the second call replaced the first
    // one's entries.
    EXPECT_EQ(map[0xC1], 0x0430);  // а
    ASSERT_TRUE(detail::SingleByteEncoding("windows-1251", map, &outOfMemory));
    EXPECT_EQ(map[0xE0], 0x0430);
    EXPECT_EQ(map[0x98], -1);  // no character in this code page
    // Some of these are real encodings with more than one byte per character, one is well formed
    // but unknown, and others break the form XML sets for encoding names, with slashes or a digit
    // in front. KOI8-R is accepted above, yet not with a suffix. A refused name must not be
    // reported as a lack of memory.
    for (const char* refused : {"UTF-32", "SHIFT_JIS", "ISO-2022-JP", "no-such-encoding",
                                "../../tmp/x", "KOI8-R//TRANSLIT", "", "1KOI8"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(detail::SingleByteEncoding(refused, map, &outOfMemory));
        EXPECT_FALSE(outOfMemory);
    }
}

TEST(XmlParserTest, ParserThatCannotBeMade) {
    test::LogCapture log;
    // Holds for one creation: the first parse below fails and the second, of the same text,
    // succeeds.
    detail::FailNextParserCreate();
    // Clears what earlier tests may have left, so the code and message checked below come from
    // this parse.
    Error::Clear();
    EXPECT_EQ(XmlDocument::Parse("<a/>"), nullptr);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: Could not parse string. Error creating parser"});
    EXPECT_EQ(Error::LastCode(), ENOMEM);
    EXPECT_EQ(Error::LastMessage(), "WARN: Could not parse string. Error creating parser");
    ref_ptr<XmlDocument> document(XmlDocument::Parse("<a/>"));
    EXPECT_NE(document.get(), nullptr);
    // Reading the lines also empties the capture, so the warning checked above is gone and this
    // speaks for the second parse alone.
    EXPECT_TRUE(log.lines().empty());
}

TEST(XmlParserTest, BorrowedDocument) {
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
    // The pointer leads into owner's tree, so owner has to stay alive as long as node is used.
    void* element = owner->getRoot().getImpl();
    Node node(element);
    EXPECT_EQ(node.getValue(0), "t");

    // With no tree behind it, the document answers with an invalid node or an empty string and
    // does not crash. The node passed to getContents is a good one, so the warning there is about
    // the document.
    ref_ptr<XmlDocument> empty = new Borrowed(nullptr);
    EXPECT_FALSE(empty->getRoot().valid());
    EXPECT_EQ(empty->dump(), "");
    EXPECT_EQ(empty->getContents(node), "");
    // One warning from each of the three calls above.
    EXPECT_EQ(log.lines(), std::vector<std::string>(3, "WARN: Invalid XML document"));

    // A tree of the runtime's own parser is written the same way.
    RuntimeParse runtime("<p:a xmlns:p='u' k='1'>t</p:a>", 30);
    ASSERT_NE(runtime.document(), nullptr);
    // The tree stays with runtime, which is declared first and therefore destroyed after borrowed.
    ref_ptr<XmlDocument> borrowed = new Borrowed(runtime.document());
    // The prefix p is not kept: the writer makes its own from the place in the namespace list, and
    // puts values in double quotes.
    EXPECT_EQ(borrowed->dump(), "<ns1:a xmlns:ns1=\"u\" k=\"1\">t</ns1:a>");
}

// What the writer puts out parses into the same tree: the same namespace
// list, names, attributes in the same order, languages and text pieces.
TEST(XmlWriterTest, WrittenTextParsesBackIntoTheSameTree) {
    std::vector<std::string> texts = differentialCases();
    for (const std::string& file : test::XmlCorpusFiles()) {
        texts.push_back(test::ReadWholeFile(file));
    }
    // Mixes plain runs, character references, sections and entities side by side, where the
    // borders between pieces are easiest to lose. The entity c holds a whole section, so its '<'
    // is text and not markup.
    texts.push_back(
        "<!DOCTYPE r [<!ENTITY e 'entity text'><!ENTITY c '<![CDATA[a<b]]>'>]>"
        "<r>x&e;y&#65;&#66;<![CDATA[c&d]]>&c;&e;&e;<![CDATA[]]]]>&#13;&#10;\n</r>");
    // A carriage return in an entity's text, in a run and in a section.
    texts.push_back(
        "<!DOCTYPE t [<!ENTITY c 'x&#10;y&#9;z&#13;&#10;w&#60;![CDATA[q&#13;r]]&#62;'>"
        "<!ENTITY v 'p&#13;q&#9;r'>]><t a='&v;'>&c;<b/>&c;</t>");
    // One namespace is never used and DAV: is declared below the root. Both belong to the list
    // that has to come back unchanged.
    texts.push_back(
        "<r xmlns:a='urn:a' xmlns:b='urn:b' xmlns:unused='urn:unused'><b:x a:k='1' xmlns:D='DAV:'>"
        "<D:y/></b:x></r>");
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 200));
        BuilderParse first(text.data(), text.size());
        ASSERT_NE(first.document(), nullptr) << first.outcome().description;
        std::string written;
        // The document's namespace list goes along with the root element, since the prefixes in
        // the written text are numbered from it.
        detail::WriteXmlElement(first.document()->root, first.document()->namespaces, true,
                                &written);
        BuilderParse second(written.data(), written.size());
        ASSERT_NE(second.document(), nullptr) << second.outcome().description << "\n" << written;
        std::string difference;
        EXPECT_TRUE(SameTree(first.document(), second.document(), &difference))
            << difference << "\n"
            << written;
        // Writing the second tree must give the same bytes. The first writing may change the look
        // of the source, such as its prefixes and quotes, but after that the text has to stay as
        // it is.
        std::string again;
        detail::WriteXmlElement(second.document()->root, second.document()->namespaces, true,
                                &again);
        EXPECT_EQ(again, written);
    }
}

}  // namespace
}  // namespace base
}  // namespace zolvi
