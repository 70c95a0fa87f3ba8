#!/usr/bin/env bash
# Runs the benchmarks side by side: bash bench/run.sh [slab|listing|all] [MiB] [rounds]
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
if { [ "$which" = listing ] || [ "$which" = all ]; } && [ -x "$root/build/release/bench/bench_listing" ]; then
    "$root/build/release/bench/bench_listing" "$work" "$(bash "$root/scripts/setup.sh" 2>/dev/null | tail -n 1)/bin/h5ls"
fi
