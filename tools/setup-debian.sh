#!/bin/sh
# Installs what daywall needs to build and run on Debian 12, and with --tests
# also what its test suite needs. Run as root; it only uses apt-get.
set -eu
export DEBIAN_FRONTEND=noninteractive

packages="
  cmake g++ make pkg-config
  libcurl4-openssl-dev libre2-dev libglib2.0-dev libjson-glib-dev libxcb1-dev libxcb-randr0-dev
  ca-certificates gsettings-desktop-schemas dpkg-dev
"
test_packages="
  libgtest-dev
  python3 python3-pytest openssl iproute2 util-linux
  libglib2.0-bin
  nginx strace bindfs
  binutils systemd nodejs
  dbus-daemon python3-gi xfconf libxfconf-0-3 cinnamon-desktop-data mate-desktop-common
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 libgnutls30
  curl time valgrind
  lintian mandoc
  xvfb xserver-xorg-core xserver-xorg-video-dummy imagemagick xdotool x11-utils
  dconf-gsettings-backend dconf-cli gnome-shell cinnamon caja xfdesktop4
  plasma-workspace plasma-desktop pcmanfm-qt
  sway grim openbox i3-wm feh xwallpaper hsetroot
"
if [ "${1:-}" = "--tests" ]; then
  packages="$packages $test_packages"
fi

missing=""
for package in $packages; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
if [ -n "$missing" ]; then
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
fi
