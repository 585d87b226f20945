// The Error record of the XML classes: the code of each failure, its
// message equal to the line it logged, success leaving the record alone,
// and no crash when memory runs out inside the parser.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "xml/xml_test_support.h"
#include "zolvi/base/Archive.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/File.h"
#include "zolvi/base/XmlDocument.h"
#include "zolvi/base/XmlNode.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The same macro is set on both branches, so the test at the end of the file has one name to
// check, whichever way the compiler reports a sanitizer.
#define ZOLVI_XML_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The call to __has_feature sits in an #if of its own, nested under the defined() check. On one
// line with that check, a preprocessor that lacks __has_feature could not parse the expression.
#define ZOLVI_XML_SANITIZED 1
#endif
#endif

namespace zolvi {
namespace base {
namespace {

using test::ParseXml;

// An Archive over a string that hands out at most `chunk` bytes per read
// and announces `announced` bytes.
class StringArchive : public Archive {
  public:
    // What is announced is independent of what is held, so a test can promise 100 bytes and
    // deliver 7. Neither number is checked against the data.
    StringArchive(std::string data, unsigned int chunk, unsigned int announced)
        : _data(std::move(data)), _chunk(chunk), _announced(announced) {}
    ~StringArchive() override = default;
    // Accepts nothing: the tests use the archive as a source for Parse, and the override is there
    // to make the class concrete.
    unsigned int write(const void*, unsigned int) override { return 0; }
    unsigned int read(void* data, unsigned int size) override {
        // The smallest of the space offered, the chunk and the bytes left. _at never passes
        // _data.size(), so the unsigned subtraction cannot wrap. Once the data is used up n is 0,
        // and that zero is how the reader learns of the end.
        const std::size_t n = std::min<std::size_t>({size, _chunk, _data.size() - _at});
        std::memcpy(data, _data.data() + _at, n);
        _at += n;
        return static_cast<unsigned int>(n);
    }
    // A fixed number, which does not shrink as read() hands bytes out.
    unsigned int getAvailable() const override { return _announced; }

  private:
    std::string _data;
    std::size_t _at = 0;
    unsigned int _chunk;
    unsigned int _announced;
};

// A document without a tree, and a node on no tree: what a subclass can
// make through the protected constructors.
struct TreelessDocument : XmlDocument {
    TreelessDocument() : XmlDocument(nullptr) {}
};

// The lookups below rest on the shape of this document: <a> has one text piece, <b/> has none, <r>
// has no text of its own, and the third child and its attribute carry a prefix but are looked up
// as "c" and "j". It is an array rather than a pointer, so that sizeof gives its length plus the
// terminating zero.
const char kDocument[] =
    "<r xmlns:m='urn:m' k='v' xml:lang='en'><a>t</a><b/><m:c m:j='2'>u</m:c></r>";

// Gives each test a parsed document, a scratch directory, an empty log and a clear Error record.
// The tests count on every call of log.lines() returning just what was logged since the call
// before, so a call whose result is dropped serves to empty the log.
class XmlErrorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // DEBUG lines are failures too: let them into the captured log.
        setNotifyLevel(DEBUG);
        document = ParseXml(kDocument);
        ASSERT_NE(document.get(), nullptr);
        root = document->getRoot();
        dir.reset(new test::TempDir);
        // Whatever the parse above logged is dropped and the record cleared, so that a test sees
        // its own failures and nothing of the set-up.
        log.lines();
        Error::Clear();
    }

