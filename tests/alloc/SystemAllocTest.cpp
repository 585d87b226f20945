// Out-of-memory paths of the system information and utilities: user
// lookups, identifiers, the clock, the text helpers and the processor
// description.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "support/alloc_fail.h"
#include "support/child.h"
#include "support/descriptors.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/StringUtils.h"
#include "zolvi/base/System.h"
#include "zolvi/base/Time.h"
#include "zolvi/base/User.h"
#include "zolvi/base/Uuid.h"
#include "zolvi/base/ref_ptr.h"

using namespace zolvi::base;
using zolvi::test::SweepAllocationFailures;
using zolvi::test::SweepResult;

namespace {

void printCounts(const char* operation, const SweepResult& result) {
    std::printf("[  SWEEP   ] %s: %ld allocations, %ld reported failures\n", operation,
                result.allocations, result.failures);
}

}  // namespace

TEST(SystemAllocTest, UserLookups) {
    SweepResult home = SweepAllocationFailures([] { return !User::GetHomeDirectory().empty(); });
    printCounts("User::GetHomeDirectory", home);
    EXPECT_EQ(home.problem, "");
    EXPECT_GT(home.allocations, 0);
    EXPECT_GT(home.failures, 0);

    SweepResult group = SweepAllocationFailures([] { return !User::GetGroupString().empty(); });
    printCounts("User::GetGroupString", group);
    EXPECT_EQ(group.problem, "");
    EXPECT_GT(group.failures, 0);
}

TEST(SystemAllocTest, UuidToString) {
    SweepResult result = SweepAllocationFailures([] {
        Uuid id;
        return id.toString().size() == 36;
    });
    printCounts("Uuid() and toString", result);
    EXPECT_EQ(result.problem, "");
    EXPECT_GT(result.allocations, 0);
    EXPECT_GT(result.failures, 0);
}

TEST(SystemAllocTest, TimeFormatting) {
    // The texts fit in a string's own storage: only the stopwatch object
    // itself is allocated, and that is the test's own allocation.
    SweepResult result = SweepAllocationFailures([] {
        ref_ptr<Time> watch = make_ref<Time>();
        if (!watch) return true;
        watch->start();
        const bool texts = Time::GetGMT().size() == 8 && Time::GetLocal().size() == 8;
        watch->stop();
        return texts && Time::GetHours() < 24;
    });
    printCounts("Time stopwatch, GetGMT and GetLocal", result);
    EXPECT_EQ(result.problem, "");
}

TEST(SystemAllocTest, StringUtilsSplitAndNarrow) {
    const std::string text =
        "a first field longer than a short string,a second one just as long;;and a third";
    const std::vector<std::string> before = {"kept when memory runs out"};
    bool outChanged = false;
    SweepResult split = SweepAllocationFailures([&] {
        std::vector<std::string> out;
        try {
            out = before;
        } catch (const std::bad_alloc&) {
            return true;  // the test's own allocation
        }
        const unsigned int fields = StringUtils::Split(text, ",;", out);
        if (fields == 0) {
            outChanged = outChanged || out != before;
            return false;
        }
        return fields == 3 && out.size() == 3;
    });
    printCounts("StringUtils::Split", split);
    EXPECT_EQ(split.problem, "");
    EXPECT_FALSE(outChanged) << "a failed Split changed its output";
    EXPECT_GT(split.allocations, 0);
    EXPECT_GT(split.failures, 0);

    const String16 wide(200, 0x41);
    SweepResult narrow = SweepAllocationFailures([&] {
        std::string out;
        StringUtils::WString2String(out, wide);
        return out.size() == wide.size();
    });
    printCounts("StringUtils::WString2String", narrow);
    EXPECT_EQ(narrow.problem, "");
    EXPECT_GT(narrow.failures, 0);
}

