#!/bin/sh
# Makes a clean root of a Debian release from Debian's archive, keeps it, and
# runs a command in it, leaving the machine as it was.
#
#   tools/debian-root.sh [--arch ARCH] [--setup 'ARGUMENTS'] [--changes DIR]
#                        [--bind DIR]... [--kept] RELEASE [--] [COMMAND [ARGUMENT...]]
#
# RELEASE is a code name: bookworm (Debian 12), trixie (Debian 13). The root
# is what mmdebstrap makes of the release for ARCH (this machine's by default):
# its required packages and apt (--variant=minbase, as debootstrap makes it),
# from deb.debian.org and the release's updates and security archives, with
# apt's package lists, as a freshly installed system has them. With --setup,
# it also holds what `tools/setup-debian.sh ARGUMENTS` installs there (an
# empty ARGUMENTS: what building daywall needs).
#
# The roots are kept in /var/cache/daywall-roots/ (or $DAYWALL_ROOTS), one for
# each release, architecture and setup, and made anew when they are a week
# old, when the archive's package lists have moved since (a point release, a
# security update) or when setup-debian.sh has changed. Where the archive
# cannot be reached, a kept root is used as it is; with --kept, it is used as
# it is without asking (made only where there is none).
#
# Without COMMAND: makes or renews the root and prints its path.
#
# With COMMAND: runs it, as root, in the root, in a mount and PID namespace of
# its own (the command is its PID 1: when it ends, whatever it left running
# ends with it), on an overlay whose changes are thrown away at the end, or
# kept in DIR with --changes, for a later run with the same DIR. In the root
# are a /proc of the namespace, this machine's /sys and /dev, its
# /etc/resolv.conf and /etc/hosts (the command shares the caller's network
# namespace), and this source tree and each DIR of --bind at their own paths.
# The command gets the caller's environment, and starts in the caller's
# working directory where that is in the root, otherwise in /. The exit
# status is the command's.
#
# Only a root of this machine's architecture can run a command, and one of
# arm64 elsewhere: such a root is made, and runs its commands, under qemu's
# user-mode emulator, in a user namespace whose own binfmt_misc hands arm64
# programs to qemu-aarch64-static, set-user-ID ones (sudo) as their owner
# (tests/arm64/emulated.py --keep-network --set-id, which keeps the caller's
# network); the machine's binfmt_misc is left alone. Every program there is
# emulated, several times slower than natively.
#
# Needs root, Linux's overlayfs, and mmdebstrap (tools/setup-debian.sh
# --roots); an arm64 root elsewhere also Linux 6.7 or later, python3 and
# qemu-user-static (tools/setup-debian.sh --tests).
set -eu

usage() {
  echo "usage: $0 [--arch ARCH] [--setup 'ARGUMENTS'] [--changes DIR] [--bind DIR]... [--kept] RELEASE [COMMAND...]" >&2
  exit 2
}

source_dir=$(cd "$(dirname "$0")/.." && pwd)
roots=${DAYWALL_ROOTS:-/var/cache/daywall-roots}
arch=$(dpkg --print-architecture)
setup="" with_setup="" changes="" kept=""
binds=$source_dir
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) [ $# -ge 2 ] || usage; arch=$2; shift 2 ;;
    --setup) [ $# -ge 2 ] || usage; setup=$2 with_setup=yes; shift 2 ;;
    --changes) [ $# -ge 2 ] || usage; changes=$2; shift 2 ;;
    --kept) kept=yes; shift ;;
    --bind) [ $# -ge 2 ] || usage; binds="$binds
$(cd "$2" && pwd)"; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage
release=$1
shift
[ "${1:-}" != "--" ] || shift
case "$release" in "" | *[!a-z]*) usage ;; esac
case "$arch" in "" | *[!a-z0-9]*) usage ;; esac

