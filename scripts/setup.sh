#!/usr/bin/env bash
# Prepares a machine for building libzelk: installs missing build packages,
# finds an HDF5 1.14 (HDF5_ROOT, then the system's, then a cached pinned build)
# and prints the prefix to use on its last line of standard output.
#
# The pinned HDF5 is built from Debian's own source package, fetched through a
# private apt configuration so that the machine's apt setup is left untouched.
set -euo pipefail

HDF5_VERSION=1.14.5
HDF5_DEB_VERSION=1.14.5+repack-3
HDF5_DEB_SUITE=trixie
CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/zelk"
PREFIX="$CACHE_ROOT/hdf5-$HDF5_VERSION"

say() { echo "setup: $*" >&2; }
die() { echo "setup: error: $*" >&2; exit 1; }

apt_updated=0
apt_install() {
    command -v apt-get >/dev/null || die "apt-get not found; install these packages by hand: $*"
    if [ "$apt_updated" = 0 ]; then
        say "apt-get update"
        apt-get update -qq >&2 || die "apt-get update failed (are you root, is the package mirror reachable?)"
        apt_updated=1
    fi
    say "installing $*"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >&2 \
        || die "could not install: $*"
}

need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"
}

# Build and test tools.  python3-h5py and python3-numpy serve the peer-file tests only.
need_packages cmake g++ make pkg-config zlib1g-dev libgtest-dev xz-utils ca-certificates \
    python3 python3-h5py python3-numpy gfortran

# 1.14.x with deprecated symbols, as the library calls the compatibility interface.
hdf5_ok() {
    local inc="$1/include/H5pubconf.h" ver="$1/include/H5public.h"
    [ -f "$inc" ] && [ -f "$ver" ] || return 1
    grep -Eq '#define H5_VERS_MAJOR[[:space:]]+1\b' "$ver" || return 1
    grep -Eq '#define H5_VERS_MINOR[[:space:]]+14\b' "$ver" || return 1
    ! grep -Eq '#define H5_NO_DEPRECATED_SYMBOLS' "$inc"
}

if [ -n "${HDF5_ROOT:-}" ]; then
    hdf5_ok "$HDF5_ROOT" || die "HDF5_ROOT=$HDF5_ROOT is not an HDF5 1.14 installation with deprecated symbols"
    say "using HDF5 from HDF5_ROOT=$HDF5_ROOT"
    echo "$HDF5_ROOT"; exit 0
fi
for sys in /usr /usr/local; do
    if hdf5_ok "$sys"; then say "using the system HDF5 in $sys"; echo "$sys"; exit 0; fi
done
if hdf5_ok "$PREFIX" && [ -x "$PREFIX/bin/h5dump" ] && [ -f "$PREFIX/.complete" ]; then
    say "using cached HDF5 $HDF5_VERSION in $PREFIX"
    echo "$PREFIX"; exit 0
fi

# --- Build the pinned HDF5 -------------------------------------------------
mirror_from_apt() {
    # First Debian archive URI of the machine's own apt sources (deb822 or one-line form).
    local f uri
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        uri=$(awk '/^URIs:/ {for (i = 2; i <= NF; i++) print $i}' "$f" | grep -v -- '-security' | grep '/debian/\?$' | head -n1 || true)
        [ -n "$uri" ] && { echo "${uri%/}"; return; }
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        uri=$(awk '$1 == "deb" || $1 == "deb-src" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }' "$f" \
              | grep -v -- '-security' | grep '/debian/\?$' | head -n1 || true)
        [ -n "$uri" ] && { echo "${uri%/}"; return; }
    done
}

MIRROR=$(mirror_from_apt)
[ -n "$MIRROR" ] || die "no Debian mirror found in the apt sources; set HDF5_ROOT to an HDF5 1.14 installation"

WORK="$CACHE_ROOT/src"
APTDIR="$CACHE_ROOT/apt"
mkdir -p "$WORK" "$APTDIR/state/lists/partial" "$APTDIR/cache/archives/partial" "$APTDIR/etc"
echo "deb-src $MIRROR $HDF5_DEB_SUITE main" > "$APTDIR/etc/sources.list"
APT_OPTS=(-o "Dir::Etc::SourceList=$APTDIR/etc/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
          -o "Dir::State=$APTDIR/state" -o "Dir::Cache=$APTDIR/cache" -o "Debug::NoLocking=1"
          -o "APT::Sandbox::User=root")

