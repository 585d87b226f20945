// Process.cpp: child processes and the pipes to their standard streams.
//
// A child is started in one system call that reports whether it runs the
// program (process_platform.h), from an argument vector and an environment
// prepared here; everything that can fail or allocate happens before that
// call, so a failure never leaves a child behind.
//
// The end of a child is awaited without collecting it and then collected
// under the record's lock, and signals are sent under the same lock only to
// a child not yet collected: until it is collected its id cannot be given
// to another process, so a signal sent from one thread while another waits
// never reaches a stranger.
#include "zolvi/base/Process.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/descriptor.h"
#include "core/report.h"
#include "process/process_platform.h"
#include "zolvi/base/Notify.h"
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

ChildRecord::~ChildRecord() {
    if (pid > 0 && !collected && reapNode) {
        reapNode->pid = pid;
        reapNode->handle = handle;
        handle = -1;
        HandOverForReaping(reapNode.release());
    }
    CloseDescriptor(handle);
}

}  // namespace detail

namespace {

using detail::ChildRecord;
using detail::EndReason;
using detail::PipeChannel;

const char kStatusFailure[] = "Could not determine status of process.";
const char kTimedOut[] = "WARN: Process did not end within the time-out";

// A platform-failure report whose message text may need memory; when there
// is none, the failure is reported as running out of it.
void reportSystemFailure(const char* message, int status, const char* whatWithoutMemory) noexcept {
    try {
        detail::reportPlatformFailure(WARN, message, status);
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory(whatWithoutMemory);
    }
}

void reportStatusFailure(int status) noexcept {
    reportSystemFailure(kStatusFailure, status, "Could not determine status of process");
}

// The system's status for a child whose end is gone already.
void reportEndSeen() noexcept { reportStatusFailure(ECHILD); }

// An object made by a subclass whose start failed holds no child; by rule
// nothing is logged for it.
void reportNoChild() noexcept {
    detail::recordFailure(EINVAL,
                          "WARN: Process not started. Could not determine status of process.");
}

void reportSignalFailure(int status) noexcept {
    reportSystemFailure("Could not send signal to process.", status,
                        "Could not send signal to process");
}

void reportStartFailure(int status) {
    detail::reportPlatformFailure(WARN, "Could not create process.", status);
}

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool validVariableName(const std::string& name) {
    return !name.empty() && name.find('=') == std::string::npos && !holdsNul(name);
}

// True when `entry` ("NAME=VALUE") sets the variable `name`.
bool setsVariable(const char* entry, const std::string& name) {
    return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

// Checks what a start is given; reports the first fault.
bool validateStart(const std::string& program, const std::vector<std::string>& args,
                   const Process::Options& options) {
    bool argumentsValid = !holdsNul(program);
    for (const std::string& arg : args) argumentsValid = argumentsValid && !holdsNul(arg);
    if (!argumentsValid) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not create process. Invalid argument.");
        return false;
    }
    const Process::StreamOption* streams[3] = {&options.standardInput, &options.standardOutput,
                                               &options.standardError};
    for (int stream = 0; stream < 3; ++stream) {
        const Process::StreamOption& option = *streams[stream];
        const bool valid =
            (option.mode >= Process::STREAM_INHERIT && option.mode <= Process::STREAM_PIPE) ||
            (option.mode == Process::STREAM_MERGE && stream == 2);
        const bool fileValid =
            option.mode != Process::STREAM_FILE || (!option.file.empty() && !holdsNul(option.file));
        if (!valid || !fileValid) {
            detail::reportFailure(WARN, EINVAL,
                                  "WARN: Could not create process. Invalid stream option.");
            return false;
        }
    }
    bool environmentValid = true;
    for (const auto& variable : options.addedVariables) {
        environmentValid =
            environmentValid && validVariableName(variable.first) && !holdsNul(variable.second);
    }
    for (const std::string& name : options.removedVariables) {
        environmentValid = environmentValid && validVariableName(name);
    }
    if (!environmentValid) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: Could not create process. Invalid environment variable.");
        return false;
    }
    if (holdsNul(options.workingDirectory)) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: Could not create process. Invalid working directory.");
        return false;
    }
    return true;
}

