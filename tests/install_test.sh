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
ldd "$prefix/bin/zelk-ls" | grep -q "not found" && fail "zelk-ls misses a library: $(ldd "$prefix/bin/zelk-ls")"

cmake -S "$source/tests/consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
"$work/cmake-consumer/consumer" "$work/cmake.h5" | grep -qx "consumer read 2.5 3.5" || fail "find_package consumer"

flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs zelk)
cc -o "$work/pc-consumer" "$source/tests/consumer/consumer.c" $flags \
    -Wl,-rpath,"$prefix/lib" -Wl,-rpath,"$prefix/opt/lib"
"$work/pc-consumer" "$work/pc.h5" | grep -qx "consumer read 2.5 3.5" || fail "pkg-config consumer"
"$prefix/bin/zelk-ls" "$work/pc.h5" | grep -q "x: dataset, rank 1 {4}, float, 4 bytes" || fail "installed zelk-ls"
echo "install: 1 passed, 0 failed"
