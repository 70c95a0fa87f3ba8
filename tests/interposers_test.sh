#!/usr/bin/env bash
# Every HDF5 function that libzelk.so imports must be interposed by the test
# program, or the fault sweep would never fail it.
# interposers_test.sh LIBZELK TEST_PROGRAM
set -euo pipefail
imports=$(nm -D --undefined-only "$1" | awk '$1 == "U" && $2 ~ /^H5/ && $2 !~ /_g$/ {print $2}' | sort -u)
defined=$(nm -D --defined-only "$2" | awk '{print $3}' | sort -u)
missing=$(comm -23 <(echo "$imports") <(echo "$defined"))
if [ -n "$missing" ]; then
    echo "not interposed: $missing"
    echo "interposers: 0 passed, 1 failed"
    exit 1
fi
echo "interposers: $(echo "$imports" | wc -l) HDF5 functions imported, all interposed"
echo "interposers: 1 passed, 0 failed"
