#!/usr/bin/env bash
# Cross-builds the libraries daywall links on Windows -- zlib, nghttp2,
# libcurl (Schannel TLS, HTTP/HTTPS only) and RE2, with Abseil where the
# release's RE2 is built on it (Debian 13) -- as static
# x86_64-w64-mingw32 libraries, from the source packages of the Debian
# release this machine runs, and installs them into a cached prefix.
#
# Usage (as root where a build tool is missing or the libraries are not
# cached yet; tools/setup-debian.sh --tests installs the build tools):
#   packaging/windows/build-deps.sh            # prefix on the last stdout line
#   prefix=$(packaging/windows/build-deps.sh | tail -n 1)
#   cmake -DCMAKE_TOOLCHAIN_FILE=packaging/windows/mingw-w64.cmake \
#         -DDAYWALL_DEPS_PREFIX="$prefix" ...
#
# Environment:
#   DAYWALL_DEPS_CACHE  cache root (default /var/cache/daywall-mingw-deps)
#   DAYWALL_DEPS_JOBS   parallel make jobs (default: number of CPUs)
#   TMPDIR              where the throwaway build tree goes (default /tmp)
#
# The prefix is <cache root>/<key>, the key naming the recipe revision, the
# source package versions and the MinGW compiler version. A prefix is
# only used once its ".complete" stamp exists, so an interrupted build is
# redone rather than trusted. The prefix is not relocatable: curl's CMake
# package records the absolute path of libnghttp2.a.
#
# The prefix also holds, in share/daywall-deps/notices/, the copyright file of
# each library's source as built, which package.cmake puts in the zip.
#
# Progress goes to stderr; stdout carries only the prefix.

set -euo pipefail

# Bump whenever the build recipe below changes in a way that changes the
# produced prefix, so stale caches are not reused.
readonly RECIPE=2
readonly HOST=x86_64-w64-mingw32
readonly CACHE_ROOT=${DAYWALL_DEPS_CACHE:-/var/cache/daywall-mingw-deps}
readonly JOBS=${DAYWALL_DEPS_JOBS:-$(nproc)}
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly SCRIPT_DIR
readonly TOOLCHAIN=$SCRIPT_DIR/mingw-w64.cmake
readonly SRC_BASE=/etc/apt/sources.list.d/daywall-build-deps-src

# Source package -> a binary package built from it, used to learn the source
# version from the binary indices that are already on the machine, so that a
# cached build is found without touching the apt configuration. The -dev
# packages keep their names across releases, unlike the SONAME-named ones.
declare -A PROBE=(
  [zlib]=zlib1g-dev
  [nghttp2]=libnghttp2-dev
  [curl]=libcurl4-openssl-dev
  [re2]=libre2-dev
  [abseil]=libabsl-dev
)
# The sources built, in the order they are built; abseil joins them where the
# release's RE2 depends on it.
SOURCES=(zlib nghttp2 curl re2)
readonly COMPILER_PKG=g++-mingw-w64-x86-64-posix

readonly BUILD_PKGS=(
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  cmake make pkgconf dpkg-dev xz-utils bzip2 ca-certificates
  # RE2 regenerates its Unicode and Perl class tables.
  python3 python3-six perl unicode-data
)

# Another apt run (an unattended upgrade, a package test, a second setup)
# holds dpkg's lock for a while; apt-get waits for it rather than fail.
readonly APT=(apt-get -o DPkg::Lock::Timeout=900)

