/*
 * Checks the platform description, the byte order conversions and the processor record. Expected
 * values for byte order are built independently of the library, from shifts and from the host's
 * own memory layout, so the tests hold on either endianness. Some texts are returned as references
 * to process-wide strings, which the tests change and must put back. The first processor query is
 * tested in a child process, where threads can race for it before anything else has asked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "zolvi/base/System.h"

namespace zolvi {
namespace base {
namespace {

TEST(SystemTest, DescribesTheLinuxTarget) {
    EXPECT_TRUE(System::IsUnix());
    EXPECT_EQ(System::OperatingSystem(), "Linux");
    EXPECT_EQ(System::DSOPrefix(), "lib");
    EXPECT_EQ(System::DSOSuffix(), ".so");
    EXPECT_EQ(System::FileSeparator(), "/");
    // The width follows the pointer size of the build, not that of the machine it runs on.
    EXPECT_EQ(System::Architecture(), sizeof(void*) == 8 ? "64" : "32");
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(System::CPUType(), "x86");
#endif
}

TEST(SystemTest, EndiannessMatchesTheHostsByteLayout) {
    const std::uint32_t one = 1;
    unsigned char first;
    // Copies the byte at the lowest address: a little-endian host stores 1 as 01 00 00 00 and
    // gives 1, a big-endian one gives 0.
    std::memcpy(&first, &one, 1);
    const bool little = first == 1;
    EXPECT_EQ(System::IsLittleEndian(), little);
    EXPECT_EQ(System::IsBigEndian(), !little);
    EXPECT_EQ(System::Endianness(), little ? "little-endian" : "big-endian");
    // Comparing addresses shows that both classes hand out the same string object and not equal
    // copies.
    EXPECT_EQ(&CPU::Endianness(), &System::Endianness());
}

TEST(SystemTest, ModifiableTextsAreProcessWide) {
    std::string& suffix = System::DSOSuffix();
    // Must be a copy: a reference would change along with the text and leave nothing to restore.
    const std::string saved = suffix;
    System::DSOSuffix() = ".dylib";
    EXPECT_EQ(System::DSOSuffix(), ".dylib");
    EXPECT_EQ(&System::DSOSuffix(), &suffix);
    // Later tests in the process see the same string, so the old value has to go back.
    System::DSOSuffix() = saved;

    EXPECT_EQ(&CPU::GetTypeString(), &System::CPUType());
    const std::string type = System::CPUType();
    // A write through CPU must show through System, since both names lead to one string.
    CPU::GetTypeString() = "changed";
    EXPECT_EQ(System::CPUType(), "changed");
    System::CPUType() = type;
}

// Network order is big-endian: the most significant byte comes first.
std::vector<unsigned char> bigEndianBytes(std::uint64_t value, int width) {
    std::vector<unsigned char> bytes(width);
    // The lowest byte goes to the end: 0x1234 with width 2 puts 0x34 in bytes[1] first, then 0x12
    // in bytes[0].
    for (int i = 0; i < width; ++i)
        bytes[width - 1 - i] = static_cast<unsigned char>(value >> (8 * i));
    return bytes;
}

std::vector<unsigned char> hostBytes(std::uint64_t value, int width) {
    std::vector<unsigned char> bytes(width);
    // The value is narrowed to its width before copying. Taking the first bytes of the 64-bit
    // value would work on a little-endian host but pick up the high, mostly zero bytes on a
    // big-endian one.
    if (width == 2) {
        std::uint16_t v = static_cast<std::uint16_t>(value);
        std::memcpy(bytes.data(), &v, 2);
    } else if (width == 4) {
        std::uint32_t v = static_cast<std::uint32_t>(value);
        std::memcpy(bytes.data(), &v, 4);
    } else {
        std::memcpy(bytes.data(), &value, 8);
    }
    return bytes;
}

TEST(SystemTest, ByteOrderConversions) {
    using Convert = void (*)(const void*, void*);
    struct Case {
        const char* name;
        int width;
        Convert toNetwork;
        Convert toHost;
        std::uint64_t value;
    };
    // The values are not symmetric in their bytes, so a missing or partial swap shows in the
    // result. 256, for example, is 00 00 01 00 in network order.
    const Case cases[] = {
        {"16: 0x1234", 2, System::HostToNetwork16, System::NetworkToHost16, 0x1234},
        {"16: 0xff00", 2, System::HostToNetwork16, System::NetworkToHost16, 0xff00},
        {"32: 256", 4, System::HostToNetwork32, System::NetworkToHost32, 256},
        {"32: 0x01020304", 4, System::HostToNetwork32, System::NetworkToHost32, 0x01020304},
        {"32: 0xfffffffe", 4, System::HostToNetwork32, System::NetworkToHost32, 0xfffffffe},
        {"64: 1", 8, System::HostToNetwork64, System::NetworkToHost64, 1},
        {"64: 0x0102030405060708", 8, System::HostToNetwork64, System::NetworkToHost64,
         0x0102030405060708ull},
        {"64: 0xffffffff00000000", 8, System::HostToNetwork64, System::NetworkToHost64,
         0xffffffff00000000ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> host = hostBytes(c.value, c.width);
        const std::vector<unsigned char> network = bigEndianBytes(c.value, c.width);

        // Separate buffers, both one byte off any alignment.
        unsigned char in[9] = {0};
        // One byte of offset plus room for the widest value, 8 bytes.
        unsigned char out[9] = {0};
        std::memcpy(in + 1, host.data(), c.width);
        c.toNetwork(in + 1, out + 1);
        EXPECT_EQ(std::vector<unsigned char>(out + 1, out + 1 + c.width), network);
        // The input is overwritten with the expected network bytes, not with the output of
        // toNetwork, so an error in one direction cannot hide one in the other.
        std::memcpy(in + 1, network.data(), c.width);
        c.toHost(in + 1, out + 1);
        EXPECT_EQ(std::vector<unsigned char>(out + 1, out + 1 + c.width), host);

        // In place, in both directions.
        std::vector<unsigned char> buffer = host;
        // Source and destination are the same memory here, so a conversion that wrote bytes before
        // reading them all would damage its input.
        c.toNetwork(buffer.data(), buffer.data());
        EXPECT_EQ(buffer, network);
        c.toHost(buffer.data(), buffer.data());
        EXPECT_EQ(buffer, host);
    }
}

TEST(SystemTest, ByteOrderConversionTouchesOnlyItsWidth) {
    // Room for a guard byte, up to 8 bytes of value and another guard byte.
    unsigned char buffer[10];
    std::memset(buffer, 0xaa, sizeof buffer);
    const std::uint32_t value = 0x11223344;
    std::memcpy(buffer + 1, &value, 4);
    System::HostToNetwork32(buffer + 1, buffer + 1);
    EXPECT_EQ(buffer[0], 0xaa);
    // The 4-byte value fills buffer[1] to buffer[4], so index 5 is the first byte after it.
    EXPECT_EQ(buffer[5], 0xaa);
    std::memset(buffer, 0xaa, sizeof buffer);
    System::NetworkToHost64(buffer + 1, buffer + 1);
    EXPECT_EQ(buffer[0], 0xaa);
    // The 8-byte value fills buffer[1] to buffer[8], which moves the rear guard to index 9.
    EXPECT_EQ(buffer[9], 0xaa);
}

TEST(CPUTest, DescribesTheRunningMachine) {
    const System::cpu_info_t info = System::CPUInfo();
    EXPECT_EQ(info.activeCores, info.installedCores);
    // Zero is accepted, so a machine that reports no clock rate still passes.
    EXPECT_GE(info.clock, 0);
    // The single getters must agree with the fields of the record that CPUInfo() returns.
    EXPECT_EQ(CPU::GetName(), info.name);
    EXPECT_EQ(CPU::GetNumberOfInstalledCores(), info.installedCores);
    EXPECT_EQ(CPU::GetNumberOfActiveCores(), info.activeCores);
    EXPECT_EQ(CPU::GetTypeID(), info.typeID);
    EXPECT_EQ(CPU::GetClock(), info.clock);
    EXPECT_EQ(CPU::GetArchitectureBits(), info.architectureBits);
    // The scale factors treat the record's clock as hertz: 2000000000 gives 2000 MHz and 2 GHz.
    EXPECT_FLOAT_EQ(CPU::GetClockMhz(), static_cast<float>(info.clock) * 1e-6f);
    EXPECT_FLOAT_EQ(CPU::GetClockGhz(), static_cast<float>(info.clock) * 1e-9f);
#if defined(__linux__)
    // At least one core is demanded only where /proc/cpuinfo can be opened; without it the count
    // is left unchecked.
    if (std::FILE* cpuinfo = std::fopen("/proc/cpuinfo", "r")) {
        std::fclose(cpuinfo);
        EXPECT_GE(info.installedCores, 1);
    }
#endif
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(info.typeID, 2);
    EXPECT_TRUE(info.platformFlag);
    EXPECT_FALSE(info.name.empty());
#endif
#if defined(__x86_64__)
    EXPECT_EQ(info.architectureBits, 64);
#endif
}

// Threads that make the first query at the same moment all get one record.
ZOLVI_CHILD_SCENARIO(cpu_first_query_from_many_threads) {
    const int kThreads = 8;
    std::atomic<int> ready(0);
    std::vector<System::cpu_info_t> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing i while the threads
        // run.
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            // Spins until the last thread has arrived, so that the queries start as close together
            // as possible. Sleeping or blocking here would spread them out.
            while (ready.load() < kThreads) {
            }
            // Each thread writes its own element of a vector that was sized beforehand, so no lock
            // is needed.
            results[i] = System::CPUInfo();
        });
    }
    // All threads must have finished before the results are read.
    for (std::thread& t : threads) t.join();
    for (const System::cpu_info_t& r : results) {
        // Comparing with the first record is enough: if they all match it, they match each other.
        if (r.name != results[0].name || r.installedCores != results[0].installedCores ||
            r.clock != results[0].clock || r.architectureBits != results[0].architectureBits) {
            std::fprintf(stderr, "threads saw different records\n");
            return 1;
        }
    }
    return 0;
}

// Needs a new process, because in this one another test may already have made the first query.
TEST(CPUTest, FirstQueryFromManyThreadsGivesOneRecord) {
    test::ChildResult child = test::runChild("cpu_first_query_from_many_threads");
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

}  // namespace
}  // namespace base
}  // namespace zolvi
