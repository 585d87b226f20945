// Costs of the process subsystem against the runtime or the system doing
// the same job, in the same run:
//  - starting /bin/true through the search path and waiting for its end,
//    with Process::Create + wait and with apr_proc_create + apr_proc_wait,
//    and, for reference, with a bare posix_spawnp + waitpid,
//    from this small benchmark program and from the same program once it
//    has touched 4 GiB of heap (the runtime forks, so each child copies the
//    parent's page tables; Process does not);
//  - collecting 100 MiB of a child's standard output through a pipe, with
//    Process::Run and with a ProcessPipe read loop, against a hand-written
//    pipe/posix_spawn/read loop that collects into a string the same way.
//
// The large-heap benchmarks come last, so that the heap is not there for
// the others (they run in the order they are declared here).
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/compare.h"
#include "zolvi/base/Base.h"
#include "zolvi/base/Process.h"
#include "zolvi/base/ref_ptr.h"

extern char** environ;

namespace {

namespace zb = zolvi::base;

const char kProgram[] = "/bin/true";

void processCreateWait(benchmark::State& state) {
    for (auto _ : state) {
        zb::ref_ptr<zb::Process> child = zb::Process::Create(kProgram, {});
        if (!child || child->wait() != zb::Process::EXIT_NORMAL) std::abort();
    }
}

void aprProcCreateWait(benchmark::State& state) {
    apr_pool_t* root = static_cast<apr_pool_t*>(zb::Base::GetMemoryPool());
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, root);
    const char* const argv[] = {kProgram, nullptr};
    const char* const env[] = {nullptr};
    for (auto _ : state) {
        // Attributes made per child, in a pool cleared each time so that
        // memory stays bounded.
        apr_procattr_t* attr = nullptr;
        apr_procattr_create(&attr, pool);
        apr_procattr_cmdtype_set(attr, APR_PROGRAM_PATH);
        apr_proc_t proc;
        if (apr_proc_create(&proc, kProgram, argv, env, attr, pool) != APR_SUCCESS) std::abort();
        int code = 0;
        apr_exit_why_e why;
        if (apr_proc_wait(&proc, &code, &why, APR_WAIT) != APR_CHILD_DONE) std::abort();
        apr_pool_clear(pool);
    }
    apr_pool_destroy(pool);
}

// The system's own start and wait, with no attribute and no action: the
// floor under both of the above.
void BM_PosixSpawnWait(benchmark::State& state) {
    char* const argv[] = {const_cast<char*>(kProgram), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawnp(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) std::abort();
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) std::abort();
    }
}
BENCHMARK(BM_PosixSpawnWait)->UseRealTime();

void BM_ProcessCreateWait(benchmark::State& state) { processCreateWait(state); }
BENCHMARK(BM_ProcessCreateWait)->UseRealTime();

void BM_AprProcCreateWait(benchmark::State& state) { aprProcCreateWait(state); }
BENCHMARK(BM_AprProcCreateWait)->UseRealTime();

// --- 100 MiB of output ----------------------------------------------------

constexpr std::size_t kOutputBytes = 100u << 20;
const char kOutputProgram[] = "head";
const std::string kOutputCount = std::to_string(kOutputBytes);

void checkOutput(const std::string& output) {
    if (output.size() != kOutputBytes) std::abort();
}

void BM_ProcessRunOutput100MiB(benchmark::State& state) {
    for (auto _ : state) {
        zb::Process::RunResult result =
            zb::Process::Run(kOutputProgram, {"-c", kOutputCount, "/dev/zero"});
        if (result.status != zb::Process::EXIT_NORMAL) std::abort();
        checkOutput(result.output);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_ProcessRunOutput100MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProcessPipeReadOutput100MiB(benchmark::State& state) {
    zb::Process::Options options;
    options.standardOutput = zb::Process::STREAM_PIPE;
    char buffer[65536];
    for (auto _ : state) {
        zb::ref_ptr<zb::Process> child =
            zb::Process::Create(kOutputProgram, {"-c", kOutputCount, "/dev/zero"}, options);
        if (!child) std::abort();
        zb::ref_ptr<zb::ProcessPipe> out = child->getStandardOutput();
        std::string output;
        while (unsigned int n = out->read(buffer, sizeof buffer)) output.append(buffer, n);
        if (child->wait() != zb::Process::EXIT_NORMAL) std::abort();
        checkOutput(output);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_ProcessPipeReadOutput100MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same by hand: a pipe, posix_spawn with the write end as standard
// output, a blocking read loop into a string, waitpid.
void BM_HandPipeReadOutput100MiB(benchmark::State& state) {
    char buffer[65536];
    for (auto _ : state) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        const char* argv[] = {kOutputProgram, "-c", kOutputCount.c_str(), "/dev/zero", nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, kOutputProgram, &actions, nullptr, const_cast<char**>(argv),
                           environ) != 0) {
            std::abort();
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string output;
        for (;;) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            output.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) std::abort();
        checkOutput(output);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_HandPipeReadOutput100MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- from a parent with 4 GiB of heap ---------------------------------------

constexpr std::size_t kHeapBytes = std::size_t(4) << 30;

// Allocated and touched page by page once, by the first benchmark that
// needs it, and kept to the end of the run.
void ensureLargeHeap() {
    static char* heap = nullptr;
    if (heap) return;
    heap = static_cast<char*>(std::malloc(kHeapBytes));
    if (!heap) std::abort();
    const long page = ::sysconf(_SC_PAGESIZE);
    for (std::size_t i = 0; i < kHeapBytes; i += static_cast<std::size_t>(page)) heap[i] = 1;
    benchmark::DoNotOptimize(heap);
}

void BM_ProcessCreateWaitLargeHeap(benchmark::State& state) {
    ensureLargeHeap();
    processCreateWait(state);
}
BENCHMARK(BM_ProcessCreateWaitLargeHeap)->UseRealTime();

void BM_AprProcCreateWaitLargeHeap(benchmark::State& state) {
    ensureLargeHeap();
    aprProcCreateWait(state);
}
BENCHMARK(BM_AprProcCreateWaitLargeHeap)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

ZOLVI_BENCH_COMPARE("Process::Create+wait rate vs apr_proc_create+wait (/bin/true)",
                    "BM_ProcessCreateWait/real_time", "BM_AprProcCreateWait/real_time",
                    Goal::kSpeedupAtLeast, 0.9);
ZOLVI_BENCH_COMPARE("Process::Create+wait rate vs bare posix_spawnp+waitpid (/bin/true)",
                    "BM_ProcessCreateWait/real_time", "BM_PosixSpawnWait/real_time",
                    Goal::kReference, 0);
ZOLVI_BENCH_COMPARE(
    "Process::Create+wait rate vs apr_proc_create+wait (/bin/true), parent with 4 GiB of heap "
    "touched",
    "BM_ProcessCreateWaitLargeHeap/real_time", "BM_AprProcCreateWaitLargeHeap/real_time",
    Goal::kSpeedupAtLeast, 20.0);
ZOLVI_BENCH_COMPARE("Process::Run collecting 100 MiB of output vs pipe/posix_spawn/read loop",
                    "BM_ProcessRunOutput100MiB/real_time", "BM_HandPipeReadOutput100MiB/real_time",
                    Goal::kSpeedupAtLeast, 0.8);
ZOLVI_BENCH_COMPARE("ProcessPipe::read loop over 100 MiB of output vs pipe/posix_spawn/read loop",
                    "BM_ProcessPipeReadOutput100MiB/real_time",
                    "BM_HandPipeReadOutput100MiB/real_time", Goal::kSpeedupAtLeast, 0.8);
