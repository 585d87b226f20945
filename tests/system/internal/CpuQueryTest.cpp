/*
 * Feeds made-up processor files to the query that fills System::cpu_info_t and checks the record,
 * then checks that the CPU getters answer from a single cached query. The query takes the root
 * directory as a parameter, so each test builds its machine under a temporary directory. The cache
 * lives as long as the process, so those tests run in a child process, which gets its root through
 * an environment variable and prints key=value lines for the parent to parse.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/child.h"
#include "system/cpu_query.h"
#include "zolvi/base/System.h"

namespace zolvi {
namespace base {
namespace detail {
namespace {

namespace fs = std::filesystem;

// Relative on purpose: it is joined to the temporary root, and a leading slash would make the path
// join drop that root.
const char kCpufreqFile[] = "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";

// The blank line at the end closes the entry, so entries can be joined into a file for several
// processors. The clock is passed as text to keep its exact digits, such as "1200.5".
std::string processorEntry(int index, const std::string& mhz) {
    std::ostringstream entry;
    entry << "processor\t: " << index << "\n"
          << "vendor_id\t: GenuineTest\n"
          << "model name\t: Test CPU @ 2.40GHz\n"
          << "cpu MHz\t\t: " << mhz << "\n"
          << "flags\t\t: fpu vme de pse\n"
          << "\n";
    return entry.str();
}

// A fresh directory that stands for the file-system root of a machine.
class CpuQueryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into this array, so it must be writable and is copied to
        // _root only afterwards.
        char pattern[] = "/tmp/zolvi_cpu_query_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _root = pattern;
    }
    void TearDown() override {
        // With an error code, remove_all reports a failure there and does not throw out of the
        // clean-up.
        std::error_code ignored;
        fs::remove_all(_root, ignored);
    }

    void write(const std::string& relative, const std::string& content) {
        fs::path path = fs::path(_root) / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before a query reads it.
        std::ofstream(path) << content;
    }

    std::string _root;
};

TEST_F(CpuQueryTest, ReadsTheProcessorFiles) {
    struct Case {
        const char* name;
        std::string cpuinfo;  // "" for no file
        std::string maxFreq;  // "" for no file
        int cores;
        long long clock;
    };
    // Clocks are listed in MHz, cpufreq in kHz, and the record holds Hz: 2445.404 becomes
    // 2445404000 and 3500000 becomes 3500000000. Cores are counted from the processor entries
    // alone, so a machine with only the cpufreq file has a clock but 0 cores.
    const Case cases[] = {
        {"two processors at 2400 MHz",
         processorEntry(0, "2400.000") + processorEntry(1, "2400.000"), "", 2, 2400000000ll},
        {"5000 MHz needs more than 32 bits", processorEntry(0, "5000.000"), "", 1, 5000000000ll},
        {"largest listed clock, fractions kept",
         processorEntry(0, "800.000") + processorEntry(1, "2445.404") + processorEntry(2, "1200.5"),
         "", 3, 2445404000ll},
        {"cpufreq maximum wins over the current clocks",
         processorEntry(0, "1200.000") + processorEntry(1, "1200.000"), "3500000\n", 2,
         3500000000ll},
        {"unreadable cpufreq falls back to the listed clocks", processorEntry(0, "2400.000"),
         "not a number\n", 1, 2400000000ll},
        {"only cpufreq", "", "4200000\n", 0, 4200000000ll},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // The cases share one root, so both trees are cleared first; otherwise the "only cpufreq"
        // case would still find the processor entry of the case before it.
        fs::remove_all(fs::path(_root) / "proc", ignored);
        fs::remove_all(fs::path(_root) / "sys", ignored);
        if (!c.cpuinfo.empty()) write("proc/cpuinfo", c.cpuinfo);
        if (!c.maxFreq.empty()) write(kCpufreqFile, c.maxFreq);

        const System::cpu_info_t info = QueryProcessorAt(_root, "x86_64");
        EXPECT_EQ(info.installedCores, c.cores);
        EXPECT_EQ(info.activeCores, c.cores);
        EXPECT_EQ(info.clock, c.clock);
        EXPECT_EQ(info.name, c.cpuinfo.empty() ? "" : "Test CPU @ 2.40GHz");
        EXPECT_EQ(info.architectureBits, 64);
        EXPECT_EQ(info.typeID, kProcessorTypeID);
        EXPECT_EQ(info.platformFlag, kProcessorPlatformFlag);
    }
}

TEST_F(CpuQueryTest, NothingReadableGivesTheZeroRecord) {
    // The empty machine name is what gives 0 address bits; the other tests pass "x86_64" and get
    // 64 even without files.
    const System::cpu_info_t info = QueryProcessorAt(_root, "");
    EXPECT_EQ(info.name, "");
    EXPECT_EQ(info.installedCores, 0);
    EXPECT_EQ(info.activeCores, 0);
    EXPECT_EQ(info.clock, 0);
    EXPECT_EQ(info.architectureBits, 0);
#if defined(__x86_64__) || defined(__i386__)
    // The type and platform flag do not come from the files, so they are set even in an otherwise
    // zero record.
    EXPECT_EQ(info.typeID, 2);
    EXPECT_TRUE(info.platformFlag);
#endif
}

TEST_F(CpuQueryTest, NameBytesAreKeptAsTheyAre) {
    // Only the blanks and tabs at the end are cut. The double space inside stays, and so does the
    // byte 0xFF, which is not valid UTF-8.
    write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Caf\xC3\xA9 \xFF  CPU \t \n");
    EXPECT_EQ(QueryProcessorAt(_root, "x86_64").name, "Caf\xC3\xA9 \xFF  CPU");
}

TEST(CpuQueryMachineTest, AddressWidthOfMachine) {
    // Close names must not be confused: "s390x" is 64 bits wide but "s390" is 32, and an empty
    // name gives 0.
    const std::pair<const char*, int> cases[] = {
        {"x86_64", 64}, {"aarch64", 64}, {"ppc64le", 64}, {"s390x", 64}, {"riscv64", 64},
        {"i686", 32},   {"armv7l", 32},  {"s390", 32},    {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(AddressWidthOfMachine(c.first), c.second);
    }
}

// The child fills the process cache from the fixture under
// ZOLVI_TEST_CPU_ROOT, removes the fixture, and prints what CPU reports.
ZOLVI_CHILD_SCENARIO(cpu_cache_from_fixture) {
    static int queries = 0;
    const std::string root = std::getenv("ZOLVI_TEST_CPU_ROOT");
    // The replacement must be in place before the first CPU call, since that call fills the cache.
    // Root is captured by value, so the function owns its copy.
    SetProcessorQueryForTesting([root] {
        ++queries;
        return QueryProcessorAt(root, "x86_64");
    });
    // This first getter triggers the query while the fixture still exists.
    const long long clock = CPU::GetClock();
    std::error_code ignored;
    fs::remove_all(root, ignored);  // later calls must not look again
    std::printf("clock=%lld\n", clock);
    std::printf("installed=%d\n", CPU::GetNumberOfInstalledCores());
    std::printf("active=%d\n", CPU::GetNumberOfActiveCores());
    // Nine significant digits are enough for a float to survive the trip through text unchanged.
    std::printf("mhz=%.9g\n", CPU::GetClockMhz());
    std::printf("ghz=%.9g\n", CPU::GetClockGhz());
    std::printf("bits=%d\n", CPU::GetArchitectureBits());
    std::printf("type=%d\n", CPU::GetTypeID());
    std::printf("name=%s\n", CPU::GetName().c_str());
    std::printf("info=%d\n", System::CPUInfo().installedCores);
    std::printf("queries=%d\n", queries);
    return 0;
}

// Splits each line at its first '=', so a value may contain more of them. Lines without one are
// skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> parseLines(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

TEST_F(CpuQueryTest, CpuReportsTheCachedRecord) {
    struct Case {
        const char* name;
        std::string cpuinfo;
        long long clock;
        int cores;
        float mhz, ghz;
    };
    const Case cases[] = {
        {"two processors at 2400 MHz",
         processorEntry(0, "2400.000") + processorEntry(1, "2400.000"), 2400000000ll, 2, 2400.0f,
         2.4f},
        {"one at 5000 MHz", processorEntry(0, "5000.000"), 5000000000ll, 1, 5000.0f, 5.0f},
        {"no files", "", 0, 0, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance from the start of the array is the case's index. Every case gets its own
        // directory because the child deletes the one it is given.
        const std::string root = _root + "/" + std::to_string(&c - cases);
        fs::create_directories(root);
        if (!c.cpuinfo.empty()) {
            fs::create_directories(root + "/proc");
            std::ofstream(root + "/proc/cpuinfo") << c.cpuinfo;
        }
        // A new process per case starts with an empty cache; in one process the second case would
        // get the record of the first.
        test::ChildResult child =
            test::runChild("cpu_cache_from_fixture", {"ZOLVI_TEST_CPU_ROOT=" + root});
        ASSERT_EQ(child.exitCode, 0) << child.err;
        std::map<std::string, std::string> got = parseLines(child.out);
        EXPECT_EQ(std::stoll(got["clock"]), c.clock);
        EXPECT_EQ(std::stoi(got["installed"]), c.cores);
        EXPECT_EQ(std::stoi(got["active"]), c.cores);
        EXPECT_EQ(std::stoi(got["info"]), c.cores);
        EXPECT_FLOAT_EQ(std::stof(got["mhz"]), c.mhz);
        EXPECT_FLOAT_EQ(std::stof(got["ghz"]), c.ghz);
        EXPECT_EQ(std::stoi(got["bits"]), 64);
        EXPECT_EQ(std::stoi(got["type"]), kProcessorTypeID);
        EXPECT_EQ(got["name"], c.cpuinfo.empty() ? "" : "Test CPU @ 2.40GHz");
        // Ten getter calls in the child, yet one query: the cache also holds when the record is
        // empty, as in the "no files" case.
        EXPECT_EQ(got["queries"], "1");
    }
}

}  // namespace
}  // namespace detail
}  // namespace base
}  // namespace zolvi
