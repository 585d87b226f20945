#!/usr/bin/env bash
# Builds the library with its tests and runs the whole suite with CTest.
#   tools/run-tests.sh           plain build
#   tools/run-tests.sh address   AddressSanitizer with UndefinedBehaviorSanitizer
#   tools/run-tests.sh thread    ThreadSanitizer (the suites with threads)
#   tools/run-tests.sh inject    the plain build with EINTR and short counts
#                                injected into read, write, send and recv
# Installs what is missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
zolvi_require_packages "${ZOLVI_TEST_PACKAGES[@]}"

sanitize=${1:-}
labels=()
case "$sanitize" in
    "") build="$ZOLVI_ROOT/out/test" ;;
    address)
        build="$ZOLVI_ROOT/out/asan"
        export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
        export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
        ;;
    thread)
        build="$ZOLVI_ROOT/out/tsan"
        export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
        labels=(-L 'core|system|thread|file|net|xml|ipc|process|examples')
        ;;
    inject)
        # The plain build, every test run with EINTR and short counts
        # injected into read, write, send and recv (tests/support/io_inject.cpp).
        build="$ZOLVI_ROOT/out/test"
        sanitize=""
        export ZOLVI_INJECT_IO=${ZOLVI_INJECT_IO:-$RANDOM}
        echo "Injecting EINTR and short counts, seed $ZOLVI_INJECT_IO"
        ;;
    *) echo "usage: $0 [address|thread|inject]" >&2; exit 2 ;;
esac

cmake -S "$ZOLVI_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOLVI_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j "$ZOLVI_JOBS"
if [ -n "${ZOLVI_INJECT_IO:-}" ]; then
    export LD_PRELOAD="$build/tests/libzolvi_io_inject.so${LD_PRELOAD:+:$LD_PRELOAD}"
fi
ctest --test-dir "$build" -j "$ZOLVI_JOBS" --output-on-failure "${labels[@]}"