// The child's environment as a null-terminated list; `storage` holds the
// entries made here, the others point into the caller's environment.
char* const* buildEnvironment(const Process::Options& options, std::vector<std::string>* storage,
                              std::vector<char*>* entries) {
    if (options.inheritEnvironment && options.addedVariables.empty() &&
        options.removedVariables.empty()) {
        return nullptr;  // the caller's, as it is
    }
    storage->reserve(options.addedVariables.size());
    for (const auto& variable : options.addedVariables) {
        storage->push_back(variable.first + "=" + variable.second);
    }
    if (options.inheritEnvironment) {
        for (char* const* entry = detail::CallerEnvironment(); entry && *entry; ++entry) {
            bool dropped = false;
            for (const std::string& name : options.removedVariables) {
                dropped = dropped || setsVariable(*entry, name);
            }
            for (const auto& variable : options.addedVariables) {
                dropped = dropped || setsVariable(*entry, variable.first);
            }
            if (!dropped) entries->push_back(*entry);
        }
    }
    for (std::string& entry : *storage) entries->push_back(&entry[0]);
    entries->push_back(nullptr);
    return entries->data();
}

// Starts the child; null (after the report) when it did not start. Throws
// std::bad_alloc when memory runs out, always before the child exists.
std::shared_ptr<ChildRecord> startChild(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const Process::Options& options) {
    if (!validateStart(program, args, options)) return nullptr;
    auto record = std::make_shared<ChildRecord>();

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> environmentStorage;
    std::vector<char*> environment;
    detail::SpawnRequest request;
    request.program = program.c_str();
    request.argv = argv.data();
    request.envp = buildEnvironment(options, &environmentStorage, &environment);

    const std::string& directory = options.workingDirectory;
    if (!directory.empty()) {
        // Checked here, so that the report can tell a directory that does not
        // serve from a program that is not there.
        if (int status = detail::CheckDirectory(directory.c_str())) {
            detail::reportPlatformFailure(
                WARN,
                "Could not create process. Could not change to directory '" + directory + "'.",
                status);
            return nullptr;
        }
        request.directory = directory.c_str();
    }

    // The child's ends go when this function returns: the child has its own
    // copies by then.
    detail::UniqueDescriptor childEnds[3];
    detail::UniqueDescriptor nullDevice;
    const Process::StreamOption* streams[3] = {&options.standardInput, &options.standardOutput,
                                               &options.standardError};
    for (int stream = 0; stream < 3; ++stream) {
        const Process::StreamOption& option = *streams[stream];
        const bool input = stream == 0;
        switch (option.mode) {
            case Process::STREAM_INHERIT:
                break;
            case Process::STREAM_NULL:
                if (nullDevice.get() < 0) {
                    int fd = -1;
                    if (int status = detail::OpenNullDevice(&fd)) {
                        reportStartFailure(status);
                        return nullptr;
                    }
                    nullDevice.reset(fd);
                }
                request.streams[stream] = nullDevice.get();
                break;
            case Process::STREAM_FILE: {
                int fd = -1;
                if (int status =
                        detail::OpenStreamFile(option.file.c_str(), !input, option.append, &fd)) {
                    detail::reportPlatformFailure(
                        WARN,
                        "Could not create process. Could not open file '" + option.file + "'.",
                        status);
                    return nullptr;
                }
                childEnds[stream].reset(fd);
                request.streams[stream] = fd;
                break;
            }
            case Process::STREAM_PIPE: {
                int readEnd = -1;
                int writeEnd = -1;
                int status = detail::OpenPipe(&readEnd, &writeEnd);
                detail::UniqueDescriptor parentEnd(input ? writeEnd : readEnd);
                childEnds[stream].reset(input ? readEnd : writeEnd);
                // The writing end waits for room with a bound; the reading
                // end stays blocking (see ReadPipe).
                if (status == 0 && input) status = detail::SetNonBlocking(parentEnd.get());
                if (status != 0) {
                    reportStartFailure(status);
                    return nullptr;
                }
                request.streams[stream] = childEnds[stream].get();
                auto channel = std::make_shared<PipeChannel>(-1, input);
                channel->fd = parentEnd.release();
                record->makePipe(stream, std::move(channel));
                break;
            }
            case Process::STREAM_MERGE:
                request.mergeErrorIntoOutput = true;
                break;
        }
    }

    if (options.reapWhenReleased) {
        record->reapNode.reset(new detail::ReapNode);
        if (int status = detail::StartReaper()) {
            if (status == ENOMEM) throw std::bad_alloc();
            reportStartFailure(status);
            return nullptr;
        }
    }

    int pid = -1;
    detail::SpawnFailure failure = detail::SpawnFailure::kStart;
    const int status = detail::SpawnChild(request, &pid, &failure);
    if (status != 0) {
        if (failure == detail::SpawnFailure::kAttributes) {
            detail::reportPlatformFailure(WARN, "Could not create process attribute.", status);
            detail::reportFailure(WARN, status,
                                  "WARN: Could not create process. Process attribute is NULL.");
        } else if (failure == detail::SpawnFailure::kActions && status == ENOMEM) {
            throw std::bad_alloc();
        } else {
            reportStartFailure(status);
        }
        return nullptr;
    }
    record->pid = pid;
    return record;
}

