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
summary=()
total_passed=0 total_failed=0
# One tree's tests: their output as ctest gives it, then a line for the
# summary: passed, failed and skipped, the skipped and failed tests by name
# and where their full output is.
run_tree() {  # run_tree NAME DIR [ctest options...]
    local name=$1 dir=$2
    shift 2
    local log="$dir/Testing/Temporary/LastTest.log" out
    out=$(mktemp)
    set +e
    ctest --test-dir "$dir" --output-on-failure "$@" 2>&1 | tee "$out"
    local tree_status=${PIPESTATUS[0]}
    set -e
    local total failed skipped
    total=$(sed -n 's/.*tests passed, [0-9]* tests* failed out of \([0-9]*\).*/\1/p' "$out" | tail -n 1)
    failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests* failed out of .*/\1/p' "$out" | tail -n 1)
    skipped=$(grep -c '\*\*\*Skipped' "$out" || true)
    total=${total:-0} failed=${failed:-0}
    [ "$tree_status" = 0 ] || [ "$failed" != 0 ] || failed=1  # ctest itself failed
    local passed=$((total - failed - skipped))
    [ "$passed" -ge 0 ] || passed=0
    local line="$name: $passed passed, $failed failed, $skipped skipped"
    if [ "$skipped" != 0 ]; then
        line="$line (skipped: $(grep '\*\*\*Skipped' "$out" | sed 's/.*: \([^ ]*\) \.*\*\*\*Skipped.*/\1/' | paste -sd, - || true); why: $log)"
    fi
    if [ "$failed" != 0 ]; then
        line="$line (failed: $(grep '\*\*\*Failed\|\*\*\*Timeout\|\*\*\*Exception' "$out" | sed 's/.*: \([^ ]*\) \..*/\1/' | paste -sd, - || true); output: $log)"
        status=1
    fi
    summary+=("$line")
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + failed))
    rm -f "$out"
}
echo "== tests"
run_tree "plain" "$root/build/plain" -j "$jobs"
echo "== tests under sanitizers"
run_tree "AddressSanitizer + UBSan" "$root/build/sanitize" -j "$jobs"
echo "== thread tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tree "ThreadSanitizer" "$root/build/tsan" -j "$jobs"
echo "== a short fuzz campaign"
run_tree "fuzz campaign" "$root/build/fuzz"
if [ "${ZELK_SKIP_PARALLEL:-0}" != 1 ]; then
    echo "== the parallel variant under mpirun"
    run_tree "parallel variant" "$root/build/parallel"
fi
echo "== summary"
for line in "${summary[@]}"; do echo "  $line"; done
echo "all trees: $total_passed passed, $total_failed failed"
exit $status
