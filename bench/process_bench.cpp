// Costs of the process subsystem against the runtime doing the same job:
// starting /bin/true through the search path and waiting for its end, with
// Process::Create + wait and with apr_proc_create + apr_proc_wait.
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "support/compare.h"
#include "zolvi/base/Base.h"
#include "zolvi/base/Process.h"
#include "zolvi/base/ref_ptr.h"

namespace {

namespace zb = zolvi::base;

const char kProgram[] = "/bin/true";

void BM_ProcessCreateWait(benchmark::State& state) {
    for (auto _ : state) {
        zb::ref_ptr<zb::Process> child = zb::Process::Create(kProgram, {});
        if (!child || child->wait() != zb::Process::EXIT_NORMAL) std::abort();
    }
}
BENCHMARK(BM_ProcessCreateWait)->UseRealTime();

void BM_AprProcCreateWait(benchmark::State& state) {
    apr_pool_t* root = static_cast<apr_pool_t*>(zb::Base::GetMemoryPool());
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, root);
    const char* const argv[] = {kProgram, nullptr};
    const char* const env[] = {nullptr};
    for (auto _ : state) {
        // Attributes made per child, as Process does, in a pool cleared
        // each time so that memory stays bounded.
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
BENCHMARK(BM_AprProcCreateWait)->UseRealTime();

}  // namespace

ZOLVI_BENCH_COMPARE("Process::Create+wait rate vs apr_proc_create+wait (/bin/true)",
                    "BM_ProcessCreateWait/real_time", "BM_AprProcCreateWait/real_time",
                    Goal::kSpeedupAtLeast, 0.8);
