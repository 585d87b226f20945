// Out-of-memory paths of the XML classes: parsing from text and from an
// archive, the lookups that copy texts or fill lists, writing the tree back
// as text, and changing an attribute. Each operation is run with every one
// of its allocations failing in turn; each failure must be a WARN line, a
// failed result and ENOMEM, with nothing left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "support/alloc_fail.h"
#include "zolvi/base/Archive.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/XmlDocument.h"
#include "zolvi/base/XmlNode.h"
#include "zolvi/base/ref_ptr.h"

using namespace zolvi::base;
using zolvi::test::SweepAllocationFailures;
using zolvi::test::SweepResult;

namespace {

// Names and values longer than a string keeps in place, so that each copy
// the library hands out takes memory.
const char kDocument[] =
    "<?xml version='1.0'?>\n"
    "<catalogue-of-records xmlns:meta='urn:example:metadata' revision='revision-0000001'\n"
    "                      meta:stamp='2024-01-01T00:00:00Z' xml:lang='en-GB'>\n"
    "  <record-entry identifier='identifier-000000001'>first text of the record &amp; more"
    "<meta:annotation kind='annotation-kind-long'>annotation text, long enough</meta:annotation>"
    "</record-entry>\n"
    "  <record-entry identifier='identifier-000000002'>second text of the record</record-entry>\n"
    "</catalogue-of-records>\n";

// Hands out the bytes of a string, at most `chunk` per read.
class StringArchive : public Archive {
  public:
    StringArchive(const char* data, unsigned int chunk)
        : _data(data), _size(static_cast<unsigned int>(std::strlen(data))), _chunk(chunk) {}
    ~StringArchive() override = default;
    unsigned int write(const void*, unsigned int) override { return 0; }
    unsigned int read(void* data, unsigned int size) override {
        const unsigned int n = std::min({size, _chunk, _size - _at});
        std::memcpy(data, _data + _at, n);
        _at += n;
        return n;
    }
    unsigned int getAvailable() const override { return _size - _at; }

  private:
    const char* _data;
    unsigned int _size;
    unsigned int _at = 0;
    unsigned int _chunk;
};

// Swallows what setAttribute writes to standard output, without taking
// memory for it.
class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

void countLines(NotifySeverity, const std::string& line, void* context) {
    if (!line.empty()) ++*static_cast<long*>(context);
}

class XmlAllocTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The lines are written (and so their own memory is part of the
        // sweep), but counted instead of shown.
        setNotifyHandler(&countLines, &lines);
        document = XmlDocument::Parse(kDocument);
        ASSERT_NE(document.get(), nullptr);
        root = document->getRoot();
        // What an operation does with an earlier failure (Parse(Archive*)
        // keeps it aside) is the same in every run.
        Error::Clear();
    }
    void TearDown() override { setNotifyHandler(nullptr); }

    // Sweeps `operation` and prints its count of allocations.
    void sweep(const char* name, const std::function<bool()>& operation) {
        const long before = lines;
        SweepResult result = SweepAllocationFailures(operation);
        EXPECT_EQ(result.problem, "") << name;
        EXPECT_GT(result.allocations, 0) << name;
        EXPECT_EQ(result.failures, result.allocations)
            << name << ": every allocation of these operations is the library's";
        EXPECT_GE(lines - before, result.failures) << name << ": a failure without its line";
        std::printf("%-40s %5ld allocations, %5ld reported failures\n", name, result.allocations,
                    result.failures);
    }

    long lines = 0;
    ref_ptr<XmlDocument> document;
    XmlNode root;
};

TEST_F(XmlAllocTest, ParseText) {
    const std::string text = kDocument;
    sweep("XmlDocument::Parse(text)", [&] {
        ref_ptr<XmlDocument> parsed(XmlDocument::Parse(text));
        return parsed && parsed->getRoot().valid();
    });
}

TEST_F(XmlAllocTest, ParseLargeText) {
    // Large enough for the tokenizer's buffer to come from the parse's pool,
    // and for the tree to take many blocks.
    std::string text = "<catalogue-of-records xmlns:meta='urn:example:metadata'>\n";
    for (int i = 0; text.size() < (400u << 10); ++i) {
        text += "  <record-entry identifier='identifier-" + std::to_string(i) +
                "' meta:kind='k'>text of the record &amp; more</record-entry>\n";
    }
    text += "</catalogue-of-records>\n";
    sweep("XmlDocument::Parse(400 KiB)", [&] {
        ref_ptr<XmlDocument> parsed(XmlDocument::Parse(text));
        return parsed && parsed->getRoot().getLastChild().getAttribute("kind") == "k";
    });
}

