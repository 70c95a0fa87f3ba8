#!/usr/bin/env bash
# Prepares a machine for building libzelk: installs missing build packages,
# finds an HDF5 1.14 (HDF5_ROOT, then the system's, then a cached pinned build)
# and prints the prefix to use on its last line of standard output.
#
# The pinned HDF5 is built from Debian's own source package, fetched through a
# private apt configuration so that the machine's apt setup is left untouched.
#
# scripts/setup.sh --parallel prepares the parallel variant instead: HDF5
# built with MPI-IO over Debian's OpenMPI (HDF5_PARALLEL_ROOT, or a cached
# pinned build in its own prefix).
set -euo pipefail
VARIANT=serial
[ "${1:-}" = --parallel ] && VARIANT=parallel

HDF5_VERSION=1.14.6
HDF5_DEB_VERSION=1.14.6+repack-2
HDF5_DEB_SUITE=sid
# Our patches to HDF5, in scripts/hdf5/ (see its README).
HDF5_FIXES="find-id-skip-marked szip-claimed-size fletcher32-short-chunk global-heap-progress vlen-claimed-length decoded-chunk-size attribute-data-size szip-zero-parameters enum-conversion-by-name fill-value-size chunk-rank"
HERE=$(cd "$(dirname "$0")" && pwd)
# What the cached build holds (the patches by content); a cache built with
# another recipe is rebuilt.
PATCHES_SUM=$(cd "$HERE/hdf5" && cat $(for fix in $HDF5_FIXES; do echo "$fix.patch"; done) | sha256sum | cut -c1-16)
HDF5_RECIPE="hdf5 $HDF5_DEB_VERSION threadsafe szip hl $HDF5_FIXES $PATCHES_SUM"
# The plugins by their sources and build (not their README).
PLUGINS_SUM=$(cd "$HERE/../plugins" && cat $(ls | grep -vx README.md) | sha256sum | cut -c1-16)
RECIPE="$HDF5_RECIPE; plugins blosc(nodelete) bzip2 lz4 lzf zstd $PLUGINS_SUM"
CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/zelk"
PREFIX="$CACHE_ROOT/hdf5-$HDF5_VERSION"
if [ "$VARIANT" = parallel ]; then
    # HDF5 supports thread safety and MPI together only as "unsupported".
    HDF5_RECIPE="hdf5 $HDF5_DEB_VERSION parallel openmpi szip hl $HDF5_FIXES $PATCHES_SUM"
    RECIPE="$HDF5_RECIPE"
    PREFIX="$CACHE_ROOT/hdf5-$HDF5_VERSION-parallel"
fi

say() { echo "setup: $*" >&2; }
die() { echo "setup: error: $*" >&2; exit 1; }

