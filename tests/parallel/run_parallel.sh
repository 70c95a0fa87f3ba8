#!/usr/bin/env bash
# Runs parallel_test on 4 ranks under a time limit, then checks the file
# with h5dump: run_parallel.sh PROGRAM MPIEXEC H5DUMP
set -uo pipefail
program=$1 mpiexec=$2 h5dump=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-parallel-XXXXXX")
trap 'rm -rf "$work"' EXIT
root=()
[ "$(id -u)" = 0 ] && root=(--allow-run-as-root)
# Shared-memory transport only: no network is needed on one machine.
export OMPI_MCA_btl=self,vader OMPI_MCA_plm_rsh_agent=false OMPI_MCA_btl_vader_single_copy_mechanism=none
timeout 120 "$mpiexec" "${root[@]}" --oversubscribe -np 4 "$program" "$work/shared.h5" >"$work/out" 2>&1
status=$?
cat "$work/out"
fail() { echo "FAILED: $*"; echo "parallel: 0 passed, 1 failed"; exit 1; }
[ $status = 124 ] && fail "mpirun did not finish in 120 s"
[ $status = 0 ] || fail "mpirun exited with $status"
grep -qx "parallel: 4 ranks, 0 failures" "$work/out" || fail "a rank failed"
grep -qx "rank 3: slab outside the extents refused" "$work/out" || fail "the failure on rank 3 was not reported there"
[ "$(grep -c 'slab outside' "$work/out")" = 1 ] || fail "the failure was reported on more than one rank"
"$h5dump" -d /shared/blocks/collective -s 63,0 -c 1,2 "$work/shared.h5" >"$work/dump" 2>&1 || fail "h5dump: $(cat "$work/dump")"
grep -q "(63,0): 63000, 63001" "$work/dump" || fail "h5dump shows $(cat "$work/dump")"
"$h5dump" -d /shared/blocks/by_rows -s 17,5 -c 1,1 "$work/shared.h5" | grep -q "(17,5): 17005" || fail "by_rows in h5dump"
"$h5dump" -a /shared/blocks/writer "$work/shared.h5" | grep -q '"parallel_test"' || fail "attribute in h5dump"
echo "parallel: 1 passed, 0 failed"
