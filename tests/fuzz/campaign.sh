#!/usr/bin/env bash
# A short fuzz campaign from the seeds and the saved regressions, the same
# on every run: a fixed random seed and a fixed number of inputs (with a
# time cap for slow machines).  An input that crashes, leaks, hangs or eats
# memory ends the campaign with its file kept; copy it into the regressions
# folder, which every test run replays.
# campaign.sh FUZZER SEEDS REGRESSIONS WORK
set -euo pipefail
fuzzer=$1 seeds=$2 regressions=$3 work=$4
runs=${ZELK_FUZZ_RUNS:-20000}
rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
cp "$seeds"/* "$work/corpus/"
find "$regressions" -type f ! -name README.md -exec cp {} "$work/corpus/" \;
# A file may claim any size, and HDF5 then asks for it: an allocation that
# cannot be had fails as it would outside the sanitizer (HDF5 reports it),
# while memory really taken is held to the RSS limit.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
status=0
TMPDIR="$work" "$fuzzer" "$work/corpus" -seed=1 -runs="$runs" -max_total_time=600 -timeout=20 -rss_limit_mb=3072 \
    -malloc_limit_mb=16777216 -max_len=65536 -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
    >"$work/log.txt" 2>&1 || status=$?
tail -n 25 "$work/log.txt"
found=$(find "$work/artifacts" -type f | wc -l)
if [ "$status" != 0 ] || [ "$found" != 0 ]; then
    echo "fuzz: the campaign failed (status $status); inputs kept in $work/artifacts:"
    ls -l "$work/artifacts"
    echo "fuzz: 0 passed, 1 failed"
    exit 1
fi
echo "fuzz: $runs inputs without a crash, a leak or a hang"
echo "fuzz: 1 passed, 0 failed"
