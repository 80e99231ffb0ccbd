#!/bin/sh
# Installs the package in the current directory on a clean root of RELEASE
# with the README's download line for that release, as it is written (sudo
# and its glob included), the root's changes kept in CHANGES:
#
#   tests/install_as_readme.sh RELEASE CHANGES [--bind DIR]...
#
# The root gets sudo first, and apt's yes to its question, which the user
# gives at the keyboard.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
release=$1 changes=$2
shift 2
case "$release" in
  bookworm) system="Debian 12" ;;
  trixie) system="Debian 13" ;;
  *) echo "install_as_readme.sh: no README line for $release" >&2; exit 2 ;;
esac
line=$(sed -n "s/^\(sudo apt install \.\/daywall_[^ ]*\) *# $system\$/\1/p" "$source_dir/README.md")
[ -n "$line" ] || { echo "install_as_readme.sh: the README has no download line for $system" >&2; exit 1; }
echo "install_as_readme.sh: $line" >&2
exec "$source_dir/tools/debian-root.sh" --changes "$changes" --bind "$(pwd)" "$@" "$release" -- sh -ec "
apt-get install -y -q sudo >&2
echo 'APT::Get::Assume-Yes \"true\";' >/etc/apt/apt.conf.d/90yes
$line"
