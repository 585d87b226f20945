// CPU.cpp: the fields of the cached processor record.
//
// Each field is read from the cache itself: only the name is copied. When
// memory runs out during the first query (reported there), the fields are
// those of the record that could read nothing.
#include <new>

#include "core/report.h"
#include "system/cpu_query.h"
#include "zolvi/base/System.h"

namespace zolvi {
namespace base {

namespace {

const System::cpu_info_t& info() {
    static const System::cpu_info_t unknown = [] {
        System::cpu_info_t record;
        record.typeID = detail::kProcessorTypeID;
        record.platformFlag = detail::kProcessorPlatformFlag;
        return record;
    }();
    const System::cpu_info_t* cache = detail::CachedProcessorInfo();
    return cache ? *cache : unknown;
}

}  // namespace

std::string CPU::GetName() {
    const System::cpu_info_t& record = info();
    try {
        return record.name;
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not describe the processor");
        return std::string();
    }
}

int CPU::GetNumberOfInstalledCores() { return info().installedCores; }

int CPU::GetNumberOfActiveCores() { return info().activeCores; }

int CPU::GetTypeID() { return info().typeID; }

std::string& CPU::GetTypeString() { return System::CPUType(); }

long long CPU::GetClock() { return info().clock; }

float CPU::GetClockMhz() { return static_cast<float>(info().clock) * 1e-6f; }

float CPU::GetClockGhz() { return static_cast<float>(info().clock) * 1e-9f; }

int CPU::GetArchitectureBits() { return info().architectureBits; }

const std::string& CPU::Endianness() { return System::Endianness(); }

}  // namespace base
}  // namespace zolvi
