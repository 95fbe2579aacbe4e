#!/usr/bin/env bash
# Prepares the run command's working folder (data/, Log/ and news/) and
# prints the local server's two ports, plain then TLS, from data/port.dat.
#   run-folder.sh WORK_DIR SOURCE_DIR
set -euo pipefail
work=$1
root=$2
mkdir -p "$work/data" "$work/Log" "$work/news"
# A new folder talks TLS to the local server, on its TLS port, unless the
# user already chose a port: what the user set stays. Then shipped files
# fill the gaps.
if [ ! -e "$work/data/tls.dat" ]; then
  printf '1' >"$work/data/tls.dat"
  [ -e "$work/data/port.dat" ] || printf '5001' >"$work/data/port.dat"
fi
cp -rn "$root/data/." "$work/data/"

port=$(head -n1 "$work/data/port.dat" | tr -d '\r\n')
if ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$port" -gt 65535 ] || [ "$port" -lt 2 ]; then
  echo "vortenix: data/port.dat holds '$port', not a port for the local server; using 5000." >&2
  port=5000
fi
# The client's port is the one it speaks on: TLS on it when data/tls.dat
# says 1, with the plain port just below; otherwise plain, with TLS above.
if [ "$(head -c1 "$work/data/tls.dat" 2>/dev/null)" = "1" ]; then
  echo "$((port - 1)) $port"
else
  [ "$port" -lt 65535 ] || port=65534
  echo "$port $((port + 1))"
fi
