#!/usr/bin/env bash
# Builds the Debian packages, checks that apt can resolve their
# dependencies, unpacks them into a scratch root and builds against that
# root, as a user builds against the installed packages: the one-file client
# with find_package(ZolviBase) and with pkg-config, and the file sender and
# receiver examples both ways, which then send files to each other on
# 127.0.0.1.
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/../.." && pwd)
"$root_dir/tools/make-packages.sh" >/dev/null
packages="$root_dir/out/packages"
runtime=$(ls "$packages"/libzolvi-base1_*.deb)
dev=$(ls "$packages"/libzolvi-base-dev_*.deb)

work=$(mktemp -d /tmp/zolvi-packages-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# What the packages say of themselves.
[ "$(dpkg-deb -f "$runtime" Package)" = libzolvi-base1 ] || fail "runtime package name"
dpkg-deb -f "$runtime" Depends | grep -q 'libapr1' || fail "runtime does not depend on libapr1"
dpkg-deb -f "$runtime" Depends | grep -q 'libaprutil1' || fail "runtime does not depend on libaprutil1"
dpkg-deb -f "$runtime" Depends | grep -q 'libssl3' || fail "runtime does not depend on libssl3"
version=$(dpkg-deb -f "$runtime" Version)
[ "$(dpkg-deb -f "$dev" Depends)" = "libzolvi-base1 (= $version)" ] || fail "dev package depends on '$(dpkg-deb -f "$dev" Depends)'"
dpkg-deb -c "$runtime" | grep -q '/usr/lib/x86_64-linux-gnu/libzolvi_base.so.1 -> ' || fail "no SONAME link in the multiarch directory"
if dpkg-deb -c "$runtime" | grep -q 'include/'; then fail "headers in the runtime package"; fi
# apt resolves both, dependencies included, without installing anything.
apt-get install -s -qq "$runtime" "$dev" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt cannot resolve the packages"; }

root="$work/root"
dpkg -x "$runtime" "$root"
dpkg -x "$dev" "$root"
libdir="$root/usr/lib/x86_64-linux-gnu"
export LD_LIBRARY_PATH="$libdir"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cxx=${CXX:-c++}

# The package's pkg-config file names the real directories, which
# pkg-config recognises as the system's own and leaves out: a client gets
# the library and nothing else. What the variables name is where the
# packages put the files.
pc="$libdir/pkgconfig/zolvi-base.pc"
grep -qx 'prefix=/usr' "$pc" || fail "zolvi-base.pc has '$(grep '^prefix=' "$pc")'"
flags=$(echo $(pkg-config --cflags --libs zolvi-base))
[ "$flags" = "-lzolvi_base" ] || fail "pkg-config --cflags --libs gives '$flags'"
[ "$(pkg-config --variable=includedir zolvi-base)" = /usr/include ] || fail "includedir"
[ "$(pkg-config --variable=libdir zolvi-base)" = /usr/lib/x86_64-linux-gnu ] || fail "libdir"
[ -f "$root/usr/include/zolvi/base.h" ] && [ -e "$libdir/libzolvi_base.so" ] ||
    fail "the headers or the library are not where zolvi-base.pc says"
# The clients below are built with exactly those flags; the unpacked root
# stands in for the system's directories.
pc_build() { CPATH="$root/usr/include" LIBRARY_PATH="$libdir" "$cxx" "$@" $flags; }

# The one-file client, both ways.
consumer="$root_dir/tests/install/consumer"
cmake -S "$consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/consumer" >/dev/null
[ "$("$work/consumer/consumer")" = "Zolvi Base Library 1.0.0" ] || fail "find_package client"
pc_build -std=c++17 "$consumer/consumer.cpp" -o "$work/pc-consumer"
[ "$("$work/pc-consumer")" = "Zolvi Base Library 1.0.0" ] || fail "pkg-config client"

# The sender and receiver, both ways, and a transfer with each pair.
cmake -S "$root_dir/tests/install/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$root/usr" \
    -DZOLVI_EXAMPLES_DIR="$root_dir/examples" >/dev/null
cmake --build "$work/examples" >/dev/null
mkdir -p "$work/pc"
for program in file_sender file_receiver; do
    pc_build -std=c++17 -O2 "$root_dir/examples/$program.cpp" -o "$work/pc/zolvi_$program"
done
for dir in "$work/examples" "$work/pc"; do
    ldd "$dir/zolvi_file_sender" | grep -q "$libdir/libzolvi_base.so.1" || fail "$dir: not linked to the unpacked library"
    bash "$root_dir/examples/check_examples.sh" transfer "$dir/zolvi_file_sender" "$dir/zolvi_file_receiver" ||
        fail "the examples built in $dir"
done
echo "packages: $(basename "$runtime") $(basename "$dev"): dependencies resolve; clients built with find_package and pkg-config run"
