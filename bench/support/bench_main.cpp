// The shared main of the benchmark binaries: runs the benchmarks (five
// repetitions each unless told otherwise), then prints the comparison table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/compare.h"

namespace zolvi {
namespace bench {
namespace {

// Collects the benchmark pairs that static registrar objects declare before main starts, runs the
// benchmarks through a reporter that keeps their times by name, then looks up both names of each
// pair and prints their ratio against the target. The list sits in a function-local static, so it
// is built on first use, whichever source file's registrars run first. The interleaving flag is
// held the same way; main must read it before benchmark::Initialize, because it is passed on as a
// command line argument.
std::vector<Comparison>& comparisons() {
    static std::vector<Comparison> list;
    return list;
}

// Records the median time per iteration of every benchmark, in seconds.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // run_name carries no aggregate suffix such as "_median", so it matches the names
            // given in the comparisons.
            std::string name = run.run_name.str();
            // The multiplier is the number of time units in a second: 250 in nanoseconds becomes
            // 250 / 1e9 = 2.5e-7 s.
            double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") medians[name] = seconds;
            } else {
                single[name] = seconds;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prefers the median and falls back to a plain run, which is all that a benchmark with one
    // repetition yields. On false, `*seconds` is left as it was.
    bool find(const std::string& name, double* seconds) const {
        auto it = medians.find(name);
        if (it != medians.end()) {
            *seconds = it->second;
            return true;
        }
        it = single.find(name);
        if (it != single.end()) {
            *seconds = it->second;
            return true;
        }
        return false;
    }

  private:
    std::map<std::string, double> medians;
    std::map<std::string, double> single;
};

// Picks the unit by size: 2.5e-7 gives "250.00 ns", 0.0042 gives "4.20 ms".
std::string formatTime(double seconds) {
    char buf[64];
    if (seconds < 1e-6)
        std::snprintf(buf, sizeof buf, "%.2f ns", seconds * 1e9);
    else if (seconds < 1e-3)
        std::snprintf(buf, sizeof buf, "%.2f us", seconds * 1e6);
    else if (seconds < 1)
        std::snprintf(buf, sizeof buf, "%.2f ms", seconds * 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.3f s", seconds);
    return buf;
}

// With ZOLVI_BENCH_ROWS set to a file name, every row of the table is also
// appended to that file, so that one report can gather the rows of several
// benchmark binaries.
int printTable(const RecordingReporter& reporter) {
    if (comparisons().empty()) return 0;
    const char* rowsPath = std::getenv("ZOLVI_BENCH_ROWS");
    // An empty variable counts as unset. If the file can't be opened, `rows` stays null and the
    // table goes to stdout alone.
    std::FILE* rows = rowsPath && *rowsPath ? std::fopen(rowsPath, "a") : nullptr;
    int unmet = 0;
    std::printf("\n| comparison | ours | baseline | ratio | target | met |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Comparison& c : comparisons()) {
        double ours = 0, base = 0;
        // A pair lacks a time when a filter left a benchmark out or it reported an error. Such a
        // row doesn't count as unmet, and the zero checks keep the division below defined.
        if (!reporter.find(c.ours, &ours) || !reporter.find(c.baseline, &base) || ours <= 0 ||
            base <= 0) {
            std::printf("| %s | - | - | - | - | not run |\n", c.title);
            if (rows) std::fprintf(rows, "| %s | - | - | - | - | not run |\n", c.title);
            continue;
        }
        const bool reference = c.goal == Goal::kReference;
        const bool speedup = c.goal == Goal::kSpeedupAtLeast || reference;
        // With ours at 2 ms and the baseline at 5 ms, a speedup or reference row shows 2.500 and a
        // slowdown row 0.400.
        const double ratio = speedup ? base / ours : ours / base;
        const bool met = reference || (speedup ? ratio >= c.target : ratio <= c.target);
        if (!met) ++unmet;
        char target[32];
        if (reference) {
            std::snprintf(target, sizeof target, "reference");
        } else {
            std::snprintf(target, sizeof target, "%s %.2f", speedup ? ">=" : "<=", c.target);
        }
        char row[512];
        std::snprintf(row, sizeof row, "| %s | %s | %s | %.3f | %s | %s |\n", c.title,
                      formatTime(ours).c_str(), formatTime(base).c_str(), ratio, target,
                      reference ? "-"
                      : met     ? "yes"
                                : "NO");
        std::fputs(row, stdout);
        if (rows) std::fputs(row, rows);
    }
    if (rows) std::fclose(rows);
    std::printf("\nratio: %s\n",
                "'>=' and reference rows give baseline time / our time, '<=' rows our time / "
                "baseline time");
    return unmet;
}

}  // namespace

ComparisonRegistrar::ComparisonRegistrar(const Comparison& comparison) {
    comparisons().push_back(comparison);
}

namespace {
bool& interleaved() {
    static bool interleave = false;
    return interleave;
}
}  // namespace

Interleave::Interleave() { interleaved() = true; }

}  // namespace bench
}  // namespace zolvi

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    bool hasRepetitions = false;
    bool hasInterleaving = false;
    for (int i = 1; i < argc; ++i) {
        // Compares just the prefix, so the flag is found whatever value follows it.
        if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) hasRepetitions = true;
        if (std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0) {
            hasInterleaving = true;
        }
    }
    // Writable arrays, because `args` holds plain char pointers; they live until main returns.
    char repetitions[] = "--benchmark_repetitions=5";
    char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    if (!hasRepetitions) {
        args.push_back(repetitions);
        // Goes with the default count only: a caller who sets the repetitions also decides what is
        // reported.
        args.push_back(aggregatesOnly);
    }
    if (!hasInterleaving && zolvi::bench::interleaved()) args.push_back(interleaving);
    // Counted before the closing null is added, as argc leaves out argv's terminator.
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    // Initialize has removed the flags it knows and lowered `count`; anything left over ends the
    // program before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    zolvi::bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    zolvi::bench::printTable(reporter);
    return 0;
}
