#!/usr/bin/env bash
# The run command's working folder: a new one takes the TLS port 5001, and
# a port the user set in data/port.dat stays, with or without data/tls.dat.
#   check-run-folder.sh SOURCE_DIR
set -euo pipefail
source=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

ports=$(bash "$source/scripts/run-folder.sh" "$tmp/new" "$source")
[ "$ports" = "5000 5001" ] || fail "a new folder's ports are '$ports'"
[ "$(cat "$tmp/new/data/port.dat")" = "5001" ] || fail "a new folder's port.dat is not 5001"
[ -e "$tmp/new/data/user.dat" ] || fail "the shipped data did not fill the new folder"

mkdir -p "$tmp/set/data"
printf '6123' >"$tmp/set/data/port.dat"
ports=$(bash "$source/scripts/run-folder.sh" "$tmp/set" "$source")
[ "$(cat "$tmp/set/data/port.dat")" = "6123" ] || fail "the port the user set was written over"
[ "$ports" = "6122 6123" ] || fail "a folder with port 6123 gives '$ports'"

mkdir -p "$tmp/plain/data"
printf '0' >"$tmp/plain/data/tls.dat"
printf '7000' >"$tmp/plain/data/port.dat"
ports=$(bash "$source/scripts/run-folder.sh" "$tmp/plain" "$source")
[ "$ports" = "7000 7001" ] || fail "a plain folder with port 7000 gives '$ports'"
echo "the run folder keeps the user's port"
