// xml_encoding.cpp: encodings the tokenizer does not know, through the C
// library's converters (iconv), when they take one byte per character.
//
// The tokenizer asks for a table of 256 entries; each byte is converted on
// its own from the converter's initial state. A byte the converter calls
// incomplete starts a longer sequence, so the encoding is refused; a byte
// it refuses is no character. The tokenizer itself then checks that the
// bytes of markup stand for their ASCII characters, so an encoding that
// moves '<' or '&' is refused there.
//
// The name comes from the document: only the characters of an encoding name
// get through to the converter, so that no name can reach a module by path
// or ask for a converter's options.
#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>

#include "xml/xml_platform.h"

namespace zolvi {
namespace base {
namespace detail {

namespace {

bool encodingName(const char* name) {
    std::size_t length = 0;
    for (const char* at = name; *at; ++at, ++length) {
        const char c = *at;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.' && c != '_' && c != '-') return false;
        if (length == 0 && !letter) return false;
    }
    return length > 0 && length < 64;
}

class Converter {
  public:
    explicit Converter(const char* from) : _cd(iconv_open("UTF-32LE", from)) {}
    ~Converter() {
        if (ok()) iconv_close(_cd);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const { return _cd != reinterpret_cast<iconv_t>(-1); }

    // The character of `byte`: its value, -1 for no character, -2 for the
    // start of a longer sequence, -3 when memory ran out.
    long convert(unsigned char byte) {
        iconv(_cd, nullptr, nullptr, nullptr, nullptr);
        char in[1] = {static_cast<char>(byte)};
        char* inAt = in;
        std::size_t inLeft = 1;
        unsigned char out[16];
        char* outAt = reinterpret_cast<char*>(out);
        std::size_t outLeft = sizeof out;
        if (iconv(_cd, &inAt, &inLeft, &outAt, &outLeft) == static_cast<std::size_t>(-1)) {
            if (errno == EINVAL) return -2;
            if (errno == ENOMEM) return -3;
            return -1;
        }
        // A converter that holds back what it read gives it up now.
        if (iconv(_cd, nullptr, nullptr, &outAt, &outLeft) == static_cast<std::size_t>(-1)) {
            return errno == ENOMEM ? -3 : -1;
        }
        const std::size_t produced = sizeof out - outLeft;
        if (produced != 4) return -1;  // none, or several characters for one byte
        const std::uint32_t value = std::uint32_t(out[0]) | std::uint32_t(out[1]) << 8 |
                                    std::uint32_t(out[2]) << 16 | std::uint32_t(out[3]) << 24;
        if (value > 0xFFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
        return static_cast<long>(value);
    }

  private:
    iconv_t _cd;
};

}  // namespace

bool SingleByteEncoding(const char* name, int map[256], bool* outOfMemory) noexcept {
    *outOfMemory = false;
    if (!name || !encodingName(name)) return false;
    Converter converter(name);
    if (!converter.ok()) {
        *outOfMemory = errno == ENOMEM;
        return false;
    }
    for (unsigned byte = 0; byte < 256; ++byte) {
        const long value = converter.convert(static_cast<unsigned char>(byte));
        if (value == -2) return false;
        if (value == -3) {
            *outOfMemory = true;
            return false;
        }
        map[byte] = static_cast<int>(value);
    }
    return true;
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
