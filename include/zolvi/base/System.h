/// \file
/// \brief Facts about the machine and the build target, byte-order conversions, and the processor
/// description.

/// \class zolvi::base::System
/// \brief Facts about the machine and the build target, byte-order
/// conversions, and the processor description.
///
/// System answers fixed questions about the target the library was built for
/// (operating system, shared-module prefix and suffix, file separator, word
/// size, processor family), tests the host byte order, converts 16-, 32- and
/// 64-bit values between host and network (big-endian) order, and hands out a
/// record describing the processor. CPU offers the fields of that record one
/// by one.
///
/// The processor is queried once per process, on the first call that needs
/// it, and the record is cached for the rest of the process; it is never
/// refreshed and a query that could read nothing is not retried. No operation
/// here writes to the log or sets Error, but for one case: when memory runs
/// out during the first query, or while a record (its name) is copied, the
/// line is "WARN: Could not describe the processor. Out of memory", Error
/// (Error.h) says ENOMEM, and the result is the record that could read
/// nothing. A query that ran out of memory is not cached: the next call
/// queries again.
///
/// Thread safety: every operation may be called from any thread. The first
/// processor query runs exactly once even when several threads ask at the
/// same moment; the others wait for it. The four modifiable texts
/// (DSOPrefix, DSOSuffix, FileSeparator, CPUType) are shared by the whole
/// process: reading them while another thread assigns to them is a data race,
/// so assign them, if at all, before other threads use them.
#ifndef ZOLVI_BASE_SYSTEM_H
#define ZOLVI_BASE_SYSTEM_H

#include <cstdint>
#include <cstring>
#include <string>

#include "zolvi/base/Export.h"

namespace zolvi {
namespace base {

class ZOLVI_BASE_EXPORT System {
  public:
    /// The processor description. A record that could not be read has an
    /// empty name and zero counts, clock and address width; typeID and
    /// platformFlag always carry the values of the processor family.
    struct cpu_info_t {
        /// Processor name as the system reports it (8-bit text, unchanged).
        std::string name;
        /// Number of processors the system lists.
        int installedCores = 0;
        /// The same number as installedCores.
        int activeCores = 0;
        /// Processor family number: 2 for x86 and x86-64, 0 otherwise.
        int typeID = 0;
        /// Maximum clock in hertz.
        long long clock = 0;
        /// True for x86 and x86-64; nothing in the library reads it.
        bool platformFlag = false;
        /// Address width of the running system in bits (64 or 32).
        int architectureBits = 0;
    };

    /// True on Unix-like systems (Linux, macOS), false on Windows.
    static bool IsUnix();
    /// True when the host stores integers least significant byte first.
    static bool IsLittleEndian();
    /// The negation of IsLittleEndian().
    static bool IsBigEndian();

    /// "Linux", "Mac OS (universal binary)" or "Windows".
    static const std::string& OperatingSystem();
    /// "little-endian" or "big-endian", after the host byte order.
    static const std::string& Endianness();
    /// "64" in a 64-bit build, "32" in a 32-bit one.
    static const std::string& Architecture();

    /// The following four return the process-wide text itself: assigning to
    /// it changes the value for every later caller in the process (module
    /// loading, for one, uses the prefix and suffix).
    ///
    /// Prefix of shared-module file names: "lib" ("" on Windows).
    static std::string& DSOPrefix();
    /// Suffix of shared-module file names: ".so" (".dylib" on macOS, ".dll"
    /// on Windows).
    static std::string& DSOSuffix();
    /// Separator of path components: "/" ("\" on Windows).
    static std::string& FileSeparator();
    /// Processor family: "x86" (also for x86-64), "powerpc", "ia64" or
    /// "Unrecognized".
    static std::string& CPUType();

