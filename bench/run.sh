#!/usr/bin/env bash
# Runs the benchmarks side by side: bash bench/run.sh [slab|chunked|engine|append|companion|tool|listing|instructions|parallel|all] [MiB] [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$root/build"
bash "$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
which=${1:-all}
if [ "$which" = slab ] || [ "$which" = all ]; then
    "$root/build/release/bench/bench_slab" "$work" "${2:-128}" "${3:-9}"
fi
if [ "$which" = chunked ] || [ "$which" = all ]; then
    "$root/build/release/bench/bench_chunked" "$work" /usr/bin/python3 "${2:-3}"
fi
if [ "$which" = engine ] || [ "$which" = all ]; then
    "$root/build/release/bench/bench_engine" "$work" /usr/bin/python3 "${2:-5}" "${3:-1}" "${4:-}"
fi
if [ "$which" = append ] || [ "$which" = all ]; then
    "$root/build/release/bench/bench_append" "$work" "${2:-1024}" "${3:-3}"
fi
if [ "$which" = companion ] || [ "$which" = all ]; then
    "$root/build/release/bench/bench_companion" "$work" "${3:-7}"
fi
if [ "$which" = parallel ]; then
    bash "$root/scripts/build.sh" "$root/build/parallel" -DZELK_PARALLEL=ON
    root_flag=()
    [ "$(id -u)" = 0 ] && root_flag=(--allow-run-as-root)
    for ranks in 1 2 4; do
        OMPI_MCA_btl=self,vader mpirun "${root_flag[@]}" --oversubscribe -np "$ranks" \
            "$root/build/parallel/tests/parallel/bench_parallel" "$work" "${2:-1024}"
    done
fi
if [ "$which" = tool ] || [ "$which" = all ]; then
    bash "$root/bench/bench_tool.sh" "$root/build/release/tools/zelk-ls" \
        "$(bash "$root/scripts/setup.sh" 2>/dev/null | tail -n 1)/bin/h5ls" /usr/bin/python3 "$work"
fi
if { [ "$which" = listing ] || [ "$which" = all ]; } && [ -x "$root/build/release/bench/bench_listing" ]; then
    "$root/build/release/bench/bench_listing" "$work" "$(bash "$root/scripts/setup.sh" 2>/dev/null | tail -n 1)/bin/h5ls"
fi
if { [ "$which" = instructions ] || [ "$which" = all ]; } && command -v valgrind >/dev/null; then
    echo "instructions of 2048 one-row slab reads (callgrind):"
    for variant in zelk_rows hdf5_same hdf5_default; do
        valgrind --tool=callgrind --callgrind-out-file="$work/$variant.out" --toggle-collect="*$variant*" \
            "$root/build/release/bench/bench_instructions" "$work" >/dev/null 2>&1
        printf '  %-14s %s\n' "$variant" "$(callgrind_annotate "$work/$variant.out" | sed -n 's/ *\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p')"
    done
fi
