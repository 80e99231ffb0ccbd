#!/usr/bin/env bash
# Builds Raspberry Pi OS's own pcmanfm, the one that draws the desktop on
# Wayland as a layer-shell surface, with the fork of libfm it needs, from their
# source tarballs, for the end-to-end suite of its desktop
# (tests/e2e/test_rpi_desktop.py). The build is installed into a cached
# prefix, and LINK is made a symbolic link to it; LINK/bin/pcmanfm runs
# without further setup (it finds its libraries through its RUNPATH).
#
# Usage (as root where the prefix is not cached yet; tools/setup-debian.sh
# --tests installs the build tools):
#   tests/rpi-pcmanfm/build.sh SOURCES LINK
# SOURCES holds raspberrypi-libfm-*.tar.xz and raspberrypi-pcmanfm-*.tar.xz.
#
# Environment:
#   DAYWALL_RPI_PCMANFM_CACHE  cache root (default /var/cache/daywall-rpi-pcmanfm)
#   DAYWALL_RPI_PCMANFM_JOBS   parallel make jobs (default: number of CPUs)
#   TMPDIR                     where the throwaway build tree goes (default /tmp)
#
# The prefix is <cache root>/<key>, the key made of the recipe's revision, the
# Debian release it is built on and the SHA-256 of both tarballs: new sources,
# or another release's libraries, are built anew. A prefix is used
# only once its ".complete" stamp exists, so an interrupted build is redone
# rather than trusted. The prefix is not relocatable (libfm finds its modules,
# pcmanfm its interface files, by the paths they were built with).

set -euo pipefail

# Bump whenever the recipe below changes what it builds.
readonly RECIPE=1
readonly CACHE_ROOT=${DAYWALL_RPI_PCMANFM_CACHE:-/var/cache/daywall-rpi-pcmanfm}
readonly JOBS=${DAYWALL_RPI_PCMANFM_JOBS:-$(nproc)}

log() { printf 'rpi-pcmanfm: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

(($# == 2)) || die "usage: $0 SOURCES LINK"
sources=$1
# Made absolute: the build changes directory before the link is made.
link=$(realpath -m -- "$2")

one() {
  local matches=("$sources"/$1)
  ((${#matches[@]} == 1)) && [[ -f ${matches[0]} ]] || die "expected one $1 in $sources"
  printf '%s\n' "${matches[0]}"
}
libfm_tarball=$(one 'raspberrypi-libfm-*.tar.xz')
pcmanfm_tarball=$(one 'raspberrypi-pcmanfm-*.tar.xz')

release=$(. /etc/os-release && echo "${VERSION_CODENAME:-unknown}")
key=$({ echo "recipe $RECIPE on $release"; sha256sum <"$libfm_tarball"; sha256sum <"$pcmanfm_tarball"; } | sha256sum | cut -c1-16)
readonly PREFIX=$CACHE_ROOT/$key

use_prefix() {
  ln -sfn "$PREFIX" "$link"
  log "cached in $PREFIX"
  exit 0
}

[[ -f $PREFIX/.complete ]] && use_prefix

mkdir -p "$CACHE_ROOT"
# One build at a time per prefix: a second run waits, then finds it built.
exec 9>"$CACHE_ROOT/$key.lock"
flock 9
[[ -f $PREFIX/.complete ]] && use_prefix

work=$(mktemp -d "${TMPDIR:-/tmp}/daywall-rpi-pcmanfm.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

rm -rf "$PREFIX"
log "building into $PREFIX (in $work)"
tar -xJf "$libfm_tarball" -C "$work"
tar -xJf "$pcmanfm_tarball" -C "$work"
libfm_tree=$(echo "$work"/raspberrypi-libfm-*/)
pcmanfm_tree=$(echo "$work"/raspberrypi-pcmanfm-*/)

# Each step's output goes to a log of its own, shown where the step fails.
step() {
  local name=$1
  shift
  if ! "$@" >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log" >&2
    die "$name failed"
  fi
}

export PKG_CONFIG_PATH=$PREFIX/lib/pkgconfig
# pcmanfm links libfm through pkg-config, which gives no RUNPATH.
export LDFLAGS="-Wl,-rpath,$PREFIX/lib"

cd "$libfm_tree"
step libfm-autogen ./autogen.sh
step libfm-configure ./configure --prefix="$PREFIX" --with-gtk=3 --disable-gtk-doc
step libfm-make make -j"$JOBS"
step libfm-install make install

cd "$pcmanfm_tree"
step pcmanfm-autogen ./autogen.sh
step pcmanfm-configure ./configure --prefix="$PREFIX"
step pcmanfm-make make -j"$JOBS"
step pcmanfm-install make install

"$PREFIX/bin/pcmanfm" --help >/dev/null || die "the built pcmanfm does not run"
touch "$PREFIX/.complete"
use_prefix
