#!/usr/bin/env bash
# Runs the benchmarks side by side: bash bench/run.sh [slab|chunked|engine|append|companion|remote|tool|listing|instructions|parallel|all] [MiB] [rounds]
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
    "$root/build/release/bench/bench_chunked" "$work" /usr/bin/python3 "${2:-3}" "${3:-}"
fi
if [ "$which" = engine ] || [ "$which" = all ]; then
    "$root/build/release/bench/bench_engine" "$work" /usr/bin/python3 "${2:-5}" "${3:-1}" "${4:-}"
fi
if [ "$which" = append ] || [ "$which" = all ]; then
    "$root/build/release/bench/bench_append" "$work" "${2:-256}" "${3:-3}"
fi
if [ "$which" = remote ] || [ "$which" = all ]; then
    # bash bench/run.sh remote [DELAY_MS] [ROWS]
    "$root/build/release/bench/bench_remote" "$work" "$root/build/release/bench/remote_server" "${2:-20}" "${3:-8192}" \
        "$(bash "$root/scripts/setup.sh" 2>/dev/null | tail -n 1)/bin/h5repack"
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
    echo "instructions of 2048 one-row and 128 16-row slab reads (callgrind; goal: zelk within 1.02 of hdf5):"
    count_of() {
        valgrind --tool=callgrind --callgrind-out-file="$work/$1.out" --toggle-collect="*$1*" \
            "$root/build/release/bench/bench_instructions" "$work" >/dev/null 2>&1
        callgrind_annotate "$work/$1.out" | sed -n 's/ *\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d ,
    }
    for variant in zelk_rows hdf5_same hdf5_default zelk_bands hdf5_bands; do
        eval "n_$variant=$(count_of "$variant")"
        printf '  %-14s %s\n' "$variant" "$(eval echo "\$n_$variant")"
    done
    awk -v a="$n_zelk_rows" -v b="$n_hdf5_same" -v c="$n_zelk_bands" -v d="$n_hdf5_bands" \
        'BEGIN { printf "  ratio, one row: %.3f; 16 rows: %.3f\n", a / b, c / d }'
fi
