/*
 * Tests reference counting, the owning pointer and the leak report. Counted adds to a global
 * counter when it is destroyed, so a test can tell a deletion from a mere change of the count, and
 * captured log lines show the warnings. The leak report comes when a process exits, so its cases
 * run in child processes and compare what these wrote. Tests that use the counter set it to zero
 * first, since it is shared by the whole program.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "support/child.h"
#include "support/log_capture.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/ref_ptr.h"

namespace zb = zolvi::base;
using zb::ref_ptr;
using zolvi::test::runChild;

namespace {

// Atomic because the last release, and with it the destructor, can happen on whichever thread lets
// go last.
std::atomic<int> g_destroyed{0};

class Counted : public zb::Referenced {
  public:
    Counted() = default;
    Counted(const Counted& other) : Referenced(other), value(other.value) {}
    // Passes the assignment on to the base, which warns but leaves the target's own count as it
    // was; only `value` is taken over.
    Counted& operator=(const Counted& other) {
        Referenced::operator=(other);
        value = other.value;
        return *this;
    }
    // Destroys the object by other means than the last unref.
    void destroyNow() { delete this; }
    int value = 7;

  protected:
    // Protected, so code outside the class can neither delete an object directly nor put one on
    // the stack. It goes away through the last unref or through destroyNow.
    ~Counted() override { ++g_destroyed; }
};

class ReferencedTest : public ::testing::Test {
  protected:
    // Each call gives the lines logged since the previous call, which is why tests can compare the
    // result with just the newest line.
    std::vector<std::string> lines() { return _log.lines(); }
    zolvi::test::LogCapture _log;
};

}  // namespace

TEST(AtomicTest, IncrementDecrementAndReadFollowTheirContracts) {
    unsigned int volatile value = 5;
    EXPECT_EQ(zb::Atomic::Inc32(&value), 5u);  // value before
    EXPECT_EQ(zb::Atomic::Read32(&value), 6u);
    EXPECT_EQ(zb::Atomic::Dec32(&value), 5);  // value after
    unsigned int volatile zero = 0;
    // The stored unsigned value wraps round to 4294967295, but the result is signed and reads -1,
    // so a caller can notice that it went below zero.
    EXPECT_EQ(zb::Atomic::Dec32(&zero), -1);  // below zero reads -1
}

TEST(AtomicTest, ConcurrentIncrementsAreNotLost) {
    unsigned int volatile value = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&value] {
            for (int i = 0; i < 20000; ++i) zb::Atomic::Inc32(&value);
        });
    for (auto& t : threads) t.join();
    // 8 threads with 20000 increments make 160000; a plain ++ could lose some of them.
    EXPECT_EQ(zb::Atomic::Read32(&value), 160000u);
}

TEST_F(ReferencedTest, InstanceCountFollowsConstructionCopyAndDeletion) {
    // Other live objects may already be counted in this process, so the test compares with a
    // starting value instead of zero.
    unsigned int base = zb::Referenced::InstanceCount();
    ref_ptr<Counted> a = new Counted;
    EXPECT_EQ(zb::Referenced::InstanceCount(), base + 1);
    ref_ptr<Counted> b = new Counted(*a);
    EXPECT_EQ(zb::Referenced::InstanceCount(), base + 2);
    a = nullptr;
    b = nullptr;
    EXPECT_EQ(zb::Referenced::InstanceCount(), base);
}

TEST_F(ReferencedTest, CopyWarnsOnceAndStartsAtCountZero) {
    ref_ptr<Counted> original = new Counted;
    original->value = 3;
    // Raises the original's count to 2, so a copy that took over the count would be seen below.
    ref_ptr<Counted> holder2 = original;
    Counted* copy = new Counted(*original);
    EXPECT_EQ(copy->referenceCount(), 0u);
    EXPECT_EQ(copy->value, 3);
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "WARN: Copy constructor not implemented for Referenced objects"});
    *copy = *original;
    EXPECT_EQ(copy->referenceCount(), 0u);
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "WARN: Assignment operator not implemented for Referenced objects"});
    // The copy was held by a raw pointer at count 0. This takes it to 1, and the end of the scope
    // brings it back to 0 and deletes it.
    ref_ptr<Counted> own = copy;  // releases it
}

TEST_F(ReferencedTest, RefPtrOwnershipRules) {
    g_destroyed = 0;
    Counted* raw = new Counted;
    {
        ref_ptr<Counted> a = raw;
        EXPECT_EQ(raw->referenceCount(), 1u);
        // The count is 1 here. Letting go of the old pointer before taking the new one would reach
        // 0 and delete the object that is being assigned.
        a = raw;  // own pointer: unchanged
        ref_ptr<Counted>& alias = a;
        a = alias;
        EXPECT_EQ(raw->referenceCount(), 1u);
        ref_ptr<Counted> b = a;
        EXPECT_EQ(raw->referenceCount(), 2u);
        // A move hands the reference over, so the count stays at 2 and `b` ends up empty.
        ref_ptr<Counted> moved = std::move(b);
        EXPECT_EQ(raw->referenceCount(), 2u);
        EXPECT_FALSE(b.valid());
        EXPECT_EQ(g_destroyed, 0);
    }
    EXPECT_EQ(g_destroyed, 1);  // the last holder deleted it

    // Reassigning to an object only the old one kept alive is safe.
    ref_ptr<Counted> chain = new Counted;
    // The temporary raises the count to 2, so the object survives while the old reference is
    // dropped; once the temporary is gone the count is 1 again.
    chain = ref_ptr<Counted>(chain);
    EXPECT_EQ(chain->referenceCount(), 1u);
}

TEST_F(ReferencedTest, ReleaseAndUnrefNodeleteHandOutWithoutDeleting) {
    g_destroyed = 0;
    ref_ptr<Counted> factory = new Counted;
    // Gives up the reference without deleting: the count falls from 1 to 0 and the caller now has
    // to take charge of the object.
    Counted* handedOut = factory.release();
    EXPECT_FALSE(factory.valid());
    EXPECT_EQ(handedOut->referenceCount(), 0u);
    EXPECT_EQ(g_destroyed, 0);

    handedOut->ref();
    // The count goes 0, 1, 0. A plain unref at this point would have deleted the object.
    handedOut->unref_nodelete();
    EXPECT_EQ(g_destroyed, 0);
    handedOut->unref();  // below zero: not deleted
    EXPECT_EQ(g_destroyed, 0);
    handedOut->ref();  // back to 0; take charge properly
    ref_ptr<Counted> owner = handedOut;
    owner = nullptr;
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(ReferencedTest, DeletingAStillReferencedObjectWritesTwoFatalLines) {
    Counted* obj = new Counted;
    obj->ref();
    obj->ref();
    // Taken while the object is alive, so its deletion must show as one less, although two
    // references were never given back.
    unsigned int base = zb::Referenced::InstanceCount();
    std::ostringstream address;
    // Converts to Referenced first, because the report prints the address of that base part, which
    // need not equal the address of the full object.
    address << static_cast<void*>(static_cast<zb::Referenced*>(obj));
    obj->destroyNow();
    EXPECT_EQ(zb::Referenced::InstanceCount(), base - 1);
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u);
    // rfind with position 0 matches only at the start of the line. The comparison stops before the
    // type name, whose spelling depends on the compiler.
    EXPECT_EQ(
        got[0].rfind("Fatal: deleting still referenced object " + address.str() + " of type '", 0),
        0u)
        << got[0];
    EXPECT_EQ(got[1], "         the final reference count was 2, memory corruption possible.");
}

TEST(ReferencedThreadsTest, ConcurrentHoldersDeleteExactlyOnce) {
    g_destroyed = 0;
    for (int round = 0; round < 20; ++round) {
        ref_ptr<Counted> shared = new Counted;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([copy = shared]() mutable {
                for (int i = 0; i < 2000; ++i) {
                    ref_ptr<Counted> local = copy;
                    ref_ptr<Counted> another = local;
                }
            });
        // Gives up this thread's reference while the workers may still be running, so the last
        // release can fall to any of the five threads. 20 rounds must give exactly 20 deletions:
        // fewer is a leak, more a double delete.
        shared = nullptr;
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(g_destroyed, 20);
}

// --- the leak report at exit ----------------------------------------------------

namespace {
// Raw pointers take no reference and free nothing at exit, so objects stored here are still alive
// when the report is made.
Counted* g_kept[3];
ref_ptr<Counted> g_assignedLater;  // constructed null with the program's statics
}  // namespace

ZOLVI_CHILD_SCENARIO(leak_three) {
    for (Counted*& p : g_kept) p = new Counted;
    return 0;
}

ZOLVI_CHILD_SCENARIO(leak_three_to_stdout) {
    zb::setNotifyOutputBuffer(zb::STDOUT);
    for (Counted*& p : g_kept) p = new Counted;
    return 0;
}

ZOLVI_CHILD_SCENARIO(leak_into_buffer) {
    zb::setNotifyOutputBuffer(zb::BUFFER);
    for (Counted*& p : g_kept) p = new Counted;
    return 0;
}

ZOLVI_CHILD_SCENARIO(release_everything) {
    ref_ptr<Counted> a = new Counted;
    ref_ptr<Counted> b = new Counted(*a);
    g_assignedLater = new Counted;  // released by the static's destructor at exit
    return 0;
}

TEST(LeakReportTest, ProcessWithLiveObjectsGetsOneFatalLine) {
    auto child = runChild("leak_three");
    ASSERT_EQ(child.exitCode, 0) << child.err;
    // No output was selected in this child, so FATAL goes to standard error.
    EXPECT_EQ(child.err, "FATAL: Memory leaks detected. 3 objects not deleted.\n");
    EXPECT_EQ(child.out, "");
}

TEST(LeakReportTest, ReportGoesWhereNotifyFatalPoints) {
    auto toStdout = runChild("leak_three_to_stdout");
    ASSERT_EQ(toStdout.exitCode, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out, "FATAL: Memory leaks detected. 3 objects not deleted.\n");
    auto toBuffer = runChild("leak_into_buffer");
    EXPECT_EQ(toBuffer.exitCode, 0) << toBuffer.err;  // the buffer is still usable at exit
    EXPECT_EQ(toBuffer.err, "");
}

// One object is released only by the destructor of a static, so the report has to come after that
// destructor; otherwise it would count the object as leaked.
TEST(LeakReportTest, ProcessThatReleasedEverythingGetsNoLine) {
    auto child = runChild("release_everything");
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.err.find("Memory leaks"), std::string::npos) << child.err;
    EXPECT_EQ(child.out.find("Memory leaks"), std::string::npos) << child.out;
}

namespace {
struct Base1 : zb::Referenced {
    virtual int kind() const { return 1; }

  protected:
    ~Base1() override = default;
};
struct Derived1 : Base1 {
    explicit Derived1(int v) : value(v) {}
    int kind() const override { return 2; }
    int value;

  protected:
    ~Derived1() override = default;
};
}  // namespace

TEST(RefPtrHelpersTest, MakeRefCastsAndHashShareTheObject) {
    const unsigned int before = zb::Referenced::InstanceCount();
    {
        ref_ptr<Derived1> made = zb::make_ref<Derived1>(42);
        ASSERT_TRUE(made);
        EXPECT_EQ(made->referenceCount(), 1);
        EXPECT_EQ(made->value, 42);

        ref_ptr<Base1> base = made;
        ref_ptr<Derived1> down = zb::static_pointer_cast<Derived1>(base);
        EXPECT_EQ(down, made);
        // The holders are `made`, `base` and `down`. The casts share the object's own count
        // instead of starting a second one.
        EXPECT_EQ(made->referenceCount(), 3);
        EXPECT_EQ(zb::dynamic_pointer_cast<Derived1>(base), made);

        ref_ptr<Base1> plain = zb::make_ref<Base1>();
        EXPECT_FALSE(zb::dynamic_pointer_cast<Derived1>(plain)) << "a Base1 is no Derived1";
        ref_ptr<const Base1> constant = plain;
        EXPECT_EQ(zb::const_pointer_cast<Base1>(constant), plain);

        // Three entries but two objects: `base` and the converted `made` point to the same one, so
        // the set keeps one of them.
        std::unordered_set<ref_ptr<Base1>> set{base, plain, ref_ptr<Base1>(made)};
        EXPECT_EQ(set.size(), 2u);
        EXPECT_EQ(std::hash<ref_ptr<Base1>>()(base), std::hash<Base1*>()(made.get()));
    }
    // The holders, the set and the temporaries are gone with the scope, so a reference kept by a
    // cast or conversion would show up here.
    EXPECT_EQ(zb::Referenced::InstanceCount(), before);
}
