// process_internal.h: what the parts of Process share.
//
// ProcessStart.cpp starts a child into a ChildRecord, ProcessWait.cpp waits
// for, signals and collects it, ProcessRun.cpp drives a child to its end
// for Process::Run, and ProcessPipe.cpp is the parent's end of a pipe to
// one of its standard streams.
//
// The end of a child is awaited without collecting it and then collected
// under the record's lock, and signals are sent under the same lock only to
// a child not yet collected: until it is collected its id (and, for a child
// that leads a process group, the group's id) cannot be given to another
// process, so a signal sent from one thread while another waits never
// reaches a stranger.
#ifndef ZOLVI_SRC_PROCESS_PROCESS_INTERNAL_H
#define ZOLVI_SRC_PROCESS_PROCESS_INTERNAL_H

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/descriptor.h"
#include "process/process_platform.h"
#include "zolvi/base/Process.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace detail {

// The parent's end of one pipe, shared by the copies of a ProcessPipe.
class PipeChannel {
  public:
    PipeChannel(int descriptor, bool writing) : fd(descriptor), forWriting(writing) {}
    ~PipeChannel() { CloseDescriptor(fd); }
    PipeChannel(const PipeChannel&) = delete;
    PipeChannel& operator=(const PipeChannel&) = delete;

    void close() {
        CloseDescriptor(fd);
        fd = -1;
    }

    int fd;
    const bool forWriting;
    bool end = false;
    int timeout = -1;
};

// The started child, shared by the copies of a Process.
class ChildRecord {
  public:
    ChildRecord() = default;
    ~ChildRecord();
    ChildRecord(const ChildRecord&) = delete;
    ChildRecord& operator=(const ChildRecord&) = delete;

    std::mutex lock;
    int pid = -1;  // set once the child runs, then never changed
    // The child leads a process group of its own (whose id is its pid):
    // signals go to the group, and the child is collected by a wait only,
    // so that the group's id stays reserved until then.
    bool ownGroup = false;  // set with pid, then never changed
    // A child handle for bounded waits, opened by the first; -1 without.
    int handle = -1;           // guarded by lock
    bool handleTried = false;  // guarded by lock
    // Collected: the child is gone and its id free for others. Taken: a
    // wait has given the end to its caller.
    bool collected = false;                  // guarded by lock
    bool taken = false;                      // guarded by lock
    EndReason reason = EndReason::kUnknown;  // guarded by lock
    int code = 0;                            // guarded by lock
    // Present when the child is to be reaped once released.
    std::unique_ptr<ReapNode> reapNode;
    ref_ptr<ProcessPipe> pipes[3];

    // Gives `stream` a pipe whose parent end is `channel`.
    void makePipe(int stream, std::shared_ptr<PipeChannel> channel) {
        pipes[stream] = new ProcessPipe(std::move(channel));
    }
};

// ---------------------------------------------------------------------------
// Reports shared by the parts

extern const char kProcessTimedOut[];

// A platform-failure report whose message text may need memory; when there
// is none, the failure is reported as running out of it.
void reportProcessFailure(const char* message, int status, const char* whatWithoutMemory) noexcept;

// "Could not determine status of process." with `status`.
void reportStatusFailure(int status) noexcept;

// The status report for a child whose end is gone already (ECHILD).
void reportEndSeen() noexcept;

// An object made by a subclass whose start failed holds no child; by rule
// nothing is logged for it (EINVAL).
void reportNoChild() noexcept;

// ---------------------------------------------------------------------------
// Starting

// Starts the child; null (after the report) when it did not start. Throws
// std::bad_alloc when memory runs out, always before the child exists.
std::shared_ptr<ChildRecord> startChild(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const Process::Options& options);

// ---------------------------------------------------------------------------
// Waiting, signalling and collecting

enum class Await { kEnded, kTimedOut, kFailed };

// Waits up to `timeoutMs` (-1: no bound) until the child has ended. With
// `collect`, its end is then in the record (collected); without, the child
// is left uncollected, so that its id and its group are still its own.
// Reports failures; a time-out is left to the caller.
Await awaitEnd(ChildRecord& record, int timeoutMs, bool collect = true);

// Gives the collected end to the caller, once: the status as wait() gives
// it, with *exitCode set; the status report the second time.
Process::ExitStatus takeEnd(ChildRecord& record, int* exitCode);

// Sends `signal` to the child, or to its group when it leads one. A child
// not in a group of its own that has ended is not signalled; a group is
// signalled until its leader is collected. *ended true when nothing was
// sent for that reason.
int signalUnlessEnded(ChildRecord& record, int signal, bool* ended);

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_PROCESS_PROCESS_INTERNAL_H
