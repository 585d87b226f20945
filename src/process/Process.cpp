// Process.cpp: child processes over the runtime's process facility.
//
// Each Process takes a private pool for its attributes and its child record,
// released with the last copy, so starting any number of children does not
// accumulate memory. A program that cannot be run is told apart from one
// that runs through the exec report channel of process_platform.h: the
// runtime's child error hook sends the failure to the parent.
#include "zolvi/base/Process.h"

#include <apr_errno.h>
#include <apr_pools.h>
#include <apr_thread_proc.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "core/descriptor.h"
#include "core/pool.h"
#include "core/report.h"
#include "process/process_platform.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace detail {

// The attributes and the started child, shared by the copies of a Process.
class ChildRecord {
  public:
    explicit ChildRecord(PoolRef pool) : _pool(std::move(pool)) {}
    ChildRecord(const ChildRecord&) = delete;
    ChildRecord& operator=(const ChildRecord&) = delete;

    apr_pool_t* pool() const { return _pool ? _pool->get() : nullptr; }

    apr_procattr_t* attributes = nullptr;
    apr_proc_t process{};
    // Set once the child's end was collected. After that the identifier may
    // belong to another child of this process, so it is never asked about
    // again.
    std::atomic<bool> endSeen{false};

  private:
    PoolRef _pool;
};

}  // namespace detail

namespace {

const char kReportKey[] = "zolvi.process.exec-report";

// Runs in the child when it cannot become the program: sends the failure
// through the channel whose write end the pool carries. Async-signal-safe.
void sendChildFailure(apr_pool_t* pool, apr_status_t status, const char*) {
    void* data = nullptr;
    if (apr_pool_userdata_get(&data, kReportKey, pool) != APR_SUCCESS || !data) return;
    detail::SendExecFailure(*static_cast<int*>(data), status == 0 ? ENOEXEC : status);
}

const char kStatusFailure[] = "Could not determine status of process.";

// The status report. Building the message text may need memory; when there
// is none, the failure is reported as running out of it.
void reportStatusFailure(int status) noexcept {
    try {
        detail::reportPlatformFailure(WARN, kStatusFailure, status);
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not determine status of process");
    }
}

// The system's status for a child whose end is gone already.
void reportEndSeen() noexcept { reportStatusFailure(ECHILD); }

// An object made by a subclass whose start failed holds no child; by rule
// nothing is logged for it.
void reportNoChild() noexcept {
    detail::recordFailure(EINVAL,
                          "WARN: Process not started. Could not determine status of process.");
}

}  // namespace

Process* Process::Create(const std::string& program, const std::vector<std::string>& args) {
    if (program.empty()) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: Could not create process. Invalid program name.");
        return nullptr;
    }
    try {
        Process* process = new Process(program, args);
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

Process::Process(const std::string& program, const std::vector<std::string>& args) : _exitCode(0) {
    detail::PoolRef pool = detail::NewPool();
    auto record = std::make_shared<detail::ChildRecord>(pool);
    apr_status_t status = APR_ENOMEM;
    if (record->pool()) {
        status = detail::TakeInjectedFailure(detail::ProcessStep::kAttributes);
        if (status == 0) status = apr_procattr_create(&record->attributes, record->pool());
        if (status != APR_SUCCESS) record->attributes = nullptr;
    }
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, "Could not create process attribute.", status);
    }
    if (!record->attributes) {
        detail::reportFailure(WARN, status != APR_SUCCESS ? status : APR_ENOMEM,
                              "WARN: Could not create process. Process attribute is NULL.");
        return;
    }
    apr_procattr_cmdtype_set(record->attributes, APR_PROGRAM_PATH);
    apr_procattr_child_errfn_set(record->attributes, &sendChildFailure);

    int readFd = -1;
    int writeFd = -1;
    status = detail::OpenExecReport(&readFd, &writeFd);
    detail::UniqueDescriptor readEnd(readFd);
    detail::UniqueDescriptor writeEnd(writeFd);
    if (status != 0) {
        detail::reportPlatformFailure(WARN, "Could not create process.", status);
        return;
    }
    int* reportFd = static_cast<int*>(apr_palloc(record->pool(), sizeof(int)));
    if (!reportFd) {
        detail::reportOutOfMemory("Could not create process");
        return;
    }
    *reportFd = writeEnd.get();
    apr_pool_userdata_setn(reportFd, kReportKey, nullptr, record->pool());

    std::vector<const char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(program.c_str());
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    // The command type takes the caller's environment; the empty list only
    // satisfies the interface.
    const char* const environment[] = {nullptr};

    status = detail::TakeInjectedFailure(detail::ProcessStep::kStart);
    if (status == 0) {
        status = apr_proc_create(&record->process, program.c_str(), argv.data(), environment,
                                 record->attributes, record->pool());
    }
    // The child has its own copy now; only an exec (success) or the child's
    // end (failure) may close the last write end, so that reading below ends.
    writeEnd.close();
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, "Could not create process.", status);
        return;
    }
    int childStatus = 0;
    detail::ReceiveExecResult(readEnd.get(), &childStatus);
    if (childStatus != 0) {
        // Collect the failed child so that no zombie is left behind.
        int code = 0;
        apr_exit_why_e why = APR_PROC_EXIT;
        apr_proc_wait(&record->process, &code, &why, APR_WAIT);
        detail::reportPlatformFailure(WARN, "Could not create process.", childStatus);
        return;
    }
    _child = std::move(record);
}