TEST_F(XmlAllocTest, ParseDocumentTypeAndEntities) {
    // Attribute lists with defaults, general entities inside entities, a
    // parameter entity between the declarations, namespaces, an external
    // entity left out (directly and from an entity's text).
    const std::string text =
        "<?xml version='1.0'?>\n"
        "<!DOCTYPE catalogue-of-records [\n"
        "  <!ATTLIST record-entry identifier CDATA #REQUIRED kind CDATA 'default-kind-value'\n"
        "                         meta:origin CDATA 'origin-from-the-definition'>\n"
        "  <!ENTITY product-name 'the product name, long enough to be copied'>\n"
        "  <!ENTITY external-notice SYSTEM 'notice-kept-in-a-file-of-its-own.xml'>\n"
        "  <!ENTITY full-title 'Records of &product-name; in full&external-notice;'>\n"
        "  <!ENTITY % declarations '<!ENTITY from-parameter \"declared in a parameter entity\">'>\n"
        "  %declarations;\n"
        "]>\n"
        "<catalogue-of-records xmlns:meta='urn:example:metadata' xml:lang='en&amp;GB'>\n"
        "  <record-entry identifier='identifier-000000001'>&full-title; &from-parameter;"
        "&external-notice;"
        "</record-entry>\n"
        "</catalogue-of-records>\n";
    sweep("XmlDocument::Parse(document type, entities)", [&] {
        ref_ptr<XmlDocument> parsed(XmlDocument::Parse(text));
        return parsed && parsed->getRoot().getChild("record-entry").getAttribute("origin") ==
                             "origin-from-the-definition";
    });
}

TEST_F(XmlAllocTest, ParseSingleByteEncoding) {
    // KOI8-R, through the C library's converter.
    const std::string text =
        "<?xml version='1.0' encoding='KOI8-R'?>\n"
        "<greeting note='\xf0\xd2\xc9\xd7\xc5\xd4'>\xf0\xd2\xc9\xd7\xc5\xd4, "
        "\xcd\xc9\xd2</greeting>\n";
    sweep("XmlDocument::Parse(KOI8-R)", [&] {
        ref_ptr<XmlDocument> parsed(XmlDocument::Parse(text));
        return parsed && parsed->getRoot().getAttribute("note") ==
                             "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82";
    });
}

TEST_F(XmlAllocTest, ParseArchive) {
    sweep("XmlDocument::Parse(archive)", [] {
        StringArchive archive(kDocument, 64);
        ref_ptr<XmlDocument> parsed(XmlDocument::Parse(&archive));
        return parsed.valid();
    });
}

TEST_F(XmlAllocTest, TextLookups) {
    const std::string record = "record-entry";
    const std::string identifier = "identifier";
    const std::string annotation = "annotation";
    sweep("getName, getLang, getValue, getAttribute", [&] {
        const XmlNode entry = root.getChild(record);
        return root.getName() == "catalogue-of-records" && root.getLang() == "en-GB" &&
               entry.getValue(0) == "first text of the record " &&
               entry.getLastValue() == " more" && entry.getValue(1) == "&" &&
               entry.getAttribute(identifier) == "identifier-000000001" &&
               root.findNextRecursive(annotation).getValue(0) == "annotation text, long enough";
    });
    sweep("getChildValue",
          [&] { return root.getChildValue(record) == "first text of the record & more"; });
    sweep("getText", [&] {
        return root.getChild(record).getText() == "first text of the record & more";
    });
}

TEST_F(XmlAllocTest, ListLookups) {
    const std::string record = "record-entry";
    sweep("getChildren", [&] {
        std::vector<XmlNode> entries;
        root.getChildren(record, entries);
        return entries.size() == 2;
    });
    sweep("getChildrenValue", [&] {
        std::vector<std::string> values;
        root.getChildrenValue(record, values);
        return values.size() == 2 && values[0] == "first text of the record & more" &&
               values[1] == "second text of the record";
    });
}

TEST_F(XmlAllocTest, WriteAsText) {
    const std::string expected = document->dump();
    ASSERT_FALSE(expected.empty());
    sweep("XmlDocument::dump", [&] { return document->dump() == expected; });
    const XmlNode entry = root.getFirstChild();
    sweep("XmlDocument::getContents", [&] { return !document->getContents(entry).empty(); });
}

TEST_F(XmlAllocTest, SetAttribute) {
    // A fresh tree each time, so that what the change takes from the tree's
    // memory goes with it; the value is larger than what a pool has at hand.
    const std::string text = kDocument;
    const std::string name = "revision";
    const std::string value(64 * 1024, 'v');
    NullBuffer discard;
    std::streambuf* out = std::cout.rdbuf(&discard);
    sweep("Parse, then setAttribute", [&] {
        ref_ptr<XmlDocument> parsed(XmlDocument::Parse(text));
        return parsed && parsed->getRoot().setAttribute(name, value);
    });
    std::cout.rdbuf(out);
}

}  // namespace