    ///@{
    /// Byte-order conversions. Each reads 2, 4 or 8 bytes at `in` and writes
    /// the converted value to the same number of bytes at `out`. Neither
    /// address needs any alignment and `in` may equal `out`. Network order is
    /// big-endian, so on a little-endian host the bytes are reversed and on a
    /// big-endian host they are copied; both directions are the same
    /// operation. Defined here so that a loop over a buffer compiles to the
    /// processor's own byte-swap instructions.
    static void NetworkToHost16(const void* in, void* out);
    static void NetworkToHost32(const void* in, void* out);
    static void NetworkToHost64(const void* in, void* out);
    static void HostToNetwork16(const void* in, void* out);
    static void HostToNetwork32(const void* in, void* out);
    static void HostToNetwork64(const void* in, void* out);
    ///@}

    /// A copy of the cached processor record, querying the system on the
    /// first call of the process (which may take a moment; later calls only
    /// copy). When nothing could be read, the record described at cpu_info_t.
    static cpu_info_t CPUInfo();

    /// Does nothing: the class holds no data.

    System& operator=(const System&) { return *this; }

  private:
    System();
};

/// The fields of System::CPUInfo() one by one; every call reads the cache
/// (and the first one of the process fills it).
class ZOLVI_BASE_EXPORT CPU {
  public:
    /// The processor name; "" when unknown.
    static std::string GetName();
    /// Number of processors the system lists; 0 when unknown.
    static int GetNumberOfInstalledCores();
    /// The same number as GetNumberOfInstalledCores().
    static int GetNumberOfActiveCores();
    /// Processor family number (2 for x86).
    static int GetTypeID();
    /// The same object as System::CPUType().
    static std::string& GetTypeString();
    /// Maximum clock in hertz; 0 when unknown.
    static long long GetClock();
    /// GetClock() in megahertz, as single precision; 0 when unknown.
    static float GetClockMhz();
    /// GetClock() in gigahertz, as single precision; 0 when unknown.
    static float GetClockGhz();
    /// Address width of the running system in bits; 0 when unknown.
    static int GetArchitectureBits();
    /// The same text as System::Endianness().
    static const std::string& Endianness();

    /// Does nothing: the class holds no data.

    CPU& operator=(const CPU&) { return *this; }
};

namespace detail {

/// The conversion behind all six byte-order operations: a byte reversal on a
/// little-endian host, nothing on a big-endian one. memcpy in and out keeps it
/// free of alignment and aliasing assumptions; compilers turn it into one
/// load, swap and store, and vectorise loops of it.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline std::uint16_t toNetworkOrder(std::uint16_t v) { return __builtin_bswap16(v); }
inline std::uint32_t toNetworkOrder(std::uint32_t v) { return __builtin_bswap32(v); }
inline std::uint64_t toNetworkOrder(std::uint64_t v) { return __builtin_bswap64(v); }
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
inline std::uint16_t toNetworkOrder(std::uint16_t v) { return v; }
inline std::uint32_t toNetworkOrder(std::uint32_t v) { return v; }
inline std::uint64_t toNetworkOrder(std::uint64_t v) { return v; }
#else
#error "zolvi.base needs a compiler that defines __BYTE_ORDER__"
#endif

template <class Word>
inline void convertByteOrder(const void* in, void* out) {
    Word value;
    std::memcpy(&value, in, sizeof value);
    value = toNetworkOrder(value);
    std::memcpy(out, &value, sizeof value);
}

}  // namespace detail

inline void System::NetworkToHost16(const void* in, void* out) {
    detail::convertByteOrder<std::uint16_t>(in, out);
}
inline void System::NetworkToHost32(const void* in, void* out) {
    detail::convertByteOrder<std::uint32_t>(in, out);
}
inline void System::NetworkToHost64(const void* in, void* out) {
    detail::convertByteOrder<std::uint64_t>(in, out);
}
inline void System::HostToNetwork16(const void* in, void* out) {
    detail::convertByteOrder<std::uint16_t>(in, out);
}
inline void System::HostToNetwork32(const void* in, void* out) {
    detail::convertByteOrder<std::uint32_t>(in, out);
}
inline void System::HostToNetwork64(const void* in, void* out) {
    detail::convertByteOrder<std::uint64_t>(in, out);
}

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_SYSTEM_H
