// StringUtils.cpp: the text helpers, on the runtime's tokenizer and
// natural-order comparison.
#include "zolvi/base/StringUtils.h"

#include <apr_strings.h>

#include <cerrno>
#include <new>

#include "core/report.h"

namespace zolvi {
namespace base {

namespace {

// The runtime's comparisons return any negative or positive number.
int sign(int comparison) { return (comparison > 0) - (comparison < 0); }

}  // namespace

unsigned int StringUtilsTempl<std::string>::Split(const std::string& text,
                                                  const std::string& separators,
                                                  std::vector<std::string>& out) {
    if (text.empty() || separators.empty()) return 0;
    try {
        // The tokenizer writes zero bytes into the text it cuts, so it works
        // on a copy of its own, zero-terminated. The fields are gathered
        // apart and handed over at the end, so that `out` stays as it was
        // when memory runs out.
        std::vector<char> buffer(text.c_str(), text.c_str() + text.size() + 1);
        std::vector<std::string> fields;
        char* state = nullptr;
        for (char* token = apr_strtok(buffer.data(), separators.c_str(), &state); token;
             token = apr_strtok(nullptr, separators.c_str(), &state)) {
            fields.emplace_back(token);
        }
        out.swap(fields);
        return static_cast<unsigned int>(out.size());
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not split the text");
        return 0;
    }
}

std::string StringUtilsTempl<std::string>::Replace(const std::string&, const std::string&,
                                                   const std::string&) {
    detail::reportFailure(WARN, ENOSYS, "WARN: StringUtils::Replace(ansi string) not implemented");
    return std::string();
}

int StringUtilsTempl<std::string>::Compare(const std::string& a, const std::string& b) {
    return sign(apr_strnatcmp(a.c_str(), b.c_str()));
}

int StringUtilsTempl<std::string>::CompareIgnoreCase(const std::string& a, const std::string& b) {
    return sign(apr_strnatcasecmp(a.c_str(), b.c_str()));
}

bool StringUtilsTempl<std::string>::EqualsIgnoreCase(const std::string& a, const std::string& b) {
    return CompareIgnoreCase(a, b) == 0;
}

bool StringUtilsTempl<std::string>::Ends(const std::string& text, const std::string& suffix) {
    if (suffix.empty()) return true;
    if (text.size() < suffix.size()) return false;
    return text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void StringUtilsTempl<std::string>::WString2String(std::string& out, const String16& in) {
    try {
        out.resize(in.size());
    } catch (const std::bad_alloc&) {
        // resize leaves the text as it was when it cannot get the memory.
        detail::reportOutOfMemory("Could not convert the text");
        return;
    }
    for (String16::size_type i = 0; i < in.size(); ++i) {
        out[i] = in[i] < 256 ? static_cast<char>(in[i]) : ' ';
    }
}

unsigned int StringUtilsTempl<String16>::Split(const String16&, const String16&,
                                               std::vector<String16>&) {
    detail::reportFailure(WARN, ENOSYS, "WARN: StringUtils::Split(unicode string) not implemented");
    return 0;
}

String16 StringUtilsTempl<String16>::Replace(const String16&, const String16&, const String16&) {
    detail::reportFailure(WARN, ENOSYS,
                          "WARN: StringUtils::Replace(unicode string) not implemented");
    return String16();
}

int StringUtilsTempl<String16>::Compare(const String16&, const String16&) {
    detail::reportFailure(WARN, ENOSYS,
                          "WARN: StringUtils::Compare(unicode string) not implemented");
    return 0;
}

int StringUtilsTempl<String16>::CompareIgnoreCase(const String16&, const String16&) {
    detail::reportFailure(WARN, ENOSYS,
                          "WARN: StringUtils::CompareIgnoreCase(unicode string) not implemented");
    return 0;
}

}  // namespace base
}  // namespace zolvi