// Replace and the UTF conversions: each allocation fails in turn; a run
// either succeeds with the whole result or fails with ENOMEM and leaves the
// output as it was.
TEST(SystemAllocTest, StringUtilsReplaceAndConversions) {
    const std::string text = "a long text, long enough to need memory of its own: Ελληνικά 😀";
    const String16 wide(120, 0x3A3);
    bool outChanged = false;
    SweepResult replace = SweepAllocationFailures([&] {
        const std::string replaced = StringUtils::Replace(text, "long", "longer");
        const String16 replaced16 =
            StringUtilsTempl<String16>::Replace(wide, String16{0x3A3}, String16{0x3C3, 0x3C3});
        return replaced.size() == text.size() + 4 && replaced16.size() == 240;
    });
    printCounts("StringUtils::Replace", replace);
    EXPECT_EQ(replace.problem, "");
    EXPECT_GT(replace.failures, 0);

    SweepResult convert = SweepAllocationFailures([&] {
        String16 out16;
        std::string out8;
        try {
            out16.assign(3, 'x');
            out8.assign(40, 'y');
        } catch (const std::bad_alloc&) {
            return true;  // the test's own allocations
        }
        if (!StringUtils::Utf8ToUtf16(out16, text)) {
            outChanged = outChanged || out16 != String16(3, 'x');
            return false;
        }
        if (!StringUtils::Utf16ToUtf8(out8, out16, StringUtils::REPLACE_INVALID)) {
            outChanged = outChanged || out8 != std::string(40, 'y');
            return false;
        }
        return out8 == text;
    });
    printCounts("StringUtils::Utf8ToUtf16 and Utf16ToUtf8", convert);
    EXPECT_EQ(convert.problem, "");
    EXPECT_GT(convert.failures, 0);
    EXPECT_FALSE(outChanged) << "a failed conversion changed its output";
}

TEST(SystemAllocTest, CachedProcessorDescription) {
    const std::string name = CPU::GetName();
    SweepResult result = SweepAllocationFailures([&] {
        const System::cpu_info_t info = System::CPUInfo();
        return info.name == name && CPU::GetName() == name && CPU::GetNumberOfInstalledCores() > 0;
    });
    printCounts("System::CPUInfo and CPU::GetName (cached)", result);
    EXPECT_EQ(result.problem, "");
    // A short name fits in the string itself and needs no allocation.
    if (name.size() > 15) {
        EXPECT_GT(result.failures, 0);
    }
}

// The first query of the processor, with its Nth allocation failing for
// N = 1, 2, ... until one runs unhindered: each failed query reports ENOMEM,
// leaves no descriptor open and no cache filled (the next call queries
// again). Prints "allocations <n> name <name>" at the end.
ZOLVI_CHILD_SCENARIO(alloc_first_processor_query) {
    setNotifyLevel(FATAL);
    const size_t descriptors = zolvi::test::OpenDescriptors().size();
    for (long n = 1; n <= 200000; ++n) {
        Error::Clear();
        zolvi::test::FailNthAllocation(n);
        const int cores = CPU::GetNumberOfInstalledCores();
        const bool failed = zolvi::test::AllocationFailureHappened();
        zolvi::test::FailNthAllocation(0);
        if (zolvi::test::OpenDescriptors().size() > descriptors) return 2;
        // A failed allocation that the query could do without (a stream
        // buffer, say) leaves a complete answer, which is then cached.
        if (!failed || cores > 0) {
            std::string name = CPU::GetName();
            std::printf("allocations %ld name %s", failed ? n : n - 1, name.c_str());
            return cores > 0 ? 0 : 3;
        }
        if (Error::LastCode() != ENOMEM || Error::LastMessage().empty()) return 4;
    }
    return 6;
}

TEST(SystemAllocTest, FirstProcessorQuery) {
    zolvi::test::ChildResult child = zolvi::test::runChild("alloc_first_processor_query");
    ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
    const std::string prefix = "allocations ";
    ASSERT_EQ(child.out.compare(0, prefix.size(), prefix), 0) << child.out;
    const long allocations = std::stol(child.out.substr(prefix.size()));
    std::printf("[  SWEEP   ] first System::CPUInfo (processor query): %ld allocations\n",
                allocations);
    EXPECT_GT(allocations, 0);
    EXPECT_EQ(child.out.substr(child.out.find(" name ") + 6), CPU::GetName());
}
