// cpu_query_linux.cpp: the processor query on Linux (see cpu_query.h).
//
// Everything comes from files the kernel provides: /proc/cpuinfo for the
// processor list, the name and the current clocks, sysfs cpufreq for the
// maximum clock where the kernel has a frequency driver, and uname() for the
// address width of the running system.
#if defined(__linux__)

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "core/descriptor.h"
#include "system/cpu_query.h"

namespace zolvi {
namespace base {
namespace detail {
namespace {

// /proc/cpuinfo of a machine with thousands of processors stays far below
// this; anything larger is not a cpuinfo file and is not read further.
constexpr std::size_t kMaxFileSize = 16u << 20;

// The whole content of `path`, or false when it cannot be opened or read.
// /proc and sysfs files report size 0, so the file is read to its end.
// Memory running out while appending throws std::bad_alloc, after which the
// descriptor is closed all the same.
bool readSmallFile(const std::string& path, std::string* content) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    UniqueDescriptor file(fd);
    content->clear();
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        content->append(buffer, static_cast<std::size_t>(got));
        if (content->size() > kMaxFileSize) return false;
    }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(const std::string& text, std::size_t begin, std::size_t end) {
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of the form "digits[.digits]" scaled by 10^decimals and
// truncated to an integer: ("2445.404", 6) -> 2445404000. Digits beyond the
// scale are dropped. False for anything else, and for integer parts so long
// that the result could leave 64 bits.
bool parseScaledDecimal(const std::string& text, int decimals, long long* value) {
    std::size_t i = 0;
    long long whole = 0;
    int wholeDigits = 0;
    while (i < text.size() && isDigit(text[i])) {
        if (++wholeDigits > 12) return false;
        whole = whole * 10 + (text[i] - '0');
        ++i;
    }
    if (wholeDigits == 0) return false;
    long long fraction = 0;
    int fractionDigits = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) {
            if (fractionDigits < decimals) {
                fraction = fraction * 10 + (text[i] - '0');
                ++fractionDigits;
            }
            ++i;
        }
    }
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i != text.size()) return false;
    long long scale = 1;
    for (int d = 0; d < decimals; ++d) scale *= 10;
    for (int d = fractionDigits; d < decimals; ++d) fraction *= 10;
    *value = whole * scale + fraction;
    return true;
}

}  // namespace

int AddressWidthOfMachine(const std::string& machine) {
    if (machine.empty()) return 0;
    // Every 64-bit Linux machine name carries "64" (x86_64, aarch64, ppc64,
    // ppc64le, mips64, riscv64, sparc64, ia64, loongarch64), except these.
    if (machine.find("64") != std::string::npos || machine == "s390x" || machine == "alpha") {
        return 64;
    }
    return 32;
}

System::cpu_info_t QueryProcessorAt(const std::string& root, const std::string& machine) {
    System::cpu_info_t info;
    info.typeID = kProcessorTypeID;
    info.platformFlag = kProcessorPlatformFlag;
    info.architectureBits = AddressWidthOfMachine(machine);

    long long largestListedClock = 0;
    std::string cpuinfo;
    if (readSmallFile(root + "/proc/cpuinfo", &cpuinfo)) {
        int processors = 0;
        std::size_t lineStart = 0;
        while (lineStart < cpuinfo.size()) {
            std::size_t lineEnd = cpuinfo.find('\n', lineStart);
            if (lineEnd == std::string::npos) lineEnd = cpuinfo.size();
            std::size_t colon = cpuinfo.find(':', lineStart);
            if (colon < lineEnd) {
                std::string key = trimmed(cpuinfo, lineStart, colon);
                if (key == "processor") {
                    ++processors;
                } else if (key == "model name") {
                    info.name = trimmed(cpuinfo, colon + 1, lineEnd);
                } else if (key == "cpu MHz") {
                    long long hertz = 0;
                    if (parseScaledDecimal(trimmed(cpuinfo, colon + 1, lineEnd), 6, &hertz) &&
                        hertz > largestListedClock) {
                        largestListedClock = hertz;
                    }
                }
            }
            lineStart = lineEnd + 1;
        }
        info.installedCores = processors;
        info.activeCores = processors;
    }

    // "cpu MHz" is the current clock of each processor, which a frequency
    // driver lowers when idle; the driver's maximum is the better answer.
    std::string maxFreq;
    long long kiloHertz = 0;
    if (readSmallFile(root + "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", &maxFreq) &&
        parseScaledDecimal(trimmed(maxFreq, 0, maxFreq.size()), 0, &kiloHertz) && kiloHertz > 0) {
        info.clock = kiloHertz * 1000;
    } else {
        info.clock = largestListedClock;
    }
    return info;
}

System::cpu_info_t QueryProcessor() {
    struct utsname names;
    std::string machine;
    if (::uname(&names) == 0) machine = names.machine;
    return QueryProcessorAt("", machine);
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // defined(__linux__)
