#!/usr/bin/env bash
# zelk-ls against h5ls -r on groups of 100,000 members (half groups, half
# one-element datasets) written by h5py: both print the whole tree, taking
# turns, 5 rounds; medians and their ratio, for three shapes of group:
#   short names   h5py's default (original) group format, names of 7 bytes
#   long names    the same with 45-byte names: the group's name heap alone
#                 (4.5 MB) outgrows HDF5's initial 2 MiB metadata cache
#   dense         libver="latest": the newer, dense link storage
#   dense, shuffled   the same with 45-byte names created in random order:
#                 walked in name order, the group's index and heap (several
#                 MiB) are read again and again out of order
# bench_tool.sh ZELK_LS H5LS PYTHON DIR
set -euo pipefail
zelk_ls=$1 h5ls=$2 python=$3 dir=$4
make_group() {  # FILE NAME_FORMAT LIBVER ORDER
    "$python" - "$@" <<'PY'
import sys, random, h5py, numpy as np
path, name_format, libver, order = sys.argv[1:5]
members = list(range(100000))
if order == "shuffled":
    random.Random(1).shuffle(members)
with h5py.File(path, "w", libver=libver) as f:
    g = f.create_group("g")
    for i in members:
        if i % 2:
            g.create_dataset(name_format % i, data=np.int32(i).reshape(1))
        else:
            g.create_group(name_format % i)
PY
}
timed() { local start end; start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N); awk "BEGIN { print $end - $start }"; }
median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }
echo "groups of 100000 members, medians of 5 rounds (seconds):"
printf '  %-16s %9s %9s %8s\n' group zelk-ls "h5ls -r" ratio
long_names="member_with_a_rather_long_name_number_%06d"
for shape in short long dense shuffled; do
    file=$dir/tool-bench-$shape.h5
    case $shape in
    short) label="short names"; make_group "$file" "m%06d" earliest ordered ;;
    long) label="long names"; make_group "$file" "$long_names" earliest ordered ;;
    dense) label="dense"; make_group "$file" "m%06d" latest ordered ;;
    shuffled) label="dense, shuffled"; make_group "$file" "$long_names" latest shuffled ;;
    esac
    zs=() hs=()
    for round in 1 2 3 4 5; do
        if [ $((round % 2)) = 1 ]; then zs+=("$(timed "$zelk_ls" "$file")"); hs+=("$(timed "$h5ls" -r "$file")")
        else hs+=("$(timed "$h5ls" -r "$file")"); zs+=("$(timed "$zelk_ls" "$file")"); fi
    done
    z=$(median "${zs[@]}") h=$(median "${hs[@]}")
    printf '  %-16s %9.3f %9.3f %8.2f\n' "$label" "$z" "$h" "$(awk "BEGIN { print $z / $h }")"
    rm -f "$file"
done
echo "  ratio = zelk-ls / h5ls -r (goal <= 1.2)"
