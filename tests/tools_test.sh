#!/usr/bin/env bash
# The example programs and zelk-ls, run as a user runs them:
# tools_test.sh BUILD_DIR PYTHON [H5REPACK]
set -u
build=$1
python=$2
h5repack=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-tools-XXXXXX")
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

tally() {  # tally NAME OUTCOME [FILE...]: one check, passed when OUTCOME is 0; a failure shows the FILEs
    local name=$1 outcome=$2
    shift 2
    if [ "$outcome" = 0 ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $name"
        [ $# = 0 ] || cat "$@"
    fi
}

check() {  # check NAME EXPECTED_STATUS EXPECTED_OUTPUT_FILE COMMAND...
    local name=$1 status=$2 expected=$3
    shift 3
    "$@" >"$work/out" 2>"$work/err"
    local got=$?
    [ "$got" = "$status" ] && diff -u "$expected" "$work/out" >"$work/diff" 2>&1
    tally "$name (status $got, expected $status)" $? "$work/diff" "$work/err"
}

check_err() {  # check_err NAME EXPECTED_STDERR COMMAND...
    local name=$1 expected=$2
    shift 2
    "$@" >"$work/out" 2>"$work/err"
    local got=$?
    printf 'expected: %s\n' "$expected" >"$work/expected_err"
    [ "$got" = 1 ] && [ "$(cat "$work/err")" = "$expected" ]
    tally "$name (status $got): standard error was:" $? "$work/err" "$work/expected_err"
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
  @title: string of 14 bytes, null-terminated, ASCII, scalar = "libzelk sample"
  run1: group
    @channels: int16 little-endian, {3} = 1, 2, 4
    @labels: string of 3 bytes, null-terminated, ASCII, {3} = "red", "grn", "blu"
    grid: dataset, {4, 6}, float32 big-endian
      @scale: float64 little-endian, scalar = 0.5
      @units: string of 6 bytes, null-terminated, ASCII, scalar = "kelvin"
    series: dataset, {1000}, int32 little-endian
OUT
check "zelk-ls tree" 0 "$work/expect" "$build/tools/zelk-ls" "$sample"

cat >"$work/expect" <<'OUT'
grid: dataset, {4, 6}, float32 big-endian
  slab: 2.25, 2.5, 3.75, 4
  @scale: float64 little-endian, scalar = 0.5
  @units: string of 6 bytes, null-terminated, ASCII, scalar = "kelvin"
OUT
# The slab narrows --data: the whole dataset is not printed as well.
check "zelk-ls --data --slab" 0 "$work/expect" "$build/tools/zelk-ls" --data --slab 1:2,3:2 "$sample" /run1/grid

cat >"$work/expect" <<'OUT'
series: dataset, {1000}, int32 little-endian
  slab: 998, 999
OUT
check "zelk-ls --slab=" 0 "$work/expect" "$build/tools/zelk-ls" --slab=998:2 "$sample" run1/series

cat >"$work/expect" <<'OUT'
/: group
  @title: string of 14 bytes, null-terminated, ASCII, scalar = "libzelk sample"
  run1: group
    (not walked: deeper than --max-depth 0)
OUT
check "zelk-ls --max-depth says where it cuts" 0 "$work/expect" "$build/tools/zelk-ls" --max-depth 0 "$sample"

# Options: --help to standard output with status 0, --version, usage errors 2.
"$build/tools/zelk-ls" --help >"$work/out" 2>"$work/err"
[ $? = 0 ] && grep -q '^usage: zelk-ls' "$work/out" && grep -q 'Exit status: 0' "$work/out" && [ ! -s "$work/err" ]
tally "--help" $? "$work/out" "$work/err"
"$build/tools/zelk-ls" --version >"$work/out" 2>&1
[ $? = 0 ] && grep -Eqx 'zelk-ls [0-9.]+ \(libzelk [0-9.]+, HDF5 1\.14\.[0-9]+\)' "$work/out"
tally "--version" $? "$work/out"
: >"$work/empty"
# Usage errors name what was wrong, then the one-line usage, on standard error.
while IFS='|' read -r what args; do
    # shellcheck disable=SC2086
    "$build/tools/zelk-ls" $args >"$work/out" 2>"$work/err"
    got=$?
    [ "$got" = 2 ] && [ ! -s "$work/out" ] && [ "$(head -n 1 "$work/err")" = "zelk-ls: $what" ] \
        && sed -n 2p "$work/err" | grep -q '^usage: zelk-ls ' && [ "$(wc -l <"$work/err")" = 3 ]
    tally "usage error: $what (status $got)" $? "$work/err"
done <<CASES
--slab needs START:COUNT pairs of numbers from 0, not "1"|--slab 1 $sample
--slab needs START:COUNT pairs of numbers from 0, not "0"|--slab=0 $sample
unknown option "--nonsense"|--nonsense $sample
--max-depth needs a number of levels from 0 to 1000000, not "x"|--max-depth x $sample
--max-depth needs a number of levels|--max-depth
no FILE given|--data
one FILE and one PATH at most; "extra" is one too many|$sample / extra
CASES

check_err "missing file" "zelk-ls: $work/missing.h5: No such file or directory" "$build/tools/zelk-ls" "$work/missing.h5"
echo "plain text" >"$work/text.h5"
check_err "not HDF5" "zelk-ls: $work/text.h5: not an HDF5 file" "$build/tools/zelk-ls" "$work/text.h5"
mkdir -p "$work/a-directory.h5"
check_err "a directory" "zelk-ls: $work/a-directory.h5: a directory, not an HDF5 file" "$build/tools/zelk-ls" "$work/a-directory.h5"
# With --json, a file that cannot be listed still gives a document that says why.
for target in missing.h5 text.h5 a-directory.h5; do
    "$build/tools/zelk-ls" --json "$work/$target" >"$work/out" 2>"$work/err"
    got=$?
    [ "$got" = 1 ] && "$python" -c "import json, sys
d = json.load(open(sys.argv[1]))
assert d['file'].endswith('$target') and d['error'] and d['objects'] == [], d" "$work/out"
    tally "zelk-ls --json on $target (status $got)" $? "$work/out" "$work/err"
done
# An attribute's path: said so on standard error, nothing of the library's own on standard output.
check_err "an attribute's path" "zelk-ls: /run1/grid/units: an attribute of /run1/grid, not an object: \`zelk-ls $sample /run1/grid\` shows it with the others" \
    "$build/tools/zelk-ls" "$sample" /run1/grid/units
[ ! -s "$work/out" ]
tally "zelk-ls on an attribute's path prints nothing on standard output" $? "$work/out"
check_err "a path through a dataset" "zelk-ls: /run1/grid/x/y: no such object in $sample" "$build/tools/zelk-ls" "$sample" /run1/grid/x/y
[ ! -s "$work/out" ]
tally "zelk-ls on a path through a dataset prints nothing on standard output" $? "$work/out"
head -c 1000 "$sample" >"$work/truncated.h5"
expected_size=$("$python" -c "import h5py, re, sys
try: h5py.File(sys.argv[1], 'r')
except OSError as e: print(re.search(r'stored_eof = (\d+)', str(e)).group(1))" "$work/truncated.h5")
check_err "truncated" "zelk-ls: $work/truncated.h5: an HDF5 file that cannot be opened: truncated: it has 1000 bytes where HDF5 expects $expected_size; if a writer was stopped by a full disk, \`truncate -s $expected_size $work/truncated.h5\` makes it open again, with what the writer had flushed before the disk filled (zelkx_flush), and what it wrote afterwards may read as zeros; a copy cut short has lost its end" "$build/tools/zelk-ls" "$work/truncated.h5"
check_err "missing path" "zelk-ls: run1/nothing: no such object in $sample" "$build/tools/zelk-ls" "$sample" run1/nothing

# A file held open for writing by h5py is locked by HDF5.
"$python" - "$work/locked.h5" "$work/ready" <<'PY' &
import sys, time, h5py
f = h5py.File(sys.argv[1], "w")
f["x"] = 1
f.flush()
open(sys.argv[2], "w").close()
time.sleep(5)
PY
writer=$!
for _ in $(seq 50); do [ -e "$work/ready" ] && break; sleep 0.1; done
check_err "locked" "zelk-ls: $work/locked.h5: an HDF5 file that cannot be opened: locked by another process (HDF5 file locking)" \
    "$build/tools/zelk-ls" "$work/locked.h5"
kill $writer 2>/dev/null; wait $writer 2>/dev/null

# What h5py writes: hard-link cycles and shared objects, link targets, names
# with control characters, every numeric size, enums, compounds, arrays,
# variable-length strings, null dataspaces, growing chunked datasets.
strange=$work/strange.h5
(cd "$work" && "$python" - <<'PY'
import h5py, numpy as np
with h5py.File("other.h5", "w") as o:
    o.create_group("there")
with h5py.File("strange.h5", "w") as f:
    g = f.create_group("a")
    g["b"] = np.arange(3, dtype="<i4")
    g["up"] = g
    g["top"] = f["/"]
    f["shared"] = g["b"]
    f["soft"] = h5py.SoftLink("/a/b")
    f["ext"] = h5py.ExternalLink("other.h5", "/there")
    f["line\nbreak"] = np.float32(1.5)
    f["f16"] = np.array([1.5, -2.25, 65504], dtype="f2")
    f["ld"] = np.array([1.25, 3.5], dtype=np.longdouble)
    f["u8"] = np.array([250, 1], dtype="u1")
    f.create_dataset("colour", data=np.array([1, 0], dtype="i1"), dtype=h5py.enum_dtype({"red": 0, "green": 1}, basetype="i1"))
    f["cmp"] = np.array([(1, 2.5)], dtype=[("a", "<i4"), ("b", "<f8")])
    f["arr"] = np.zeros((2,), dtype=np.dtype(("<i2", (3,))))
    f["vls"] = np.array(["x", "yy"], dtype=h5py.string_dtype())
    f["nothing"] = h5py.Empty("f4")
    f.attrs["empty"] = h5py.Empty("i8")
    f.attrs["utf"] = "caf\u00e9"
    d = f.create_dataset("grow", shape=(4, 5), maxshape=(None, 5), chunks=(2, 5), compression="gzip", fillvalue=-1, dtype="i4")
    d[0] = np.arange(5)
PY
)
cat >"$work/expect" <<'OUT'
/: group
  @empty: int64 little-endian, null
  @utf: variable-length string, UTF-8, scalar = "café"
  a: group
    b: dataset, {3}, int32 little-endian
      layout: contiguous
      data: 0, 1, 2
    top: group, already shown as /
    up: group, already shown as /a
  arr: dataset, {2, 3}, int16 little-endian
    layout: contiguous
    data: 0, 0, 0, 0, 0, 0
  cmp: dataset, {1}, compound of 12 bytes {a: int32 little-endian, b: float64 little-endian}
    layout: contiguous
    data: {a: 1, b: 2.5}
  colour: dataset, {2}, enum of int8 little-endian {green = 1, red = 0}
    layout: contiguous
    data: green, red
  ext: external link -> other.h5:/there
  f16: dataset, {3}, float16 little-endian
    layout: contiguous
    data: 1.5, -2.25, 65504
  grow: dataset, {4, 5}, int32 little-endian
    maximum extents: {unlimited, 5}
    layout: chunked {2, 5}, filters deflate (1) level 4
    fill value: -1
    data: 0, 1, 2, 3, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1
  ld: dataset, {2}, float80 in 16 bytes little-endian
    layout: contiguous
    data: 1.25, 3.5
  line\nbreak: dataset, scalar, float32 little-endian
    layout: contiguous
    data: 1.5
  nothing: dataset, null dataspace (no elements), float32 little-endian
    layout: contiguous
    data: (no elements)
  shared: dataset, already shown as /a/b
  soft: soft link -> /a/b
  u8: dataset, {2}, uint8 little-endian
    layout: contiguous
    data: 250, 1
  vls: dataset, {2}, variable-length string, UTF-8
    layout: contiguous
    data: "x", "yy"
OUT
check "zelk-ls --details --data on an h5py file" 0 "$work/expect" "$build/tools/zelk-ls" --details --data "$strange"

# The same content as one JSON document.
"$build/tools/zelk-ls" --json --data "$strange" >"$work/json" 2>"$work/err"
"$python" - "$work/json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
o = {x["path"]: x for x in d["objects"]}
assert o["/a/up"]["same_as"] == "/a" and o["/shared"]["same_as"] == "/a/b"
assert o["/soft"]["target"] == "/a/b" and o["/ext"]["target"] == "other.h5:/there"
assert o["/line\nbreak"]["dataspace"] == "scalar" and o["/line\nbreak"]["data"] == [1.5]
assert o["/grow"]["maximum_extents"] == [None, 5] and o["/grow"]["data"][:5] == [0, 1, 2, 3, 4]
assert o["/f16"]["data"] == [1.5, -2.25, 65504] and o["/nothing"]["dataspace"] == "null"
assert o["/vls"]["data"] == ["x", "yy"] and o["/"]["attributes"][1]["values"] == ["caf\u00e9"]
assert o["/u8"]["type"] == "uint8 little-endian"
PY
tally "--json" $? "$work/json"

# Numbers in the shortest form that reads back as the stored value of their
# own width; NaN and the infinities told apart (JSON strings there); names
# and strings that are not UTF-8 in valid JSON, their bytes escaped as
# \udcHH, which a strict parser takes and Python's surrogateescape undoes.
odd=$work/odd.h5
"$python" - "$odd" <<'PY'
import sys, h5py, numpy as np
with h5py.File(sys.argv[1], "w") as f:
    f["f32"] = np.array([0.1, 1 / 3, 16777216, -0.0], dtype="<f4")
    f["f64"] = np.array([0.1, 1 / 3, 1e300, 5e-324], dtype="<f8")
    f["special"] = np.array([np.nan, np.inf, -np.inf, 2.5], dtype="<f8")
    f.create_group(b"caf\xe9 \xff\xfe")
    f.attrs["bytes"] = np.bytes_(b"a\x80b\xc3\xa9")
PY
cat >"$work/expect" <<'OUT'
  f32: dataset, {4}, float32 little-endian
    data: 0.1, 0.33333334, 16777216, -0
  f64: dataset, {4}, float64 little-endian
    data: 0.1, 0.3333333333333333, 1e+300, 5e-324
  special: dataset, {4}, float64 little-endian
    data: nan, inf, -inf, 2.5
OUT
"$build/tools/zelk-ls" --data "$odd" >"$work/out" 2>"$work/err"
got=$?
grep -A1 -E '^  (f32|f64|special):' "$work/out" | grep -v '^--$' >"$work/numbers"
[ "$got" = 0 ] && diff -u "$work/expect" "$work/numbers" >"$work/diff"
tally "shortest round-trip numbers and NaN, inf in text (status $got)" $? "$work/diff" "$work/err"
"$build/tools/zelk-ls" --json --data "$odd" >"$work/json" 2>"$work/err"
"$python" - "$work/json" <<'PY'
import json, sys, numpy as np
text = open(sys.argv[1], "rb").read().decode("utf-8")  # the document itself is UTF-8
d = json.loads(text)
o = {x["path"]: x for x in d["objects"]}
assert [np.float32(v) for v in o["/f32"]["data"]] == list(np.array([0.1, 1 / 3, 16777216, -0.0], dtype="f4"))
assert o["/f64"]["data"] == [0.1, 1 / 3, 1e300, 5e-324], o["/f64"]["data"]
assert o["/special"]["data"] == ["NaN", "Infinity", "-Infinity", 2.5], o["/special"]["data"]
names = [p for p in o if p.startswith("/caf")]
assert len(names) == 1 and names[0].encode("utf-8", "surrogateescape") == b"/caf\xe9 \xff\xfe", names
value = o["/"]["attributes"][0]["values"][0]
assert value.encode("utf-8", "surrogateescape") == b"a\x80b\xc3\xa9", value
PY
tally "--json valid for any bytes, numbers read back exactly" $? "$work/json" "$work/err"

# Strings in text mode in quotes that read back (their own quotes escaped);
# an empty dataset's data as no elements ([] in JSON); values that are not
# shown marked with the reason in JSON too.
quotes=$work/quotes.h5
"$python" - "$quotes" <<'PY'
import sys, h5py, numpy as np
with h5py.File(sys.argv[1], "w") as f:
    f["said"] = np.array([b'a "b" c\\d'], dtype="S12")
    f["empty"] = np.zeros((0, 3), dtype="<i4")
    f["pairs"] = np.array([(1, 0.5), (2, -1.0)], dtype=[("a", "<i4"), ("b", "<f8")])
    f["flags"] = np.array([True, False])
    f["tags"] = np.array([(b"ab", [1, 2])], dtype=[("t", "S2"), ("v", "<i2", (2,))])
    f.attrs["where"] = np.array((3.5, 4.5), dtype=[("x", "<f8"), ("y", "<f8")])
    s = f.create_dataset("sequences", (2,), dtype=h5py.vlen_dtype(np.dtype("int32")))
    s[0] = [1, 2]
    s[1] = [3]
PY
"$build/tools/zelk-ls" --data "$quotes" >"$work/out" 2>"$work/err"
got=$?
[ "$got" = 0 ] && grep -qxF '    data: "a \"b\" c\\d"' "$work/out" && grep -qxF '    data: (no elements)' "$work/out" \
    && grep -qxF '    (values of variable-length sequences are not shown)' "$work/out" \
    && grep -qxF '    data: {a: 1, b: 0.5}, {a: 2, b: -1}' "$work/out" && grep -qxF '    data: TRUE, FALSE' "$work/out" \
    && grep -qxF '    data: {t: "ab", v: [1, 2]}' "$work/out" \
    && grep -qF '@where: compound of 16 bytes {x: float64 little-endian, y: float64 little-endian}, scalar = {x: 3.5, y: 4.5}' "$work/out"
tally "text quoting, empty data, compound, enum and array values, not shown (status $got)" $? "$work/out" "$work/err"
"$build/tools/zelk-ls" --json --data "$quotes" >"$work/json" 2>"$work/err"
"$python" - "$work/json" <<'PY'
import json, sys
o = {x["path"]: x for x in json.load(open(sys.argv[1]))["objects"]}
assert o["/said"]["data"] == ['a "b" c\\d'], o["/said"]
assert o["/empty"]["data"] == [] and o["/empty"]["extents"] == [0, 3], o["/empty"]
assert o["/sequences"]["not_shown"] == "values of variable-length sequences are not shown", o["/sequences"]
assert "data" not in o["/sequences"]
assert o["/pairs"]["data"] == [{"a": 1, "b": 0.5}, {"a": 2, "b": -1}], o["/pairs"]
assert o["/flags"]["data"] == ["TRUE", "FALSE"] and o["/tags"]["data"] == [{"t": "ab", "v": [1, 2]}], o["/tags"]
assert o["/"]["attributes"][0]["values"] == [{"x": 3.5, "y": 4.5}], o["/"]["attributes"]
PY
tally "--json: empty data, structured values and the not-shown marker" $? "$work/json" "$work/err"

# Everything that cannot be read is said on standard error, once an object,
# and the status is 1: a filter that is not available (plugins switched off),
# an external raw file that is missing, a slab outside the extents.
(cd "$work" && "$python" - <<'PY'
import os, h5py, numpy as np, hdf5plugin
with h5py.File("problems.h5", "w") as f:
    f.create_dataset("lz4", data=np.arange(100, dtype="f4"), chunks=(50,), **hdf5plugin.LZ4())
    with open("raw.bin", "wb") as r:
        r.write(np.arange(4, dtype="<i4").tobytes())
    f.create_dataset("external_raw", shape=(4,), dtype="<i4", external=[("raw.bin", 0, 16)])
    f["fine"] = np.arange(3)
os.remove("raw.bin")
PY
)
cat >"$work/expect" <<'OUT'
/: group
  external_raw: dataset, {4}, int32 little-endian
    layout: contiguous, 1 external files
  fine: dataset, {3}, int64 little-endian
    layout: contiguous
    data: 0, 1, 2
  lz4: dataset, {100}, float32 little-endian
    layout: chunked {50}, filters lz4 (32004) [not available]
OUT
(cd "$work" && HDF5_PLUGIN_PRELOAD=:: "$build/tools/zelk-ls" --details --data problems.h5 >"$work/out" 2>"$work/err")
status=$?
[ $status = 1 ] && diff -u "$work/expect" "$work/out" && [ "$(cat "$work/err")" = "zelk-ls: /external_raw: the values cannot be read
zelk-ls: /lz4: the values cannot be read" ]
tally "unreadable data (status $status)" $? "$work/err"
check_err "slab outside the extents" "zelk-ls: /fine: the slab cannot be read (HDF5: selection + offset not within extent for file dataspace)" "$build/tools/zelk-ls" --slab 2:5 "$work/problems.h5" fine

# A dataset too large to hold: 40 GB of fill values in a file of a few
# kilobytes.  The allocation is kept from succeeding (address space limit;
# under AddressSanitizer, which needs the address space, its own cap), so the
# tool must say so and end with status 1 rather than be killed.
"$python" - "$work/huge.h5" <<'PY'
import sys, h5py
with h5py.File(sys.argv[1], "w") as f:
    f.create_dataset("huge", shape=(100000, 50000), dtype="<f8", chunks=(1000, 1000))
PY
limited() {
    if ldd "$build/tools/zelk-ls" | grep -q libasan; then
        # The sanitizer's own warning about the refused allocation is not the tool's.
        local status=0
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_may_return_null=1:max_allocation_size_mb=4096" "$@" \
            2>"$work/asan_err" || status=$?
        grep -v "WARNING: AddressSanitizer failed to allocate" "$work/asan_err" >&2
        return $status
    else
        (ulimit -v 4194304 && exec "$@")
    fi
}
check_err "too large to hold" "zelk-ls: /huge: cannot allocate 40000000000 bytes for its values" \
    limited "$build/tools/zelk-ls" --data "$work/huge.h5"
printf '/: group\n  huge: dataset, {100000, 50000}, float64 little-endian\n' >"$work/expect"
diff -u "$work/expect" "$work/out"
tally "too large to hold, listing" $?

# The library's own diagnostics (on standard output) stand on lines of their
# own, before the tool's line for the object; in --json mode they go to
# standard error and the document stays whole.  An extent beyond the int
# range of the interface makes the library refuse to describe the dataset.
"$python" - "$work/wide.h5" <<'PY'
import sys, h5py
with h5py.File(sys.argv[1], "w") as f:
    f.create_dataset("wide", shape=(5000000000,), dtype="<f8", chunks=(1 << 20,))
PY
cat >"$work/expect" <<'OUT'
/: group
zelk/zelk.cpp: extent 0 of (the dataset itself) is 5000000000, beyond the int range of this interface
  wide: dataset, {5000000000}, float64 little-endian
OUT
check "library diagnostics between the tool's lines" 1 "$work/expect" "$build/tools/zelk-ls" --data "$work/wide.h5"
[ "$(cat "$work/err")" = "zelk-ls: /wide: the dataset cannot be described by the library" ]
tally "library diagnostics, standard error:" $? "$work/err"
"$build/tools/zelk-ls" --json --data "$work/wide.h5" >"$work/json" 2>"$work/err"
status=$?
[ $status = 1 ] && "$python" -c 'import json, sys; d = json.load(open(sys.argv[1])); assert d["objects"][1]["extents"] == [5000000000]' "$work/json" &&
    [ "$(cat "$work/err")" = "zelk/zelk.cpp: extent 0 of (the dataset itself) is 5000000000, beyond the int range of this interface
zelk-ls: /wide: the dataset cannot be described by the library" ]
tally "library diagnostics in --json mode (status $status)" $? "$work/json" "$work/err"

# HDF5's own tools: a copy chunked and compressed by h5repack.
if [ -n "${h5repack:-}" ] && [ -x "$h5repack" ]; then
    "$h5repack" -l run1/series:CHUNK=100 -f run1/series:GZIP=6 "$sample" "$work/repacked.h5"
    cat >"$work/expect" <<'OUT'
series: dataset, {1000}, int32 little-endian
  layout: chunked {100}, filters deflate (1) level 6
OUT
    check "zelk-ls --details on an h5repack file" 0 "$work/expect" "$build/tools/zelk-ls" --details "$work/repacked.h5" run1/series
fi

# Files of two other writers: netCDF-4 (ncgen: dimension scales with
# reference lists, dimension lists of references, an unlimited chunked
# deflated variable, a subgroup, creation order tracked) and PyTables (a table
# of a compound with an array field, chunked arrays compressed with blosc,
# an extendable array, a ragged array, a pickled attribute, a null-dataspace
# attribute).  Key lines of the listing, a clean exit, a JSON document that
# parses, and the same names and kinds as h5ls -r.
if command -v ncgen >/dev/null && "$python" -c "import tables" 2>/dev/null; then
    cat >"$work/nc4.cdl" <<'CDL'
netcdf nc4 {
dimensions:
    time = UNLIMITED ;
    lat = 3 ;
    lon = 4 ;
variables:
    double time(time) ;
        time:units = "days since 2000-01-01" ;
    float lat(lat) ;
    float temp(time, lat, lon) ;
        temp:_FillValue = -999.f ;
        temp:_Storage = "chunked" ;
        temp:_ChunkSizes = 1, 3, 4 ;
        temp:_DeflateLevel = 2 ;
    string names(lat) ;
    :title = "netCDF-4 test" ;
data:
    time = 0, 1 ;
    lat = 10, 20, 30 ;
    temp = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24 ;
    names = "a", "bb", "ccc" ;
group: sub {
  dimensions:
    n = 2 ;
  variables:
    short s(n) ;
  data:
    s = 7, 8 ;
}
}
CDL
    ncgen -4 -o "$work/nc4.h5" "$work/nc4.cdl"
    "$python" - "$work/pytables.h5" <<'PY'
import sys, tables, numpy as np
class Particle(tables.IsDescription):
    name = tables.StringCol(16)
    energy = tables.Float64Col()
    pos = tables.Float32Col(shape=(2,))
with tables.open_file(sys.argv[1], "w", title="PyTables test") as f:
    g = f.create_group("/", "detector", "Detector information")
    t = f.create_table(g, "readout", Particle, "Readout", filters=tables.Filters(complevel=5, complib="zlib"))
    for i in range(5):
        t.row["name"] = "p%d" % i; t.row["energy"] = i * 1.5; t.row["pos"] = (i, -i); t.row.append()
    t.flush()
    c = f.create_carray("/", "carr", tables.Int32Atom(), (4, 4), filters=tables.Filters(complevel=1, complib="blosc"))
    c[:] = np.arange(16).reshape(4, 4)
    f.create_earray("/", "earr", tables.Float64Atom(), (0, 3), "Extendable").append(np.ones((2, 3)))
    v = f.create_vlarray("/", "vlarr", tables.Int32Atom(), "Ragged")
    v.append([1, 2]); v.append([3])
    f.root._v_attrs.pyobj = {"a": 1}
PY
    peer_lines() {  # FILE LINE...: zelk-ls --details --data exits 0, says nothing on standard error, and prints each LINE
        local file=$1 line missing=""
        shift
        "$build/tools/zelk-ls" --details --data "$file" >"$work/out" 2>"$work/err"
        local status=$?
        for line in "$@"; do grep -qxF -- "$line" "$work/out" || missing="$missing
  $line"; done
        [ $status = 0 ] && [ ! -s "$work/err" ] && [ -z "$missing" ] &&
            "$build/tools/zelk-ls" --json --data "$file" 2>/dev/null | "$python" -c "import json, sys; json.load(sys.stdin)"
        tally "$file (status $status), missing:$missing" $? "$work/err" "$work/out"
    }
    peer_lines "$work/nc4.h5" \
        "  temp: dataset, {2, 3, 4}, float32 little-endian" \
        "    maximum extents: {unlimited, 3, 4}" \
        "    layout: chunked {1, 3, 4}, filters deflate (1) level 2" \
        "    fill value: -999" \
        "    @DIMENSION_LIST: variable-length sequence of object reference, {3} (values of variable-length sequences are not shown)" \
        "    @REFERENCE_LIST: compound of 16 bytes {dataset: object reference, dimension: int32 little-endian}, {2} (values of this datatype are not shown)" \
        "    @CLASS: string of 16 bytes, null-terminated, ASCII, scalar = \"DIMENSION_SCALE\"" \
        "  names: dataset, {3}, variable-length string, UTF-8" \
        "    data: \"a\", \"bb\", \"ccc\"" \
        "    s: dataset, {2}, int16 little-endian" \
        "      data: 7, 8"
    peer_lines "$work/pytables.h5" \
        "    readout: dataset, {5}, compound of 32 bytes {energy: float64 little-endian, name: string of 16 bytes, null-terminated, ASCII, pos: array {2} of float32 little-endian}" \
        "      layout: chunked {2048}, filters shuffle (2), deflate (1) level 5" \
        "  carr: dataset, {4, 4}, int32 little-endian" \
        "    layout: chunked {4096, 4}, filters blosc (32001)" \
        "    data: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15" \
        "    @TITLE: string of 1 bytes, null-terminated, ASCII, null" \
        "  earr: dataset, {2, 3}, float64 little-endian" \
        "    maximum extents: {unlimited, 3}" \
        "  vlarr: dataset, {2}, variable-length sequence of int32 little-endian" \
        "  @pyobj: string of 16 bytes, null-terminated, ASCII, scalar = \"(dp0\\nVa\\np1\\nI1\\ns.\""
    if [ -n "${h5repack:-}" ] && [ -x "$(dirname "$h5repack")/h5ls" ]; then
        "$python" "$(dirname "$0")/../tools/corpus.py" --walker "$build/tools/zelk_walk" --h5ls "$(dirname "$h5repack")/h5ls" \
            --zelk-ls "$build/tools/zelk-ls" "$work/nc4.h5" "$work/pytables.h5" >"$work/corpus" 2>&1 &&
            grep -qx "corpus: 0 findings in the library's own code, 0 listings differing" "$work/corpus"
        tally "netCDF-4 and PyTables files against h5ls -r" $? "$work/corpus"
    fi
else
    echo "skipped: netCDF-4 and PyTables files (ncgen or PyTables missing)"
fi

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
  @tags: variable-length string, UTF-8, {2} = "a", "bb"
  @title: variable-length string, UTF-8, scalar = "from h5py"
  values: dataset, {4}, int64 big-endian
    data: 0, 1, 2, 3
OUT
check "zelk-ls on an h5py file" 0 "$work/expect" "$build/tools/zelk-ls" --data "$peer"

# A file that an SWMR writer had open when it was killed: listed through SWMR
# reading, with a note that says so and how to recover; after h5clear it is
# an ordinary file.
written=$work/written.h5
"$build/tests/child_scenarios" swmr-forever "$written" >"$work/writer.out" &
writer=$!
for _ in $(seq 100); do grep -q appended "$work/writer.out" && break; sleep 0.05; done
kill -9 "$writer"
wait "$writer" 2>/dev/null
"$build/tools/zelk-ls" "$written" >"$work/out" 2>"$work/err"
got=$?
[ "$got" = 0 ] && grep -q '^  rows: dataset, {[0-9]*, 256}, int32 little-endian$' "$work/out" \
    && grep -q "^zelk-ls: $written: being written by an SWMR writer (last changed [0-9]* s ago), or left by one that stopped; shown as far as it was flushed; if no writer has it open, \`h5clear -s -i $written\` makes it an ordinary file again$" "$work/err"
tally "zelk-ls on a file an SWMR writer left open (status $got)" $? "$work/out" "$work/err"
"$(dirname "$h5repack")/h5clear" -s -i "$written" && "$build/tools/zelk-ls" "$written" >"$work/out" 2>"$work/err" \
    && [ ! -s "$work/err" ]
tally "zelk-ls after h5clear -s -i" $? "$work/out" "$work/err"

# Values as zelk-ls shows them: floats in the shortest form that reads back
# (10 and 1000, not 1e+01 and 1e+03), space-padded strings without their
# padding, bitfields (PyTables' BoolCol) as numbers, and a note for every
# value not shown, attributes too; a null dataspace's data is marked.
shown=$work/shown.h5
"$python" - "$shown" <<'PY'
import sys, h5py, numpy as np, tables
with h5py.File(sys.argv[1], 'w') as f:
    f['floats'] = np.array([10.0, 1000.0, 0.1, 1e20, 1.5e-7, 123456789.0, -2.5], dtype='<f8')
    f['floats32'] = np.array([10.0, 0.1, 16777216.0], dtype='<f4')
    f['empty'] = h5py.Empty('f4')
    d = f['floats']
    v = np.empty(1, dtype=h5py.vlen_dtype(np.dtype('i4')))
    v[0] = np.array([1, 2], dtype='i4')
    d.attrs.create('vlen', data=v)
    d.attrs.create('ref', data=f['floats32'].ref, dtype=h5py.ref_dtype)
    d.attrs['opaque'] = np.void(b'\x01\x02\x03')
    t = h5py.h5t.C_S1.copy()
    t.set_size(8)
    t.set_strpad(h5py.h5t.STR_SPACEPAD)
    a = h5py.h5a.create(d.id, b'padded', t, h5py.h5s.create(h5py.h5s.SCALAR))
    a.write(np.array(b'abc     ', dtype='S8'))
class Row(tables.IsDescription):
    id = tables.Int32Col(pos=0)
    ok = tables.BoolCol(pos=1)
with tables.open_file(sys.argv[1], 'a') as h:
    r = h.create_table('/', 'table', Row)
    for i in range(3):
        row = r.row
        row['id'] = i
        row['ok'] = i != 1
        row.append()
    r.flush()
PY
"$build/tools/zelk-ls" --data "$shown" >"$work/out" 2>"$work/err"
got=$?
expect_lines() {  # every line of standard input, as it stands, in $work/out
    local missing=""
    while IFS= read -r line; do grep -qxF -- "$line" "$work/out" || missing="$missing
$line"; done
    [ -z "$missing" ] || { echo "missing:$missing"; return 1; }
}
[ "$got" = 0 ] && expect_lines <<'OUT'
    data: 10, 1000, 0.1, 1e+20, 1.5e-07, 123456789, -2.5
    data: 10, 0.1, 16777216
    data: (no elements)
    @opaque: opaque of 3 bytes, scalar (values of opaque data are not shown)
    @padded: string of 8 bytes, space-padded, ASCII, scalar = "abc"
    @ref: object reference, scalar (values of references are not shown)
    @vlen: variable-length sequence of int32 little-endian, {1} (values of variable-length sequences are not shown)
OUT
tally "zelk-ls values as shown (status $got)" $? "$work/out" "$work/err"
grep -q '^    data: {id: 0, ok: 1}, {id: 1, ok: 0}, {id: 2, ok: 1}$' "$work/out"
tally "zelk-ls shows a table with a bitfield column" $? "$work/out"
"$build/tools/zelk-ls" --json --data "$shown" >"$work/out" 2>"$work/err"
got=$?
"$python" - "$work/out" <<'PY'
import json, sys
objects = {o['path']: o for o in json.load(open(sys.argv[1]))['objects']}
assert objects['/empty']['data'] == [], objects['/empty']
assert objects['/floats']['data'][:2] == [10, 1000], objects['/floats']
notes = {a['name']: a.get('not_shown') for a in objects['/floats']['attributes']}
assert notes['vlen'] and notes['ref'] and notes['opaque'] and not notes['padded'], notes
PY
tally "zelk-ls --json marks what holds or shows no values (status $got)" $? "$work/out" "$work/err"

# A URL: the same listing as of the local file, through the tests' own server.
mkdir -p "$work/served"
cp "$sample" "$work/served/sample.h5"
coproc server { exec "$python" "$(dirname "$0")/remote/server.py" "$work/served"; }
read -r port <&"${server[0]}"
url="http://127.0.0.1:$port/files/sample.h5"
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
"$build/tools/zelk-ls" --data --details "$url" >"$work/out" 2>&1
diff <("$build/tools/zelk-ls" --data --details "$sample" 2>&1) "$work/out" >"$work/diff"
tally "zelk-ls URL lists what zelk-ls FILE lists" $? "$work/diff"
check_err "zelk-ls URL of a missing object" \
    "zelk-ls: http://127.0.0.1:$port/files/none.h5: HTTP 404 Not Found: NoSuchKey: The specified key does not exist." \
    "$build/tools/zelk-ls" "http://127.0.0.1:$port/files/none.h5"
exec {server[1]}>&-
wait

echo "tools: $passed passed, $failed failed"
[ "$failed" = 0 ]
