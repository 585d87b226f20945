// ProcessStart.cpp: starting a child, and the Process object that holds it.
//
// A child is started in one system call that reports whether it runs the
// program (process_platform.h), from an argument vector and an environment
// prepared here; everything that can fail or allocate happens before that
// call, so a failure never leaves a child behind.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/descriptor.h"
#include "core/report.h"
#include "process/process_internal.h"
#include "process/process_platform.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/Process.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace detail {

// Checks a start request, prepares arguments, environment and streams, spawns the child and wraps
// it in a Process. Create turns down an empty program name, then constructs a Process, whose
// constructor runs startChild; a null record tells Create that the start failed, and it drops the
// object. Copies of a Process share one ChildRecord, which goes with its last holder and then
// hands a child not yet collected to the reaper, if the start asked for that.
ChildRecord::~ChildRecord() {
    // The node exists only when reapWhenReleased was set, and was allocated at the start, so
    // handing over needs no memory here. A record whose start failed has no positive pid and skips
    // this.
    if (pid > 0 && !collected && reapNode) {
        reapNode->pid = pid;
        reapNode->handle = handle;
        // The node owns the handle now; clearing it keeps the CloseDescriptor below from closing
        // it under the reaper.
        handle = -1;
        HandOverForReaping(reapNode.release());
    }
    CloseDescriptor(handle);
}

