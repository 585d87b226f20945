#!/usr/bin/env bash
# Builds the Debian packages libzolvi-base1 (the shared library) and
# libzolvi-base-dev (headers, pkg-config file, CMake package) with CPack and
# writes them under out/packages/. Installs what is missing.
#   tools/make-packages.sh
# Install them with:  sudo apt-get install ./out/packages/*.deb
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# dpkg-shlibdeps (dpkg-dev) reads the library's runtime dependencies.
zolvi_require_packages "${ZOLVI_BUILD_PACKAGES[@]}" dpkg-dev file

build="$ZOLVI_ROOT/out/package-build"
out="$ZOLVI_ROOT/out/packages"
cmake -S "$ZOLVI_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZOLVI_SANITIZE= \
    -DCMAKE_INSTALL_PREFIX=/usr -DZOLVI_PKGCONFIG_RELOCATABLE=OFF -DZOLVI_BUILD_TESTS=OFF -DZOLVI_BUILD_BENCHMARKS=OFF \
    -DZOLVI_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$ZOLVI_JOBS" --target zolvi_base
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls -1 "$out"/*.deb
