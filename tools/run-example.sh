#!/usr/bin/env bash
# Builds the library and the example programs, and runs the tour. Installs
# what is missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
zolvi_require_packages "${ZOLVI_BUILD_PACKAGES[@]}"

build="$ZOLVI_ROOT/out/example"
cmake -S "$ZOLVI_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DZOLVI_BUILD_TESTS=OFF -DZOLVI_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target zolvi_tour zolvi_file_sender zolvi_file_receiver -j "$ZOLVI_JOBS" >/dev/null
exec "$build/examples/zolvi_tour" "$@"