    // Declared first, so it is in place before SetUp runs and is destroyed last, after the
    // document and the directory.
    test::LogCapture log;
    std::unique_ptr<test::TempDir> dir;
    ref_ptr<XmlDocument> document;
    XmlNode root;
};

// Runs a table of failing operations. Each must give its failed result, leave its code in the
// record, log the stated number of lines, and have as its message the line that names the cause.
// Misuse gives EINVAL, malformed or refused text EPROTO, a lookup without a result ENOENT, and a
// failing stream keeps the code of its own failure.
TEST_F(XmlErrorTest, EachFailureGivesItsCodeWithTheLoggedLine) {
    const std::string longName(2000, 'n');
    // A file that has bytes but was opened for writing only: its read fails.
    const std::string writeOnly = *dir / "write-only.xml";
    // The temporary stream is destroyed at the end of the statement, so the bytes are on disk and
    // the file is closed before a case opens it.
    std::ofstream(writeOnly) << "<a/>";
    // Both vectors start with an entry to show what a call does to its output. A call on an
    // invalid node must leave "kept" in place, while one on a valid node must replace it.
    std::vector<std::string> listed{"kept"};
    std::vector<std::string> lists{"kept"};

    struct Case {
        const char* title;
        std::function<bool()> fails;  // runs the operation: true when it gave the failed result
        int code;
        std::size_t lines;    // lines it logs
        std::size_t cause;    // the line Error's message equals
        std::string message;  // for a failure that logs nothing: the message
    };
    const Case cases[] = {
        // Misuse.
        {"empty text", [] { return XmlDocument::Parse(std::string()) == nullptr; }, EINVAL, 1, 0,
         ""},
        {"null archive",
         [] { return XmlDocument::Parse(static_cast<Archive*>(nullptr)) == nullptr; }, EINVAL, 1, 0,
         ""},
        {"root of no tree",
         [] { return !ref_ptr<XmlDocument>(new TreelessDocument)->getRoot().valid(); }, EINVAL, 1,
         0, ""},
        {"dump of no tree",
         [] { return ref_ptr<XmlDocument>(new TreelessDocument)->dump().empty(); }, EINVAL, 1, 0,
         ""},
        {"contents of an invalid node", [&] { return document->getContents(XmlNode()).empty(); },
         EINVAL, 1, 0, ""},
        {"name of an invalid node", [] { return XmlNode().getName().empty(); }, EINVAL, 1, 0, ""},
        {"children of an invalid node",
         [&] {
             // The list must come back untouched: with no node to look under, the call may not
             // even empty it.
             XmlNode().getChildrenValue("a", lists);
             return lists == std::vector<std::string>{"kept"};
         },
         EINVAL, 1, 0, ""},
        {"setAttribute on an invalid node",
         [] {
             test::StdoutCapture out;
             return !XmlNode().setAttribute("k", "w");
         },
         EINVAL, 1, 0, ""},
        // Malformed text.
        {"mismatched tag", [] { return XmlDocument::Parse("<a><b></a>") == nullptr; }, EPROTO, 1, 0,
         ""},
        {"truncated", [] { return XmlDocument::Parse("<a><b>") == nullptr; }, EPROTO, 1, 0, ""},
        {"text only", [] { return XmlDocument::Parse("plain") == nullptr; }, EPROTO, 1, 0, ""},
        {"invalid UTF-8", [] { return XmlDocument::Parse("<a>\xff</a>") == nullptr; }, EPROTO, 1, 0,
         ""},
        {"undeclared prefix", [] { return XmlDocument::Parse("<p:a/>") == nullptr; }, EPROTO, 1, 0,
         ""},
        // Refused input.
        {"external entity in an attribute value",
         [] {
             // XML forbids a reference to an external entity inside an attribute value, so the
             // document is refused as a whole. In element content such a reference is merely left
             // out.
             return XmlDocument::Parse("<!DOCTYPE a [<!ENTITY e SYSTEM 'e.xml'>]><a k='&e;'/>") ==
                    nullptr;
         },
         EPROTO, 1, 0, ""},
        {"entity bomb",
         [] {
             // e0 holds 16 bytes and each further entity names the one before 16 times. So e1
             // stands for 256 bytes and e7 for 16^8, about 4.3 billion, out of a text of about a
             // thousand bytes.
             std::string text = "<!DOCTYPE a [<!ENTITY e0 'xxxxxxxxxxxxxxxx'>";
             for (int i = 1; i < 8; ++i) {
                 text += "<!ENTITY e" + std::to_string(i) + " '";
                 for (int j = 0; j < 16; ++j) text += "&e" + std::to_string(i - 1) + ";";
                 text += "'>";
             }
             return XmlDocument::Parse(text + "]><a>&e7;</a>") == nullptr;
         },
         EPROTO, 1, 0, ""},
        {"an attribute twice in one namespace",
         [] {
             // The names x:k and y:k differ as written, but both prefixes are bound to 'u', so
             // they are the same attribute once the namespaces are resolved. A check of the raw
             // names would let this through.
             return XmlDocument::Parse("<a xmlns:x='u' xmlns:y='u' x:k='1' y:k='2'/>") == nullptr;
         },
         EPROTO, 1, 0, ""},
        {"too many attributes",
         [] {
             // The names a0 to a1024 make 1025 attributes, one more than the 1024 allowed on an
             // element.
             std::string text = "<a";
             for (int i = 0; i < 1025; ++i) text += " a" + std::to_string(i) + "='1'";
             return XmlDocument::Parse(text + "/>") == nullptr;
         },
         EPROTO, 1, 0, ""},
        // Streams.
        {"stream that gives nothing of what it announced",
         [] {
             StringArchive archive("<a/>", 100, 0);
             return XmlDocument::Parse(&archive) == nullptr;
         },
         EPROTO, 1, 0, ""},
        {"stream that stops half-way",
         [] {
             // Seven bytes come out of the 100 announced, then reads return 0. The text ends with
             // <a> still open, so it counts as malformed rather than as a stream error.
             StringArchive archive("<a><b/>", 100, 100);
             return XmlDocument::Parse(&archive) == nullptr;
         },
         EPROTO, 1, 0, ""},
        {"stream whose read fails: its own failure is the cause",
         [&] {
             // Two lines are expected: the failed read, then the parser's own complaint. The
             // record must keep the first, EBADF, and not EPROTO. If the file does not open, the
             // lambda returns false and the case fails, so it cannot pass on some other error.
             ref_ptr<File> file = new File;
             if (!file->open(writeOnly, File::WRITE)) return false;
             return XmlDocument::Parse(file.get()) == nullptr;
         },
         EBADF, 2, 0, ""},
        // Lookups that find nothing.
        {"missing text piece", [&] { return root.getFirstChild().getValue(7).empty(); }, ENOENT, 1,
         0, ""},
        {"missing child", [&] { return !root.getChild("zz").valid(); }, ENOENT, 1, 0, ""},
        {"value of a missing child: the miss is the cause",
         [&] { return root.getChildValue("zz").empty(); }, ENOENT, 2, 0, ""},
        {"value of a child without text", [&] { return root.getChildValue("b").empty(); }, ENOENT,
         1, 0, ""},
        {"values of children, one without text",
         [&] {
             // The old entry goes and the child without text still takes a place, as an empty
             // string. The call thus fills its list and records ENOENT at the same time.
             root.getChildrenValue("b", listed);
             return listed == std::vector<std::string>{""};
         },
         ENOENT, 1, 0, ""},
        {"missing attribute", [&] { return root.getAttribute("zz").empty(); }, ENOENT, 1, 0, ""},
        {"missing attribute with a long name", [&] { return root.getAttribute(longName).empty(); },
         ENOENT, 1, 0, ""},
        {"setAttribute of a missing attribute",
         [&] {
             test::StdoutCapture out;
             return !root.setAttribute("zz", "1");
         },
         ENOENT, 1, 0, ""},
        {"search that finds nothing", [&] { return !root.findNextRecursive("zz").valid(); }, ENOENT,
         0, 0, "DEBUG: XML node with name=zz not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Without this, a case that records nothing could pass on what the case before it left
        // behind.
        Error::Clear();
        EXPECT_TRUE(c.fails());
        const std::vector<std::string> lines = log.lines();
        EXPECT_EQ(Error::LastCode(), c.code) << Error::LastMessage();
        // An ASSERT, since the index into `lines` below is valid only when the count is right. It
        // ends the whole test, so the cases after a wrong count are not run.
        ASSERT_EQ(lines.size(), c.lines) << (lines.empty() ? "" : lines.back());
        if (c.lines == 0) {
            EXPECT_EQ(Error::LastMessage(), c.message);
        } else {
            // The record holds at most 1,023 bytes of a line.
            EXPECT_EQ(Error::LastMessage(), lines[c.cause].substr(0, 1023));
        }
    }
}

TEST_F(XmlErrorTest, MessagesOfLookupsAreTheirLines) {
    // The lines themselves, as they stand (the table above compares them
    // with the record only).
    const std::string longName(2000, 'n');
    // The line is 31 + 2000 + 10 = 2041 bytes long. The log must carry all of it, although the
    // record keeps no more than the first 1,023.
    root.getAttribute(longName);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG: XML Attribute with name=" + longName +
                                                    " not found"});
    // One call, two lines: the child is not found, then a value is asked of the invalid node that
    // the search returned.
    root.getChildValue("zz");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"DEBUG: XML child with name=zz not found",
                                                     "WARN: Invalid XML node pointer"}));
    // The miss has replaced the attribute failure recorded above, but the second line of the same
    // call has not replaced the miss.
    EXPECT_EQ(Error::LastMessage(), "DEBUG: XML child with name=zz not found");
    // Below the level a failure logs nothing, and still records its line.
    setNotifyLevel(WARN);
    // The call above left this same code and message in the record. Unless it is cleared, the
    // checks below would pass even if getChild recorded nothing.
    Error::Clear();
    EXPECT_FALSE(root.getChild("zz").valid());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(Error::LastCode(), ENOENT);
    EXPECT_EQ(Error::LastMessage(), "DEBUG: XML child with name=zz not found");
}

