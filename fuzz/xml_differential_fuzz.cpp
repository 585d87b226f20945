// xml_differential_fuzz: the library's tree builder against the runtime's
// own XML parser on the same input.
//
// Both parse the input. Where both accept it, the trees must be the same in
// every field the library reads (namespace list, names and namespace
// indices, attributes in order, languages, text pieces); where only one
// accepts it, the refusal must be one the two are known to differ on: the
// builder's namespace rules and limits, or the runtime parser's refusal of
// entity declarations and of encodings the tokenizer does not know
// (tests/xml/internal/xml_tree_compare.h). Then the builder's tree is
// written out, parsed again and compared with itself: the written text must
// give the same tree.
#include <apr_general.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "../tests/xml/internal/xml_tree_compare.h"
#include "fuzz_support.h"
#include "xml/xml_platform.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zolvi::fuzz::QuietLog();
    apr_initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const std::string difference = zolvi::test::CompareParses(text, size);
    if (!difference.empty()) zolvi::fuzz::Fail(difference.c_str());

    zolvi::test::BuilderParse first(text, size);
    if (!first.document()) return 0;
    std::string written;
    zolvi::base::detail::WriteXmlElement(first.document()->root, first.document()->namespaces,
                                         true, &written);
    zolvi::test::BuilderParse second(written.data(), written.size());
    if (!second.document()) {
        zolvi::fuzz::Fail(("the written tree does not parse: " +
                           std::string(second.outcome().description))
                              .c_str());
    }
    std::string again;
    if (!zolvi::test::SameTree(first.document(), second.document(), &again)) {
        zolvi::fuzz::Fail(("the written tree reads back as another: " + again).c_str());
    }
    return 0;
}