# A root of arm64 on another machine: its programs run under the emulator.
foreign=""
if [ "$arch" = arm64 ] && [ "$(dpkg --print-architecture)" != arm64 ]; then
  if [ ! -e /usr/lib/binfmt.d/qemu-aarch64.conf ]; then
    echo "debian-root.sh: a root of arm64 needs qemu-user-static here" >&2
    exit 2
  fi
  foreign=yes
fi
# Runs a command as it is, or for a root of another architecture with the
# emulator registered for the command and all it starts.
maybe_emulated() {
  if [ -n "$foreign" ]; then
    python3 "$source_dir/tests/arm64/emulated.py" --keep-network --set-id "$@"
  else
    "$@"
  fi
}

name=$release-$arch
if [ -n "$with_setup" ]; then
  name=$name-setup$(printf '%s' "$setup" | tr -cs 'a-z0-9' '-' | sed 's/-*$//')
fi
root=$roots/$name
# What the root is made of: a kept root made otherwise is made anew.
recipe="mmdebstrap --variant=minbase --arch=$arch $release"
if [ -n "$with_setup" ]; then
  recipe="$recipe, then tools/setup-debian.sh $setup (sha256 $(sha256sum <"$source_dir/tools/setup-debian.sh" | cut -d' ' -f1))"
fi

# A release file as far as it names the archive's indexes and their sums:
# without the signature and the dates, which the archive renews several times
# a day with nothing else changed.
indexes_of() {
  sed -e '/^-----BEGIN PGP SIGNATURE/,$d' -e '/^-----BEGIN PGP SIGNED MESSAGE/d' \
      -e '/^Hash:/d' -e '/^Date:/d' -e '/^Valid-Until:/d' "$1"
}

# True where a kept root's apt lists differ from the archive's current ones.
# apt names the release files of the root's sources; only those are fetched.
lists_moved() {
  fetched=$(mktemp -d)
  chmod 755 "$fetched"
  moved=no
  releases=$(apt-get -o Dir="$root" update --print-uris 2>/dev/null |
             sed -n "s/^'\([^']*\/InRelease\)' \([^ ]*\) .*/\1 \2/p")
  while read -r uri file; do
    [ -n "$uri" ] || continue
    if ! /usr/lib/apt/apt-helper download-file "$uri" "$fetched/$file" >/dev/null 2>&1; then
      echo "debian-root.sh: $uri cannot be fetched; $name is kept as it is" >&2
    elif [ "$(indexes_of "$fetched/$file")" != "$(indexes_of "$root/var/lib/apt/lists/$file" 2>/dev/null)" ]; then
      echo "debian-root.sh: $uri has moved since $name was made" >&2
      moved=yes
    fi
  done <<EOF
$releases
EOF
  rm -rf "$fetched"
  [ "$moved" = yes ]
}

is_fresh() {
  [ -d "$root" ] && [ -f "$root.stamp" ] || return 1
  if [ "$(cat "$root.stamp")" != "$recipe" ]; then
    echo "debian-root.sh: $name was made otherwise" >&2
    return 1
  fi
  [ -z "$kept" ] || return 0
  if [ -n "$(find "$root.stamp" -mmin +10080)" ]; then
    echo "debian-root.sh: $name is a week old" >&2
    return 1
  fi
  ! lists_moved
}

make_root() {
  new=$root.new
  rm -rf "$new"
  set -- --mode=root --variant=minbase --arch="$arch" --skip=cleanup/apt/lists
  if [ -n "$with_setup" ]; then
    # shellcheck disable=SC2016 # $1 is mmdebstrap's: the root being made.
    set -- "$@" --customize-hook="copy-in $source_dir/tools/setup-debian.sh /tmp" \
      --customize-hook="chroot \"\$1\" sh /tmp/setup-debian.sh $setup" \
      --customize-hook='rm "$1/tmp/setup-debian.sh"'
  fi
  # A root is for building and tests, made anew each week: dpkg need not wait
  # for each file to reach the disk (eatmydata, for the setup too, its hook
  # given after setup's), and documentation, manual pages and translations
  # are not unpacked (only while the root is made: packages installed in it
  # later get all their files).
  set -- "$@" --hook-dir=/usr/share/mmdebstrap/hooks/eatmydata \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*'
  # mmdebstrap's own check for an emulator asks the machine's binfmt_misc
  # (through arch-test), which is not where the emulator is registered.
  if [ -n "$foreign" ]; then
    set -- "$@" --skip=check/qemu
  fi
  echo "debian-root.sh: making $name" >&2
  maybe_emulated mmdebstrap "$@" "$release" "$new" >&2
  # Replaced only once no command runs in the kept root any more.
  flock "$root.lock" sh -c 'rm -rf "$1" && mv "$2" "$1"' sh "$root" "$new"
  printf '%s\n' "$recipe" >"$root.stamp"
}