// Puts a known failure in the record, runs operations that succeed, and checks that code and
// message are still those of that failure. Starting from a failure rather than a clear record
// shows up a success that resets the record as well as one that writes to it. The record is not
// restored between cases, so a change made by one also fails those after it.
TEST_F(XmlErrorTest, SuccessLeavesErrorUnchanged) {
    EXPECT_EQ(XmlDocument::Parse(std::string()), nullptr);
    const std::string before = Error::LastMessage();
    ASSERT_EQ(Error::LastCode(), EINVAL);
    // Drops the warning of the failed Parse above, since the cases below expect an empty log.
    log.lines();

    const std::string file = *dir / "doc.xml";
    std::ofstream(file) << kDocument;
    struct Case {
        const char* title;
        std::function<bool()> succeeds;
    };
    const Case cases[] = {
        {"Parse", [] { return ref_ptr<XmlDocument>(XmlDocument::Parse(kDocument)).valid(); }},
        {"Parse of an archive in short reads",
         [] {
             // Five bytes at a time splits tags, names and values across reads, so the parser has
             // to carry its state from one piece to the next. The -1 leaves out the terminating
             // zero that sizeof counts.
             StringArchive archive(kDocument, 5, sizeof kDocument - 1);
             return ref_ptr<XmlDocument>(XmlDocument::Parse(&archive)).valid();
         }},
        {"Parse of a file",
         [&] {
             ref_ptr<File> in = new File;
             return in->open(file, File::READ) &&
                    ref_ptr<XmlDocument>(XmlDocument::Parse(in.get())).valid();
         }},
        {"getRoot", [&] { return document->getRoot().valid(); }},
        {"dump", [&] { return !document->dump().empty(); }},
        {"getContents", [&] { return document->getContents(root.getFirstChild()) == "<a>t</a>"; }},
        {"Parse with entities and defaults",
         [] {
             // The attribute d is not written on the element. Its value comes from the default in
             // the ATTLIST declaration, so the internal subset must be read and applied.
             ref_ptr<XmlDocument> parsed(XmlDocument::Parse(
                 "<!DOCTYPE a [<!ENTITY e 'x'><!ATTLIST a d CDATA 'v'>]><a>&e;</a>"));
             return parsed && parsed->getRoot().getAttribute("d") == "v";
         }},
        {"Parse in a single-byte encoding",
         [] {
             // The byte 0xC1 is never valid in UTF-8, so this parses only if the declared encoding
             // is honoured.
             return ref_ptr<XmlDocument>(
                        XmlDocument::Parse("<?xml version='1.0' encoding='KOI8-R'?><a>\xc1</a>"))
                 .valid();
         }},
        {"getText", [&] { return root.getFirstChild().getText() == "t"; }},
        {"getText without text", [&] { return root.getText().empty(); }},
        {"getName", [&] { return root.getName() == "r"; }},
        {"getLang", [&] { return root.getLastChild().getLang() == "en"; }},
        {"getValue", [&] { return root.getFirstChild().getValue(0) == "t"; }},
        {"getLastValue without text", [&] { return root.getLastValue().empty(); }},
        {"walk to its end", [&] { return !root.getLastChild().getNext().valid(); }},
        {"getFirstChild of an empty element",
         [&] { return !root.getChild("b").getFirstChild().valid(); }},
        {"findNextRecursive", [&] { return root.findNextRecursive("c").getAttribute("j") == "2"; }},
        {"getChildValue", [&] { return root.getChildValue("a") == "t"; }},
        {"getChildren",
         [&] {
             std::vector<XmlNode> out;
             root.getChildren("a", out);
             return out.size() == 1;
         }},
        {"getChildren without a match",
         [&] {
             // Starts with two nodes in it, to show that a search without a match empties the
             // vector instead of leaving it as it was.
             std::vector<XmlNode> out(2);
             root.getChildren("zz", out);
             return out.empty();
         }},
        {"getChildrenValue",
         [&] {
             std::vector<std::string> out;
             root.getChildrenValue("c", out);
             return out == std::vector<std::string>{"u"};
         }},
        {"getAttribute", [&] { return root.getAttribute("k") == "v"; }},
        {"setAttribute",
         [&] {
             // Has to stay last in the table: it changes k on the shared document, and the
             // getAttribute case above expects the "v" from the source text.
             test::StdoutCapture out;
             return root.setAttribute("k", "w") && root.getAttribute("k") == "w";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_TRUE(c.succeeds());
        EXPECT_EQ(Error::LastCode(), EINVAL);
        EXPECT_EQ(Error::LastMessage(), before);
        EXPECT_TRUE(log.lines().empty());
    }
}

// The address space in use, in bytes; -1 when unknown.
long addressSpaceInUse() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel gives the figure in kB after some blanks. stol skips the blanks and stops at
        // the unit, so "VmSize:  5120 kB" becomes 5120 * 1024 = 5242880.
        if (line.compare(0, 7, "VmSize:") == 0) return std::stol(line.substr(7)) * 1024;
    }
    return -1;
}