apt_updated=0
apt_install() {
    command -v apt-get >/dev/null || die "apt-get not found; install these packages by hand: $*"
    # Installing needs root: without it, say what is missing and how to get
    # it, and stop before apt-get fails on its lock.
    if [ "$(id -u)" != 0 ]; then
        echo "setup: these packages are missing: $*" >&2
        echo "setup: install them with:  sudo apt-get install --no-install-recommends $*" >&2
        echo "setup: then run this command again (the rest needs no root)" >&2
        exit 1
    fi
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
# clang builds the fuzz target (libFuzzer).
need_packages cmake g++ make pkg-config zlib1g-dev libgtest-dev xz-utils ca-certificates patch \
    python3 python3-h5py python3-numpy gfortran clang libclang-rt-14-dev
# Compressors for HDF5's szip support (libaec) and the filter plugins.
need_packages libaec-dev libblosc-dev libbz2-dev liblz4-dev liblzf-dev libzstd-dev
# The chunk engine's inflater and deflater (faster than zlib's, measured).
need_packages libdeflate-dev
# Files over HTTP(S) and S3: libcurl and OpenSSL's HMAC for request signing;
# the openssl tool makes the tests' certificate.
need_packages libcurl4-openssl-dev libssl-dev openssl
# Test files only: hdf5plugin and Debian's binary plugins let Debian's h5py
# (HDF5 1.10, in its own process) write blosc, bzip2 and lz4 data.  They are
# never loaded into a process that uses libzelk.
need_packages python3-hdf5plugin hdf5-filter-plugin hdf5-filter-plugin-blosc-serial
# Test files only, each written in its own process over Debian's HDF5 1.10:
# netCDF-4 files from ncgen, PyTables files, netCDF4-python reading ours.
need_packages netcdf-bin python3-tables python3-netcdf4

# 1.14.x with deprecated symbols, as the library calls the compatibility
# interface.  $1 is the prefix, $2 (optional) its header directory.
hdf5_ok() {
    local headers="${2:-$1/include}"
    local inc="$headers/H5pubconf.h" ver="$headers/H5public.h"
    [ -f "$inc" ] && [ -f "$ver" ] || return 1
    grep -Eq '#define H5_VERS_MAJOR[[:space:]]+1\b' "$ver" || return 1
    grep -Eq '#define H5_VERS_MINOR[[:space:]]+14\b' "$ver" || return 1
    ! grep -Eq '#define H5_NO_DEPRECATED_SYMBOLS' "$inc"
}

if [ "$VARIANT" = parallel ]; then
    need_packages libopenmpi-dev openmpi-bin
    if [ -n "${HDF5_PARALLEL_ROOT:-}" ]; then
        hdf5_ok "$HDF5_PARALLEL_ROOT" && grep -Eq '#[[:space:]]*define H5_HAVE_PARALLEL 1' "$HDF5_PARALLEL_ROOT/include/H5pubconf.h" \
            || die "HDF5_PARALLEL_ROOT=$HDF5_PARALLEL_ROOT is not a parallel HDF5 1.14 with deprecated symbols"
        say "using the parallel HDF5 from HDF5_PARALLEL_ROOT=$HDF5_PARALLEL_ROOT"
        echo "$HDF5_PARALLEL_ROOT"; exit 0
    fi
else
    if [ -n "${HDF5_ROOT:-}" ]; then
        hdf5_ok "$HDF5_ROOT" || hdf5_ok "$HDF5_ROOT" "$HDF5_ROOT/include/hdf5/serial" \
            || die "HDF5_ROOT=$HDF5_ROOT is not an HDF5 1.14 installation with deprecated symbols"
        say "using HDF5 from HDF5_ROOT=$HDF5_ROOT"
        echo "$HDF5_ROOT"; exit 0
    fi
    for sys in /usr /usr/local; do
        if hdf5_ok "$sys"; then say "using the system HDF5 in $sys"; echo "$sys"; exit 0; fi
    done
    # A distribution HDF5 in Debian's own layout (libhdf5-dev of a suite that has 1.14).
    if pkg-config --exists hdf5-serial 2>/dev/null && pkg-config --modversion hdf5-serial | grep -q '^1\.14\.'; then
        inc=$(pkg-config --variable=includedir hdf5-serial)
        if hdf5_ok /usr "$inc"; then say "using Debian's HDF5 $(pkg-config --modversion hdf5-serial) (hdf5-serial)"; echo /usr; exit 0; fi
    fi
fi
if hdf5_ok "$PREFIX" && [ -x "$PREFIX/bin/h5dump" ] && [ "$(cat "$PREFIX/.complete" 2>/dev/null)" = "$RECIPE" ]; then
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
printf 'deb-src %s %s main\n' "$MIRROR" "$HDF5_DEB_SUITE" > "$APTDIR/etc/sources.list"
APT_OPTS=(-o "Dir::Etc::SourceList=$APTDIR/etc/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
          -o "Dir::State=$APTDIR/state" -o "Dir::Cache=$APTDIR/cache" -o "Debug::NoLocking=1"
          -o "APT::Sandbox::User=root")
apt_index_fresh=0

# fetch_source PACKAGE VERSION: downloads the Debian source package, checks
# its upstream tarball against the SHA-256 that the .dsc lists, and prints
# the tarball's path.
fetch_source() {
    local package=$1 version=$2 dsc orig want have
    dsc="$WORK/${package}_${version#*:}.dsc"
    if [ ! -f "$dsc" ]; then
        if [ "$apt_index_fresh" = 0 ]; then
            apt-get "${APT_OPTS[@]}" -qq update >&2 || die "apt-get update of the source indices failed"
            apt_index_fresh=1
        fi
        say "fetching the Debian source package $package $version"
        # Only the .dsc and the upstream tarball are used: a missing Debian
        # tarball is no reason to stop, and apt's complaint about it goes to
        # a log, not to the screen.
        (cd "$WORK" && apt-get "${APT_OPTS[@]}" -qq source --download-only "$package=$version" \
            >"$WORK/apt-source.log" 2>&1) || true
        [ -f "$dsc" ] || die "apt-get source $package=$version failed (log: $WORK/apt-source.log)"
    fi
    orig=$(awk '/^Checksums-Sha256:/ {f=1; next} f && /^ / {print $3} f && !/^ / {f=0}' "$dsc" | grep '\.orig\.tar' | head -n1)
    want=$(awk '/^Checksums-Sha256:/ {f=1; next} f && /^ / {print $1, $3} f && !/^ / {f=0}' "$dsc" | awk -v n="$orig" '$2 == n {print $1}')
    [ -n "$orig" ] && [ -n "$want" ] || die "no upstream tarball listed in $dsc"
    [ -f "$WORK/$orig" ] || die "$orig was not downloaded"
    have=$(sha256sum "$WORK/$orig" | cut -d' ' -f1)
    [ "$have" = "$want" ] || die "checksum mismatch for $orig: expected $want, got $have"
    say "checksum of $orig verified"
    echo "$WORK/$orig"
}

# unpack TARBALL DIR: a fresh copy of the tarball's tree in DIR.
unpack() {
    rm -rf "$2" && mkdir -p "$2"
    tar -xf "$1" -C "$2" --strip-components=1
}

hdf5_tarball=$(fetch_source hdf5 "$HDF5_DEB_VERSION")

# HDF5's source tree stays beside the build: the corpus walks its test files.
SRC="$CACHE_ROOT/hdf5-$HDF5_VERSION-src"
unpack "$hdf5_tarball" "$SRC"
# Files left open at exit: HDF5's own clean-up must not unwrap identifiers it
# has already freed; a corrupted szip or Fletcher-32 chunk must not make HDF5
# read past it or allocate more than szip can produce from it.
for fix in $HDF5_FIXES; do
    patch -d "$SRC" -p1 --quiet < "$HERE/hdf5/$fix.patch" || die "patching HDF5 ($fix) failed"
done

JOBS=$(nproc 2>/dev/null || echo 2)
start=$(date +%s)
if [ "$(cat "$PREFIX/.hdf5-complete" 2>/dev/null)" != "$HDF5_RECIPE" ]; then
    BUILD="$PREFIX-build"
    rm -rf "$BUILD" "$PREFIX"
    say "configuring HDF5 $HDF5_VERSION (this is done once per user, in $CACHE_ROOT)"
    if [ "$VARIANT" = parallel ]; then
        VARIANT_FLAGS=(-DCMAKE_C_COMPILER=mpicc -DHDF5_ENABLE_PARALLEL=ON -DHDF5_ENABLE_THREADSAFE=OFF)
    else
        # The high-level library (dimension scales) with thread safety is
        # "unsupported" by HDF5: its functions are sequences of thread-safe
        # calls, not one; libzelkx makes its calls under its own lock.
        VARIANT_FLAGS=(-DHDF5_ENABLE_THREADSAFE=ON -DALLOW_UNSUPPORTED=ON -DH5_DEFAULT_PLUGINDIR="$PREFIX/lib/plugin")
    fi
    cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" "${VARIANT_FLAGS[@]}" \
        -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=OFF -DBUILD_TESTING=OFF \
        -DHDF5_BUILD_EXAMPLES=OFF -DHDF5_BUILD_FORTRAN=OFF -DHDF5_BUILD_CPP_LIB=OFF \
        -DHDF5_BUILD_JAVA=OFF -DHDF5_BUILD_HL_LIB=ON -DHDF5_BUILD_TOOLS=ON -DHDF5_BUILD_UTILS=OFF \
        -DHDF5_ENABLE_DEPRECATED_SYMBOLS=ON -DHDF5_ENABLE_Z_LIB_SUPPORT=ON \
        -DHDF5_ENABLE_SZIP_SUPPORT=ON -DHDF5_ENABLE_SZIP_ENCODING=ON -Dlibaec_DIR="$HERE/hdf5" \
        -DHDF5_ALLOW_EXTERNAL_SUPPORT=NO -DHDF5_BUILD_DOC=OFF >"$PREFIX-configure.log" 2>&1 \
        || { tail -n 30 "$PREFIX-configure.log" >&2; die "configuring HDF5 failed (log: $PREFIX-configure.log)"; }
    say "building HDF5 with $JOBS jobs"
    set +o pipefail
    cmake --build "$BUILD" -j "$JOBS" 2>&1 | tee "$PREFIX-build.log" \
        | awk '/^\[ *[0-9]+%\]/ { if (++n % 200 == 0) print "setup: build " $1 " " $2 > "/dev/stderr" }'
    status=${PIPESTATUS[0]}
    set -o pipefail
    [ "$status" = 0 ] || { tail -n 30 "$PREFIX-build.log" >&2; die "building HDF5 failed (log: $PREFIX-build.log)"; }
    cmake --install "$BUILD" >"$PREFIX-install.log" 2>&1 || die "installing HDF5 into $PREFIX failed"
    hdf5_ok "$PREFIX" || die "the HDF5 build in $PREFIX is not usable"
    if [ "$VARIANT" = parallel ]; then
        grep -Eq '#[[:space:]]*define H5_HAVE_PARALLEL 1' "$PREFIX/include/H5pubconf.h" || die "HDF5 was not built parallel"
    else
        grep -Eq '#[[:space:]]*define H5_HAVE_THREADSAFE 1' "$PREFIX/include/H5pubconf.h" || die "HDF5 was not built thread-safe"
    fi
    grep -Eq '#[[:space:]]*define H5_HAVE_FILTER_SZIP 1' "$PREFIX/include/H5pubconf.h" || die "HDF5 was built without szip"

    echo "$HDF5_RECIPE" > "$PREFIX/.hdf5-complete"
fi

if [ "$VARIANT" = parallel ]; then
    echo "$RECIPE" > "$PREFIX/.complete"
    say "parallel HDF5 $HDF5_VERSION built in $(( $(date +%s) - start )) s, installed in $PREFIX"
    echo "$PREFIX"
    exit 0
fi
say "building the filter plugins"
PLUGIN_BUILD="$CACHE_ROOT/plugins-build"
rm -rf "$PLUGIN_BUILD"
{ cmake -S "$HERE/../plugins" -B "$PLUGIN_BUILD" -DCMAKE_BUILD_TYPE=Release -DHDF5_ROOT="$PREFIX" \
      -DCMAKE_INSTALL_PREFIX="$PREFIX" \
  && cmake --build "$PLUGIN_BUILD" -j "$JOBS" && cmake --install "$PLUGIN_BUILD"; } >"$CACHE_ROOT/plugins.log" 2>&1 \
    || { tail -n 30 "$CACHE_ROOT/plugins.log" >&2; die "building the filter plugins failed (log: $CACHE_ROOT/plugins.log)"; }
echo "$RECIPE" > "$PREFIX/.complete"
say "HDF5 $HDF5_VERSION built in $(( $(date +%s) - start )) s, installed in $PREFIX"
echo "$PREFIX"
