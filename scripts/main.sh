#!/usr/bin/env bash
# The main job: builds the library and its tools, writes a sample file with
# the example program and prints its tree with zelk-ls.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$root/build"
bash "$root/scripts/build.sh" "$root/build/plain"
"$root/build/plain/examples/typical_write" "$root/build/sample.h5"
"$root/build/plain/tools/zelk-ls" "$root/build/sample.h5"