// Parses one document under a series of address-space limits, from far too
// little to enough, so that memory runs out at many points of the parse:
// in the tokenizer and in the tree the parser builds. Then a new attribute
// value too large for what is left. Exit code 0 when every parse either
// succeeded or failed with ENOMEM and its line, some failed, and the value
// was refused with ENOMEM.
ZOLVI_CHILD_SCENARIO(xml_parse_under_memory_limit) {
    // Built before any limit is set, so that memory cannot run out while the input itself is being
    // made.
    const std::string text = test::GenerateDocument(2 << 20);
    test::LogCapture log;
    setNotifyLevel(WARN);
    int refused = 0;
    // The margins run from 256 KiB to 24 MiB in steps of 256 KiB, which makes 96 parses.
    for (long margin = 256 << 10; margin <= (24 << 20); margin += 256 << 10) {
        rlimit limit{};
        // Exit code 4 stands for a set-up step that failed, 2 for a parse that failed with the
        // wrong code or message, 3 for limits that never bit, and 5 for the attribute value.
        if (getrlimit(RLIMIT_AS, &limit) != 0) return 4;
        const rlim_t hard = limit.rlim_max;
        // Measured anew in each round, because the heap may have grown or shrunk since the last
        // one and the margin counts from what is in use now.
        const long used = addressSpaceInUse();
        if (used < 0) return 4;
        limit.rlim_cur = static_cast<rlim_t>(used + margin);
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 4;
        Error::Clear();
        XmlDocument* document = XmlDocument::Parse(text);
        // The soft limit goes back up to the hard one, which needs no privilege, before anything
        // else is done. Reading the log and building the strings below take memory themselves and
        // could fail under the limit.
        limit.rlim_cur = hard;
        setrlimit(RLIMIT_AS, &limit);
        const int code = Error::LastCode();
        // A parse that had enough memory is a good outcome too. The ref_ptr takes the document
        // over and frees it at the end of the block, before the next round measures.
        if (document) {
            ref_ptr<XmlDocument> release(document);
            continue;
        }
        const std::vector<std::string> lines = log.lines();
        if (code != ENOMEM || lines.empty() || lines.back() != Error::LastMessage()) {
            std::printf("code %d, message '%s'\n", code, Error::LastMessage().c_str());
            return 2;
        }
        ++refused;
    }
    // If every parse succeeded, the limits were too wide and the run has proved nothing, so that
    // counts as a failure.
    if (refused == 0) return 3;

    // A new value that the tree's memory cannot take leaves the tree as it
    // was.
    ref_ptr<XmlDocument> small(XmlDocument::Parse("<a k='1'/>"));
    if (!small) return 4;
    // The 64 MiB value exists before the limit is worked out, so it is already part of the space
    // in use. The 8 MiB granted on top cannot hold a second copy of it.
    const std::string huge(64 << 20, 'v');
    test::StdoutCapture discard;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return 4;
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = static_cast<rlim_t>(addressSpaceInUse() + (8 << 20));
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 4;
    Error::Clear();
    const bool set = small->getRoot().setAttribute("k", huge);
    limit.rlim_cur = hard;
    setrlimit(RLIMIT_AS, &limit);
    const std::vector<std::string> lines = log.lines();
    // The old value "1" must still be there: a refused change may not leave the attribute empty or
    // half written.
    if (set || Error::LastCode() != ENOMEM || lines.empty() ||
        lines.back() != "WARN: Could not set xml attribute. Cannot allocate memory" ||
        lines.back() != Error::LastMessage() || small->getRoot().getAttribute("k") != "1") {
        return 5;
    }
    return 0;
}

TEST(XmlMemoryTest, ParseThatRunsOutOfMemoryFailsWithoutACrash) {
#ifdef ZOLVI_XML_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit allows";
#else
    // Runs in a process of its own, since the limit applies to the whole process and a crash there
    // shows up here as a signal instead of ending the test run. The name must match that of the
    // scenario above. What the scenario prints about a wrong code reaches the failure message
    // through child.out.
    test::ChildResult child = test::runChild("xml_parse_under_memory_limit", {}, 120);
    EXPECT_EQ(child.signal, 0);
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
#endif
}

}  // namespace
}  // namespace base
}  // namespace zolvi