// Collects the child if it has ended; under the record's lock.
int collectLocked(ChildRecord& record, bool* ended) {
    EndReason reason = EndReason::kUnknown;
    int code = 0;
    const int status = detail::CollectChildEnd(record.pid, ended, &reason, &code);
    if (status == 0 && *ended) {
        record.collected = true;
        record.reason = reason;
        record.code = code;
    }
    return status;
}

enum class Await { kEnded, kTimedOut, kFailed };

// Waits up to `timeoutMs` (-1: no bound) until the child's end is in the
// record. Reports failures; a time-out is left to the caller.
Await awaitEnd(ChildRecord& record, int timeoutMs) {
    int handle = -1;
    {
        std::lock_guard<std::mutex> guard(record.lock);
        if (record.collected) return Await::kEnded;
        // A bounded wait that may block goes through the child handle; a
        // mere look does not need one.
        if (timeoutMs > 0 && !record.handleTried) {
            record.handleTried = true;
            detail::OpenChildHandle(record.pid, &record.handle);
        }
        handle = record.handle;
    }
    if (int injected = detail::TakeInjectedFailure(detail::ProcessStep::kStatus)) {
        reportStatusFailure(injected);
        return Await::kFailed;
    }
    bool ended = true;
    int status = timeoutMs < 0 ? detail::AwaitChildEnd(record.pid)
                               : detail::AwaitChildEndFor(record.pid, handle, timeoutMs, &ended);
    {
        std::lock_guard<std::mutex> guard(record.lock);
        // Collected meanwhile by isRunning in another thread: the wait
        // above may have failed for that very reason.
        if (record.collected) return Await::kEnded;
        if (status == 0 && !ended) return Await::kTimedOut;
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

// Gives the collected end to the caller, once.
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
    detail::reportFailure(WARN, ENOTSUP, "WARN: Could not determine exit reason of process");
    return Process::EXIT_UNDETERMINED;
}

// Sends `signal` unless the child has ended (*ended then true, nothing
// sent). The child is not collected while the lock is held, so its id is
// still its own.
int signalUnlessEnded(ChildRecord& record, int signal, bool* ended) {
    std::lock_guard<std::mutex> guard(record.lock);
    *ended = true;
    if (record.collected) return 0;
    const int status = detail::AwaitChildEndFor(record.pid, -1, 0, ended);
    if (status != 0 || *ended) return status;
    return detail::SignalChild(record.pid, signal);
}

// Ends a child that Run gives up on, and collects it.
void killAndCollect(ChildRecord& record) {
    bool ended = false;
    signalUnlessEnded(record, SIGKILL, &ended);
    if (awaitEnd(record, -1) == Await::kEnded) {
        std::lock_guard<std::mutex> guard(record.lock);
        record.taken = true;
    }
}

int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count() +
                      1;
    return left <= 0 ? 0 : left > 1000000000 ? 1000000000 : static_cast<int>(left);
}

}  // namespace

