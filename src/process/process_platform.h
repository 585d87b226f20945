// process_platform.h: the operating-system side of child processes and
// loadable modules.
//
// Process and DynamicLibrary are written against the portable runtime; what
// it does not offer lives behind this header, and nothing else in
// src/process touches the operating system directly. A port implements:
//
//  - an exec report channel: the runtime starts a child and returns before
//    the child has replaced itself with the program, so a program that
//    cannot be run would look started. The channel is a pair of
//    descriptors, both close-on-exec, opened before the child is started.
//    The child writes its failure status to the write end when it cannot
//    run the program; a successful exec closes the child's copy on its own.
//    The parent closes its write end once the child exists and reads the
//    read end to its end: nothing read means the program runs.
//    SendExecFailure runs in the child between fork and exec, so it may use
//    async-signal-safe calls only.
//  - FindSymbol: look a symbol up in a loaded module from any thread at
//    once, writing nothing shared.
//  - ClassifyLoadFailure: tell from the loader's text for a refused
//    candidate, and errno as the load left it, whether no such file was
//    found, memory ran out, or a file was found and refused (bad format, a
//    missing dependency, an unresolved symbol). It must not allocate.
//
// Every function returns 0 on success or an errno value (which the failure
// report accepts as a status), never throws, retries EINTR, and releases
// every descriptor it opened on every path.
//
// Test seam: FailNextForTesting makes the next call of the named step fail
// with the given status, once, instead of running it. The steps cover the
// runtime calls of Process as well, so that failures the system will not
// produce on demand (attribute creation, a status query) can be tested.
#ifndef ZOLVI_SRC_PROCESS_PROCESS_PLATFORM_H
#define ZOLVI_SRC_PROCESS_PROCESS_PLATFORM_H

#include <string>

namespace zolvi {
namespace base {
namespace detail {

// Opens the exec report channel: *readEnd and *writeEnd, both close-on-exec.
// On failure both are -1.
int OpenExecReport(int* readEnd, int* writeEnd);

// In the child, between fork and exec: writes `status` to the channel.
void SendExecFailure(int writeEnd, int status);

// In the parent, after closing its write end: reads the channel to its end.
// *childStatus is 0 when the child ran the program, else the status it sent.
// A channel that cannot be read counts as a program that runs.
int ReceiveExecResult(int readEnd, int* childStatus);

// The address of `symbol` in the module behind `osHandle` (the loader's own
// handle of the module), or null when the module does not export it.
void* FindSymbol(void* osHandle, const std::string& symbol);

// Why the loader refused a candidate.
enum class LoadRefusal {
    kNotFound,  // no file of that name where the loader looked
    kNoMemory,  // memory ran out while loading
    kRefused,   // a file was found but does not load
};

// Classifies the loader's text `loaderText` for the refused `candidate`;
// `error` is errno right after the load (set to 0 before it).
LoadRefusal ClassifyLoadFailure(const std::string& candidate, const char* loaderText, int error);

// The steps the seam can make fail.
enum class ProcessStep {
    kAttributes,     // creating the process attributes
    kReportChannel,  // opening the exec report channel
    kStart,          // starting the child
    kStatus,         // querying or waiting for the child's end
};

// Makes the next `step` fail with `status` (an APR status or errno), once.
// Not synchronised with the calls it affects: set it while no other thread
// starts or queries a process.
void FailNextForTesting(ProcessStep step, int status);

// The failure injected for `step` (consumed by this call), or 0.
int TakeInjectedFailure(ProcessStep step);

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_PROCESS_PROCESS_PLATFORM_H