Process::Process(const Process& other)
    : Referenced(other), _child(other._child), _exitCode(other._exitCode) {}

Process& Process::operator=(const Process& other) {
    Referenced::operator=(other);
    _child = other._child;
    _exitCode = other._exitCode;
    return *this;
}

Process::~Process() = default;

bool Process::isRunning() const {
    if (!_child) {
        reportNoChild();
        return false;
    }
    if (_child->endSeen.load(std::memory_order_acquire)) {
        reportEndSeen();
        return false;
    }
    int code = 0;
    apr_exit_why_e why = APR_PROC_EXIT;
    apr_status_t status = detail::TakeInjectedFailure(detail::ProcessStep::kStatus);
    if (status == 0) status = apr_proc_wait(&_child->process, &code, &why, APR_NOWAIT);
    if (status == APR_CHILD_NOTDONE) return true;
    if (status == APR_CHILD_DONE) {
        _child->endSeen.store(true, std::memory_order_release);
        return false;
    }
    reportStatusFailure(status);
    return false;
}

Process::ExitStatus Process::wait() {
    if (!_child) {
        reportNoChild();
        return EXIT_UNDETERMINED;
    }
    if (_child->endSeen.load(std::memory_order_acquire)) {
        reportEndSeen();
        return EXIT_UNDETERMINED;
    }
    int code = 0;
    apr_exit_why_e why = APR_PROC_EXIT;
    apr_status_t status = detail::TakeInjectedFailure(detail::ProcessStep::kStatus);
    // The runtime retries an interrupted wait itself.
    if (status == 0) status = apr_proc_wait(&_child->process, &code, &why, APR_WAIT);
    if (status != APR_CHILD_DONE) {
        reportStatusFailure(status);
        return EXIT_UNDETERMINED;
    }
    _child->endSeen.store(true, std::memory_order_release);
    _exitCode = code;
    // The reason is a set of bits: a signal that left a core dump comes as
    // both the signal bit and the core bit.
    const int reason = static_cast<int>(why);
    if (reason == APR_PROC_EXIT) return EXIT_NORMAL;
    if (reason == APR_PROC_SIGNAL) return EXIT_SIGNAL;
    if (reason == APR_PROC_SIGNAL_CORE || reason == (APR_PROC_SIGNAL | APR_PROC_SIGNAL_CORE)) {
        return EXIT_SIGNAL_CORE;
    }
    detail::reportFailure(WARN, ENOTSUP, "WARN: Could not determine exit reason of process");
    return EXIT_UNDETERMINED;
}

int Process::getExitCode() const { return _exitCode; }

}  // namespace base
}  // namespace zolvi
