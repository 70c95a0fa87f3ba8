#!/usr/bin/env bash
# zelk-ls against h5ls -r on a group of 100,000 members (half groups, half
# one-element datasets) written by h5py: both print the whole tree, taking
# turns, 5 rounds; medians and their ratio.
# bench_tool.sh ZELK_LS H5LS PYTHON DIR
set -euo pipefail
zelk_ls=$1 h5ls=$2 python=$3 dir=$4
file=$dir/tool-bench.h5
"$python" - "$file" <<'PY'
import sys, h5py, numpy as np
with h5py.File(sys.argv[1], "w") as f:
    g = f.create_group("g")
    for i in range(100000):
        if i % 2:
            g.create_dataset("m%06d" % i, data=np.int32(i).reshape(1))
        else:
            g.create_group("m%06d" % i)
PY
timed() { local start end; start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N); awk "BEGIN { print $end - $start }"; }
zs=() hs=()
for round in 1 2 3 4 5; do
    if [ $((round % 2)) = 1 ]; then zs+=("$(timed "$zelk_ls" "$file")"); hs+=("$(timed "$h5ls" -r "$file")")
    else hs+=("$(timed "$h5ls" -r "$file")"); zs+=("$(timed "$zelk_ls" "$file")"); fi
done
median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }
z=$(median "${zs[@]}") h=$(median "${hs[@]}")
echo "group of 100000 members, medians of 5 rounds (seconds):"
echo "  zelk-ls        $z"
echo "  h5ls -r        $h"
echo "  zelk-ls / h5ls = $(awk "BEGIN { printf \"%.2f\", $z / $h }") (goal <= 1.2)"