dsc="$WORK/hdf5_${HDF5_DEB_VERSION}.dsc"
if [ ! -f "$dsc" ]; then
    say "fetching the Debian source package hdf5 $HDF5_DEB_VERSION ($HDF5_DEB_SUITE)"
    apt-get "${APT_OPTS[@]}" -qq update >&2 || die "apt-get update of the $HDF5_DEB_SUITE source index failed"
    (cd "$WORK" && apt-get "${APT_OPTS[@]}" -qq source --download-only "hdf5=$HDF5_DEB_VERSION" >&2) \
        || die "apt-get source hdf5=$HDF5_DEB_VERSION failed"
fi

orig=$(awk '/^Checksums-Sha256:/ {f=1; next} f && /^ / {print $3} f && !/^ / {f=0}' "$dsc" | grep '\.orig\.tar' | head -n1)
want=$(awk '/^Checksums-Sha256:/ {f=1; next} f && /^ / {print $1, $3} f && !/^ / {f=0}' "$dsc" | awk -v n="$orig" '$2 == n {print $1}')
[ -n "$orig" ] && [ -n "$want" ] || die "no upstream tarball listed in $dsc"
have=$(sha256sum "$WORK/$orig" | cut -d' ' -f1)
[ "$have" = "$want" ] || die "checksum mismatch for $orig: expected $want, got $have"
say "checksum of $orig verified"

SRC="$CACHE_ROOT/hdf5-$HDF5_VERSION-src"
if [ ! -f "$SRC/CMakeLists.txt" ]; then
    rm -rf "$SRC" && mkdir -p "$SRC"
    tar -xf "$WORK/$orig" -C "$SRC" --strip-components=1
fi

BUILD="$CACHE_ROOT/hdf5-$HDF5_VERSION-build"
rm -rf "$BUILD" "$PREFIX"
JOBS=$(nproc 2>/dev/null || echo 2)
say "configuring HDF5 $HDF5_VERSION (this is done once per machine)"
cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=OFF -DBUILD_TESTING=OFF \
    -DHDF5_BUILD_EXAMPLES=OFF -DHDF5_BUILD_FORTRAN=OFF -DHDF5_BUILD_CPP_LIB=OFF \
    -DHDF5_BUILD_JAVA=OFF -DHDF5_BUILD_HL_LIB=OFF -DHDF5_BUILD_TOOLS=ON -DHDF5_BUILD_UTILS=OFF \
    -DHDF5_ENABLE_DEPRECATED_SYMBOLS=ON -DHDF5_ENABLE_Z_LIB_SUPPORT=ON -DHDF5_ENABLE_SZIP_SUPPORT=OFF \
    -DHDF5_ALLOW_EXTERNAL_SUPPORT=NO -DHDF5_BUILD_DOC=OFF >"$CACHE_ROOT/hdf5-configure.log" 2>&1 \
    || { tail -n 30 "$CACHE_ROOT/hdf5-configure.log" >&2; die "configuring HDF5 failed (log: $CACHE_ROOT/hdf5-configure.log)"; }
say "building HDF5 with $JOBS jobs"
start=$(date +%s)
set +o pipefail
cmake --build "$BUILD" -j "$JOBS" 2>&1 | tee "$CACHE_ROOT/hdf5-build.log" \
    | awk '/^\[ *[0-9]+%\]/ { if (++n % 200 == 0) print "setup: build " $1 " " $2 > "/dev/stderr" }'
status=${PIPESTATUS[0]}
set -o pipefail
[ "$status" = 0 ] || { tail -n 30 "$CACHE_ROOT/hdf5-build.log" >&2; die "building HDF5 failed (log: $CACHE_ROOT/hdf5-build.log)"; }
cmake --install "$BUILD" >"$CACHE_ROOT/hdf5-install.log" 2>&1 || die "installing HDF5 into $PREFIX failed"
hdf5_ok "$PREFIX" || die "the HDF5 build in $PREFIX is not usable"
touch "$PREFIX/.complete"
say "HDF5 $HDF5_VERSION built in $(( $(date +%s) - start )) s, installed in $PREFIX"
echo "$PREFIX"
