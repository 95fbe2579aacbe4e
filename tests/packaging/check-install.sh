#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the tree the way a
# desktop and a user meet it: the files in their places, a valid menu entry
# and software-centre entry whose command and icon are there, man pages that
# render, and the `vortenix` command, which prepares the user's folder
# (login name, office defaults, media brought up to date) without touching
# what the user changed and starts the client in it.
#   check-install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
tmp=$(mktemp -d)
client=""
stopClient() {
  if [ -n "$client" ]; then kill "$client" 2>/dev/null || true; wait "$client" 2>/dev/null || true; fi
  client=""
}
trap 'stopClient; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
program="$prefix/lib/vortenix/vortenix"

for file in bin/vortenix bin/vortenix-server lib/vortenix/vortenix; do
  [ -x "$prefix/$file" ] || fail "$file is not installed as a program"
done
[ -f "$prefix/lib/vortenix/vortenix-media.so" ] || fail "the playback module is not beside the client"
for file in "$source"/data/*; do
  cmp -s "$file" "$prefix/share/vortenix/data/$(basename "$file")" || fail "shipped $(basename "$file") is missing or differs"
done
for file in ip.dat port.dat; do
  cmp -s "$source/data/$file" "$prefix/etc/vortenix/$file" || fail "the office default $file is missing or differs"
done
if grep -Eq 'R(UN)?PATH' <<<"$(readelf -d "$program")"; then
  fail "the installed client still points into the build tree"
fi

# The menu entry and what software centres read.
entry="$prefix/share/applications/org.vortenix.Vortenix.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate rejects the entry"
command=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
[ "$command" = vortenix ] || fail "the entry starts '$command', not the vortenix command"
appstreamcli validate --no-net "$prefix/share/metainfo/org.vortenix.Vortenix.metainfo.xml" >"$tmp/appstream.log" 2>&1 \
  || { cat "$tmp/appstream.log" >&2; fail "appstreamcli rejects the metainfo"; }
icon=$(sed -n 's/^Icon=//p' "$entry")
for size in 16 22 24 32 48 64 128 256; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png"
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  # PNG signature, then the width and height of the IHDR chunk.
  [ "$(od -An -tx1 -N8 "$png" | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "$png is not a PNG"
  [ "$(od -An -tu4 --endian=big -j16 -N8 "$png" | tr -s ' ' | sed 's/^ //;s/ $//')" = "$size $size" ] \
    || fail "$png is not ${size}x${size}"
done

# The man pages render without a warning.
for page in man1/vortenix.1 man8/vortenix-server.8; do
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$prefix/share/man/$page" >"$tmp/page.txt" 2>"$tmp/page.err" \
    || fail "man cannot render $page"
  [ ! -s "$tmp/page.err" ] || { cat "$tmp/page.err" >&2; fail "man warns about $page"; }
  grep -q "SYNOPSIS" "$tmp/page.txt" || fail "$page has no synopsis"
done

# startClient HOME FOLDER: the vortenix command as a user types it in FOLDER;
# waits until the client runs, and sets ran_in to its working folder.
startClient() {
  (cd "$2" && HOME="$1" XDG_DATA_HOME= QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 \
     exec "$prefix/bin/vortenix") >"$tmp/client.log" 2>&1 &
  client=$!
  for _ in $(seq 100); do
    [ "$(readlink "/proc/$client/exe" || true)" = "$program" ] && break
    sleep 0.1
  done
  [ "$(readlink "/proc/$client/exe" || true)" = "$program" ] || { cat "$tmp/client.log" >&2; fail "the command did not start the client"; }
  sleep 1
  kill -0 "$client" 2>/dev/null || { cat "$tmp/client.log" >&2; fail "the client ended at start"; }
  ran_in=$(readlink "/proc/$client/cwd")
  office_in=$(tr '\0' '\n' <"/proc/$client/environ" | sed -n 's/^VORTENIX_OFFICE=//p')
}

# --version answers at once and makes no folder.
version=$(cd "$tmp" && HOME="$tmp/quiet" "$prefix/bin/vortenix" --version)
project=$(sed -n 's/^project(Vortenix VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
[ "$version" = "vortenix $project" ] || fail "vortenix --version said '$version', not vortenix $project"
[ ! -e "$tmp/quiet" ] || fail "vortenix --version made a user folder"
# --help tells where the command keeps the user's files, not the program's
# current folder.
help=$(cd "$tmp" && HOME="$tmp/quiet" "$prefix/bin/vortenix" --help)
# shellcheck disable=SC2088 # the text, not a path
grep -qF '~/.local/share/vortenix' <<<"$help" || fail "vortenix --help does not say where the files are: $help"
# The portable rule as the command has it.
grep -qF 'data/port.dat of its own' <<<"$help" || fail "vortenix --help does not say what makes a portable copy: $help"
[ ! -e "$tmp/quiet" ] || fail "vortenix --help made a user folder"

# A user who changed things: their files stay.
home="$tmp/home"
work="$home/.local/share/vortenix"
mkdir -p "$work/data" "$tmp/elsewhere"
printf 'changed nick\r\n' >"$work/data/user.dat"
startClient "$home" "$tmp/elsewhere"
[ "$ran_in" = "$work" ] || fail "the client does not run in $work"
stopClient
[ -d "$work/Log" ] && [ -d "$work/news" ] || fail "Log/ or news/ was not made"
[ "$(cat "$work/data/user.dat")" = "$(printf 'changed nick\r\n')" ] || fail "the command replaced the user's nick"
cmp -s "$source/data/port.dat" "$work/data/port.dat" || fail "the shipped port.dat was not copied"

# A new version ships another sound: an unchanged copy follows it, one the
# user replaced stays theirs, and so do the settings and the notebook.
# (Real sounds, since the client opens each one when it starts.)
cp "$source/data/4.wav" "$work/data/2.wav"
printf 'my notes\r\n' >"$work/data/book.dat"
cp "$source/data/3.wav" "$prefix/share/vortenix/data/1.wav"
cp "$source/data/3.wav" "$prefix/share/vortenix/data/2.wav"
printf 'shipped notes\r\n' >"$prefix/share/vortenix/data/book.dat"
startClient "$home" "$tmp/elsewhere"
stopClient
cmp -s "$source/data/3.wav" "$work/data/1.wav" || fail "an unchanged shipped sound was not brought up to date"
cmp -s "$source/data/4.wav" "$work/data/2.wav" || fail "the user's own sound was replaced"
[ "$(cat "$work/data/book.dat")" = "$(printf 'my notes\r\n')" ] || fail "the notebook was replaced"
[ "$(cat "$work/data/user.dat")" = "$(printf 'changed nick\r\n')" ] || fail "the nick was replaced on upgrade"
cp "$source/data/1.wav" "$source/data/2.wav" "$source/data/book.dat" "$prefix/share/vortenix/data/"

# A start with nothing new shipped touches no file: backups and file sync
# would see a change at every login. An updated sound replaces the old by a
# rename, so a client that has the old one open keeps it whole.
startClient "$home" "$tmp/elsewhere"
stopClient
touch -d '2001-01-01' "$work/data/"*.wav
before=$(stat -c '%Y %i' "$work/data/"*.wav)
startClient "$home" "$tmp/elsewhere"
stopClient
[ "$(stat -c '%Y %i' "$work/data/"*.wav)" = "$before" ] || fail "a plain start rewrote the user's sounds"
inode=$(stat -c %i "$work/data/1.wav")
cp "$source/data/3.wav" "$prefix/share/vortenix/data/1.wav"
startClient "$home" "$tmp/elsewhere"
stopClient
cmp -s "$source/data/3.wav" "$work/data/1.wav" || fail "an updated sound was not brought up to date"
[ "$(stat -c %i "$work/data/1.wav")" != "$inode" ] || fail "an updated sound was written over in place"
cp "$source/data/1.wav" "$prefix/share/vortenix/data/"

# A new user: their login as the nick, the office's server.
printf '10.1.2.3\r\n' >"$prefix/etc/vortenix/ip.dat"
fresh="$tmp/fresh"
startClient "$fresh" "$tmp/elsewhere"
stopClient
[ "$(cat "$fresh/.local/share/vortenix/data/user.dat")" = "$(printf '%s\r\n' "$(id -un)")" ] \
  || fail "a new user's nick is not their login name"
[ "$(cat "$fresh/.local/share/vortenix/data/ip.dat")" = "$(printf '10.1.2.3\r\n')" ] \
  || fail "a new user's server is not the office default"
# The office's pins come from the folder its defaults came from.
[ "$office_in" = "$prefix/etc/vortenix" ] || fail "the client reads the office's pins from '$office_in', not $prefix/etc/vortenix"

# A folder with its own data/ is used as it is.
portable="$tmp/portable"
mkdir -p "$portable"
cp -r "$source/data" "$portable/"
startClient "$tmp/nobody" "$portable"
[ "$ran_in" = "$portable" ] || fail "the client did not run in the folder with its own data/"
stopClient
[ ! -e "$tmp/nobody/.local/share/vortenix" ] || fail "a portable start made a user folder"
echo "install tree, man pages and the vortenix command: all good"
