#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh DIR [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
prefix=$(bash "$root/scripts/setup.sh" | tail -n 1)
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root" -B "$dir" -DHDF5_ROOT="$prefix" "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log" >&2; echo "build: configuring $dir failed" >&2; exit 1; }
cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 \
    || { tail -n 60 "$dir.build.log" >&2; echo "build: building $dir failed" >&2; exit 1; }
