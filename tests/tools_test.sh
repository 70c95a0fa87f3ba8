#!/usr/bin/env bash
# The example programs and zelk-ls, run as a user runs them:
# tools_test.sh BUILD_DIR PYTHON
set -u
build=$1
python=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-tools-XXXXXX")
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

check() {  # check NAME EXPECTED_STATUS EXPECTED_OUTPUT_FILE COMMAND...
    local name=$1 status=$2 expected=$3
    shift 3
    "$@" >"$work/out" 2>"$work/err"
    local got=$?
    if [ "$got" = "$status" ] && diff -u "$expected" "$work/out" >"$work/diff" 2>&1; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $name (status $got, expected $status)"
        cat "$work/diff" "$work/err"
    fi
}

check_err() {  # check_err NAME EXPECTED_STDERR COMMAND...
    local name=$1 expected=$2
    shift 2
    "$@" >"$work/out" 2>"$work/err"
    local got=$?
    if [ "$got" = 1 ] && [ "$(cat "$work/err")" = "$expected" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $name (status $got): standard error was:"
        cat "$work/err"
        echo "expected: $expected"
    fi
}

sample=$work/sample.h5
cat >"$work/expect" <<OUT
wrote $sample
OUT
check "typical_write" 0 "$work/expect" "$build/examples/typical_write" "$sample"

cat >"$work/expect" <<'OUT'
run1/grid: 4 x 6, float of 4 bytes
  row 0: 0 0.25 0.5 0.75 1 1.25
  row 1: 1.5 1.75 2 2.25 2.5 2.75
  row 2: 3 3.25 3.5 3.75 4 4.25
  row 3: 4.5 4.75 5 5.25 5.5 5.75
  units: kelvin
OUT
check "typical_read" 0 "$work/expect" "$build/examples/typical_read" "$sample"

cat >"$work/expect" <<'OUT'
/: group
  @title: string 14 bytes, scalar = "libzelk sample"
  run1: group
    @channels: integer 2 bytes, {3} = 1, 2, 4
    @labels: string 3 bytes, {3} = "red", "grn", "blu"
    grid: dataset, rank 2 {4, 6}, float, 4 bytes
      @scale: float 8 bytes, scalar = 0.5
      @units: string 6 bytes, scalar = "kelvin"
    series: dataset, rank 1 {1000}, integer, 4 bytes
OUT
check "zelk-ls tree" 0 "$work/expect" "$build/tools/zelk-ls" "$sample"

cat >"$work/expect" <<'OUT'
grid: dataset, rank 2 {4, 6}, float, 4 bytes
  data: 0, 0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 2.25, 2.5, 2.75, 3, 3.25, 3.5, 3.75, 4, 4.25, 4.5, 4.75, 5, 5.25, 5.5, 5.75
  slab: 2.25, 2.5, 3.75, 4
  @scale: float 8 bytes, scalar = 0.5
  @units: string 6 bytes, scalar = "kelvin"
OUT
check "zelk-ls --data --slab" 0 "$work/expect" "$build/tools/zelk-ls" --data --slab 1:2,3:2 "$sample" /run1/grid

cat >"$work/expect" <<'OUT'
series: dataset, rank 1 {1000}, integer, 4 bytes
  slab: 998, 999
OUT
check "zelk-ls --slab=" 0 "$work/expect" "$build/tools/zelk-ls" --slab=998:2 "$sample" run1/series

check_err "missing file" "zelk-ls: $work/missing.h5: No such file or directory" "$build/tools/zelk-ls" "$work/missing.h5"
echo "plain text" >"$work/text.h5"
check_err "not HDF5" "zelk-ls: $work/text.h5: not an HDF5 file" "$build/tools/zelk-ls" "$work/text.h5"
check_err "missing path" "zelk-ls: run1/nothing: no such object in $sample" "$build/tools/zelk-ls" "$sample" run1/nothing
: >"$work/empty"
check "usage" 2 "$work/empty" "$build/tools/zelk-ls" --slab 1 "$sample"

# Variable-length string attributes, as h5py writes them by default.
peer=$work/peer.h5
"$python" - <<PY
import h5py, numpy as np
with h5py.File("$peer", "w") as f:
    f.attrs["title"] = "from h5py"
    f.attrs["tags"] = ["a", "bb"]
    f["values"] = np.arange(4, dtype=">i8")
PY
cat >"$work/expect" <<'OUT'
/: group
  @tags: string 8 bytes, {2} = "a", "bb"
  @title: string 8 bytes, scalar = "from h5py"
  values: dataset, rank 1 {4}, integer, 8 bytes
    data: 0, 1, 2, 3
OUT
check "zelk-ls on an h5py file" 0 "$work/expect" "$build/tools/zelk-ls" --data "$peer"

echo "tools: $passed passed, $failed failed"
[ "$failed" = 0 ]
