// cpu_query.h: the processor query, the one platform-specific piece of the
// system subsystem.
//
// Contract a port must meet (cpu_query_<os>.cpp implements QueryProcessor):
//
//  - QueryProcessor() describes the running machine from the system's own
//    facility and returns a System::cpu_info_t with
//      installedCores = activeCores = the number of processors listed,
//      clock            = the maximum clock in hertz, computed in 64 bits,
//      architectureBits = the address width of the running system (64/32),
//      name             = the processor name as 8-bit text,
//      typeID           = kProcessorTypeID,
//      platformFlag     = kProcessorPlatformFlag.
//  - A fact that cannot be read stays 0 (or "" for the name); typeID and
//    platformFlag are set whatever happens. Nothing is logged and nothing
//    is thrown but std::bad_alloc when memory runs out (with every
//    descriptor released): the query never fails otherwise, it only knows
//    less.
//  - It may be slow, but it must not depend on being called once: the
//    caller (System::CPUInfo) caches the result and makes sure it runs
//    once per process. It must be safe to call from any thread.
//
// The Linux port reads /proc/cpuinfo, the cpufreq directory of sysfs and
// uname(); its file-reading core is exposed below so that tests can feed it
// fixture files.
#ifndef ZOLVI_SRC_SYSTEM_CPU_QUERY_H
#define ZOLVI_SRC_SYSTEM_CPU_QUERY_H

#include <functional>
#include <string>

#include "zolvi/base/System.h"

namespace zolvi {
namespace base {
namespace detail {

// The family values every record of this build carries.
#if defined(__x86_64__) || defined(__i386__)
constexpr int kProcessorTypeID = 2;
constexpr bool kProcessorPlatformFlag = true;
#else
constexpr int kProcessorTypeID = 0;
constexpr bool kProcessorPlatformFlag = false;
#endif

// The port's query of the running machine (see the contract above).
System::cpu_info_t QueryProcessor();

#if defined(__linux__)
// The Linux query with its inputs made explicit: the files are read below
// `root` ("" for the real system), i.e. root + "/proc/cpuinfo" and
// root + "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", and
// `machine` stands for uname()'s machine field ("" when unknown).
//
//  - cores: the number of "processor" entries of cpuinfo;
//  - name: the value of the last "model name" entry, bytes unchanged;
//  - clock: cpuinfo_max_freq (kHz) x 1000 when that file holds a positive
//    number, else the largest "cpu MHz" entry x 1,000,000 (fractions of a
//    megahertz down to one hertz kept exactly);
//  - architectureBits: AddressWidthOfMachine(machine).
System::cpu_info_t QueryProcessorAt(const std::string& root, const std::string& machine);

// 64 for the machine names of 64-bit systems ("x86_64", "aarch64",
// "ppc64le", "s390x", ...), 0 for "", 32 for anything else.
int AddressWidthOfMachine(const std::string& machine);
#endif

// The process-wide cache of System::CPUInfo(), filled by the first call
// (which runs the query). Null, after the out-of-memory report, when memory
// ran out during that query; the cache then stays unfilled and the next
// call queries again.
const System::cpu_info_t* CachedProcessorInfo() noexcept;

// Test seam: replaces the query System::CPUInfo() runs to fill its cache.
// Takes effect only if called before the first CPUInfo() of the process
// (the cache is filled once and never again); pass an empty function to go
// back to QueryProcessor(). Not synchronised: call it before other threads
// use System or CPU.
void SetProcessorQueryForTesting(std::function<System::cpu_info_t()> query);

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_SYSTEM_CPU_QUERY_H
