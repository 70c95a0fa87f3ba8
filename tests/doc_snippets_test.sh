#!/usr/bin/env bash
# Every C block of the README and docs/ compiled as it stands in the
# document and run, so that no snippet goes stale: on a file it is written
# for, and on files that do not match, where it must end with status 1, not
# a crash.  doc_snippets_test.sh SOURCE_DIR CC LIBZELK HDF5_INCLUDE HDF5_LIBDIR PYTHON
set -u
source_dir=$1 cc=$2 libzelk=$3 hdf5_include=$4 hdf5_libdir=$5 python=$6
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-snippets-XXXXXX")
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
tally() {  # tally NAME OUTCOME [FILE...]
    if [ "$2" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1"; shift 2; [ $# = 0 ] || cat "$@"; fi
}

# One file a block: DOC-N.c.  The documents hold C blocks only; a C++ or
# Fortran block would go unchecked, so it fails the test until this script
# compiles it too (the C++ and Fortran examples are built and run by the suite).
blocks=0
for doc in "$source_dir"/README.md "$source_dir"/docs/*.md; do
    awk -v out="$work/$(basename "$doc" .md)" '
        /^```c$/ { n++; file = out "-" n ".c"; inside = 1; next }
        /^```/ { inside = 0; next }
        inside { print > file }' "$doc"
    grep -nE '^```(cpp|c\+\+|fortran|f90)$' "$doc" >"$work/other.txt"
    [ ! -s "$work/other.txt" ]
    tally "no C++ or Fortran block left unchecked in $(basename "$doc")" $? "$work/other.txt"
done

"$python" - "$work" <<'PY'
import sys, h5py, numpy as np
d = sys.argv[1]
with h5py.File(d + "/good.h5", "w") as f:
    f["experiment/temperature"] = np.arange(12, dtype="<f4").reshape(3, 4) + 0.5
with h5py.File(d + "/float64.h5", "w") as f:
    f["experiment/temperature"] = np.arange(12, dtype="<f8").reshape(3, 4)
with h5py.File(d + "/no-group.h5", "w") as f:
    f["other"] = np.zeros(3)
with h5py.File(d + "/one-d.h5", "w") as f:
    f["experiment/temperature"] = np.zeros(5, dtype="f4")
open(d + "/text.h5", "w").write("not HDF5\n")
PY

for block in "$work"/*.c; do
    [ -e "$block" ] || continue
    blocks=$((blocks + 1))
    name=$(basename "$block")
    "$cc" -std=c11 -Wall -Wextra -Werror -I"$source_dir/zelk" -I"$hdf5_include" "$block" -o "$work/${name%.c}" \
        "$libzelk" -L"$hdf5_libdir" -lhdf5 -Wl,-rpath,"$(dirname "$libzelk")":"$hdf5_libdir" >"$work/cc.txt" 2>&1
    tally "$name compiles as written" $? "$work/cc.txt"
    [ -x "$work/${name%.c}" ] || continue
    for case in good float64 no-group one-d text missing; do
        want=1
        [ "$case" = good ] && want=0
        rm -f "$work/data.h5"
        [ "$case" = missing ] || cp "$work/$case.h5" "$work/data.h5"
        (cd "$work" && "./${name%.c}") >"$work/out" 2>"$work/err"
        got=$?
        [ "$got" = "$want" ]
        tally "$name on $case (status $got, expected $want)" $? "$work/out" "$work/err"
    done
    grep -q "row 2 starts with 8.5" "$work/out" 2>/dev/null || (cd "$work" && cp good.h5 data.h5 && "./${name%.c}" | grep -q "row 2 starts with 8.5")
    tally "$name reads the rows" $?
done
[ "$blocks" -gt 0 ]
tally "the documents hold C blocks ($blocks)" $?
echo "snippets: $passed passed, $failed failed"
[ "$failed" = 0 ]
