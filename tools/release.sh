#!/bin/sh
# Makes a release of daywall from this repository's checked-out commit:
#
#   tools/release.sh [--out DIR]          # default DIR: dist
#
# into DIR/daywall-<version>/:
#   daywall_<version>~deb12u1_amd64.deb, ..._arm64.deb   Debian 12
#   daywall_<version>~deb13u1_amd64.deb, ..._arm64.deb   Debian 13
#   daywall-<version>-x64.msi, daywall-<version>-win64.zip  Windows
#   daywall-<version>.tar.gz      the sources (git archive of the commit)
#   daywall-archive-keyring.gpg   the maintainer's public key, for apt
#   SHA256SUMS, SHA256SUMS.asc    the files' sums, signed
#   apt/                          an apt repository holding the packages
#                                 (tools/apt-repository.sh): suites bookworm
#                                 and trixie, component main, amd64 and arm64
#
# Each Debian release's packages are built from the source archive in a clean
# root of that release (tools/debian-root.sh, with what `tools/setup-debian.sh
# --arm64` installs there), the Windows ones on this machine
# (packaging/windows/build.sh). The same commit gives the same bytes:
# SOURCE_DATE_EPOCH is the commit's time, for the signatures too (the same
# bytes again with an RSA or EdDSA key; an ECDSA key signs anew each time).
#
# The signing key is the maintainer's: DAYWALL_SIGNING_KEY names it as
# `gpg --local-user` takes it (a fingerprint is best), in GNUPGHOME or
# ~/.gnupg. None is in this repository.
#
# It refuses a tree with uncommitted changes, a version that NEWS.md does not
# describe and a version already released (its tag v<version> on another
# commit), and says why.
#
# Needs root (the roots) and what `tools/setup-debian.sh --release` installs.
# DAYWALL_RELEASE_SETUP_<RELEASE> (BOOKWORM, TRIXIE) chooses another setup
# for a release's root (a superset of --arm64, such as --screens, whose root
# the test suite keeps); DAYWALL_RELEASE_KEPT_ROOTS=1 takes the kept roots as
# they are (tools/debian-root.sh --kept).
set -eu

fail() {
  echo "release.sh: $*" >&2
  exit 1
}

source_dir=$(cd "$(dirname "$0")/.." && pwd)
out=dist
while [ $# -gt 0 ]; do
  case "$1" in
    --out) [ $# -ge 2 ] || fail "--out needs a directory"; out=$2; shift 2 ;;
    *) echo "usage: $0 [--out DIR]" >&2; exit 2 ;;
  esac
done
case "$out" in /*) ;; *) out=$(pwd)/$out ;; esac
cd "$source_dir"

# What is released is a commit, nothing else.
changes=$(git status --porcelain)
[ -z "$changes" ] || fail "the tree has changes that no commit holds; commit or stash them first:
$changes"
version=$(sed -n 's/^project(daywall VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"
grep -q "^## $version (" NEWS.md ||
  fail "NEWS.md does not describe $version; add its section (## $version (YYYY-MM-DD)) first"
[ "$(sed -n 's/^## \([0-9.]*\) (.*/\1/p' NEWS.md | head -n 1)" = "$version" ] ||
  fail "NEWS.md's newest section is not $version's"
commit=$(git rev-parse HEAD)
if released=$(git rev-parse -q --verify "refs/tags/v$version^{commit}"); then
  [ "$released" = "$commit" ] ||
    fail "daywall $version was released from $released (tag v$version); raise the version for a new release"
fi
[ -n "${DAYWALL_SIGNING_KEY:-}" ] || fail "DAYWALL_SIGNING_KEY does not name the signing key"
fingerprint=$(gpg --batch --with-colons --list-secret-keys "$DAYWALL_SIGNING_KEY" 2>/dev/null |
              sed -n 's/^fpr:*\([0-9A-F]*\):$/\1/p' | head -n 1)
[ -n "$fingerprint" ] || fail "no secret key '$DAYWALL_SIGNING_KEY' in ${GNUPGHOME:-~/.gnupg}"

SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH
kept=""
[ "${DAYWALL_RELEASE_KEPT_ROOTS:-}" != 1 ] || kept=--kept

# One fixed place to build in, so that no path of a run's own reaches the
# files; one release at a time.
work=/var/tmp/daywall-release
mkdir -p "$work"
exec 9>"$work.lock"
flock -n 9 || fail "another release is being made ($work.lock)"
rm -rf "${work:?}"/*
trap 'rm -rf "${work:?}"/*' EXIT
name=daywall-$version
stage=$work/release/$name
mkdir -p "$stage"

echo "release.sh: daywall $version from $commit" >&2
git -c tar.tar.gz.command="gzip -9 -n" archive --format=tar.gz --prefix="$name/" -o "$stage/$name.tar.gz" "$commit"
tar -xzf "$stage/$name.tar.gz" -C "$work"
mv "$work/$name" "$work/src"

for release in bookworm trixie; do
  case "$release" in
    bookworm) setup=${DAYWALL_RELEASE_SETUP_BOOKWORM:---arm64} ;;
    trixie) setup=${DAYWALL_RELEASE_SETUP_TRIXIE:---arm64} ;;
  esac
  echo "release.sh: the Debian packages, in a root of $release" >&2
  # shellcheck disable=SC2086,SC2016 # $kept is one option or none; $1, $2 are the inner shell's
  "$source_dir/tools/debian-root.sh" --setup "$setup" $kept --bind "$work" "$release" -- sh -c '
    set -e
    cd "$1/src"
    cmake -S . -B "$1/$2" -DBUILD_TESTING=OFF >&2
    cmake --build "$1/$2" --parallel "$(nproc)" >&2
    cpack -G DEB --config "$1/$2/CPackConfig.cmake" -B "$1/$2" >&2
    packaging/linux/build-arm64.sh "$1/$2/arm64" >/dev/null' sh "$work" "$release"
  pool=$stage/apt/pool/$release/main/d/daywall
  mkdir -p "$pool"
  for deb in "$work/$release"/daywall_*.deb "$work/$release"/arm64/daywall_*.deb; do
    cp "$deb" "$stage/"
    cp "$deb" "$pool/"
  done
done
echo "release.sh: the Windows installer and zip" >&2
"$work/src/packaging/windows/build.sh" "$work/windows" >/dev/null
cp "$work/windows/$name-x64.msi" "$work/windows/$name-win64.zip" "$stage/"

gpg --batch --export "$fingerprint" >"$stage/daywall-archive-keyring.gpg"

echo "release.sh: the apt repository" >&2
"$source_dir/tools/apt-repository.sh" "$stage/apt"

(
  cd "$stage"
  LC_ALL=C sha256sum daywall* >SHA256SUMS
  # Signed as of the commit's time, so that the signature repeats too; gpg's
  # warning that its clock is set is shown only with a failure.
  gpg --batch --yes --faked-system-time "$SOURCE_DATE_EPOCH!" --local-user "$fingerprint" \
    --armor --detach-sign -o SHA256SUMS.asc SHA256SUMS 2>"$work/gpg.log" || { cat "$work/gpg.log" >&2; exit 1; }
)

mkdir -p "$out"
rm -rf "${out:?}/$name"
cp -R "$stage" "$out/$name"
echo "release.sh: daywall $version is in $out/$name:" >&2
(cd "$out/$name" && ls -l daywall* SHA256SUMS* >&2)