// ---------------------------------------------------------------------------
// ProcessPipe

ProcessPipe::ProcessPipe(std::shared_ptr<detail::PipeChannel> channel)
    : _channel(std::move(channel)) {}

ProcessPipe::ProcessPipe(const ProcessPipe& other)
    : Referenced(other), Archive(other), _channel(other._channel) {}

ProcessPipe& ProcessPipe::operator=(const ProcessPipe& other) {
    Referenced::operator=(other);
    _channel = other._channel;
    return *this;
}

ProcessPipe::~ProcessPipe() = default;

unsigned int ProcessPipe::write(const void* data, unsigned int size) {
    PipeChannel& channel = *_channel;
    if (channel.fd < 0) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not write. Process pipe not open");
        return 0;
    }
    if (!channel.forWriting) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not write. Process pipe is for reading");
        return 0;
    }
    if (size == 0) return 0;
    if (!data) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: Could not write to process pipe. Invalid buffer");
        return 0;
    }
    std::size_t written = 0;
    const int status = detail::WritePipe(channel.fd, data, size, channel.timeout, &written);
    if (status == ETIMEDOUT) {
        detail::recordFailure(ETIMEDOUT, "WARN: Could not write to process pipe. Timed out");
    } else if (status != 0) {
        reportSystemFailure("Could not write to process pipe.", status,
                            "Could not write to process pipe");
    }
    return static_cast<unsigned int>(written);
}

unsigned int ProcessPipe::read(void* data, unsigned int size) {
    PipeChannel& channel = *_channel;
    if (channel.fd < 0) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not read. Process pipe not open");
        return 0;
    }
    if (channel.forWriting) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not read. Process pipe is for writing");
        return 0;
    }
    if (channel.end || size == 0) return 0;
    if (!data) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: Could not read from process pipe. Invalid buffer");
        return 0;
    }
    std::size_t got = 0;
    bool end = false;
    const int status = detail::ReadPipe(channel.fd, data, size, channel.timeout, &got, &end);
    if (status == ETIMEDOUT) {
        detail::recordFailure(ETIMEDOUT, "WARN: Could not read from process pipe. Timed out");
    } else if (status != 0) {
        reportSystemFailure("Could not read from process pipe.", status,
                            "Could not read from process pipe");
    }
    if (end) channel.end = true;
    return static_cast<unsigned int>(got);
}

unsigned int ProcessPipe::getAvailable() const {
    const PipeChannel& channel = *_channel;
    if (channel.fd < 0 || channel.forWriting || channel.end) return 0;
    unsigned int count = 0;
    detail::AvailableInPipe(channel.fd, &count);
    return count;
}

void ProcessPipe::setTimeout(int milliseconds) {
    _channel->timeout = milliseconds < 0 ? -1 : milliseconds;
}

int ProcessPipe::getTimeout() const { return _channel->timeout; }

bool ProcessPipe::close() {
    _channel->close();
    return true;
}

bool ProcessPipe::isOpen() const { return _channel->fd >= 0; }

bool ProcessPipe::isForWriting() const { return _channel->forWriting; }

bool ProcessPipe::isEndOfStream() const { return _channel->end; }

// ---------------------------------------------------------------------------
// Process

Process* Process::Create(const std::string& program, const std::vector<std::string>& args) {
    return Create(program, args, Options());
}

Process* Process::Create(const std::string& program, const std::vector<std::string>& args,
                         const Options& options) {
    if (program.empty()) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: Could not create process. Invalid program name.");
        return nullptr;
    }
    try {
        Process* process = new Process(program, args, options);
        process->ref();
        if (!process->_child) {
            process->unref();
            return nullptr;
        }
        process->unref_nodelete();
        return process;
    } catch (const std::bad_alloc&) {
        // Nothing allocates once the child exists, so no child is left.
        detail::reportOutOfMemory("Could not create process");
        return nullptr;
    }
}

