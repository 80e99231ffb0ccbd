#!/bin/sh
# Installs what daywall needs to build and run on Debian 12 or 13 (and what
# Debian 13 names so, such as Ubuntu 24.04); with --arm64 also what
# cross-building it for 64-bit ARM needs (packaging/linux/build-arm64.sh); with
# --roots what tools/debian-root.sh needs to make roots of other Debian
# releases; with --release what tools/release.sh needs (the roots, the Windows
# build, git, GnuPG and apt-utils); with --tests what its whole test suite
# needs, all of the above included; with --tests-without-desktops what the
# suites need that start no desktop and build nothing for Windows (the unit
# tests, e2e_run, _locator, _client, _store, _faults, _package, _units, the
# release checks of the Debian packages and the arm64 suites), the arm64
# cross-build included; with --screens what those and the suites that start
# desktops need, without the Windows cross-build and Wine.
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

# What differs between the releases: Debian 13 renamed libraries for 64-bit
# time (t64), its Plasma 6 has the Wayland session in plasma-workspace
# itself, and it has labwc, Raspberry Pi OS's compositor, which Debian 12 has
# not. Its libpsl-dev, which libcurl4-openssl-dev needs, ships a different
# libpsl.3.gz for amd64 and for arm64, and dpkg installs a package for both
# architectures only where the files they share are the same: that manual
# page is left out (multiarch_clashes).
. /etc/os-release
case "${VERSION_CODENAME:-}" in
  bookworm) gnutls=libgnutls30 plasma_wayland=plasma-workspace-wayland labwc="" multiarch_clashes="" ;;
  *) gnutls=libgnutls30t64 plasma_wayland="" labwc=labwc multiarch_clashes=/usr/share/man/man3/libpsl.3.gz ;;
esac

packages="
  cmake g++ make pkg-config
  libcurl4-openssl-dev libre2-dev libglib2.0-dev libjson-glib-dev libxcb1-dev libxcb-randr0-dev
  libwayland-dev libwayland-bin
  ca-certificates gsettings-desktop-schemas dpkg-dev file
"
# What Raspberry Pi OS's own pcmanfm and libfm need to build from their
# sources (tests/rpi-pcmanfm/build.sh), for its desktop in e2e_rpi_desktop.
rpi_pcmanfm_packages="
  autoconf automake libtool intltool gtk-doc-tools valac libmenu-cache-dev libexif-dev
  libgtk-3-dev libdbus-glib-1-dev libgtk-layer-shell-dev libx11-dev
"
# The units suite proves the confined service starting the desktop programs
# that paint a bare X server's root window, and pcmanfm's desktop, on Xvfb.
units_screen_packages="
  xvfb x11-utils imagemagick feh xwallpaper hsetroot pcmanfm
"
root_packages="
  mmdebstrap
"
headless_test_packages="
  libgtest-dev nodejs
  python3 python3-pytest openssl iproute2 util-linux
  libglib2.0-bin dconf-gsettings-backend dconf-cli mate-desktop-common
  nginx strace bindfs time
  binutils systemd dbus-user-session
  lintian mandoc
  qemu-user-static
  $units_screen_packages
"
desktop_test_packages="
  dbus-daemon python3-gi xfconf libxfconf-0-3 cinnamon-desktop-data
  xvfb xserver-xorg-core xserver-xorg-video-dummy imagemagick xdotool x11-utils
  gnome-shell cinnamon caja xfdesktop4
  plasma-workspace plasma-desktop pcmanfm-qt
  sway grim openbox i3-wm feh xwallpaper hsetroot
  lxde-core lxde-common budgie-core gnome-flashback gnome-session-flashback metacity
  xwayland kwin-wayland $plasma_wayland kde-spectacle
  wayfire $labwc
  dconf-gsettings-backend:arm64
  xdg-desktop-portal xdg-desktop-portal-gnome
  $rpi_pcmanfm_packages
"
# The Windows build (packaging/windows/build.sh builds its libraries from
# Debian's sources; wixl and msibuild of msitools make the .msi, with the
# clock stopped by faketime).
windows_build_packages="
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev pkgconf xz-utils bzip2 python3-six perl unicode-data
  wixl msitools faketime
"
# Wine to run it, and the benchmark's peer. Wine's preloader (a package Wine
# only suggests) keeps the addresses that Windows reserves free before
# anything else is loaded: without it, now and then a Wine program fails as it
# starts (exit status 1, "failed to map the shared user data", which
# WINEDEBUG=-all hides), where the system placed its heap on them.
windows_test_packages="
  $windows_build_packages
  wine64 wine64-preloader $gnutls
  curl valgrind
"
# What tools/release.sh needs beside the roots and the Windows build: git for
# the source archive, GnuPG to sign, apt-ftparchive for the repository.
release_packages="
  git gnupg apt-utils
"
arm64_packages="
  crossbuild-essential-arm64
  libc6:arm64 libcurl4-openssl-dev:arm64 libre2-dev:arm64 libglib2.0-dev:arm64
  libjson-glib-dev:arm64 libxcb1-dev:arm64 libxcb-randr0-dev:arm64 libwayland-dev:arm64
"
case "${1:-}" in
  "") arm64="" ;;
  --tests) packages="$packages $root_packages $headless_test_packages $desktop_test_packages $windows_test_packages"
           packages="$packages $arm64_packages $release_packages" arm64=yes ;;
  --release) packages="$packages $root_packages $windows_build_packages $release_packages" arm64="" ;;
  --screens) packages="$packages $headless_test_packages $desktop_test_packages $arm64_packages" arm64=yes ;;
  --tests-without-desktops) packages="$packages $headless_test_packages $arm64_packages" arm64=yes ;;
  --arm64) packages="$packages $arm64_packages" arm64=yes ;;
  --roots) packages="$packages $root_packages" arm64="" ;;
  *) echo "usage: $0 [--tests | --tests-without-desktops | --screens | --arm64 | --roots | --release]" >&2; exit 2 ;;
esac
dpkg_options=""
if [ -n "$arm64" ]; then
  # The arm64 build's libraries come from the same archive (multiarch).
  # Installing them moves the amd64 libraries of the same names to the same
  # versions, so they are all installed in the one apt run below, before
  # anything is built.
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
  for path in $multiarch_clashes; do
    dpkg_options="$dpkg_options -o DPkg::Options::=--path-exclude=$path"
  done
fi

missing=""
for package in $packages; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
if [ -n "$missing" ]; then
  update_lists
  # shellcheck disable=SC2086
  $apt install -y -q --no-install-recommends $dpkg_options $missing
fi