namespace {

void reportStartFailure(int status) {
    reportPlatformFailure(WARN, "Could not create process.", status);
}

// A std::string may hold a NUL in its middle, but the system takes C strings: "a\0b" would reach
// the child as "a".
bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// An '=' in a name would shift the split: name "A=B" with value "C" makes "A=B=C", which sets A to
// "B=C".
bool validVariableName(const std::string& name) {
    return !name.empty() && name.find('=') == std::string::npos && !holdsNul(name);
}

// True when `entry` ("NAME=VALUE") sets the variable `name`.
bool setsVariable(const char* entry, const std::string& name) {
    // The '=' test keeps a longer name from matching: for "PATH", the entry "PATHS=x" has 'S' at
    // index 4. The index stays inside the entry, since an equal prefix means it has at least that
    // many characters.
    return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

// Checks what a start is given; reports the first fault.
bool validateStart(const std::string& program, const std::vector<std::string>& args,
                   const Process::Options& options) {
    bool argumentsValid = !holdsNul(program);
    for (const std::string& arg : args) argumentsValid = argumentsValid && !holdsNul(arg);
    if (!argumentsValid) {
        reportFailure(WARN, EINVAL, "WARN: Could not create process. Invalid argument.");
        return false;
    }
    const Process::StreamOption* streams[3] = {&options.standardInput, &options.standardOutput,
                                               &options.standardError};
    for (int stream = 0; stream < 3; ++stream) {
        const Process::StreamOption& option = *streams[stream];
        // The range test relies on the order of the mode constants from STREAM_INHERIT to
        // STREAM_PIPE. Merging is accepted for stream 2 alone, as it sends the error stream where
        // the output goes.
        const bool valid =
            (option.mode >= Process::STREAM_INHERIT && option.mode <= Process::STREAM_PIPE) ||
            (option.mode == Process::STREAM_MERGE && stream == 2);
        const bool fileValid =
            option.mode != Process::STREAM_FILE || (!option.file.empty() && !holdsNul(option.file));
        if (!valid || !fileValid) {
            reportFailure(WARN, EINVAL, "WARN: Could not create process. Invalid stream option.");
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
        reportFailure(WARN, EINVAL,
                      "WARN: Could not create process. Invalid environment variable.");
        return false;
    }
    if (holdsNul(options.workingDirectory)) {
        reportFailure(WARN, EINVAL, "WARN: Could not create process. Invalid working directory.");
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
    // Without inheritance the child gets the added variables alone, possibly an empty list, which
    // differs from the null returned above.
    if (options.inheritEnvironment) {
        for (char* const* entry = CallerEnvironment(); entry && *entry; ++entry) {
            bool dropped = false;
            for (const std::string& name : options.removedVariables) {
                dropped = dropped || setsVariable(*entry, name);
            }
            // An added variable replaces the inherited one, so the child never sees both: HOME=/a
            // inherited and HOME=/b added leaves just HOME=/b. A name both removed and added ends
            // up set, because the added entries are not filtered.
            for (const auto& variable : options.addedVariables) {
                dropped = dropped || setsVariable(*entry, variable.first);
            }
            if (!dropped) entries->push_back(*entry);
        }
    }
    // Pointers are taken only now that storage has stopped growing; a reallocation could move the
    // characters. The caller must keep both vectors until the spawn is over.
    for (std::string& entry : *storage) entries->push_back(&entry[0]);
    entries->push_back(nullptr);
    return entries->data();
}

}  // namespace

// Returns null once a failure has been reported, and throws std::bad_alloc when memory runs out.
// Descriptors opened on the way are held by owners that close them on either exit.
std::shared_ptr<ChildRecord> startChild(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const Process::Options& options) {
    if (!validateStart(program, args, options)) return nullptr;
    auto record = std::make_shared<ChildRecord>();

    std::vector<char*> argv;
    // Two more than the arguments: the program in front and the closing null, so {"-l", "x"} takes
    // four entries.
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // These own what request.envp points to, so they must live until SpawnChild returns.
    std::vector<std::string> environmentStorage;
    std::vector<char*> environment;
    SpawnRequest request;
    request.program = program.c_str();
    request.argv = argv.data();
    request.envp = buildEnvironment(options, &environmentStorage, &environment);
    request.resetSignals = !options.inheritSignalState;
    request.newProcessGroup = options.ownProcessGroup;

    const std::string& directory = options.workingDirectory;
    if (!directory.empty()) {
        // Checked here, so that the report can tell a directory that does not
        // serve from a program that is not there.
        if (int status = CheckDirectory(directory.c_str())) {
            reportPlatformFailure(
                WARN,
                "Could not create process. Could not change to directory '" + directory + "'.",
                status);
            return nullptr;
        }
        request.directory = directory.c_str();
    }

    // The child's ends go when this function returns: the child has its own
    // copies by then.
    UniqueDescriptor childEnds[3];
    // Opened at most once and shared by the streams that ask for the null device.
    UniqueDescriptor nullDevice;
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
                    if (int status = OpenNullDevice(&fd)) {
                        reportStartFailure(status);
                        return nullptr;
                    }
                    nullDevice.reset(fd);
                }
                request.streams[stream] = nullDevice.get();
                break;
            case Process::STREAM_FILE: {
                int fd = -1;
                if (int status = OpenStreamFile(option.file.c_str(), !input, option.append, &fd)) {
                    reportPlatformFailure(
                        WARN,
                        "Could not create process. Could not open file '" + option.file + "'.",
                        status);
                    return nullptr;
                }
                childEnds[stream].reset(fd);
                // The request carries only the number; childEnds keeps ownership and closes it on
                // return.
                request.streams[stream] = fd;
                break;
            }
            case Process::STREAM_PIPE: {
                int readEnd = -1;
                int writeEnd = -1;
                int status = OpenPipe(&readEnd, &writeEnd);
                // The child reads its input and writes its outputs, so the parent keeps the
                // opposite end. Both ends get an owner before the status is looked at, so the
                // early return below leaks neither.
                UniqueDescriptor parentEnd(input ? writeEnd : readEnd);
                childEnds[stream].reset(input ? readEnd : writeEnd);
                // The writing end waits for room with a bound; the reading
                // end stays blocking (see ReadPipe).
                if (status == 0 && input) status = SetNonBlocking(parentEnd.get());
                if (status != 0) {
                    reportStartFailure(status);
                    return nullptr;
                }
                request.streams[stream] = childEnds[stream].get();
                // The channel is made empty and given the descriptor afterwards: if the allocation
                // throws, parentEnd still owns the descriptor and closes it.
                auto channel = std::make_shared<PipeChannel>(-1, input);
                channel->fd = parentEnd.release();
                record->makePipe(stream, std::move(channel));
                break;
            }
            case Process::STREAM_MERGE:
                // Needs no descriptor of its own; request.streams[2] is left as it was.
                request.mergeErrorIntoOutput = true;
                break;
        }
    }

