#!/bin/sh
# Writes and signs the indexes of daywall's apt repository in DIR from the
# packages in its pool, with Debian's apt-ftparchive:
#
#   tools/apt-repository.sh DIR
#
# DIR/pool/<suite>/main/d/daywall/ holds the packages of a suite (a Debian
# release's code name: bookworm, trixie); DIR/dists/<suite>/ gets, for amd64
# and arm64, main/binary-<arch>/Packages (and .gz), then Release, InRelease
# and Release.gpg, signed with the key DAYWALL_SIGNING_KEY names (as
# `gpg --local-user` takes it; tools/release.sh says more). Dated and signed
# at SOURCE_DATE_EPOCH where it is set, so that the same packages give the
# same bytes. Served as static files from anywhere; apt takes it with the
# key's keyring in a Signed-By field.
set -eu

fail() {
  echo "apt-repository.sh: $*" >&2
  exit 1
}

[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
[ -d "$1/pool" ] || fail "no pool in '$1'"
[ -n "${DAYWALL_SIGNING_KEY:-}" ] || fail "DAYWALL_SIGNING_KEY does not name the signing key"
fingerprint=$(gpg --batch --with-colons --list-secret-keys "$DAYWALL_SIGNING_KEY" 2>/dev/null |
              sed -n 's/^fpr:*\([0-9A-F]*\):$/\1/p' | head -n 1)
[ -n "$fingerprint" ] || fail "no secret key '$DAYWALL_SIGNING_KEY' in ${GNUPGHOME:-~/.gnupg}"
epoch=${SOURCE_DATE_EPOCH:-$(date +%s)}
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
cd "$1"
rm -rf dists
for suite_pool in pool/*/; do
  suite=$(basename "$suite_pool")
  for arch in amd64 arm64; do
    index=dists/$suite/main/binary-$arch
    mkdir -p "$index"
    apt-ftparchive --arch "$arch" packages "pool/$suite" >"$index/Packages"
    gzip -9 -n -k "$index/Packages"
  done
  release=$(mktemp)
  apt-ftparchive -o APT::FTPArchive::Release::Origin=daywall -o APT::FTPArchive::Release::Label=daywall \
    -o APT::FTPArchive::Release::Suite="$suite" -o APT::FTPArchive::Release::Codename="$suite" \
    -o APT::FTPArchive::Release::Architectures="amd64 arm64" -o APT::FTPArchive::Release::Components=main \
    -o APT::FTPArchive::Release::Description="daywall for Debian $suite" \
    -o APT::FTPArchive::Release::Date="$(LC_ALL=C date -u -R -d "@$epoch")" \
    -o APT::FTPArchive::Release::Signed-By="$fingerprint" \
    release "dists/$suite" >"$release"
  mv "$release" "dists/$suite/Release"
  chmod 644 "dists/$suite/Release"
  # Signed as of the same time, so that the signatures repeat too; gpg's
  # warning that its clock is set is shown only with a failure.
  for form in "--clearsign -o dists/$suite/InRelease" "--armor --detach-sign -o dists/$suite/Release.gpg"; do
    # shellcheck disable=SC2086 # the form's words
    gpg --batch --yes --faked-system-time "$epoch!" --local-user "$fingerprint" $form "dists/$suite/Release" \
      2>"$errors" || { cat "$errors" >&2; exit 1; }
  done
done
