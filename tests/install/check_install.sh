#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a client gets:
# the file layout, the SONAME, the unmangled C entry points, no runtime
# header in the public headers, and a client built both with find_package
# and with pkg-config, which must compile without the runtime's include path.
set -euo pipefail
build=$1
consumer=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir="$prefix/lib"
[ -d "$libdir" ] || libdir=$(dirname "$(find "$prefix" -name 'libzolvi_base.so' | head -1)")

for f in include/zolvi/base.h include/zolvi/base/Base.h; do
    [ -f "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
[ -f "$libdir/pkgconfig/zolvi-base.pc" ] || { echo "missing zolvi-base.pc"; exit 1; }
[ -f "$libdir/cmake/ZolviBase/ZolviBaseConfig.cmake" ] || { echo "missing CMake package"; exit 1; }
[ -L "$libdir/libzolvi_base.so" ] && [ -e "$libdir/libzolvi_base.so.1.0.0" ] || { echo "bad library links"; exit 1; }

soname=$(objdump -p "$libdir/libzolvi_base.so.1.0.0" | awk '/SONAME/ {print $2}')
[ "$soname" = "libzolvi_base.so.1" ] || { echo "SONAME is '$soname'"; exit 1; }
for sym in zolvi_base_getLibraryName zolvi_base_getVersion; do
    nm -D --defined-only "$libdir/libzolvi_base.so.1.0.0" | grep -qw "T $sym" || { echo "$sym not exported"; exit 1; }
done
# Every strong symbol exported is ours. (Weak symbols are the standard
# library's template instantiations, which every C++ object may carry.)
stray=$(nm -D --defined-only -C "$libdir/libzolvi_base.so.1.0.0" | awk '$2 ~ /^[TDBRGS]$/ { $1=""; $2=""; print substr($0,3) }' |
    grep -v -E '^(zolvi::base::|zolvi_base_|(non-)?virtual thunk to zolvi::base::|typeinfo (name )?for zolvi::base::|vtable for zolvi::base::|_init$|_fini$|_edata$|_end$|__bss_start$)' || true)
[ -z "$stray" ] || { echo "unexpected exported symbols:"; echo "$stray" | head -20; exit 1; }
if grep -rn '#include *[<"]apr' "$prefix/include"; then
    echo "public headers include runtime headers"; exit 1
fi

cxx=${CXX:-c++}
cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
out=$(LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer")
[ "$out" = "Zolvi Base Library 1.0.0" ] || { echo "find_package client printed '$out'"; exit 1; }

# A client gets this library's flags only: the runtime underneath stays out
# of --cflags and the shared --libs, and only a static link names it.
cflags=$(echo $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags zolvi-base))
case "$cflags" in
    "-I"*" "*|"") echo "pkg-config --cflags gives '$cflags'"; exit 1 ;;
esac
[ "$(realpath "${cflags#-I}")" = "$(realpath "$prefix/include")" ] ||
    { echo "pkg-config --cflags gives '$cflags'"; exit 1; }
libs=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --libs zolvi-base)
set -- $libs
[ $# -eq 2 ] && [ "$2" = "-lzolvi_base" ] && [ "$(realpath "${1#-L}")" = "$(realpath "$libdir")" ] ||
    { echo "pkg-config --libs gives '$libs'"; exit 1; }
static=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --static --libs zolvi-base)
case "$static" in *-lapr-1*-laprutil-1*-lssl*-lcrypto*) ;; *) echo "pkg-config --static --libs gives '$static'"; exit 1 ;; esac
if grep -q '^Requires' "$libdir/pkgconfig/zolvi-base.pc"; then
    echo "zolvi-base.pc requires other packages"; exit 1
fi

flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs zolvi-base)
"$cxx" -std=c++17 "$consumer/consumer.cpp" -o "$work/pc-consumer" $flags
out=$(LD_LIBRARY_PATH="$libdir" "$work/pc-consumer")
[ "$out" = "Zolvi Base Library 1.0.0" ] || { echo "pkg-config client printed '$out'"; exit 1; }

# A private prefix may be moved: the file finds the prefix from where it
# lies, and a client of the moved tree gets the moved directories.
grep -q '^prefix=${pcfiledir}/' "$libdir/pkgconfig/zolvi-base.pc" ||
    { echo "zolvi-base.pc is not relocatable: $(grep '^prefix=' "$libdir/pkgconfig/zolvi-base.pc")"; exit 1; }
moved="$work/moved"
mv "$prefix" "$moved"
movedlib="$moved/${libdir#"$prefix"/}"
flags=$(PKG_CONFIG_PATH="$movedlib/pkgconfig" pkg-config --cflags --libs zolvi-base)
"$cxx" -std=c++17 "$consumer/consumer.cpp" -o "$work/moved-consumer" $flags
out=$(LD_LIBRARY_PATH="$movedlib" "$work/moved-consumer")
[ "$out" = "Zolvi Base Library 1.0.0" ] || { echo "client of the moved prefix printed '$out'"; exit 1; }
case " $flags " in *"$prefix/"*) echo "moved prefix still gives '$flags'"; exit 1 ;; esac
echo "install layout, symbols and both client builds are fine"
