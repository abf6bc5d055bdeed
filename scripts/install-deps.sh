#!/usr/bin/env bash
# Installs every Debian and npm package that building and testing Kivo needs.
# Safe to run again: packages already present are left alone, and apt-get update runs once.
set -euo pipefail

APT_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git ca-certificates
  # libraries
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libasio-dev libboost-dev
  libsndfile1-dev libfftw3-dev libsqlite3-dev libssl-dev libicu-dev
  libhowardhinnant-date-dev libfmt-dev libspdlog-dev libbrotli-dev
  libpulse-dev libpipewire-0.3-dev libx11-dev libxext-dev libxcomposite-dev libxres-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # programs Kivo runs, and the headless desktop the integration tests run in
  ffmpeg xvfb x11-utils openbox dbus dunst gnome-keyring libsecret-tools
  pipewire pipewire-bin pipewire-pulse wireplumber pulseaudio-utils
  # test speech and model generators
  espeak-ng sox python3-onnx python3-numpy
  # npm fetches the live engine's library and the transcriber's sources
  nodejs
)

# Each part of the system that needs more lists it in scripts/deps/NAME.apt (one package a line).
here=$(cd "$(dirname "$0")" && pwd)
for list in "$here"/deps/*.apt; do
  [[ -f "$list" ]] || continue
  while read -r p; do
    [[ -n "$p" && "$p" != \#* ]] && APT_PACKAGES+=("$p")
  done <"$list"
done

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Some machines carry a nodejs build that bundles npm; Debian's npm would conflict with it.
command -v npm >/dev/null 2>&1 || missing+=(npm)
SUDO=()
[[ $EUID -ne 0 ]] && SUDO=(sudo)
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

echo "install-deps: system packages present"

# Then the steps that fetch npm packages or build tools from source: scripts/deps/NAME.sh,
# each idempotent, run from the repository root.
cd "$here/.."
for step in "$here"/deps/*.sh; do
  [[ -f "$step" ]] || continue
  echo "install-deps: $(basename "$step")"
  bash "$step"
done
