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
  desktop-file-utils appstream
  xvfb xauth trayer notification-daemon xdotool openbox
  orca at-spi2-core dbus procps python3
  debhelper lintian man-db systemd
  libnats-dev nats-server openssl libssl-dev libqt6sql6-sqlite libicu-dev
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
# One line a stage; what apt and dpkg say goes to the log.
log="${TMPDIR:-/tmp}/vortenix-install-deps.log"
echo "install-deps: installing ${missing[*]} (log: $log)"
stage() {
  echo "install-deps: $1"
  shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "install-deps: failed; the whole log is $log" >&2
    exit 1
  fi
}
: >"$log"
stage "updating the package lists" $sudo apt-get update
stage "installing ${#missing[@]} packages" \
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
echo "install-deps: done"
