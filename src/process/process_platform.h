// process_platform.h: the operating-system side of child processes and
// loadable modules.
//
// Process and DynamicLibrary are written against this header and the
// portable runtime; nothing else in src/process touches the operating system
// directly. A port implements:
//
//  - SpawnChild: start a program with an exact argument vector and an
//    environment, without a shell, and without copying the parent's address
//    space first (a parent with a large heap must start children as fast as
//    a small one). The program is looked up on the caller's search path
//    (PATH) unless it names a directory. The call returns only once the
//    child runs the program or has failed to, and then it answers the
//    failure (the child is gone, collected). The standard streams are
//    connected to the descriptors given; every other descriptor is
//    inherited as the exec rules say (the library's are close-on-exec).
//    On request the child starts with no signal blocked and every signal
//    at its default action (the system's own reserved signals included),
//    and as the leader of a new process group.
//  - the end of a child: waiting for it without collecting it (so that a
//    signal sent meanwhile cannot reach a recycled process id), with or
//    without a bound, and collecting it once it is there. A child handle
//    (a descriptor that becomes readable when the child ends) serves the
//    bounded waits where the system has one; without it a bounded wait
//    polls.
//  - pipes: both ends close-on-exec and numbered above the standard
//    streams, so that connecting one end to a standard stream of the child
//    can never overwrite another. Reads and writes with a time-out; the
//    parent's writing end is made non-blocking for them, its reading end
//    stays blocking (a read with no bound is one system call). A write to a
//    pipe whose reader is gone fails with EPIPE and never raises SIGPIPE
//    (the caller's signal handling is left as it is).
//  - the reaper: a thread, started on request, that collects the children
//    handed to it once they end, so that children nobody waits for leave no
//    zombies. It survives static destruction (it is never torn down), and a
//    fork of the process starts without it.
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
// with the given status, once, instead of running it, so that failures the
// system will not produce on demand (attributes, a pipe, a status query, the
// exec result, the reaper) can be tested.
#ifndef ZOLVI_SRC_PROCESS_PROCESS_PLATFORM_H
#define ZOLVI_SRC_PROCESS_PROCESS_PLATFORM_H

#include <cstddef>
#include <string>