    // Done before the spawn, since a child already running could not be taken back if the node or
    // the reaper failed.
    if (options.reapWhenReleased) {
        record->reapNode.reset(new ReapNode);
        if (int status = StartReaper()) {
            // Thrown rather than reported, so that Create gives its out-of-memory report.
            if (status == ENOMEM) throw std::bad_alloc();
            reportStartFailure(status);
            return nullptr;
        }
    }

    int pid = -1;
    // Preset so that a failure SpawnChild does not classify gets the general start report.
    SpawnFailure failure = SpawnFailure::kStart;
    const int status = SpawnChild(request, &pid, &failure);
    if (status != 0) {
        if (failure == SpawnFailure::kAttributes) {
            reportPlatformFailure(WARN, "Could not create process attribute.", status);
            reportFailure(WARN, status,
                          "WARN: Could not create process. Process attribute is NULL.");
        } else if (failure == SpawnFailure::kActions && status == ENOMEM) {
            throw std::bad_alloc();
        } else {
            reportStartFailure(status);
        }
        return nullptr;
    }
    // From here on there are only plain assignments. Anything that could throw would leave a
    // running child behind, as the caller would never get the record.
    record->pid = pid;
    record->ownGroup = options.ownProcessGroup;
    return record;
}

}  // namespace detail

Process* Process::Create(const std::string& program, const std::vector<std::string>& args) {
    return Create(program, args, Options());
}

// Gives null after a failure. On success the object comes back with no reference counted, for the
// caller to put in a ref_ptr, as Run does.
Process* Process::Create(const std::string& program, const std::vector<std::string>& args,
                         const Options& options) {
    if (program.empty()) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: Could not create process. Invalid program name.");
        return nullptr;
    }
    try {
        Process* process = new Process(program, args, options);
        // The reference held here lets unref() delete the object when the start failed.
        process->ref();
        if (!process->_child) {
            process->unref();
            return nullptr;
        }
        // Takes the count back to zero without deleting, so that the caller's first ref_ptr
        // becomes the sole owner.
        process->unref_nodelete();
        return process;
    } catch (const std::bad_alloc&) {
        // Nothing allocates once the child exists, so no child is left.
        detail::reportOutOfMemory("Could not create process");
        return nullptr;
    }
}

// Used directly, a failed start leaves _child null, which the getters below answer with -1 or a
// null pipe; std::bad_alloc passes through to the caller.
Process::Process(const std::string& program, const std::vector<std::string>& args)
    : _child(detail::startChild(program, args, Options())), _exitCode(0) {}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const Options& options)
    : _child(detail::startChild(program, args, options)), _exitCode(0) {}

// Starts no second child: both objects refer to the same record, while _exitCode is copied and may
// differ from then on.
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

// Null unless the stream was started with STREAM_PIPE. The returned reference keeps the pipe alive
// after the Process and its record are gone.
ref_ptr<ProcessPipe> Process::getStandardInput() const {
    return _child ? _child->pipes[0] : ref_ptr<ProcessPipe>();
}

ref_ptr<ProcessPipe> Process::getStandardOutput() const {
    return _child ? _child->pipes[1] : ref_ptr<ProcessPipe>();
}

ref_ptr<ProcessPipe> Process::getStandardError() const {
    return _child ? _child->pipes[2] : ref_ptr<ProcessPipe>();
}

}  // namespace base
}  // namespace zolvi
