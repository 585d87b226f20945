#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, under AddressSanitizer and
# UndefinedBehaviorSanitizer, in out/fuzz, and runs each one for a bounded
# time on a copy of its seed corpus (fuzz/corpus/<name>; the repository is
# never written to). Fails when a target finds a crash, a leak, a time-out or
# an oversized allocation; the input that did it is kept in
# out/fuzz/artifacts/<name>/.
#   tools/run-fuzz.sh [seconds-per-target]   (default 60)
# Installs what is missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
zolvi_require_packages "${ZOLVI_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev

seconds=${1:-60}
case "$seconds" in
    '' | *[!0-9]* | 0) echo "usage: $0 [seconds-per-target]" >&2; exit 2 ;;
esac

build="$ZOLVI_ROOT/out/fuzz"
cmake -S "$ZOLVI_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DZOLVI_SANITIZE=address -DZOLVI_BUILD_FUZZERS=ON \
    -DZOLVI_BUILD_TESTS=OFF -DZOLVI_BUILD_BENCHMARKS=OFF -DZOLVI_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$ZOLVI_JOBS" --target fuzzers

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Largest input per target: enough for every structure the target reads,
# small enough to keep the executions fast.
max_len() {
    case "$1" in
        xml_parse) echo 16384 ;;
        stream_socket) echo 8192 ;;
        file_socket) echo 65536 ;;
        *) echo 4096 ;;
    esac
}

work=$(mktemp -d "${TMPDIR:-/tmp}/zolvi-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

failed=()
for exe in "$build"/fuzz/zolvi_*_fuzz; do
    [ -x "$exe" ] || continue
    target=$(basename "$exe")
    name=${target#zolvi_}
    name=${name%_fuzz}
    run="$work/$name"
    mkdir -p "$run/corpus" "$run/tmp"
    if [ -d "$ZOLVI_ROOT/fuzz/corpus/$name" ]; then
        cp -R "$ZOLVI_ROOT/fuzz/corpus/$name/." "$run/corpus/"
    fi
    options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256
        -max_len="$(max_len "$name")" -print_final_stats=1 -artifact_prefix="$run/")
    [ -f "$ZOLVI_ROOT/fuzz/$name.dict" ] && options+=(-dict="$ZOLVI_ROOT/fuzz/$name.dict")
    echo "== $target: ${seconds}s"
    if (cd "$run" && TMPDIR="$run/tmp" "$exe" "${options[@]}" "$run/corpus" >"$run/log" 2>&1); then
        grep -E '^#[0-9]+.*DONE|^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' \
            "$run/log" || true
    else
        failed+=("$target")
        tail -n 60 "$run/log" >&2
        artifacts="$build/artifacts/$name"
        mkdir -p "$artifacts"
        find "$run" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
            -o -name 'oom-*' -o -name 'slow-unit-*' \) -exec cp {} "$artifacts/" \;
        cp "$run/log" "$artifacts/log"
        echo "$target failed; reproducer and log in $artifacts" >&2
    fi
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzzing found faults in: ${failed[*]}" >&2
    exit 1
fi
echo "fuzzing found nothing"
