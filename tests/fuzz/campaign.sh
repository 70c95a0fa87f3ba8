#!/usr/bin/env bash
# A short fuzz campaign from the seeds and the saved regressions: a fixed
# number of inputs (with a time cap for slow machines), from random seed 1.
#
# Every finding is kept in WORK/artifacts and run again alone to see whose
# code it is in, by the innermost frame of its report that is not the
# sanitizers' or the fuzzer's own:
# - in the libraries, the plugins or the fuzz target (an identifier left
#   open ends the target with abort()): the campaign fails;
# - inside HDF5 (its own leaks on error paths, and whatever else it still
#   does with a hostile file, such as libaec's division by zero on szip
#   parameters of 0 that HDF5 hands it): listed as HDF5's, and the campaign goes on
#   from the next random seed with the inputs it has left.
# A finding that is mended goes into the regressions folder, which every
# test run replays.
# campaign.sh FUZZER SEEDS REGRESSIONS WORK
set -euo pipefail
fuzzer=$1 seeds=$2 regressions=$3 work=$4
runs=${ZELK_FUZZ_RUNS:-10000}
rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
cp "$seeds"/* "$work/corpus/"
find "$regressions" -type f ! -name README.md -exec cp {} "$work/corpus/" \;
# A file may claim any size, and HDF5 then asks for it: an allocation that
# cannot be had fails as it would outside the sanitizer (HDF5 reports it),
# while memory really taken is held to the RSS limit.  Full stacks for leaks:
# HDF5 is built without frame pointers.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:fast_unwind_on_malloc=0
limits=(-timeout=20 -rss_limit_mb=3072 -malloc_limit_mb=16777216 -max_len=65536)

# Whose code a finding is in: prints "hdf5", "ours" or "unknown".
owner() {
    local report=$1
    # For memory taken without one large allocation, a second run names the
    # allocation that crosses a lower limit.
    if grep -q 'libFuzzer: out-of-memory (used' "$report" && ! grep -q 'malloc(' "$report"; then
        TMPDIR="$work" "$fuzzer" "${limits[@]}" -malloc_limit_mb=512 "$2" >>"$report" 2>&1 || true
    fi
    # A fault reached only through the chunk engine's planning is ours
    # whatever frame is innermost: the first stack is read to its end.
    awk '
        /^ *#[0-9]+ 0x[0-9a-f]+ in / {
            in_stack = 1
            if ($0 ~ /libzelk_chunks\.so|zelk_chunks::|chunks\/(engine|codecs|pool|boxes)\.cpp/) through_engine = 1
            if (found) next
            f = $4
            if (f ~ /^(__interceptor_|__asan|__sanitizer|__lsan|__ubsan|__libc_|__GI_|__restore_rt|fuzzer::)/) next
            if (f ~ /^(malloc|calloc|realloc|free|posix_memalign|strdup|strndup|memcpy|memmove|memset|operator)$/) next
            # A compression library (libaec for szip) belongs to its caller:
            # HDF5 or the chunk engine.
            if ($0 ~ /\/lib(sz|aec)\.so/) next
            if ($0 ~ /libhdf5\.so/ || $5 ~ /^H5[A-Za-z0-9_]*\.c/) owner = "hdf5"; else owner = "ours"
            found = 1
            next
        }
        in_stack { exit }
        END { if (!found) print "unknown"; else if (through_engine) print "ours"; else print owner }' "$report"
}

seed=1 left=$runs hdf5_findings=0
while [ "$left" -gt 0 ]; do
    status=0
    TMPDIR="$work" "$fuzzer" "$work/corpus" -seed="$seed" -runs="$left" -max_total_time=300 "${limits[@]}" \
        -artifact_prefix="$work/artifacts/seed$seed-" -print_final_stats=1 >"$work/log-$seed.txt" 2>&1 || status=$?
    done_runs=$(awk '/^stat::number_of_executed_units:/ {print $2}' "$work/log-$seed.txt")
    left=$(( left - ${done_runs:-0} ))
    [ "$status" = 0 ] && break
    artifact=$(ls -t "$work/artifacts"/seed"$seed"-* 2>/dev/null | head -n 1 || true)
    if [ -z "$artifact" ]; then
        tail -n 25 "$work/log-$seed.txt"
        echo "fuzz: the fuzzer stopped (status $status) without an input to show"
        echo "fuzz: 0 passed, 1 failed"
        exit 1
    fi
    report="$work/report-$(basename "$artifact").txt"
    TMPDIR="$work" "$fuzzer" "${limits[@]}" "$artifact" >"$report" 2>&1 || true
    # Leaks that depend on what earlier inputs left in HDF5's free lists do
    # not always come back alone: then the campaign's own report tells.
    grep -q '^ *#[0-9]' "$report" || awk '/ERROR: (LeakSanitizer|AddressSanitizer|libFuzzer)/ {r = ""} {r = r $0 "\n"} END {printf "%s", r}' \
        "$work/log-$seed.txt" >"$report"
    who=$(owner "$report" "$artifact")
    if [ "$who" != hdf5 ]; then
        grep -v '^INFO:' "$report" | head -n 60
        echo "fuzz: a finding in the library's code ($who): $artifact"
        echo "fuzz: 0 passed, 1 failed"
        exit 1
    fi
    hdf5_findings=$(( hdf5_findings + 1 ))
    # The fuzzer may have kept the input in the corpus (its file is named by
    # the same SHA-1): the next seed would stop on it again at once.
    rm -f "$work/corpus/${artifact##*-}"
    echo "fuzz: inside HDF5, kept: $artifact ($(grep -m1 -o 'ERROR: [A-Za-z]*: [a-z -]*' "$report" || echo finding))"
    [ "$hdf5_findings" -ge 25 ] && break
    seed=$(( seed + 1 ))
done
tail -n 8 "$work/log-$seed.txt"
echo "fuzz: $(( runs - (left > 0 ? left : 0) )) inputs, none failing in the library's code; $hdf5_findings inside HDF5"
echo "fuzz: 1 passed, 0 failed"