namespace zolvi {
namespace base {
namespace detail {

// ---------------------------------------------------------------------------
// Starting a child

struct SpawnRequest {
    const char* program = nullptr;
    char* const* argv = nullptr;      // null-terminated; argv[0] is what the child sees
    char* const* envp = nullptr;      // null-terminated; null: the caller's environment
    const char* directory = nullptr;  // working directory; null: the caller's
    // The descriptors that become the child's standard input, output and
    // error; -1 leaves the stream as the caller has it.
    int streams[3] = {-1, -1, -1};
    // Standard error becomes a copy of standard output (after that one is
    // connected).
    bool mergeErrorIntoOutput = false;
    // The child starts with an empty signal mask and every signal at its
    // default action; otherwise with the caller's mask and ignored signals.
    bool resetSignals = true;
    // The child leads a new process group, whose id is its process id.
    bool newProcessGroup = false;
};

// Which part of a start failed.
enum class SpawnFailure {
    kAttributes,  // the spawn attributes could not be set up
    kActions,     // the stream and directory actions could not be recorded
    kStart,       // the child could not be made, or could not run the program
};

// Starts the child; *pid is its id. On failure *failure says where.
int SpawnChild(const SpawnRequest& request, int* pid, SpawnFailure* failure);

// 0 when `path` is a directory the caller may enter, else the errno of the
// check (ENOENT, ENOTDIR, EACCES, ...).
int CheckDirectory(const char* path);

// The caller's environment, as the child inherits it.
char* const* CallerEnvironment();

// Opens `path` for a child's stream: for reading, or for writing (created
// with mode 0666 less the umask; truncated unless `append`). The descriptor
// is close-on-exec and above the standard streams.
int OpenStreamFile(const char* path, bool forWriting, bool append, int* fd);

// Opens the null device for reading and writing, as OpenStreamFile does.
int OpenNullDevice(int* fd);

// ---------------------------------------------------------------------------
// The end of a child

enum class EndReason {
    kExited,   // ended by itself; the code is its exit code
    kSignal,   // ended by a signal; the code is the signal number
    kCore,     // ended by a signal that left a core dump
    kUnknown,  // anything else
};

// Blocks until the child `pid` has ended; does not collect it.
int AwaitChildEnd(int pid);

// Opens a child handle of `pid` (the child must not have been collected).
// ENOSYS (or whatever the system says) where there is none.
int OpenChildHandle(int pid, int* handle);

// Blocks until the child has ended or `timeoutMs` milliseconds have passed
// (0: just look); does not collect it. Uses `handle` when it is not -1,
// else polls. *ended says which.
int AwaitChildEndFor(int pid, int handle, int timeoutMs, bool* ended);

// Collects the child if it has ended, without blocking: *ended false when
// it runs on; otherwise its reason and code. ECHILD when it is not (or no
// longer) a child of this process.
int CollectChildEnd(int pid, bool* ended, EndReason* reason, int* code);

// Sends `signal` to the child (which may have ended and not been collected).
int SignalChild(int pid, int signal);

// Sends `signal` to every process of the process group `group`. ESRCH when
// the group has no process (a leader that has ended and is not collected
// still counts).
int SignalProcessGroup(int group, int signal);

// One of the children that AwaitFirstChildEnd waits for.
struct ChildWatch {
    int pid = -1;
    int handle = -1;  // its child handle, or -1
};

// Blocks until one of the `count` children has ended or `timeoutMs`
// milliseconds have passed (-1: no bound, 0: just look); collects none.
// *index is the lowest index of those found ended, or -1 after the time.
// Children with a handle are waited for through it; without one they are
// looked at with a growing pause.
int AwaitFirstChildEnd(const ChildWatch* watches, int count, int timeoutMs, int* index);

// ---------------------------------------------------------------------------
// Pipes

// Opens a pipe: both ends close-on-exec and above the standard streams.
int OpenPipe(int* readEnd, int* writeEnd);

// Makes the parent's writing end non-blocking.
int SetNonBlocking(int fd);

// Reads at most `size` bytes from a blocking reading end, waiting up to
// `timeoutMs` (-1: no bound, 0: no wait) for the first: *got bytes, or *end
// at the end of the stream. ETIMEDOUT when nothing came in time.
int ReadPipe(int fd, void* data, std::size_t size, int timeoutMs, std::size_t* got, bool* end);

// Writes all `size` bytes, waiting up to `timeoutMs` in all for room; *written
// counts what went. ETIMEDOUT when the time passed first, EPIPE when the
// reader is gone (no SIGPIPE is raised for it).
int WritePipe(int fd, const void* data, std::size_t size, int timeoutMs, std::size_t* written);

// The bytes that can be read now.
int AvailableInPipe(int fd, unsigned int* count);

struct PipeWait {
    int fd = -1;
    bool forWriting = false;
    // Set when the pipe can be read (data, or its end) or written (room,
    // or its reader is gone).
    bool ready = false;
};

// Waits up to `timeoutMs` until one of the pipes is ready. ETIMEDOUT when
// none became ready; 0 with none ready after an interruption.
int AwaitPipes(PipeWait* waits, int count, int timeoutMs);

// ---------------------------------------------------------------------------
// The reaper

// A child handed to the reaper. Allocated by the caller before it is needed
// (so that handing over never allocates); the reaper owns and frees it.
struct ReapNode {
    int pid = -1;
    int handle = -1;  // a child handle, or -1
    ReapNode* next = nullptr;
};

// Makes sure the reaper runs: 0, or why it cannot be started.
int StartReaper();

// Gives the child of `node` to the reaper, which collects it once it ends.
// Never blocks or allocates; StartReaper must have succeeded before.
void HandOverForReaping(ReapNode* node) noexcept;

// ---------------------------------------------------------------------------
// Loadable modules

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

// ---------------------------------------------------------------------------
// Test seam

// The steps the seam can make fail.
enum class ProcessStep {
    kAttributes,   // setting up the spawn attributes
    kPipe,         // opening a pipe to a child's stream
    kStart,        // starting the child
    kExecResult,   // learning whether the child runs the program
    kStatus,       // querying or waiting for the child's end
    kReaper,       // starting the reaper
    kChildHandle,  // opening a child handle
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
