// alloc_fail.h: making the Nth allocation fail, to prove the library's
// out-of-memory paths.
//
// A program linked with alloc_fail.cpp replaces malloc and its companions
// (glibc lets a program do that, and the library, the runtime and the C++
// run-time all allocate through them). While armed, the shim counts every
// allocation of every thread and fails the Nth one with ENOMEM; operator new
// turns that into std::bad_alloc. It also counts the blocks alive, so a
// sweep can see a leak.
//
// Not for sanitizer builds: they replace malloc themselves.
#ifndef ZOLVI_TESTS_SUPPORT_ALLOC_FAIL_H
#define ZOLVI_TESTS_SUPPORT_ALLOC_FAIL_H

#include <functional>
#include <string>

namespace zolvi {
namespace test {

// Fails the `n`th allocation from now (1: the next one) and no other; 0
// disarms. Restarts the count.
void FailNthAllocation(long n);

// Allocations counted since the last FailNthAllocation.
long AllocationsCounted();

// Whether the armed allocation was reached (and failed).
bool AllocationFailureHappened();

// Blocks allocated and not yet freed, counted since the program started.
long LiveAllocations();

struct SweepResult {
    long allocations = 0;  // allocations the operation makes when nothing fails
    long failures = 0;     // runs in which the operation reported a failure
    std::string problem;   // empty when every run behaved; else what went wrong
};

// Runs `operation` once unhindered (it must succeed), then once for each
// N = 1 .. the count it made, with the Nth allocation failing. `operation`
// returns true when it succeeded; when it reports a failure, the calling
// thread's Error must say ENOMEM with a message. After every run no
// descriptor may be left open beyond those of the unhindered run, and no
// Referenced object alive beyond those alive before; the whole sweep is run twice, and the second
// must leave no more blocks alive than the first (a leak grows with every
// sweep, what the runtime keeps for reuse does not).
SweepResult SweepAllocationFailures(const std::function<bool()>& operation,
                                    long maxAllocations = 20000);

}  // namespace test
}  // namespace zolvi

#endif  // ZOLVI_TESTS_SUPPORT_ALLOC_FAIL_H
