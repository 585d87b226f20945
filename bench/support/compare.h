// compare.h: benchmarks measured against a baseline in the same run.
//
// A benchmark binary declares pairs (ours, baseline) with a target. After all
// benchmarks have run, the shared main prints one table:
//   comparison | ours | baseline | ratio | target | met
// Times are the median of the repetitions, per iteration.
#ifndef ZOLVI_BENCH_SUPPORT_COMPARE_H
#define ZOLVI_BENCH_SUPPORT_COMPARE_H

namespace zolvi {
namespace bench {

enum class Goal {
    // ratio = baseline time / our time (how many times faster), must be >= target
    kSpeedupAtLeast,
    // ratio = our time / baseline time (how many times slower), must be <= target
    kSlowdownAtMost,
    // ratio = baseline time / our time, shown beside the others for what it
    // tells (a limit, another design); there is no target to meet
    kReference,
};

struct Comparison {
    const char* title;
    const char* ours;      // benchmark name, as Google Benchmark prints it
    const char* baseline;  // benchmark name of the baseline
    Goal goal;
    double target;
};

struct ComparisonRegistrar {
    explicit ComparisonRegistrar(const Comparison& comparison);
};

// Runs the repetitions of a binary's benchmarks in random interleaving
// (the shared main otherwise runs each benchmark's repetitions together).
struct Interleave {
    Interleave();
};

}  // namespace bench
}  // namespace zolvi

#define ZOLVI_BENCH_CONCAT2(a, b) a##b
#define ZOLVI_BENCH_CONCAT(a, b) ZOLVI_BENCH_CONCAT2(a, b)
// ZOLVI_BENCH_COMPARE("title", "BM_Ours", "BM_Baseline", Goal::kSlowdownAtMost, 1.1)
#define ZOLVI_BENCH_COMPARE(title, ours, baseline, goal, target)                         \
    static ::zolvi::bench::ComparisonRegistrar ZOLVI_BENCH_CONCAT(zolvi_cmp_, __LINE__)( \
        ::zolvi::bench::Comparison{title, ours, baseline, ::zolvi::bench::goal, target})

// ZOLVI_BENCH_INTERLEAVE(): for a binary whose figures drift during a run
// (the scheduler settling into another pattern), so that the drift reaches
// ours and the baseline alike rather than one of them. Not the default:
// benchmarks that move gigabytes through the page cache are disturbed by
// whatever ran just before them, and are steadier in their own order.
#define ZOLVI_BENCH_INTERLEAVE() static ::zolvi::bench::Interleave zolvi_interleave

#endif  // ZOLVI_BENCH_SUPPORT_COMPARE_H
