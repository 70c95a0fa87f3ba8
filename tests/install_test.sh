#!/usr/bin/env bash
# Installs into a temporary prefix, moves the prefix, and builds and runs one
# consumer through find_package(zelk) and one through pkg-config.
# install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
# A program's output is matched by a grep that reads it to the end (no -q
# behind a pipe): a writer cut off by SIGPIPE would fail the pipeline under
# pipefail, or let a check that expects no match pass.

# The build tree holds no package files that point at an installation that
# is not there: neither find_package nor pkg-config finds one in it.
for f in zelk.pc zelkx.pc zelkConfig.cmake lib/pkgconfig/zelk.pc lib/cmake/zelk/zelkConfig.cmake; do
    [ ! -e "$build/$f" ] || fail "the build tree holds $f, which describes an installed prefix"
done
if PKG_CONFIG_PATH="$build" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --exists zelk; then
    fail "pkg-config finds a zelk package in the build tree"
fi

cmake --install "$build" --prefix "$work/first" >/dev/null
mv "$work/first" "$work/moved"
prefix=$work/moved
for f in include/zelk.h lib/libzelk.so bin/zelk-ls lib/cmake/zelk/zelkConfig.cmake lib/pkgconfig/zelk.pc; do
    [ -e "$prefix/$f" ] || fail "$f not installed"
done

runpath=$(readelf -d "$prefix/lib/libzelk.so" | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')
[ "$runpath" = '$ORIGIN/../lib:$ORIGIN/../opt/lib' ] || fail "search path of libzelk.so is '$runpath'"
exports=$(nm -D --defined-only "$prefix/lib/libzelk.so" | awk '{print $3}' | sort)
[ "$(echo "$exports" | grep -c '^zelk_')" = 20 ] || fail "not twenty zelk_ functions exported: $exports"
[ -z "$(echo "$exports" | grep -v '^zelk_')" ] || fail "more than the zelk_ functions exported: $exports"

# The moved prefix still finds its own libraries.
unset LD_LIBRARY_PATH
ldd "$prefix/bin/zelk-ls" | grep "not found" >/dev/null && fail "zelk-ls misses a library: $(ldd "$prefix/bin/zelk-ls")"

cmake -S "$source/tests/consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
"$work/cmake-consumer/consumer" "$work/cmake.h5" | grep -x "consumer read 2.5 3.5" >/dev/null || fail "find_package consumer"
"$work/cmake-consumer/growing" "$work/growing.h5" | grep "^last row: 249.5" >/dev/null || fail "zelk::zelkx consumer"
nm -D --defined-only "$prefix/lib/libzelkx.so" | awk '{print $3}' | grep -v '^zelkx_' >/dev/null && fail "libzelkx.so exports more than zelkx_ functions"
[ -e "$prefix/include/zelkx.h" ] || fail "zelkx.h not installed"

for f in include/zelk.hpp lib/cmake/zelk/zelkConfig.cmake; do [ -e "$prefix/$f" ] || fail "$f not installed"; done
# A user's build at -Wall -Wextra -O2 sees no warning from the headers,
# with GCC and with Clang.
for compiler in g++ clang++; do
    command -v "$compiler" >/dev/null || { [ "$compiler" = clang++ ] && continue; fail "no $compiler"; }
    cmake -S "$source/tests/consumer_cpp" -B "$work/cpp-consumer-$compiler" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-Wall -Wextra -O2 -Werror" >/dev/null
    cmake --build "$work/cpp-consumer-$compiler" >"$work/cpp-consumer.log" 2>&1 \
        || { cat "$work/cpp-consumer.log"; fail "the C++ consumer does not build warning-free with $compiler"; }
    "$work/cpp-consumer-$compiler/consumer" "$work/cpp.h5" \
        | grep -x "cpp consumer read 2.5, float refused: yes, n 3, complex refused: yes, rows 2, compound ok" >/dev/null \
        || fail "zelk::cpp consumer built with $compiler"
done
if [ -e "$prefix/lib/libzelk_fortran.so" ]; then
    for f in include/fortran/zelk.mod include/fortran/zelk_fortran.mod share/zelk/fortran/zelk_fortran.f90; do
        [ -e "$prefix/$f" ] || fail "$f not installed"
    done
    cmake -S "$source/tests/consumer_fortran" -B "$work/fortran-consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work/fortran-consumer" >/dev/null
    "$work/fortran-consumer/consumer" "$work/fortran.h5" | grep -x "fortran consumer read  6.0" >/dev/null || fail "zelk::fortran consumer"
fi

# pkg-config alone: its flags carry the run paths, so a program that links
# HDF5 itself (it uses H5T_NATIVE_INT) starts with no LD_LIBRARY_PATH.
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs zelk)
cc -o "$work/pc-consumer" "$source/tests/consumer/consumer.c" $flags
readelf -d "$work/pc-consumer" | grep "NEEDED.*libhdf5" >/dev/null || fail "the pkg-config consumer does not link HDF5 itself"
"$work/pc-consumer" "$work/pc.h5" | grep -x "consumer read 2.5 3.5" >/dev/null || fail "pkg-config consumer"
"$prefix/bin/zelk-ls" "$work/pc.h5" | grep "x: dataset, {4}, float32 little-endian" >/dev/null || fail "installed zelk-ls"

