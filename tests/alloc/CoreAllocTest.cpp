// Out-of-memory paths of the core: pools, the log and its handler.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/alloc_fail.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/MemoryPool.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/ref_ptr.h"

using namespace zolvi::base;
using zolvi::test::FailNthAllocation;
using zolvi::test::SweepAllocationFailures;

TEST(AllocShimTest, FailsExactlyTheArmedAllocation) {
    FailNthAllocation(2);
    void* first = std::malloc(16);
    void* second = std::malloc(16);
    void* third = std::malloc(16);
    // The three pointers are judged only after this call, so that no allocation made by the
    // assertions can fall among the counted ones. Arming with 2 must fail the second malloc alone;
    // the third has to work again.
    FailNthAllocation(0);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    std::free(first);
    std::free(third);
}

TEST(CoreAllocTest, MemoryPoolCreateAndAlloc) {
    auto result = SweepAllocationFailures([] {
        ref_ptr<MemoryPool> pool = make_ref<MemoryPool>();
        if (!pool) return true;  // the test's own allocation
        if (!pool->getPoolImpl()) return false;
        // Large enough that the pool must ask for memory.
        return pool->alloc(64 * 1024) != nullptr;
    });
    EXPECT_EQ(result.problem, "");
    EXPECT_GT(result.allocations, 0);
    // The lambda returns false only when the pool lacks its implementation or alloc gives null, so
    // a count above zero shows that the sweep got past make_ref.
    EXPECT_GT(result.failures, 0);
}

namespace {
void countLines(NotifySeverity, const std::string& line, void* context) {
    if (!line.empty()) ++*static_cast<int*>(context);
}
}  // namespace

TEST(CoreAllocTest, HandlerLinesWhenMemoryRunsOut) {
    int lines = 0;
    setNotifyHandler(&countLines, &lines);
    auto result = SweepAllocationFailures([] {
        notify(NOTICE) << "NOTICE: a line of some length, " << 42 << ", to route" << std::endl;
        return true;
    });
    // The handler holds a pointer to the local counter, so it is taken out before the test
    // returns.
    setNotifyHandler(nullptr);
    EXPECT_EQ(result.problem, "");
    EXPECT_GT(lines, 0);
}
