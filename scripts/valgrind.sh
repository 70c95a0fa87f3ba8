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
status=0
ctest --output-on-failure -j "$jobs" -E corpus_subset \
    --overwrite MemoryCheckCommand="$(command -v valgrind)" \
    --overwrite MemoryCheckCommandOptions="--leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=1 --track-origins=yes --suppressions=$root/scripts/valgrind.supp" \
    -T memcheck || status=$?
# ctest's own summary ends with a bare heading when nothing was found: say it.
logs=(Testing/Temporary/MemoryChecker.*.log)
[ -e "${logs[0]}" ] || logs=()
with_errors=$(grep -l 'ERROR SUMMARY: [1-9]' "${logs[@]}" /dev/null 2>/dev/null | grep -vc '^/dev/null$' || true)
if [ "$status" = 0 ] && [ "$with_errors" = 0 ]; then
    echo "valgrind: ${#logs[@]} test programs run under memcheck: no memory error, no definite or indirect leak"
else
    echo "valgrind: $with_errors of ${#logs[@]} test programs with memory errors or leaks (ctest status $status); their logs:"
    grep -l 'ERROR SUMMARY: [1-9]' "${logs[@]}" 2>/dev/null | sed "s|^|  $PWD/|"
fi
exit "$status"
