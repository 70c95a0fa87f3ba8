#!/usr/bin/env bash
# Walks every .h5 file of HDF5's source tree through the library, each in its
# own process under AddressSanitizer and UndefinedBehaviorSanitizer, and
# prints the corpus table: bash tools/corpus.sh [DIR...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$root/build"
bash "$root/scripts/build.sh" "$root/build/sanitize" -DZELK_SANITIZE=ON -DZELK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
prefix=$(bash "$root/scripts/setup.sh" 2>/dev/null | tail -n 1)
[ $# -gt 0 ] || set -- "$prefix-src"
exec python3 "$root/tools/corpus.py" --walker "$root/build/sanitize/tools/zelk_walk" --h5ls "$prefix/bin/h5ls" \
    --zelk-ls "$root/build/sanitize/tools/zelk-ls" "$@"
