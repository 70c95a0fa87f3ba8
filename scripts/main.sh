#!/usr/bin/env bash
# The main job: builds the library and runs the example, which writes a small
# file through libzelk, reopens it read-only and prints what it found.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$root/build"
bash "$root/scripts/build.sh" "$root/build/plain"
"$root/build/plain/examples/write_and_read" "$root/build/sample.h5"
