#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the launcher need.
# Safe to run again: it asks apt-get only for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev libzip-dev zlib1g-dev nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev
  libarchive-dev libbrotli-dev libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  nodejs npm lsof minisign zip unzip openssl ca-certificates
  xvfb xauth
  libpng-dev libxtst-dev dbus-daemon weston  # icon decoding at build time; input, a tray host and Wayland in the desktop tests
  chromium  # the launcher page's browser test drives it headless
  libarchive-tools  # bsdtar, a peer in the extraction benchmark
  python3  # tools/make-update-package
)
# Fuzzers need clang with libFuzzer; only for QUENMARK_FUZZ builds.
if [[ "${QUENMARK_WITH_FUZZ:-0}" == 1 ]]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # node and npm may come from another source (nodesource ships npm inside nodejs); working
    # commands are enough.
    if [[ "$p" == nodejs ]] && command -v node >/dev/null; then continue; fi
    if [[ "$p" == npm ]] && command -v npm >/dev/null; then continue; fi
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  # On a CI machine, which is thrown away after its run, dpkg may skip its syncs before each
  # rename: a quarter less installation time. Elsewhere a crash mid-way must not leave empty files.
  dpkg_options=()
  if [[ -n "${CI:-}" ]]; then dpkg_options=(-o Dpkg::Options::=--force-unsafe-io); fi
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${dpkg_options[@]}" "${missing[@]}"
fi
