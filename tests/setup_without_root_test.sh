#!/usr/bin/env bash
# Set-up as a user without root, with packages missing: it names them and
# the command that installs them, then stops, before apt-get fails on its
# lock; nothing else is printed.  `id` and `dpkg-query` are stand-ins here.
# setup_without_root_test.sh SOURCE_DIR
set -u
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-setup-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
printf '#!/bin/sh\n[ "$1" = -u ] && echo 1000 || /usr/bin/id "$@"\n' >"$work/bin/id"
# Every package but cmake is installed.
printf '#!/bin/sh\nfor a; do last=$a; done\n[ "$last" = cmake ] && exit 1\nprintf "install ok installed"\n' >"$work/bin/dpkg-query"
chmod +x "$work/bin/id" "$work/bin/dpkg-query"
PATH="$work/bin:$PATH" bash "$source_dir/scripts/setup.sh" >"$work/out" 2>"$work/err"
status=$?
cat >"$work/expect" <<'OUT'
setup: these packages are missing: cmake
setup: install them with:  sudo apt-get install --no-install-recommends cmake
setup: then run this command again (the rest needs no root)
OUT
if [ "$status" = 1 ] && diff -u "$work/expect" "$work/err" && [ ! -s "$work/out" ]; then
    echo "setup: 1 passed, 0 failed"
else
    echo "status $status; standard output:"; cat "$work/out"
    echo "setup: 0 passed, 1 failed"
    exit 1
fi