Process::Process(const std::string& program, const std::vector<std::string>& args)
    : _child(startChild(program, args, Options())), _exitCode(0) {}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const Options& options)
    : _child(startChild(program, args, options)), _exitCode(0) {}

Process::Process(const Process& other)
    : Referenced(other), _child(other._child), _exitCode(other._exitCode) {}

Process& Process::operator=(const Process& other) {
    Referenced::operator=(other);
    _child = other._child;
    _exitCode = other._exitCode;
    return *this;
}

Process::~Process() = default;

int Process::getProcessId() const { return _child ? _child->pid : -1; }

ProcessPipe* Process::getStandardInput() const { return _child ? _child->pipes[0].get() : nullptr; }

ProcessPipe* Process::getStandardOutput() const {
    return _child ? _child->pipes[1].get() : nullptr;
}

ProcessPipe* Process::getStandardError() const { return _child ? _child->pipes[2].get() : nullptr; }

bool Process::isRunning() const {
    if (!_child) {
        reportNoChild();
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
            if (status == 0) status = collectLocked(record, &ended);
            if (status == 0) return !ended;
        }
    }
    if (status == 0) {
        reportEndSeen();
    } else {
        reportStatusFailure(status);
    }
    return false;
}

Process::ExitStatus Process::wait() { return wait(-1); }

Process::ExitStatus Process::wait(int timeoutMilliseconds) {
    if (!_child) {
        reportNoChild();
        return EXIT_UNDETERMINED;
    }
    switch (awaitEnd(*_child, timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds)) {
        case Await::kFailed:
            return EXIT_UNDETERMINED;
        case Await::kTimedOut:
            detail::recordFailure(ETIMEDOUT, kTimedOut);
            return EXIT_TIMEOUT;
        case Await::kEnded:
            break;
    }
    return takeEnd(*_child, &_exitCode);
}

Process::ExitStatus Process::terminate(int graceMilliseconds) {
    if (!_child) {
        reportNoChild();
        return EXIT_UNDETERMINED;
    }
    ChildRecord& record = *_child;
    bool ended = false;
    int status = signalUnlessEnded(record, SIGTERM, &ended);
    if (status == 0 && !ended) {
        switch (awaitEnd(record, graceMilliseconds < 0 ? 0 : graceMilliseconds)) {
            case Await::kFailed:
                return EXIT_UNDETERMINED;
            case Await::kTimedOut:
                status = signalUnlessEnded(record, SIGKILL, &ended);
                break;
            case Await::kEnded:
                break;
        }
    }
    if (status != 0) {
        reportSignalFailure(status);
        return EXIT_UNDETERMINED;
    }
    if (awaitEnd(record, -1) != Await::kEnded) return EXIT_UNDETERMINED;
    return takeEnd(record, &_exitCode);
}

bool Process::sendSignal(int signalNumber) {
    if (!_child) {
        reportNoChild();
        return false;
    }
    bool ended = false;
    int status = signalUnlessEnded(*_child, signalNumber, &ended);
    if (status == 0 && ended) status = ESRCH;
    if (status != 0) {
        reportSignalFailure(status);
        return false;
    }
    return true;
}

int Process::getExitCode() const { return _exitCode; }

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
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(bounded ? timeoutMilliseconds : 0);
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
                    reportSystemFailure("Could not run process.", status, "Could not run process");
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
                        reportSystemFailure("Could not write to process pipe.", status,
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
                    reportSystemFailure("Could not read from process pipe.", status,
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

    if (!failed && !timedOut) {
        switch (awaitEnd(record, bounded ? millisecondsLeft(deadline) : -1)) {
            case Await::kEnded:
                result.status = takeEnd(record, &result.exitCode);
                if (result.status == EXIT_UNDETERMINED) result.exitCode = 0;
                return result;
            case Await::kTimedOut:
                timedOut = true;
                break;
            case Await::kFailed:
                failed = true;
                break;
        }
    }
    killAndCollect(record);
    if (timedOut && !failed) {
        detail::recordFailure(ETIMEDOUT, kTimedOut);
        result.status = EXIT_TIMEOUT;
    }
    return result;
}

}  // namespace base
}  // namespace zolvi
