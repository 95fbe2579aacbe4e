#!/usr/bin/env bash
# Installs every Debian package the client, the server and the tests need.
# Safe to run again: it only calls apt when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-multimedia-dev libgl-dev qt6-qpa-plugins qt6-translations-l10n
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  libcanberra-dev libcanberra-pulse pulseaudio pulseaudio-utils
  fonts-liberation fonts-dejavu-core fonts-sil-andika
  desktop-file-utils
  xvfb xauth trayer
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
