#!/usr/bin/env bash
# Every code block of the README and docs/ compiled as it stands in the
# document and run, so that no snippet goes stale.
# - C blocks (the quick start's kind): on a file they are written for, and
#   on files that do not match, where they must end with status 1, not a crash.
# - C++ and Fortran blocks: whole programs, run in a directory of their own
#   holding the files the documents name (data.h5, table.h5); each must end
#   with status 0, and where an ```output block follows, print exactly that.
# doc_snippets_test.sh SOURCE_DIR CC LIBZELK HDF5_INCLUDE HDF5_LIBDIR PYTHON CXX LIBZELKX ZELKX_INCLUDE [FC LIBZELK_FORTRAN FORTRAN_MODULES]
set -u
source_dir=$1 cc=$2 libzelk=$3 hdf5_include=$4 hdf5_libdir=$5 python=$6 cxx=$7 libzelkx=$8 zelkx_include=$9
fc=${10:-} libzelk_fortran=${11:-} fortran_modules=${12:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-snippets-XXXXXX")
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
tally() {  # tally NAME OUTCOME [FILE...]
    if [ "$2" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1"; shift 2; [ $# = 0 ] || cat "$@"; fi
}

# One file a block: DOC-N.c, DOC-N.cpp, DOC-N.f90; an ```output block right
# after a program is DOC-N.expected.  A block of another language fails the
# test: it would go unchecked.
blocks=0
mkdir "$work/blocks"
for doc in "$source_dir"/README.md "$source_dir"/docs/*.md; do
    awk -v out="$work/blocks/$(basename "$doc" .md)" -v unknown="$work/unknown.txt" '
        /^```(c|cpp|fortran)$/ {
            n++; ext = substr($0, 4); if (ext == "fortran") ext = "f90"
            file = out "-" n "." ext; last = out "-" n; inside = 1; next }
        /^```output$/ { file = last ".expected"; inside = 1; next }
        /^```[a-z+0-9]+$/ && !/^```(sh|cmake|text|json)$/ { print FILENAME ":" NR ": " $0 > unknown }
        /^```/ { inside = !inside && /^```[a-z]/; file = "/dev/null"; next }
        inside { print > file }' "$doc"
done
[ ! -s "$work/unknown.txt" ]
tally "no code block of an unchecked language" $? "$work/unknown.txt"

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
# What the C++ and Fortran programs of the documents read (and table.h5 below).
import os
os.mkdir(d + "/files")
with h5py.File(d + "/files/data.h5", "w") as f:
    t = f.create_dataset("experiment/temperature", data=np.arange(12, dtype="<f4").reshape(3, 4) + 0.5)
    t.attrs["units"] = "kelvin"
    t.attrs["scale"] = np.float64(0.5)
    t.attrs["range"] = np.array([-3, 7], dtype=">i2")
    f["experiment/spectrum"] = np.array([1 + 2j, 3 - 1j, -0.5j], dtype="<c16")
    f["experiment/valid"] = np.array([True, False, True, True])
    f["experiment/labels"] = np.array([b"north", b"south", b"east"], dtype="S5")
PY
"$python" "$source_dir/tests/readings_table.py" "$work/files/table.h5"

for block in "$work"/blocks/*.c; do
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

# A C++ or Fortran program: compiled as written, run in a copy of the files.
run_program() {  # run_program BLOCK BINARY
    local block=$1 program=$2 name dir
    name=$(basename "$block")
    dir="$work/run-${name%.*}"
    cp -r "$work/files" "$dir"
    (cd "$dir" && "$program") >"$dir.out" 2>"$dir.err"
    local got=$?
    [ "$got" = 0 ]
    tally "$name runs (status $got)" $? "$dir.out" "$dir.err"
    local expected="${block%.*}.expected"
    if [ -e "$expected" ]; then
        diff "$expected" "$dir.out" >"$dir.diff"
        tally "$name prints what its document shows" $? "$dir.diff" "$dir.err"
    fi
}
programs=0
for block in "$work"/blocks/*.cpp; do
    [ -e "$block" ] || continue
    programs=$((programs + 1))
    binary="${block%.cpp}.bin"
    "$cxx" -std=c++17 -Wall -Wextra -Werror -I"$source_dir/bindings/cpp" -I"$source_dir/zelk" -I"$source_dir/zelkx" \
        -I"$zelkx_include" -I"$hdf5_include" "$block" -o "$binary" "$libzelkx" "$libzelk" -L"$hdf5_libdir" -lhdf5 \
        -Wl,-rpath,"$(dirname "$libzelk")":"$hdf5_libdir" >"$work/cxx.txt" 2>&1
    tally "$(basename "$block") compiles as written" $? "$work/cxx.txt"
    [ -x "$binary" ] && run_program "$block" "$binary"
done
for block in "$work"/blocks/*.f90; do
    [ -e "$block" ] || continue
    programs=$((programs + 1))
    if [ -z "$fc" ]; then
        tally "$(basename "$block"): no Fortran compiler in this build" 1
        continue
    fi
    binary="${block%.f90}.bin"
    "$fc" -Wall -Werror -I"$fortran_modules" "$block" -o "$binary" "$libzelk_fortran" "$libzelkx" "$libzelk" \
        -Wl,-rpath,"$(dirname "$libzelk")":"$hdf5_libdir" >"$work/fc.txt" 2>&1
    tally "$(basename "$block") compiles as written" $? "$work/fc.txt"
    [ -x "$binary" ] && run_program "$block" "$binary"
done
[ "$programs" -gt 0 ]
tally "the documents hold C++ and Fortran programs ($programs)" $?
echo "snippets: $passed passed, $failed failed"
[ "$failed" = 0 ]
