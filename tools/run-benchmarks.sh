#!/usr/bin/env bash
# Builds every benchmark (Release) and runs them one binary after another,
# then prints one table of all comparisons: ours, the baseline measured in
# the same run, the ratio, the target and whether it is met.
#   tools/run-benchmarks.sh [benchmark-name-filter]
# Extra arguments for every binary can be given in ZOLVI_BENCH_ARGS.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# spdlog, TBB and Boost are baselines of the log and worker-pool rows only,
# never dependencies of the library.
zolvi_require_packages "${ZOLVI_TEST_PACKAGES[@]}" libspdlog-dev libtbb-dev libboost-dev

build="$ZOLVI_ROOT/out/bench"
cmake -S "$ZOLVI_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZOLVI_SANITIZE= \
    -DZOLVI_BUILD_TESTS=OFF -DZOLVI_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$ZOLVI_JOBS" --target benchmarks

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
filter=()
[ $# -gt 0 ] && filter=(--benchmark_filter="$1")
for exe in "$build"/bench/zolvi_*_bench; do
    echo "== $(basename "$exe")"
    # shellcheck disable=SC2086
    ZOLVI_BENCH_ROWS="$rows" "$exe" "${filter[@]}" ${ZOLVI_BENCH_ARGS:-}
done

echo
echo "All comparisons ($(nproc) cores, $(date -u +%Y-%m-%d)):"
echo
echo "| comparison | ours | baseline | ratio | target | met |"
echo "|---|---|---|---|---|---|"
cat "$rows"
echo
echo "ratio: '>=' and reference rows give baseline time / our time, '<=' rows our time / baseline time"
