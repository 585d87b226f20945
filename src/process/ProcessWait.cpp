// ProcessWait.cpp: the end of a child: looking for it, waiting for it (for
// one child, or the first of several), signalling and stopping the child.
#include <signal.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "core/report.h"
#include "process/process_internal.h"
#include "process/process_platform.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/Process.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace detail {

namespace {

// Collects the child if it has ended; under the record's lock.
int collectLocked(ChildRecord& record, bool* ended) {
    EndReason reason = EndReason::kUnknown;
    int code = 0;
    const int status = CollectChildEnd(record.pid, ended, &reason, &code);
    if (status == 0 && *ended) {
        record.collected = true;
        record.reason = reason;
        record.code = code;
    }
    return status;
}

// Opens the child handle for bounded waits, once; under the record's lock.
void openHandleLocked(ChildRecord& record) {
    if (record.handleTried) return;
    record.handleTried = true;
    OpenChildHandle(record.pid, &record.handle);
}

void reportSignalFailure(int status) noexcept {
    reportProcessFailure("Could not send signal to process.", status,
                         "Could not send signal to process");
}

}  // namespace

Await awaitEnd(ChildRecord& record, int timeoutMs, bool collect) {
    int handle = -1;
    {
        std::lock_guard<std::mutex> guard(record.lock);
        if (record.collected) return Await::kEnded;
        // A bounded wait that may block goes through the child handle; a
        // mere look does not need one.
        if (timeoutMs > 0) openHandleLocked(record);
        handle = record.handle;
    }
    if (int injected = TakeInjectedFailure(ProcessStep::kStatus)) {
        reportStatusFailure(injected);
        return Await::kFailed;
    }
    bool ended = true;
    int status = timeoutMs < 0 ? AwaitChildEnd(record.pid)
                               : AwaitChildEndFor(record.pid, handle, timeoutMs, &ended);
    {
        std::lock_guard<std::mutex> guard(record.lock);
        // Collected meanwhile by isRunning in another thread: the wait
        // above may have failed for that very reason.
        if (record.collected) return Await::kEnded;
        if (status == 0 && !ended) return Await::kTimedOut;
        if (status == 0 && !collect) return Await::kEnded;
        if (status == 0) {
            status = collectLocked(record, &ended);
            if (status == 0 && !ended) status = ECHILD;
        }
    }
    if (status != 0) {
        reportStatusFailure(status);
        return Await::kFailed;
    }
    return Await::kEnded;
}

Process::ExitStatus takeEnd(ChildRecord& record, int* exitCode) {
    bool takenBefore = false;
    EndReason reason = EndReason::kUnknown;
    {
        std::lock_guard<std::mutex> guard(record.lock);
        takenBefore = record.taken;
        if (!takenBefore) {
            record.taken = true;
            reason = record.reason;
            *exitCode = record.code;
        }
    }
    if (takenBefore) {
        reportEndSeen();
        return Process::EXIT_UNDETERMINED;
    }
    switch (reason) {
        case EndReason::kExited:
            return Process::EXIT_NORMAL;
        case EndReason::kSignal:
            return Process::EXIT_SIGNAL;
        case EndReason::kCore:
            return Process::EXIT_SIGNAL_CORE;
        case EndReason::kUnknown:
            break;
    }
    reportFailure(WARN, ENOTSUP, "WARN: Could not determine exit reason of process");
    return Process::EXIT_UNDETERMINED;
}

int signalUnlessEnded(ChildRecord& record, int signal, bool* ended) {
    std::lock_guard<std::mutex> guard(record.lock);
    *ended = true;
    if (record.collected) return 0;
    if (record.ownGroup) {
        // The group's id is the leader's, reserved until the leader is
        // collected: the group is reached whether the leader runs or not.
        // A leader that has moved to another group leaves none behind.
        const int status = SignalProcessGroup(record.pid, signal);
        if (status != ESRCH) {
            *ended = false;
            return status;
        }
    }
    const int status = AwaitChildEndFor(record.pid, -1, 0, ended);
    if (status != 0 || *ended) return status;
    return SignalChild(record.pid, signal);
}

}  // namespace detail

using detail::Await;
using detail::ChildRecord;

bool Process::isRunning() const {
    if (!_child) {
        detail::reportNoChild();
        return false;
    }
    ChildRecord& record = *_child;
    int status = 0;
    {
        std::lock_guard<std::mutex> guard(record.lock);
        if (record.collected && !record.taken) return false;
        if (!record.collected) {
            status = detail::TakeInjectedFailure(detail::ProcessStep::kStatus);
            bool ended = false;
            if (status == 0) {
                // The leader of a group is left for the wait to collect, so
                // that its group stays within reach until then.
                status = record.ownGroup ? detail::AwaitChildEndFor(record.pid, -1, 0, &ended)
                                         : detail::collectLocked(record, &ended);
            }
            if (status == 0) return !ended;
        }
    }
    if (status == 0) {
        detail::reportEndSeen();
    } else {
        detail::reportStatusFailure(status);
    }
    return false;
}

