#!/usr/bin/env bash
# Installs what is missing, builds, prepares a working folder beside the
# checkout (run/, with data/, Log/ and news/), starts a local chat server at
# the port in data/port.dat and runs the client there. The server stops when
# the client exits.
#   run.sh           on the desktop session's display
#   run.sh --xvfb    on a virtual display of its own, for a machine without one
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

virtual=false
for arg in "$@"; do
  case "$arg" in
    --xvfb) virtual=true ;;
    *) echo "usage: bash $0 [--xvfb]" >&2; exit 2 ;;
  esac
done
if ! $virtual && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "vortenix: no display found (DISPLAY and WAYLAND_DISPLAY are both unset)." >&2
  echo "Run this from a desktop session, or on a virtual display: bash $0 --xvfb" >&2
  exit 1
fi

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DVORTENIX_TESTS=OFF -DVORTENIX_BENCH=OFF >/dev/null
cmake --build "$root/build" -j"$(nproc)"

work="${VORTENIX_HOME:-$root/run}"
read -r plainPort tlsPort < <(bash "$root/scripts/run-folder.sh" "$work" "$root")

# The local server is this script's own. It makes its key at its first
# start; the key is then pinned for the client as an office pins its
# server's, so no question comes up.
state="$work/server-state"
"$root/build/server/vortenix-server" --listen 127.0.0.1 --port "$plainPort" --tls-port "$tlsPort" \
  --state-dir "$state" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
fingerprint=""
for _ in $(seq 50); do
  if fingerprint=$("$root/build/server/vortenix-server" --state-dir "$state" --fingerprint 2>/dev/null); then
    break
  fi
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$server" 2>/dev/null; then
  echo "vortenix: the local chat server could not start on ports $plainPort and $tlsPort (see above); the client starts anyway." >&2
elif [ -n "$fingerprint" ] && ! grep -q "^127\.0\.0\.1:$tlsPort " "$work/data/servers.dat" 2>/dev/null; then
  printf '127.0.0.1:%s %s\n' "$tlsPort" "$fingerprint" >>"$work/data/servers.dat"
fi

cd "$work"
if $virtual; then
  xvfb-run -a -s "-screen 0 1280x1024x24" "$root/build/startup/vortenix"
else
  "$root/build/startup/vortenix"
fi
