// xml_test_support.h: parsing helpers and output capture for the XML tests.
#ifndef ZOLVI_TESTS_XML_XML_TEST_SUPPORT_H
#define ZOLVI_TESTS_XML_XML_TEST_SUPPORT_H

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "zolvi/base/XmlDocument.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace test {

inline base::ref_ptr<base::XmlDocument> ParseXml(const std::string& text) {
    return base::ref_ptr<base::XmlDocument>(base::XmlDocument::Parse(text));
}

inline bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// While alive, what is written to std::cout is collected instead of shown.
class StdoutCapture {
  public:
    StdoutCapture() : _old(std::cout.rdbuf(_text.rdbuf())) {}
    ~StdoutCapture() { std::cout.rdbuf(_old); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // The lines written since construction or the previous call.
    std::vector<std::string> lines() {
        std::vector<std::string> result;
        std::string line;
        while (std::getline(_text, line)) result.push_back(line);
        _text.clear();
        _text.str("");
        return result;
    }

  private:
    std::stringstream _text;
    std::streambuf* _old;
};

// A document of about `bytes` bytes: a root holding records with attributes,
// text with references and line ends, and nested children.
inline std::string GenerateDocument(std::size_t bytes) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog xmlns:m=\"urn:meta\">\n";
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        text += "  <item id=\"" + n + "\" kind=\"k" + std::to_string(i % 7) + "\" m:stamp=\"" + n +
                "\">\n    <name>Item &amp; number " + n + "</name>\n    <price currency=\"EUR\">" +
                std::to_string(i % 1000) +
                ".50</price>\n    <note>line one\nline two &#x41;</note>\n" + "  </item>\n";
    }
    text += "</catalog>\n";
    return text;
}

}  // namespace test
}  // namespace zolvi

#endif  // ZOLVI_TESTS_XML_XML_TEST_SUPPORT_H
