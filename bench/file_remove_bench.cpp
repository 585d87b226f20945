// The recursive remove against rm -rf, on a tree of 100,001 entries made
// anew (not timed) before each removal: on the calling thread (the
// default) and with four threads. The repetitions of the two run in
// random interleaving: the file system's background work after one removal
// (the journal, the write-back of the next tree) reaches the run after it,
// so in a fixed order whichever runs second pays for the first. The tree is
// not flushed to the disk first: after a sync every unlink of ext4 waits
// for the disk once, for rm as for us, and the figures would be the disk's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "file_tree_support.h"
#include "support/compare.h"
#include "zolvi/base/Directory.h"

namespace {

namespace zb = zolvi::base;
using zolvi::bench::BenchRoot;
using zolvi::bench::kEntries;
using zolvi::bench::MakeWideTree;
using zolvi::bench::RemoveWithNftw;
using zolvi::bench::RunCommand;

class Workspace {
  public:
    static Workspace& Get() {
        static Workspace workspace;
        return workspace;
    }
    const std::string& root() const { return _root.path(); }

  private:
    Workspace() = default;
    BenchRoot _root{"zolvi-file-remove-bench"};
};

void BM_DirectoryRemoveTree100k(benchmark::State& state) {
    const std::string tree = Workspace::Get().root() + "/removed";
    for (auto _ : state) {
        state.PauseTiming();
        MakeWideTree(tree);
        state.ResumeTiming();
        if (!zb::Directory::RemoveTree(tree)) state.SkipWithError("RemoveTree failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
}

void BM_DirectoryRemoveTreeThreads100k(benchmark::State& state) {
    const std::string tree = Workspace::Get().root() + "/removed";
    zb::RemoveOptions options;
    options.threads = 4;
    for (auto _ : state) {
        state.PauseTiming();
        MakeWideTree(tree);
        state.ResumeTiming();
        if (!zb::Directory::RemoveTree(tree, options)) state.SkipWithError("RemoveTree failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
}

void BM_RmRf100k(benchmark::State& state) {
    const std::string tree = Workspace::Get().root() + "/removed";
    const char* argv[] = {"rm", "-rf", tree.c_str(), nullptr};
    for (auto _ : state) {
        state.PauseTiming();
        MakeWideTree(tree);
        state.ResumeTiming();
        if (!RunCommand(argv)) state.SkipWithError("rm -rf failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
}

BENCHMARK(BM_DirectoryRemoveTree100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DirectoryRemoveTreeThreads100k)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_RmRf100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

ZOLVI_BENCH_INTERLEAVE();
ZOLVI_BENCH_COMPARE("Directory::RemoveTree of 100,001 entries (one thread, the default) vs rm -rf",
                    "BM_DirectoryRemoveTree100k/iterations:1/real_time",
                    "BM_RmRf100k/iterations:1/real_time", Goal::kSpeedupAtLeast, 1.0);
ZOLVI_BENCH_COMPARE("Directory::RemoveTree of 100,001 entries, 4 threads, vs rm -rf",
                    "BM_DirectoryRemoveTreeThreads100k/iterations:1/real_time",
                    "BM_RmRf100k/iterations:1/real_time", Goal::kSpeedupAtLeast, 1.0);