mkdir -p "$roots"
# One caller at a time checks and makes the root.
exec 8>"$root.make.lock"
flock 8
is_fresh || make_root
exec 8>&-
if [ $# -eq 0 ]; then
  echo "$root"
  exit 0
fi
if [ "$arch" != "$(dpkg --print-architecture)" ] && [ -z "$foreign" ]; then
  echo "debian-root.sh: a root of $arch cannot run a command here" >&2
  exit 2
fi

# Held, shared, for as long as anything runs in the root (the namespace's
# processes keep the descriptor): the root is not replaced under them.
exec 9>>"$root.lock"
flock -s 9

if [ -n "$changes" ]; then
  mkdir -p "$changes"
  layers=$(cd "$changes" && pwd)
  scratch=""
else
  scratch=$(mktemp -d /var/tmp/daywall-root.XXXXXX)
  layers=$scratch
  trap 'rm -rf "$scratch"' EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
fi

# In the new namespaces: the overlay, the machine's file systems in it, then
# the overlay as the namespace's root (pivot_root, not chroot, so that the
# command can make user namespaces of its own).
# shellcheck disable=SC2016 # expanded by the inner shell
inside='
set -eu
root=$1 layers=$2 binds=$3 workdir=$4 pivot_root=$5 foreign=$6
shift 6
top=$layers/top
mkdir -p "$layers/upper" "$layers/work" "$top"
# In the user namespace of the emulator, overlayfs keeps its records only in
# user.* extended attributes (else it renames no directory: dpkg fails).
options="lowerdir=$root,upperdir=$layers/upper,workdir=$layers/work"
if [ -n "$foreign" ]; then
  options="$options,userxattr"
fi
mount -t overlay daywall-root -o "$options" "$top"
mount -t proc proc "$top/proc"
# The emulator registered by the caller lives as long as its binfmt_misc is
# mounted somewhere: mounted in the root too, it outlives the old root.
if [ -n "$foreign" ]; then
  mount -t binfmt_misc binfmt_misc "$top/proc/sys/fs/binfmt_misc"
fi
mount --rbind /sys "$top/sys"
mount --rbind /dev "$top/dev"
for file in /etc/resolv.conf /etc/hosts; do
  if [ -e "$file" ]; then
    rm -f "$top$file"
    touch "$top$file"
    mount --bind "$(readlink -f "$file")" "$top$file"
  fi
done
printf "%s\n" "$binds" | while read -r dir; do
  mkdir -p "$top$dir"
  mount --rbind "$dir" "$top$dir"
done
mkdir -p "$top/.machine"
cd "$top"
"$pivot_root" . .machine
umount -l /.machine
rmdir /.machine
cd "$workdir" 2>/dev/null || cd /
exec "$@"
'
# pivot_root is a tool of the administrator's, where a user's PATH may not lead.
pivot_root=$(PATH=$PATH:/usr/sbin:/sbin command -v pivot_root)
status=0
maybe_emulated unshare --mount --pid --fork --kill-child --propagation private -- \
  sh -c "$inside" sh "$root" "$layers" "$binds" "$(pwd)" "$pivot_root" "$foreign" "$@" || status=$?
exit "$status"