Process::ExitStatus Process::wait() { return wait(-1); }

Process::ExitStatus Process::wait(int timeoutMilliseconds) {
    if (!_child) {
        detail::reportNoChild();
        return EXIT_UNDETERMINED;
    }
    switch (detail::awaitEnd(*_child, timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds)) {
        case Await::kFailed:
            return EXIT_UNDETERMINED;
        case Await::kTimedOut:
            detail::recordFailure(ETIMEDOUT, detail::kProcessTimedOut);
            return EXIT_TIMEOUT;
        case Await::kEnded:
            break;
    }
    return detail::takeEnd(*_child, &_exitCode);
}

Process::ExitStatus Process::terminate(int graceMilliseconds) {
    if (!_child) {
        detail::reportNoChild();
        return EXIT_UNDETERMINED;
    }
    ChildRecord& record = *_child;
    bool ended = false;
    int status = detail::signalUnlessEnded(record, SIGTERM, &ended);
    if (status == 0 && !ended) {
        // The leader of a group is awaited uncollected, so that what is left
        // of its group can still be reached after its end.
        switch (detail::awaitEnd(record, graceMilliseconds < 0 ? 0 : graceMilliseconds,
                                 !record.ownGroup)) {
            case Await::kFailed:
                return EXIT_UNDETERMINED;
            case Await::kTimedOut:
                status = detail::signalUnlessEnded(record, SIGKILL, &ended);
                break;
            case Await::kEnded:
                if (record.ownGroup) status = detail::signalUnlessEnded(record, SIGKILL, &ended);
                break;
        }
    }
    if (status != 0) {
        detail::reportSignalFailure(status);
        return EXIT_UNDETERMINED;
    }
    if (detail::awaitEnd(record, -1) != Await::kEnded) return EXIT_UNDETERMINED;
    return detail::takeEnd(record, &_exitCode);
}

bool Process::sendSignal(int signalNumber) {
    if (!_child) {
        detail::reportNoChild();
        return false;
    }
    bool ended = false;
    int status = detail::signalUnlessEnded(*_child, signalNumber, &ended);
    if (status == 0 && ended) status = ESRCH;
    if (status != 0) {
        detail::reportSignalFailure(status);
        return false;
    }
    return true;
}

int Process::getExitCode() const { return _exitCode; }

int Process::WaitAny(const std::vector<ref_ptr<Process>>& processes, int timeoutMilliseconds) {
    bool valid = !processes.empty();
    for (const ref_ptr<Process>& process : processes) valid = valid && process && process->_child;
    if (!valid) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: Could not wait for processes. Invalid process list");
        return -1;
    }
    const int timeout = timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds;
    // The first one whose end is in its record already, or -1.
    auto firstCollected = [&processes]() -> int {
        for (std::size_t i = 0; i < processes.size(); ++i) {
            ChildRecord& record = *processes[i]->_child;
            std::lock_guard<std::mutex> guard(record.lock);
            if (record.collected) return static_cast<int>(i);
        }
        return -1;
    };
    try {
        std::vector<detail::ChildWatch> watches(processes.size());
        for (std::size_t i = 0; i < processes.size(); ++i) {
            ChildRecord& record = *processes[i]->_child;
            std::lock_guard<std::mutex> guard(record.lock);
            if (record.collected) return static_cast<int>(i);
            if (timeout != 0) detail::openHandleLocked(record);
            watches[i].pid = record.pid;
            watches[i].handle = record.handle;
        }
        if (int injected = detail::TakeInjectedFailure(detail::ProcessStep::kStatus)) {
            detail::reportStatusFailure(injected);
            return -1;
        }
        int index = -1;
        const int status = detail::AwaitFirstChildEnd(
            watches.data(), static_cast<int>(watches.size()), timeout, &index);
        if (status != 0) {
            // Collected meanwhile by isRunning in another thread: the wait
            // may have failed for that very reason.
            const int collected = firstCollected();
            if (collected >= 0) return collected;
            detail::reportStatusFailure(status);
            return -1;
        }
        if (index < 0) {
            detail::recordFailure(ETIMEDOUT, "WARN: No process ended within the time-out");
            return -1;
        }
        return index;
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not wait for processes");
        return -1;
    }
}

}  // namespace base
}  // namespace zolvi
