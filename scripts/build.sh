#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh DIR [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
variant=()
for option in "$@"; do [ "$option" = -DZELK_PARALLEL=ON ] && variant=(--parallel); done
prefix=$(bash "$root/scripts/setup.sh" "${variant[@]}" | tail -n 1)
jobs=$(nproc 2>/dev/null || echo 2)
source_dir="$prefix-src"   # the pinned build keeps HDF5's source tree (and its test files) beside it
[ -d "$source_dir" ] || source_dir=""
cmake -S "$root" -B "$dir" -DHDF5_ROOT="$prefix" -DZELK_HDF5_SOURCE_DIR="$source_dir" "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log" >&2; echo "build: configuring $dir failed" >&2; exit 1; }
cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 \
    || { tail -n 60 "$dir.build.log" >&2; echo "build: building $dir failed" >&2; exit 1; }
