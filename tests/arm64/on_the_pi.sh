#!/bin/sh
# The README's Raspberry Pi install commands, copied as they are written and
# run by the Pi's own user on the Pi itself: run as root in a clean arm64
# Debian 13 root (what 64-bit Raspberry Pi OS is built on), which
# tools/debian-root.sh --arch arm64 runs under qemu's user-mode emulator,
# with the network, since the commands fetch Debian's packages.
#
#   tools/debian-root.sh --arch arm64 --changes DIR trixie tests/arm64/on_the_pi.sh
#
# First what Raspberry Pi OS has and a minimal root lacks: sudo, systemd, and
# its first user, pi, who may use sudo without a password; then this tree's
# files in pi's home, as a clone leaves them. Then, as pi, from there, each
# command line of the README's Raspberry Pi block as it is written (setting
# up, building, packaging, `sudo apt install ./build/daywall_*_arm64.deb`),
# except that the timer is enabled without --now: no user manager runs in the
# root, and the one a log-on starts would run daywall at once with this
# network, which daywall must never reach. Last, what a user would see: the
# package installed for arm64, its program an arm64 one, the timer enabled
# for pi. The root's changes stay in DIR, for test_installed.py to run the
# installed program against the stand-in portal.
set -eu
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
user=pi home=/home/pi

step() {
  echo "on_the_pi.sh: $(date -u +%H:%M:%S) $*" >&2
}

# The command lines of the README's first code block after "**Raspberry Pi**".
commands=$(awk '/^\*\*Raspberry Pi\*\*/ { found = 1 }
  found && /^```/ { if (inside) exit; inside = 1; next }
  inside && !/^[ \t]*#/ && NF { print }' "$source_dir/README.md")
[ -n "$commands" ] || { echo "on_the_pi.sh: the README has no Raspberry Pi block" >&2; exit 1; }

step "what Raspberry Pi OS has: sudo, systemd and its user pi"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q --no-install-recommends sudo systemd >&2
useradd --create-home --shell /bin/bash --groups sudo "$user"
echo "$user ALL=(ALL) NOPASSWD: ALL" >/etc/sudoers.d/010_pi-nopasswd
chmod 0440 /etc/sudoers.d/010_pi-nopasswd
runuser -u "$user" -- mkdir "$home/daywall"
tar -C "$source_dir" --exclude=./.git --exclude='./build*' --exclude=__pycache__ --exclude=./.data -cf - . |
  runuser -u "$user" -- tar -C "$home/daywall" -xf -

printf '%s\n' "$commands" | while IFS= read -r line; do
  case "$line" in
    "systemctl --user "*) line=$(printf '%s' "$line" | sed 's/ --now / /') ;;
  esac
  step "as $user: $line"
  started=$(date +%s)
  # A login shell of pi's, in the clone, with nothing of this caller's environment.
  runuser -l "$user" -c "cd daywall && $line" </dev/null >&2
  step "took $(($(date +%s) - started)) s"
done

step "what the user sees"
status=$(dpkg-query -W -f='${Status} ${Architecture}' daywall)
machine=$(od -A n -t x2 -j 18 -N 2 /usr/bin/daywall | tr -d ' ')
enabled=$(runuser -l "$user" -c 'systemctl --user is-enabled daywall.timer')
echo "daywall: $status, /usr/bin/daywall ELF machine 0x$machine, daywall.timer $enabled for $user" >&2
# 0xb7: EM_AARCH64.
[ "$status" = "install ok installed arm64" ] && [ "$machine" = 00b7 ] && [ "$enabled" = enabled ]
