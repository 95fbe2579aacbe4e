#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the tree the way a
# desktop and a user meet it: the files in their places, a valid menu entry
# whose command and icon are there, a launcher that prepares the user's
# folder without touching what the user changed and starts the client in
# it, and a Debian package that declares what the program needs.
#   check-install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
tmp=$(mktemp -d)
client=""
cleanup() {
  if [ -n "$client" ]; then kill "$client" 2>/dev/null || true; wait "$client" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

for program in bin/vortenix bin/vortenix-server bin/vortenix-launcher; do
  [ -x "$prefix/$program" ] || fail "$program is not installed as a program"
done
[ -f "$prefix/lib/vortenix/vortenix-media.so" ] || fail "the playback module is not at lib/vortenix"
for file in "$source"/data/*; do
  cmp -s "$file" "$prefix/share/vortenix/data/$(basename "$file")" || fail "shipped $(basename "$file") is missing or differs"
done
if readelf -d "$prefix/bin/vortenix" | grep -Eq 'R(UN)?PATH'; then
  fail "the installed client still points into the build tree"
fi

# The menu entry.
entry="$prefix/share/applications/vortenix.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate rejects the entry"
command=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
[ -x "$prefix/bin/$command" ] || fail "the entry starts '$command', which is not in bin/"
icon=$(sed -n 's/^Icon=//p' "$entry")
for size in 16 22 24 32 48 64 128 256; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png"
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  # PNG signature, then the width and height of the IHDR chunk.
  [ "$(od -An -tx1 -N8 "$png" | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "$png is not a PNG"
  [ "$(od -An -tu4 --endian=big -j16 -N8 "$png" | tr -s ' ' | sed 's/^ //;s/ $//')" = "$size $size" ] \
    || fail "$png is not ${size}x${size}"
done

# The launcher: a first start fills the folder, a changed file stays.
home="$tmp/home"
work="$home/.local/share/vortenix"
mkdir -p "$work/data"
printf 'changed nick\r\n' > "$work/data/user.dat"
HOME="$home" XDG_DATA_HOME= QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 \
  "$prefix/bin/$command" >"$tmp/client.log" 2>&1 &
client=$!
for _ in $(seq 100); do
  [ "$(readlink "/proc/$client/exe" || true)" = "$prefix/bin/vortenix" ] && break
  sleep 0.1
done
[ "$(readlink "/proc/$client/exe" || true)" = "$prefix/bin/vortenix" ] || { cat "$tmp/client.log" >&2; fail "the launcher did not start the client"; }
[ "$(readlink "/proc/$client/cwd")" = "$work" ] || fail "the client does not run in $work"
sleep 1
kill -0 "$client" 2>/dev/null || { cat "$tmp/client.log" >&2; fail "the client ended at start"; }
[ -d "$work/Log" ] && [ -d "$work/news" ] || fail "Log/ or news/ was not made"
[ "$(cat "$work/data/user.dat")" = "$(printf 'changed nick\r\n')" ] || fail "the launcher replaced the user's nick"
cmp -s "$source/data/port.dat" "$work/data/port.dat" || fail "the shipped port.dat was not copied"
kill "$client" 2>/dev/null || true
wait "$client" 2>/dev/null || true

# A new user's first start names them by their login.
fresh="$tmp/fresh"
HOME="$fresh" XDG_DATA_HOME= QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 \
  "$prefix/bin/$command" >"$tmp/fresh.log" 2>&1 &
client=$!
for _ in $(seq 100); do
  [ -s "$fresh/.local/share/vortenix/data/user.dat" ] && break
  sleep 0.1
done
[ "$(cat "$fresh/.local/share/vortenix/data/user.dat")" = "$(printf '%s\r\n' "$(id -un)")" ] \
  || fail "a new user's nick is not their login name"

# The Debian package.
cpack -G DEB -B "$tmp/package" --config "$build/CPackConfig.cmake" >/dev/null
deb=$(ls "$tmp"/package/vortenix_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libqt6widgets6 libqt6network6 libqt6multimedia6 gstreamer1.0-plugins-good; do
  grep -q "$needed" <<<"$depends" || fail "the package does not depend on $needed"
done
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/vortenix ./usr/bin/vortenix-launcher ./usr/bin/vortenix-server \
            ./usr/lib/vortenix/vortenix-media.so ./usr/share/applications/vortenix.desktop \
            ./usr/share/icons/hicolor/48x48/apps/vortenix.png ./usr/share/vortenix/data/user.dat; do
  grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
done
echo "install tree, launcher and package: all good"