log() { printf 'build-deps: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

# apt-get update takes apt's lists lock, for which apt (2.6) does not wait as
# it does for dpkg's: while another apt run holds it, the update is tried
# again every 5 seconds, for up to 15 minutes. Its output goes to stdout.
apt_update() {
  local output attempt
  for attempt in {1..180}; do
    if output=$("${APT[@]}" update -q 2>&1); then
      printf '%s\n' "$output"
      return 0
    fi
    [[ $output == *"Could not get lock"* ]] || break
    ((attempt > 1)) || log "apt's package lists are locked by another apt run; waiting for it"
    sleep 5
  done
  printf '%s\n' "$output"
  return 1
}

# ---------------------------------------------------------------- versions

# shellcheck source=/dev/null
CODENAME=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
[[ -n $CODENAME ]] || die "cannot tell the Debian release from /etc/os-release"
readonly CODENAME

# Source versions are taken from the release suite itself (not -security or
# -updates: fixes from those reach the release with each point release, and
# the security archive's source files are not always where its index says).
# Each apt-cache run rebuilds apt's cache in memory (~0.7 s here), so all
# packages are looked up in as few calls as possible.
declare -A VER
resolve_versions() {
  local p bin madison binver show field
  local -a wanted=()
  madison=$(apt-cache madison "${PROBE[@]}" 2>/dev/null) || return 1
  for p in zlib nghttp2 curl re2 abseil; do
    bin=${PROBE[$p]}
    binver=$(awk -F'|' -v pkg="$bin" -v suite=" $CODENAME/" '
      { gsub(/ /, "", $1) }
      $1 == pkg && index($3, suite) && $3 ~ /Packages/ { gsub(/ /, "", $2); print $2; exit }
    ' <<<"$madison")
    [[ -n $binver || $p == abseil ]] || return 1
    [[ -n $binver ]] || continue
    VER[$p]=$binver
    wanted+=("$bin=$binver")
  done
  show=$(apt-cache show "${wanted[@]}" 2>/dev/null) || return 1
  SOURCES=(zlib nghttp2 curl re2)
  # RE2 from 2023 on is built on Abseil, whose libraries then go into the exe.
  if awk -v RS= '/(^|\n)Package: libre2-dev\n/ && /\nDepends:[^\n]*libabsl-dev/ { found = 1 } END { exit !found }' \
      <<<"$show"; then
    [[ -n ${VER[abseil]:-} ]] || return 1
    SOURCES=(zlib nghttp2 curl abseil re2)
  fi
  for p in "${SOURCES[@]}"; do
    bin=${PROBE[$p]}
    field=$(awk -v RS= -v pkg="$bin" '
      $0 ~ ("(^|\n)Package: " pkg "\n") {
        if (match($0, /(^|\n)Source: [^\n]*/)) { f = substr($0, RSTART, RLENGTH); sub(/^\n?Source: /, "", f); print f }
        exit
      }' <<<"$show")
    # "Source: re2 (20220601+dfsg-1)" when the binary was rebuilt (binNMU)
    # or otherwise carries a version of its own; absent when the names match.
    if [[ $field =~ ^([^ ]+)\ \((.+)\)$ ]]; then
      [[ ${BASH_REMATCH[1]} == "$p" ]] || return 1
      VER[$p]=${BASH_REMATCH[2]}
    elif [[ -n $field && $field != "$p" ]]; then
      return 1
    fi
  done
  VER[gcc]=$(apt-cache policy "$COMPILER_PKG" 2>/dev/null | awk '/Candidate:/ { print $2; exit }')
  [[ -n ${VER[gcc]} && ${VER[gcc]} != "(none)" ]]
}

if ! resolve_versions; then
  [[ $EUID -eq 0 ]] || die "apt has no package lists; run as root so it can update them"
  log "apt package lists look empty; updating them"
  apt_update >&2
  resolve_versions || die "cannot find zlib, nghttp2, curl or re2 in the $CODENAME suite"
fi

# Path-safe key: Debian versions may contain ':' (epoch), '+' and '~', which
# CMake regexes and make are not fond of in paths.
sanitize() { printf '%s' "$1" | tr -c 'A-Za-z0-9._-' '_'; }
KEY="r$RECIPE"
for p in "${SOURCES[@]}" gcc; do
  KEY+="-$p-$(sanitize "${VER[$p]}")"
done
readonly KEY PREFIX=$CACHE_ROOT/$KEY

if [[ -f $PREFIX/.complete ]]; then
  log "cached: $PREFIX"
  printf '%s\n' "$PREFIX"
  exit 0
fi

# ------------------------------------------------------------------ build

[[ $EUID -eq 0 ]] || die "not cached yet and building needs root (apt-get install, apt sources)"

mkdir -p "$CACHE_ROOT"
# Two concurrent runs would share the apt sources entry and the prefix.
exec 9>"$CACHE_ROOT/.lock"
flock 9
if [[ -f $PREFIX/.complete ]]; then
  log "cached (built by a concurrent run): $PREFIX"
  printf '%s\n' "$PREFIX"
  exit 0
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/daywall-deps.XXXXXX")
SRC_ADDED=0
SRC_FILE=
SUCCESS=0

remove_src_entry() {
  if [[ $SRC_ADDED == 1 ]]; then
    rm -f "$SRC_FILE"
    SRC_ADDED=0
    log "removed $SRC_FILE; updating apt lists again to drop its index"
    apt_update >&2 || log "warning: apt-get update failed; run it by hand"
  fi
}

cleanup() {
  local rc=$?
  remove_src_entry
  if [[ $SUCCESS == 1 ]]; then
    rm -rf "$WORK"
  else
    rm -rf "$PREFIX"
    log "failed (exit $rc); build tree and logs kept in $WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log "building $KEY"
log "  $(for p in "${SOURCES[@]}"; do printf '%s %s, ' "$p" "${VER[$p]}"; done)$COMPILER_PKG ${VER[gcc]}"

export DEBIAN_FRONTEND=noninteractive
# Only what is missing is installed: the setup script has normally put all of
# it in place, and then apt-get install, its lock and the network are not
# needed at all. The compiler must be the version the key names.
installed_version() {
  dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null |
    awk '$1 == "install" && $3 == "installed" { print $4 }'
}
MISSING=()
for pkg in "${BUILD_PKGS[@]}"; do
  [[ -n $(installed_version "$pkg") ]] || MISSING+=("$pkg")
done
[[ $(installed_version "$COMPILER_PKG") == "${VER[gcc]}" ]] || MISSING+=("$COMPILER_PKG=${VER[gcc]}")
if ((${#MISSING[@]})); then
  log "installing build tools: ${MISSING[*]}"
  "${APT[@]}" install -y -q --no-install-recommends "${MISSING[@]}" \
    >"$WORK/apt-install.log" 2>&1 ||
    { tail -n 30 "$WORK/apt-install.log" >&2; die "apt-get install failed"; }
else
  log "build tools already installed"
fi

# deb-src entries mirroring the release's existing deb entries: its own suite
# and those named after it (-updates, -security), since a source package at
# the version installed may be a security or stable update, which only that
# suite's archive holds (one-line sources.list style or deb822 .sources).
write_src_entry() {
  local f line found=""
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    while read -r line; do
      # deb [options] uri suite components...
      if [[ $line =~ ^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+(${CODENAME}(-[a-z]+)?)[[:space:]]+(.+)$ ]]; then
        printf 'deb-src %s%s %s %s\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}" "${BASH_REMATCH[5]}"
        found=1
      fi
    done <"$f"
  done
  [[ -z $found ]] || return 0
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f && $f != "$SRC_BASE".* ]] || continue
    # Each enabled stanza whose Types has deb, as a deb-src stanza with only
    # the release's suites (continuation lines skipped).
    awk -v rel="$CODENAME" '
      function flush(  n, i, list, kept) {
        if (types ~ /(^|[ \t])deb([ \t]|$)/ && enabled !~ /^[ \t]*no/) {
          n = split(suites, list, /[ \t]+/); kept = ""
          for (i = 1; i <= n; i++)
            if (list[i] == rel || index(list[i], rel "-") == 1) kept = kept " " list[i]
          if (kept != "") {
            print "Types: deb-src"; print "URIs:" uris; print "Suites:" kept; print "Components:" comps
            if (signed != "") print "Signed-By:" signed
            print ""; found = 1
          }
        }
        types = suites = uris = comps = signed = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[A-Za-z-]+:/ {
        k = tolower($0); sub(/:.*/, "", k); v = $0; sub(/^[^:]*:/, "", v)
        if (k == "types") types = v; else if (k == "suites") suites = v
        else if (k == "uris") uris = v; else if (k == "components") comps = v
        else if (k == "signed-by") signed = v; else if (k == "enabled") enabled = v
      }
      END { flush(); if (!found) exit 1 }
    ' "$f" && found=1
  done
  [[ -n $found ]]
}

write_src_entry >"$WORK/src-entry" || die "no 'deb' entry for $CODENAME in the apt sources to mirror"
# apt reads one-line entries only from *.list and deb822 ones only from
# *.sources files.
if grep -q '^deb-src ' "$WORK/src-entry"; then
  SRC_FILE=$SRC_BASE.list
else
  SRC_FILE=$SRC_BASE.sources
fi
SRC_ADDED=1
cp "$WORK/src-entry" "$SRC_FILE"
log "added $SRC_FILE:"
sed 's/^/build-deps:   /' "$SRC_FILE" >&2
apt_update >"$WORK/apt-update.log" ||
  { tail -n 30 "$WORK/apt-update.log" >&2; die "apt-get update failed"; }

mkdir -p "$WORK/src"
# apt downloads as the unprivileged _apt user when it may write there.
chown _apt "$WORK/src" 2>/dev/null || true
chmod 755 "$WORK"
for p in "${SOURCES[@]}"; do
  log "fetching source $p=${VER[$p]}"
  (cd "$WORK/src" && "${APT[@]}" source -q "$p=${VER[$p]}") >"$WORK/source-$p.log" 2>&1 ||
    { tail -n 30 "$WORK/source-$p.log" >&2; die "apt-get source $p=${VER[$p]} failed"; }
done
remove_src_entry

srcdir() {
  local d
  d=$(find "$WORK/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n 1)
  [[ -n $d ]] || die "no unpacked source tree for $1"
  printf '%s\n' "$d"
}

# notice_of_installed PACKAGE FILE: the copyright file of the installed
# PACKAGE, from its .deb where the system keeps no documentation (a minimal
# root, a container).
notice_of_installed() {
  local doc=/usr/share/doc/$1/copyright version
  if [[ -f $doc ]]; then
    cp "$doc" "$2"
    return
  fi
  version=$(installed_version "$1")
  [[ -n $version ]] || die "$1 is not installed"
  (cd "$WORK" && "${APT[@]}" download -q "$1=$version") >>"$WORK/notices.log" 2>&1 ||
    { tail -n 30 "$WORK/notices.log" >&2; die "apt-get download $1=$version failed"; }
  dpkg-deb --fsys-tarfile "$WORK/$1_"*.deb | tar -xO "./usr/share/doc/$1/copyright" >"$2" ||
    die "no copyright file in $1's package"
}

# run STEP CMD...: run a build step with its output in $WORK/STEP.log.
run() {
  local step=$1; shift
  if ! "$@" >>"$WORK/$step.log" 2>&1; then
    tail -n 40 "$WORK/$step.log" >&2
    die "$step failed: $*"
  fi
}

rm -rf "$PREFIX"
mkdir -p "$PREFIX"

# The notices that go with daywall.exe: each library's copyright file from the
# very source built here (package names differ between releases, and the
# building machine's packages may be of other versions), and that of the
# MinGW-w64 runtime linked in from the compiler's packages (one name on every
# release).
NOTICES=$PREFIX/share/daywall-deps/notices
mkdir -p "$NOTICES"
for p in "${SOURCES[@]}"; do
  cp "$(srcdir "$p")/debian/copyright" "$NOTICES/$p"
done
notice_of_installed mingw-w64-x86-64-dev "$NOTICES/mingw-w64"
export CC=$HOST-gcc-posix CXX=$HOST-g++-posix AR=$HOST-ar RANLIB=$HOST-ranlib
# Keep the build machine's pkg-config files out of every configure step.
export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig PKG_CONFIG_PATH=

cmake_build() {
  local step=$1 src=$2; shift 2
  run "$step" cmake -S "$src" -B "$WORK/build-$step" \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DDAYWALL_DEPS_PREFIX="$PREFIX" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF \
    "$@"
  run "$step" cmake --build "$WORK/build-$step" --parallel "$JOBS"
  run "$step" cmake --install "$WORK/build-$step"
}

START=$SECONDS

# zlib: its configure script makes a plain libz.a (the CMake build would
# name the static library libzlibstatic.a on Windows and always build a DLL).
log "building zlib"
ZSRC=$(srcdir zlib)
(cd "$ZSRC" && run zlib env CHOST=$HOST CFLAGS="-O2" ./configure --static --prefix="$PREFIX")
run zlib make -C "$ZSRC" -j"$JOBS" libz.a
run zlib make -C "$ZSRC" install

# nghttp2: library only, static (ENABLE_STATIC_LIB up to 1.5x, BUILD_STATIC_LIBS
# since; each release ignores the other). The -posix toolchain's winpthreads provides
# clock_gettime, and with both it and GetTickCount64 detected nghttp2_time.c
# calls its time() fallback, which it only defines when GetTickCount64 is
# missing, so the build breaks. GetTickCount64 is the native choice anyway.
log "building nghttp2"
NSRC=$(srcdir nghttp2)
cmake_build nghttp2 "$NSRC" \
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DBUILD_STATIC_LIBS=ON \
  -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DENABLE_THREADS=OFF -DBUILD_TESTING=OFF \
  -DHAVE_CLOCK_GETTIME=0 -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF

# curl: Schannel (Windows' certificate store, no OpenSSL), HTTP and HTTPS
# only, gzip/deflate via zlib and HTTP/2 via nghttp2, nothing else. With the
# CA bundle and path left on "auto" the build machine's /etc/ssl paths would
# be compiled into the Windows library. NGHTTP2_STATICLIB stops nghttp2.h
# from declaring its functions dllimport.
log "building curl"
CSRC=$(srcdir curl)
cmake_build curl "$CSRC" \
  -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
  -DCURL_ENABLE_SSL=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
  -DCURL_USE_MBEDTLS=OFF -DCURL_USE_BEARSSL=OFF -DCURL_USE_NSS=OFF -DCURL_USE_WOLFSSL=OFF \
  -DCURL_WINDOWS_SSPI=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  -DHTTP_ONLY=ON \
  -DCURL_DISABLE_DICT=ON -DCURL_DISABLE_FILE=ON -DCURL_DISABLE_FTP=ON \
  -DCURL_DISABLE_GOPHER=ON -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_LDAP=ON \
  -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_POP3=ON \
  -DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_SMTP=ON \
  -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_TFTP=ON -DUSE_WIN32_LDAP=OFF \
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_ARES=OFF -DENABLE_UNIX_SOCKETS=OFF \
  -DUSE_NGHTTP2=ON -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF \
  -DCURL_ZLIB=ON \
  -DNGHTTP2_INCLUDE_DIR="$PREFIX/include" -DNGHTTP2_LIBRARY="$PREFIX/lib/libnghttp2.a"

# Abseil (Debian 13's RE2 is built on it): the libraries only.
if [[ " ${SOURCES[*]} " == *" abseil "* ]]; then
  log "building abseil"
  cmake_build abseil "$(srcdir abseil)" -DABSL_PROPAGATE_CXX_STD=ON -DBUILD_TESTING=OFF -DABSL_BUILD_TESTING=OFF \
    -DCMAKE_CXX_STANDARD=17
fi

# RE2: Debian strips the generated tables from the tarball (they are built
# from Unicode data); regenerate them the way debian/rules does, from the
# unicode-data package via Debian's patch to re2/unicode.py.
log "building re2"
RSRC=$(srcdir re2)
(
  cd "$RSRC"
  [[ -f re2/perl_groups.cc ]] || run re2 sh -c 'perl re2/make_perl_groups.pl > re2/perl_groups.cc'
  [[ -f re2/unicode_casefold.cc ]] || run re2 sh -c 'python3 re2/make_unicode_casefold.py > re2/unicode_casefold.cc'
  [[ -f re2/unicode_groups.cc ]] || run re2 sh -c 'python3 re2/make_unicode_groups.py > re2/unicode_groups.cc'
)
cmake_build re2 "$RSRC" -DRE2_BUILD_TESTING=OFF

# Sanity: everything installed must be a Windows x86-64 object archive.
for lib in libz.a libnghttp2.a libcurl.a libre2.a; do
  [[ -f $PREFIX/lib/$lib ]] || die "missing $PREFIX/lib/$lib"
  formats=$($HOST-objdump -f "$PREFIX/lib/$lib" | awk '/file format/ { print $NF }' | sort -u)
  [[ $formats == pe-x86-64 ]] || die "$lib holds objects of format(s) ${formats:-none}, not only pe-x86-64"
done
if compgen -G "$PREFIX/bin/*.dll" >/dev/null || compgen -G "$PREFIX/lib/*.dll.a" >/dev/null; then
  die "a DLL or import library slipped into $PREFIX"
fi

{
  printf 'recipe=%s\n' "$RECIPE"
  for p in "${SOURCES[@]}"; do printf '%s=%s\n' "$p" "${VER[$p]}"; done
  printf '%s=%s\n' "$COMPILER_PKG" "${VER[gcc]}"
  printf 'suite=%s\n' "$CODENAME"
} >"$PREFIX/daywall-deps.versions"
mkdir -p "$PREFIX/share/daywall-deps"
cp "$WORK"/*.log "$PREFIX/share/daywall-deps/"

touch "$PREFIX/.complete"
SUCCESS=1
log "built in $((SECONDS - START)) s: $PREFIX"
printf '%s\n' "$PREFIX"
