/*
 * Exercises MemoryPool through ref_ptr handles: allocate, drop handles in a chosen order, then use
 * what is left. Assigning nullptr to a ref_ptr gives up its reference, which lets a test end a
 * pool's life at an exact point between two checks. Each test makes its own pools, and only one
 * case borrows the process pool, as a parent.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "zolvi/base/Base.h"
#include "zolvi/base/MemoryPool.h"
#include "zolvi/base/ref_ptr.h"

namespace zb = zolvi::base;
using zb::MemoryPool;
using zb::ref_ptr;

TEST(MemoryPoolTest, AllocGivesDistinctWritableBlocks) {
    struct Case {
        const char* name;
        ref_ptr<MemoryPool> pool;
    };
    ref_ptr<MemoryPool> parent = new MemoryPool;
    // The cast makes the null a MemoryPool pointer, while the last case passes the untyped pointer
    // that Base returns. The cases are declared after their parent, so they are destroyed before
    // it.
    Case cases[] = {
        {"top-level", new MemoryPool},
        {"null parent object", new MemoryPool(static_cast<MemoryPool*>(nullptr))},
        {"child of object", new MemoryPool(parent.get())},
        {"child of process pool", new MemoryPool(zb::Base::GetMemoryPool())},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.pool->getPoolImpl(), nullptr);
        void* a = c.pool->alloc(16);
        void* b = c.pool->alloc(16);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(a, b);
        std::memset(a, 0xAB, 16);
        std::memset(b, 0xCD, 16);
        // Read after the second block was filled: if the two overlapped at this byte, it would now
        // be 0xCD.
        EXPECT_EQ(static_cast<unsigned char*>(a)[15], 0xAB);
        // 1 << 20 is 1 MiB, filled to its end, so a large request must be usable in full like the
        // 16-byte ones.
        void* big = c.pool->alloc(1 << 20);
        ASSERT_NE(big, nullptr);
        std::memset(big, 1, 1 << 20);
    }
}

TEST(MemoryPoolTest, CopiesShareOnePoolReleasedOnce) {
    ref_ptr<MemoryPool> original = new MemoryPool;
    ref_ptr<MemoryPool> copy = new MemoryPool(*original);
    EXPECT_EQ(copy->getPoolImpl(), original->getPoolImpl());
    void* block = copy->alloc(64);
    original = nullptr;  // the copy still holds the pool
    std::memset(block, 0, 64);
    EXPECT_NE(copy->alloc(8), nullptr);

    // This object starts with a pool of its own, so the assignment has to replace that pool with
    // the shared one.
    ref_ptr<MemoryPool> other = new MemoryPool;
    *other = *copy;
    EXPECT_EQ(other->getPoolImpl(), copy->getPoolImpl());
}

TEST(MemoryPoolTest, ChildOfADestroyedParentReadsNullInsteadOfFreedMemory) {
    ref_ptr<MemoryPool> parent = new MemoryPool;
    ref_ptr<MemoryPool> child = new MemoryPool(parent.get());
    ASSERT_NE(child->alloc(16), nullptr);
    parent = nullptr;  // destroys the child's pool with it
    EXPECT_EQ(child->getPoolImpl(), nullptr);
    EXPECT_EQ(child->alloc(16), nullptr);
    child = nullptr;  // and nothing is destroyed twice
}

namespace {
// Gives the test a public way to call create_mp. The destructor is protected, so objects must live
// on the heap and go away through their reference count.
class RecreatingPool : public MemoryPool {
  public:
    void recreate(void* parent) { create_mp(parent); }

  protected:
    ~RecreatingPool() override = default;
};
}  // namespace

TEST(MemoryPoolTest, RecreatingKeepsEarlierBlocksValid) {
    ref_ptr<RecreatingPool> pool = new RecreatingPool;
    char* first = static_cast<char*>(pool->alloc(32));
    std::strcpy(first, "still here");
    void* before = pool->getPoolImpl();
    // The first block lives in the old pool, so that pool has to outlive its replacement. Because
    // it is still alive, the new pool cannot reuse its address, and comparing the two pointers is
    // meaningful.
    pool->recreate(before);  // a child of the pool it replaces
    EXPECT_NE(pool->getPoolImpl(), before);
    EXPECT_NE(pool->alloc(32), nullptr);
    EXPECT_STREQ(first, "still here");
}

TEST(MemoryPoolTest, ThreadsUseTheirOwnPoolsAtTheSameTime) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) {
                ref_ptr<MemoryPool> pool = new MemoryPool;
                ref_ptr<MemoryPool> child = new MemoryPool(pool.get());
                // Each round destroys the child before its parent, as locals go in reverse order.
                // A null from alloc would crash in memset, so reaching the end of the test is the
                // check: 8 threads, 500 rounds and 20 blocks make 80,000 allocations.
                for (int k = 0; k < 20; ++k) std::memset(child->alloc(256), k, 256);
            }
        });
    }
    for (auto& t : threads) t.join();
    SUCCEED();
}
