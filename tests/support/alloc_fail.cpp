/*
 * Puts counting versions of malloc and its companions in front of glibc's own, and builds on them
 * a sweep that fails one allocation of an operation after another. The allocators ask a shared
 * countdown whether the present call is the one to fail, and otherwise pass it on and keep a
 * balance of live blocks. The sweep warms the operation up, learns how many allocations it makes,
 * then runs it twice over with each of them failing and compares the balances. The counters belong
 * to the whole process, so allocations of other threads while armed shift which one fails.
 */
#include "support/alloc_fail.h"

#include <errno.h>
#include <malloc.h>
#include <stddef.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "support/descriptors.h"
#include "support/run_kind.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/Referenced.h"

extern "C" {
// glibc's own entry points, declared by hand. Calling them, not the public names, keeps the
// replacements from calling themselves.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* ptr);
}

namespace {

// 0 is disarmed, a positive number is the allocation to fail, and -1 counts without failing, since
// the count starts at 1 and does not meet it.
std::atomic<long> g_target{0};
std::atomic<long> g_counted{0};
std::atomic<bool> g_happened{false};
// Not reset by arming, so it is of use as a difference between two moments.
std::atomic<long> g_live{0};

// With target 3, calls 1 and 2 pass, call 3 fails and call 4 passes again, as its number no longer
// matches. fetch_add gives threads distinct numbers, so a target is hit once. Nothing here may
// allocate, or it would re-enter malloc.
inline bool failThisOne() {
    long target = g_target.load(std::memory_order_relaxed);
    if (target == 0) return false;
    long n = g_counted.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != target) return false;
    g_happened.store(true, std::memory_order_relaxed);
    return true;
}

inline void* counted(void* ptr) {
    if (ptr) g_live.fetch_add(1, std::memory_order_relaxed);
    return ptr;
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    if (failThisOne()) {
        errno = ENOMEM;
        return nullptr;
    }
    return counted(__libc_malloc(size));
}

void* calloc(size_t count, size_t size) {
    if (failThisOne()) {
        errno = ENOMEM;
        return nullptr;
    }
    // An overflowing product is refused by glibc's calloc, and the null it gives is not counted as
    // a block.
    return counted(__libc_calloc(count, size));
}

void* realloc(void* ptr, size_t size) {
    // Handed to malloc, which counts the call and the new block; doing either here as well would
    // count twice.
    if (!ptr) return malloc(size);
    if (size == 0) {
        free(ptr);
        return nullptr;
    }
    if (failThisOne()) {
        errno = ENOMEM;
        return nullptr;
    }
    // The block is replaced or resized, so the number of live blocks stays the same and counted()
    // is left out. On failure the old block stays valid and counted.
    return __libc_realloc(ptr, size);
}

void free(void* ptr) {
    // Null was not counted when it was handed out, so it must not lower the balance.
    if (!ptr) return;
    g_live.fetch_sub(1, std::memory_order_relaxed);
    __libc_free(ptr);
}

void* memalign(size_t alignment, size_t size) {
    if (failThisOne()) {
        errno = ENOMEM;
        return nullptr;
    }
    return counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** result, size_t alignment, size_t size) {
    // The alignment must be a multiple of the pointer size and a power of two. On a 64-bit system
    // 24 passes the first test but 24 & 23 is 16, so it is refused; 32 & 31 is 0 and passes.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* ptr = memalign(alignment, size);
    if (!ptr) return ENOMEM;
    *result = ptr;
    return 0;
}

}  // extern "C"

