#!/bin/sh
# Installs what daywall needs to build and run on Debian 12; with --arm64 also
# what cross-building it for 64-bit ARM needs (packaging/linux/build-arm64.sh),
# and with --tests what its test suite needs, the arm64 cross-build included.
# Run as root; it only uses apt-get and dpkg.
set -eu
export DEBIAN_FRONTEND=noninteractive
# Another apt run (an unattended upgrade, a second setup) holds dpkg's lock for
# a while; wait for it rather than fail.
apt="apt-get -o DPkg::Lock::Timeout=900"

# apt-get update takes apt's lists lock, for which apt 2.6 does not wait as it
# does for dpkg's: while another apt run holds it, try again every 5 seconds,
# for up to 15 minutes.
update_lists() {
  attempt=0
  while ! output=$($apt update -q 2>&1); do
    attempt=$((attempt + 1))
    case "$output" in
      *"Could not get lock"*) [ "$attempt" -lt 180 ] && { sleep 5; continue; } ;;
    esac
    printf '%s\n' "$output" >&2
    return 1
  done
  printf '%s\n' "$output"
}

packages="
  cmake g++ make pkg-config
  libcurl4-openssl-dev libre2-dev libglib2.0-dev libjson-glib-dev libxcb1-dev libxcb-randr0-dev
  libwayland-dev libwayland-bin
  ca-certificates gsettings-desktop-schemas dpkg-dev
"
# What Raspberry Pi OS's own pcmanfm and libfm need to build from their
# sources (tests/rpi-pcmanfm/build.sh), for its desktop in e2e_rpi_desktop.
rpi_pcmanfm_packages="
  autoconf automake libtool intltool gtk-doc-tools valac libmenu-cache-dev libexif-dev
  libgtk-3-dev libdbus-glib-1-dev libgtk-layer-shell-dev libx11-dev
"
test_packages="
  libgtest-dev
  python3 python3-pytest openssl iproute2 util-linux
  libglib2.0-bin
  nginx strace bindfs
  binutils systemd dbus-user-session nodejs
  dbus-daemon python3-gi xfconf libxfconf-0-3 cinnamon-desktop-data mate-desktop-common
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 libgnutls30
  gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev pkgconf xz-utils bzip2 python3-six perl unicode-data
  curl time valgrind
  lintian mandoc
  xvfb xserver-xorg-core xserver-xorg-video-dummy imagemagick xdotool x11-utils
  dconf-gsettings-backend dconf-cli gnome-shell cinnamon caja xfdesktop4
  plasma-workspace plasma-desktop pcmanfm-qt
  sway grim openbox i3-wm feh xwallpaper hsetroot
  lxde-core lxde-common budgie-core gnome-flashback gnome-session-flashback metacity
  xwayland kwin-wayland plasma-workspace-wayland kde-spectacle
  qemu-user-static dconf-gsettings-backend:arm64
  $rpi_pcmanfm_packages
"
arm64_packages="
  crossbuild-essential-arm64
  libc6:arm64 libcurl4-openssl-dev:arm64 libre2-dev:arm64 libglib2.0-dev:arm64
  libjson-glib-dev:arm64 libxcb1-dev:arm64 libxcb-randr0-dev:arm64 libwayland-dev:arm64
"
case "${1:-}" in
  "") arm64="" ;;
  --tests) packages="$packages $test_packages $arm64_packages" arm64=yes ;;
  --arm64) packages="$packages $arm64_packages" arm64=yes ;;
  *) echo "usage: $0 [--tests | --arm64]" >&2; exit 2 ;;
esac
if [ -n "$arm64" ]; then
  # The arm64 build's libraries come from the same archive (multiarch).
  # Installing them moves the amd64 libraries of the same names to the same
  # versions, so they are all installed in the one apt run below, before
  # anything is built.
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
fi

missing=""
for package in $packages; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
if [ -n "$missing" ]; then
  update_lists
  # shellcheck disable=SC2086
  $apt install -y -q --no-install-recommends $missing
fi
