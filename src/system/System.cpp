// System.cpp: build-target texts, the byte-order test and the processor
// cache. The processor query itself is the port's (cpu_query.h).
#include "zolvi/base/System.h"

#include <arpa/inet.h>

#include <functional>
#include <new>
#include <utility>

#include "core/report.h"
#include "system/cpu_query.h"

namespace zolvi {
namespace base {

namespace {

#if defined(_WIN32)
const char kOperatingSystem[] = "Windows";
const char kDSOPrefix[] = "";
const char kDSOSuffix[] = ".dll";
const char kFileSeparator[] = "\\";
#elif defined(__APPLE__)
const char kOperatingSystem[] = "Mac OS (universal binary)";
const char kDSOPrefix[] = "lib";
const char kDSOSuffix[] = ".dylib";
const char kFileSeparator[] = "/";
#else
const char kOperatingSystem[] = "Linux";
const char kDSOPrefix[] = "lib";
const char kDSOSuffix[] = ".so";
const char kFileSeparator[] = "/";
#endif

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
const char kCPUType[] = "x86";
#elif defined(__powerpc__) || defined(__powerpc64__) || defined(__ppc__)
const char kCPUType[] = "powerpc";
#elif defined(__ia64__)
const char kCPUType[] = "ia64";
#else
const char kCPUType[] = "Unrecognized";
#endif

std::function<System::cpu_info_t()>& processorQueryOverride() {
    static std::function<System::cpu_info_t()> query;
    return query;
}

System::cpu_info_t runProcessorQuery() {
    const std::function<System::cpu_info_t()>& query = processorQueryOverride();
    return query ? query() : detail::QueryProcessor();
}

}  // namespace

void detail::SetProcessorQueryForTesting(std::function<System::cpu_info_t()> query) {
    processorQueryOverride() = std::move(query);
}

bool System::IsUnix() {
#if defined(_WIN32)
    return false;
#else
    return true;
#endif
}

bool System::IsLittleEndian() { return htonl(1) != 1; }

bool System::IsBigEndian() { return !IsLittleEndian(); }

// The texts are function-local statics: built on first use (so they exist
// whenever another static object asks for them) and thread-safe to build.
const std::string& System::OperatingSystem() {
    static const std::string text(kOperatingSystem);
    return text;
}

const std::string& System::Endianness() {
    static const std::string big("big-endian");
    static const std::string little("little-endian");
    return htonl(1) == 1 ? big : little;
}

const std::string& System::Architecture() {
    static const std::string text(sizeof(void*) == 8 ? "64" : "32");
    return text;
}

std::string& System::DSOPrefix() {
    static std::string text(kDSOPrefix);
    return text;
}

std::string& System::DSOSuffix() {
    static std::string text(kDSOSuffix);
    return text;
}

std::string& System::FileSeparator() {
    static std::string text(kFileSeparator);
    return text;
}

std::string& System::CPUType() {
    static std::string text(kCPUType);
    return text;
}

// Built while the library loads, as the other static objects of the
// library are: no later call has to allocate for them.
[[maybe_unused]] const bool g_textsBuilt =
    (System::OperatingSystem(), System::Endianness(), System::Architecture(), System::DSOPrefix(),
     System::DSOSuffix(), System::FileSeparator(), System::CPUType(), true);

const System::cpu_info_t* detail::CachedProcessorInfo() noexcept {
    try {
        // Initialising a function-local static runs the query exactly once,
        // and threads that arrive meanwhile wait for it. Whatever it
        // returns, even an empty record, is kept: the query is not retried.
        // Only a query that ran out of memory leaves the cache unfilled (the
        // exception abandons the initialisation), so that a passing
        // shortage does not stand for the machine for the rest of the
        // process.
        static const System::cpu_info_t cache = runProcessorQuery();
        return &cache;
    } catch (const std::bad_alloc&) {
        reportOutOfMemory("Could not describe the processor");
        return nullptr;
    }
}

System::cpu_info_t System::CPUInfo() {
    const cpu_info_t* cache = detail::CachedProcessorInfo();
    cpu_info_t unknown;
    unknown.typeID = detail::kProcessorTypeID;
    unknown.platformFlag = detail::kProcessorPlatformFlag;
    if (!cache) return unknown;
    try {
        return *cache;
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not describe the processor");
        return unknown;
    }
}

}  // namespace base
}  // namespace zolvi