namespace zolvi {
namespace test {

void FailNthAllocation(long n) {
    // Disarmed first and armed last, so that another thread allocating in between is not measured
    // against a half-reset state.
    g_target.store(0);
    g_counted.store(0);
    g_happened.store(false);
    g_target.store(n);
}

long AllocationsCounted() { return g_counted.load(); }

bool AllocationFailureHappened() { return g_happened.load(); }

long LiveAllocations() { return g_live.load(); }

namespace {

// Counts the allocations of one unhindered run: armed at a number never
// reached.
long countAllocations(const std::function<bool()>& operation, bool* ok) {
    FailNthAllocation(-1);
    *ok = operation();
    // Must be read before disarming, which sets the count back to 0.
    long count = AllocationsCounted();
    FailNthAllocation(0);
    return count;
}

bool sweepOnce(const std::function<bool()>& operation, long count, size_t descriptors,
               unsigned int objects, SweepResult* result) {
    for (long n = 1; n <= count; ++n) {
        base::Error::Clear();
        FailNthAllocation(n);
        // The operation may still succeed with an allocation refused, if it can do without it;
        // just a reported failure has its error checked.
        bool ok = operation();
        // Disarmed before the message is built and the checks run, as these allocate too and could
        // meet the armed number.
        FailNthAllocation(0);
        std::ostringstream where;
        where << "allocation " << n << " of " << count << ": ";
        if (!ok) {
            ++result->failures;
            if (base::Error::LastCode() != ENOMEM) {
                where << "failed with code " << base::Error::LastCode() << " ("
                      << base::Error::LastMessage() << "), not ENOMEM";
                result->problem = where.str();
                return false;
            }
            if (base::Error::LastMessage().empty()) {
                where << "failed without a message";
                result->problem = where.str();
                return false;
            }
        }
        // Fewer descriptors than before are accepted; the check is for growth alone.
        if (OpenDescriptors().size() > descriptors) {
            where << "left a descriptor open";
            result->problem = where.str();
            return false;
        }
        if (base::Referenced::InstanceCount() > objects) {
            where << "left " << (base::Referenced::InstanceCount() - objects)
                  << " objects alive";
            result->problem = where.str();
            return false;
        }
    }
    return true;
}

}  // namespace

SweepResult SweepAllocationFailures(const std::function<bool()>& operation,
                                    long maxAllocations) {
    SweepResult result;
    bool ok = false;
    // Two warm-up runs: what the runtime and the C++ run-time set up once
    // (thread streams, caches, the runtime's free lists) is in place after
    // them.
    countAllocations(operation, &ok);
    // The second run overwrites both the count and `ok` of the first, so one-time set-up is not
    // part of the number swept.
    result.allocations = countAllocations(operation, &ok);
    if (!ok) {
        result.problem = "the operation fails even when no allocation does";
        return result;
    }
    // An operation making 25000 allocations under a limit of 20000 has its first 20000 tried.
    if (result.allocations > maxAllocations) result.allocations = maxAllocations;
    const size_t descriptors = OpenDescriptors().size();
    const unsigned int objects = base::Referenced::InstanceCount();
    if (!sweepOnce(operation, result.allocations, descriptors, objects, &result)) return result;
    // The baseline comes after a full sweep, so what the failure paths set up once is already in
    // it and does not look like a leak.
    const long liveAfterFirst = LiveAllocations();
    long failuresFirst = result.failures;
    if (!sweepOnce(operation, result.allocations, descriptors, objects, &result)) return result;
    const long liveAfterSecond = LiveAllocations();
    // sweepOnce adds to the same field both times: 30 failures in each sweep would read 60, and
    // the saved value brings back 30.
    result.failures = failuresFirst;
    // With EINTR and short counts injected into the I/O, the two sweeps'
    // runs take different paths (another retry, a record read in more
    // pieces), and what the caches keep after them (the runtime's free
    // lists, a buffer of a size not asked for before) differs with no leak
    // behind it. The comparison is made where the runs repeat exactly: in
    // the suite without injection.
    if (!InjectingIo() && liveAfterSecond > liveAfterFirst) {
        std::ostringstream text;
        text << "a second sweep left " << (liveAfterSecond - liveAfterFirst)
             << " more blocks allocated than the first: a failure path leaks";
        result.problem = text.str();
    }
    return result;
}

}  // namespace test
}  // namespace zolvi
