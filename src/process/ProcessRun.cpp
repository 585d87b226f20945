// ProcessRun.cpp: Process::Run, a child driven from its start to its end:
// its input fed and its output collected as they can move, without ever
// blocking on a full pipe, within a bound.
#include <signal.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/monotonic_clock.h"
#include "core/report.h"
#include "process/process_internal.h"
#include "process/process_platform.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/Process.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {

namespace {

using detail::Await;
using detail::ChildRecord;
using detail::PipeChannel;

const char kOutputTimedOut[] = "WARN: Process output did not end within the time-out";

// The milliseconds from now to `deadline` (on the monotonic clock), rounded
// up so that a wait never ends before it.
int millisecondsLeft(std::int64_t deadline) {
    const std::int64_t left = (deadline - detail::MonotonicNanos() + 999999) / 1000000;
    return left <= 0 ? 0 : left > 1000000000 ? 1000000000 : static_cast<int>(left);
}

}  // namespace

Process::RunResult Process::Run(const std::string& program, const std::vector<std::string>& args,
                                const Options& options, const std::string& input,
                                int timeoutMilliseconds) {
    RunResult result;
    ref_ptr<Process> child;
    try {
        Options runOptions(options);
        runOptions.standardInput = STREAM_PIPE;
        runOptions.standardOutput = STREAM_PIPE;
        child = Create(program, args, runOptions);
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not run process");
        return result;
    }
    if (!child) return result;

    ChildRecord& record = *child->_child;
    const bool bounded = timeoutMilliseconds >= 0;
    const std::int64_t deadline =
        detail::MonotonicNanos() + std::int64_t(bounded ? timeoutMilliseconds : 0) * 1000000;
    PipeChannel* in = record.pipes[0]->_channel.get();
    PipeChannel* out = record.pipes[1]->_channel.get();
    PipeChannel* err = record.pipes[2] ? record.pipes[2]->_channel.get() : nullptr;
    std::string* sinks[3] = {nullptr, &result.output, &result.errorOutput};
    PipeChannel* channels[3] = {in, out, err};
    std::size_t fed = 0;
    if (input.empty()) in->close();

    bool timedOut = false;
    bool failed = false;
    try {
        constexpr std::size_t kChunk = 64 * 1024;
        std::unique_ptr<char[]> buffer(new char[kChunk]);
        for (;;) {
            detail::PipeWait waits[3];
            int which[3];
            int count = 0;
            for (int stream = 0; stream < 3; ++stream) {
                if (channels[stream] && channels[stream]->fd >= 0) {
                    waits[count].fd = channels[stream]->fd;
                    waits[count].forWriting = stream == 0;
                    which[count++] = stream;
                }
            }
            if (count == 0) break;
            const int left = bounded ? millisecondsLeft(deadline) : -1;
            if (left == 0) {
                timedOut = true;
                break;
            }
            int status = 0;
            if (count == 1 && !waits[0].forWriting && !bounded) {
                // One output left and no bound: read it straight to its end.
                waits[0].ready = true;
            } else {
                status = detail::AwaitPipes(waits, count, left);
                if (status == ETIMEDOUT) continue;
                if (status != 0) {
                    detail::reportProcessFailure("Could not run process.", status,
                                                 "Could not run process");
                    failed = true;
                    break;
                }
            }
            for (int i = 0; i < count && !failed; ++i) {
                if (!waits[i].ready) continue;
                PipeChannel& channel = *channels[which[i]];
                if (which[i] == 0) {
                    std::size_t written = 0;
                    status = detail::WritePipe(channel.fd, input.data() + fed, input.size() - fed,
                                               0, &written);
                    fed += written;
                    // A child that reads no more of its input just does not
                    // get the rest.
                    if (fed == input.size() || status == EPIPE) {
                        channel.close();
                    } else if (status != 0 && status != ETIMEDOUT) {
                        detail::reportProcessFailure("Could not write to process pipe.", status,
                                                     "Could not write to process pipe");
                        failed = true;
                    }
                    continue;
                }
                std::size_t got = 0;
                bool end = false;
                // Ready (or alone): the read does not wait.
                status = detail::ReadPipe(channel.fd, buffer.get(), kChunk, -1, &got, &end);
                if (got > 0) sinks[which[i]]->append(buffer.get(), got);
                if (end) {
                    channel.end = true;
                    channel.close();
                } else if (status != 0 && status != ETIMEDOUT) {
                    detail::reportProcessFailure("Could not read from process pipe.", status,
                                                 "Could not read from process pipe");
                    failed = true;
                }
            }
            if (failed) break;
        }
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not run process");
        failed = true;
    }

    bool statusFailed = false;
    if (!failed && !timedOut) {
        result.outputComplete = true;
        switch (detail::awaitEnd(record, bounded ? millisecondsLeft(deadline) : -1)) {
            case Await::kEnded:
                result.status = detail::takeEnd(record, &result.exitCode);
                if (result.status == EXIT_UNDETERMINED) result.exitCode = 0;
                return result;
            case Await::kTimedOut:
                timedOut = true;
                break;
            case Await::kFailed:
                failed = true;
                statusFailed = true;
                break;
        }
    }

    // The run is given up. When the child has ended by itself, its end is
    // still what the caller asks for: a process that it passed its output
    // on to may be what held the run up.
    const bool endedBefore = !statusFailed && detail::awaitEnd(record, 0, false) == Await::kEnded;
    // Whatever is left is stopped: the child unless it has ended, and every
    // process of its group when it leads one (the group is reachable until
    // the child is collected below).
    if (!endedBefore || record.ownGroup) {
        bool ended = false;
        detail::signalUnlessEnded(record, SIGKILL, &ended);
    }
    const bool collected = detail::awaitEnd(record, -1) == Await::kEnded;
    if (endedBefore && collected) {
        result.status = detail::takeEnd(record, &result.exitCode);
        if (result.status == EXIT_UNDETERMINED) result.exitCode = 0;
        if (timedOut && !failed && !result.outputComplete) {
            detail::recordFailure(ETIMEDOUT, kOutputTimedOut);
        }
        return result;
    }
    if (collected) {
        std::lock_guard<std::mutex> guard(record.lock);
        record.taken = true;
    }
    if (timedOut && !failed) {
        detail::recordFailure(ETIMEDOUT, detail::kProcessTimedOut);
        result.status = EXIT_TIMEOUT;
    }
    return result;
}

}  // namespace base
}  // namespace zolvi
