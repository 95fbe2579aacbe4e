#!/usr/bin/env bash
# Builds the two Debian packages from a copy of the source tree, as a
# packager does (dpkg-buildpackage, Debian's hardening flags), and checks
# them as Debian does: lintian with no error and no warning, what each holds
# and depends on (the server nothing of a desktop), hardened and stripped
# programs, the systemd unit through systemd-analyze, and the server started
# from the unit's own command line with the options its defaults file gives.
#   check-packages.sh SOURCE_DIR
set -euo pipefail
source=$1
tmp=$(mktemp -d)
server=""
trap '[ -z "$server" ] || kill "$server" 2>/dev/null || true; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
tree="$tmp/vortenix-$version"
mkdir -p "$tree"
tar -C "$source" --exclude=./.git --exclude='./build*' --exclude=./run --exclude=./obj-\* -cf - . | tar -C "$tree" -xf -
# As from a clone: the source package too, with nothing made beforehand.
(cd "$tree" && DEB_BUILD_OPTIONS="noautodbgsym nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc) >"$tmp/build.log" 2>&1 \
  || { tail -n 40 "$tmp/build.log" >&2; fail "dpkg-buildpackage failed"; }
[ -f "$tmp/vortenix_${version}.dsc" ] && [ -f "$tmp/vortenix_${version}.tar.xz" ] || fail "the build did not make the source package"
client="$tmp/vortenix_${version}_amd64.deb"
serverDeb="$tmp/vortenix-server_${version}_amd64.deb"
[ -f "$client" ] && [ -f "$serverDeb" ] || fail "the build did not make both packages"

lintian --fail-on error,warning "$tmp/vortenix_${version}.dsc" "$client" "$serverDeb" >"$tmp/lintian.log" 2>&1 \
  || { cat "$tmp/lintian.log" >&2; fail "lintian reports errors or warnings"; }
cat "$tmp/lintian.log"

# has DEB PATH...: the package holds each path.
has() {
  local deb=$1 contents
  shift
  contents=$(dpkg-deb -c "$deb")
  contents=$(awk '{print $6}' <<<"$contents")
  for path in "$@"; do
    grep -qxF "./$path" <<<"$contents" || fail "$(basename "$deb") lacks $path"
  done
}
has "$client" usr/bin/vortenix usr/lib/vortenix/vortenix usr/lib/vortenix/vortenix-media.so \
  usr/share/applications/org.vortenix.Vortenix.desktop usr/share/metainfo/org.vortenix.Vortenix.metainfo.xml \
  usr/share/icons/hicolor/48x48/apps/vortenix.png usr/share/vortenix/data/user.dat usr/share/man/man1/vortenix.1.gz \
  usr/share/doc/vortenix/copyright usr/share/doc/vortenix/changelog.gz usr/share/doc/vortenix/changelog.Debian.gz \
  etc/vortenix/ip.dat etc/vortenix/port.dat
has "$serverDeb" usr/bin/vortenix-server lib/systemd/system/vortenix-server.service etc/default/vortenix-server \
  etc/ufw/applications.d/vortenix-server \
  usr/share/man/man8/vortenix-server.8.gz usr/share/doc/vortenix-server/copyright \
  usr/share/doc/vortenix-server/changelog.gz
if grep -q vortenix-media <<<"$(dpkg-deb -c "$serverDeb")"; then fail "the server package holds the client's files"; fi

[ "$(dpkg-deb -f "$client" Version)" = "$version" ] || fail "the package version is not $version"
[[ "$(dpkg-deb -f "$client" Maintainer)" != *@localhost* ]] || fail "the maintainer address is on localhost"
dpkg-deb --ctrl-tarfile "$client" | tar -xOf - ./conffiles >"$tmp/conffiles"
grep -qx /etc/vortenix/ip.dat "$tmp/conffiles" && grep -qx /etc/vortenix/port.dat "$tmp/conffiles" \
  || fail "the office defaults are not conffiles"

# The client needs the desktop; the server must not pull it in.
depends=$(dpkg-deb -f "$client" Depends)
for needed in libqt6widgets6 libqt6network6 libqt6multimedia6 gstreamer1.0-plugins-good; do
  grep -q "$needed" <<<"$depends" || fail "the client does not depend on $needed"
done
# The whole closure, walked through what dpkg has installed (the build needed
# every one of them), so no apt lists are needed; of alternatives the first.
dependsOf() {
  dpkg-query -W -f='${Depends},${Pre-Depends}\n' "$1" 2>/dev/null \
    | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/:any//; s/^ *//; s/ *$//' | grep -v '^$' || true
}
declare -A seen=()
queue=$(dpkg-deb -f "$serverDeb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/^ *//; s/ *$//')
while [ -n "$queue" ]; do
  next=""
  for p in $queue; do
    [ -z "${seen[$p]:-}" ] || continue
    seen[$p]=1
    next+=" $(dependsOf "$p")"
  done
  queue=$(tr ' ' '\n' <<<"$next" | grep -v '^$' || true)
done
pulled=$(printf '%s\n' "${!seen[@]}" | sort)
grep -qx libqt6core6 <<<"$pulled" || fail "the server's dependencies could not be followed"
gui=$(grep -E '^(libqt6(gui|widgets|multimedia|opengl|printsupport)|libx11|libxcb|libgl1|libegl|libwayland|libgtk|libfontconfig)' <<<"$pulled" || true)
[ -z "$gui" ] || fail "the server package pulls in desktop libraries: $(echo $gui)"

# Hardened and stripped as Debian builds them.
for deb in "$client" "$serverDeb"; do
  dpkg-deb -x "$deb" "$tmp/root"
done
for program in usr/lib/vortenix/vortenix usr/lib/vortenix/vortenix-media.so usr/bin/vortenix-server; do
  # Read whole first: grep -q would end a pipe early, and pipefail with it.
  elf="$tmp/root/$program"
  grep -q 'Type: *DYN' <<<"$(readelf -h "$elf")" || fail "$program is not position-independent"
  grep -q GNU_RELRO <<<"$(readelf -lW "$elf")" || fail "$program has no read-only relocations"
  grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$(readelf -dW "$elf")" || fail "$program is not bound at load"
  grep -q '__stack_chk_fail' <<<"$(readelf -sW --dyn-syms "$elf")" || fail "$program has no stack protector"
  if grep -Eq '\.comment|\.symtab' <<<"$(readelf -SW "$elf")"; then fail "$program is not stripped"; fi
done

# The unit, against this machine's systemd units with the package unpacked
# over them, so the command it starts is the packaged one.
mkdir -p "$tmp/root/lib/systemd/system"
cp -an /lib/systemd/system/. "$tmp/root/lib/systemd/system/" 2>/dev/null || true
# The reload command the unit names, as every Debian system has it.
mkdir -p "$tmp/root/bin"
cp /bin/kill "$tmp/root/bin/kill"
unit=lib/systemd/system/vortenix-server.service
if ! systemd-analyze verify --man=no --root="$tmp/root" "/$unit" >"$tmp/verify.log" 2>&1 || [ -s "$tmp/verify.log" ]; then
  cat "$tmp/verify.log" >&2
  fail "systemd-analyze verify reports on the unit"
fi
grep -qx 'Documentation=man:vortenix-server(8)' "$tmp/root/$unit" || fail "the unit does not name its man page"
grep -qx 'EnvironmentFile=-/etc/default/vortenix-server' "$tmp/root/$unit" || fail "the unit does not read its defaults file"
# Started only once it listens, and a bad option is not tried again.
grep -qx 'Type=notify' "$tmp/root/$unit" || fail "the unit does not wait for the server to be ready"
grep -qx 'RestartPreventExitStatus=2' "$tmp/root/$unit" || fail "the unit retries a bad option"

# The server as the unit starts it: ExecStart with the variables of the
# defaults file, split into words as systemd does. The shipped defaults
# give no options; an administrator's line picks the address and port.
exec=$(sed -n 's/^ExecStart=//p' "$tmp/root/$unit")
defaults="$tmp/root/etc/default/vortenix-server"
grep -qx 'OPTIONS=""' "$defaults" || fail "the shipped defaults set options"
sed 's/^OPTIONS=.*/OPTIONS="--listen 127.0.0.1 --port 0 --tls-port 0"/' "$defaults" >"$tmp/defaults"
# shellcheck disable=SC1090
OPTIONS=$(. "$tmp/defaults"; printf '%s' "$OPTIONS")
read -r -a command <<<"${exec//\$OPTIONS/$OPTIONS}"
command[0]="$tmp/root${command[0]}"
# The state folder as the unit's StateDirectory= gives it.
mkdir -p "$tmp/state"
env -u JOURNAL_STREAM STATE_DIRECTORY="$tmp/state" "${command[@]}" 2>"$tmp/server.log" &
server=$!
for _ in $(seq 50); do
  grep -q 'listening on' "$tmp/server.log" && break
  sleep 0.1
done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/server.log")
[ -n "$port" ] || { cat "$tmp/server.log" >&2; fail "the server from the unit's command line did not listen"; }
exec 3<>"/dev/tcp/127.0.0.1/$port"
read -r -t 5 -N 2 greeting <&3 || true
exec 3<&-
[ "$greeting" = "#N" ] || fail "the server from the unit's command line did not greet (got '$greeting')"
echo "packages $version: lintian clean, hardened, the unit verified and its server answering"
