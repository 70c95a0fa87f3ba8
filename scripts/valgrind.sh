#!/usr/bin/env bash
# Runs the whole test suite under valgrind's memcheck: bash scripts/valgrind.sh
# Fails on any memory error or definite leak; what is still reachable at exit
# (the last group listing, HDF5's own caches) is not counted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
command -v valgrind >/dev/null || { echo "valgrind: install it with apt-get install valgrind" >&2; exit 1; }
mkdir -p "$root/build"
bash "$root/scripts/build.sh" "$root/build/valgrind" -DZELK_INTERPOSE_ALLOCATOR=OFF -DZELK_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug
cd "$root/build/valgrind"
jobs=$(nproc 2>/dev/null || echo 2)
# Each test runs in a valgrind of its own; python and h5dump children are not traced.
ctest --output-on-failure -j "$jobs" -E corpus_subset \
    --overwrite MemoryCheckCommand="$(command -v valgrind)" \
    --overwrite MemoryCheckCommandOptions="--leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=1 --track-origins=yes --suppressions=$root/scripts/valgrind.supp" \
    -T memcheck
