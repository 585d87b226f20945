// CPU.cpp: the fields of the cached processor record.
#include "zolvi/base/System.h"

namespace zolvi {
namespace base {

std::string CPU::GetName() { return System::CPUInfo().name; }

int CPU::GetNumberOfInstalledCores() { return System::CPUInfo().installedCores; }

int CPU::GetNumberOfActiveCores() { return System::CPUInfo().activeCores; }

int CPU::GetTypeID() { return System::CPUInfo().typeID; }

std::string& CPU::GetTypeString() { return System::CPUType(); }

long long CPU::GetClock() { return System::CPUInfo().clock; }

float CPU::GetClockMhz() { return static_cast<float>(System::CPUInfo().clock) * 1e-6f; }

float CPU::GetClockGhz() { return static_cast<float>(System::CPUInfo().clock) * 1e-9f; }

int CPU::GetArchitectureBits() { return System::CPUInfo().architectureBits; }

const std::string& CPU::Endianness() { return System::Endianness(); }

}  // namespace base
}  // namespace zolvi
