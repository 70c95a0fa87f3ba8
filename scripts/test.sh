#!/usr/bin/env bash
# The test command: builds everything (HDF5 included, once per user) and runs
# the suite twice, plainly and under AddressSanitizer with UndefinedBehaviorSanitizer,
# the thread tests a third time under ThreadSanitizer, a short fuzz campaign
# under libFuzzer, and the parallel variant's tests under mpirun.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$root/build"
bash "$root/scripts/build.sh" "$root/build/plain"
bash "$root/scripts/build.sh" "$root/build/sanitize" -DZELK_SANITIZE=ON -DZELK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
bash "$root/scripts/build.sh" "$root/build/tsan" -DZELK_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
# The fuzz target under libFuzzer (clang), with AddressSanitizer and UBSan.
bash "$root/scripts/build.sh" "$root/build/fuzz" -DZELK_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug
# The parallel variant (its own HDF5, built once per user); ZELK_SKIP_PARALLEL=1 leaves it out.
if [ "${ZELK_SKIP_PARALLEL:-0}" != 1 ]; then
    bash "$root/scripts/build.sh" "$root/build/parallel" -DZELK_PARALLEL=ON
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== tests"
ctest --test-dir "$root/build/plain" --output-on-failure -j "$jobs" || status=1
echo "== tests under sanitizers"
ctest --test-dir "$root/build/sanitize" --output-on-failure -j "$jobs" || status=1
echo "== thread tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir "$root/build/tsan" --output-on-failure -j "$jobs" || status=1
echo "== a short fuzz campaign"
ctest --test-dir "$root/build/fuzz" --output-on-failure || status=1
if [ "${ZELK_SKIP_PARALLEL:-0}" != 1 ]; then
    echo "== the parallel variant under mpirun"
    ctest --test-dir "$root/build/parallel" --output-on-failure || status=1
fi
exit $status
