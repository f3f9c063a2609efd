#!/usr/bin/env bash
# Installs every Debian package that the build, the program and the tests need.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git python3
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev
  libcurl4-openssl-dev libbrotli-dev brotli nlohmann-json3-dev libssl-dev libpsl-dev publicsuffix
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth dbus dbus-x11 openbox wmctrl trayer xdotool x11-utils imagemagick
  libnotify-bin dunst curl pciutils pci.ids xdg-utils nodejs
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix wine wine64
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