# The filter plugins travel with the moved prefix: their directory is on
# HDF5's search path, and with HDF5_PLUGIN_PATH naming an empty directory
# (so that HDF5's compiled-in default is not searched) lzf data still read.
if [ -d "$prefix/opt/lib/plugin" ]; then
    for plugin in blosc bzip2 lz4 lzf zstd; do
        [ -e "$prefix/opt/lib/plugin/libh5$plugin.so" ] || fail "plugin $plugin not installed"
    done
    /usr/bin/python3 -c "import h5py, numpy as np; h5py.File('$work/lzf.h5', 'w').create_dataset('lzf', data=np.arange(100.0), chunks=(10,), compression='lzf')"
    out=$("$work/pc-consumer" "$work/pc2.h5" "$work/lzf.h5") || fail "reading lzf data: $out"
    grep -qx "consumer read lzf sum 4950" <<<"$out" || fail "lzf data: $out"
    grep -qx "plugin path: $prefix/opt/lib/plugin" <<<"$out" || fail "plugin directory not searched: $out"
    mkdir "$work/no-plugins"
    out=$(HDF5_PLUGIN_PATH="$work/no-plugins" "$work/pc-consumer" "$work/pc3.h5" "$work/lzf.h5") || fail "lzf through the installed plugins: $out"
    grep -qx "consumer read lzf sum 4950" <<<"$out" || fail "lzf through the installed plugins: $out"
    grep -m1 "^plugin path" <<<"$out" | grep -x "plugin path: $work/no-plugins" >/dev/null || fail "HDF5_PLUGIN_PATH is not searched first: $out"
    # HDF5's tools of the same build, on the prefix's bin/ beside zelk-ls,
    # read the plugins' data from the moved prefix with no settings at all.
    for tool in h5ls h5dump h5clear; do [ -x "$prefix/bin/$tool" ] || fail "$tool not installed in bin/"; done
    out=$(env -u HDF5_PLUGIN_PATH "$prefix/bin/h5dump" -d /lzf "$work/lzf.h5" 2>&1) || fail "h5dump of lzf data: $out"
    grep -q "96, 97, 98, 99" <<<"$out" || fail "h5dump of lzf data: $out"
    out=$("$prefix/bin/h5ls" -r "$work/lzf.h5" 2>&1) || fail "h5ls: $out"
    grep -q "^/lzf  *Dataset {100}$" <<<"$out" || fail "h5ls: $out"
    "$prefix/bin/h5clear" --version | grep -q "1.14.6" || fail "h5clear is not the pinned build's"
fi
echo "install: 1 passed, 0 failed"
