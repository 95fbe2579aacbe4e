#!/usr/bin/env bash
# What an administrator sees restarting the packaged server under a real
# systemd: a minimal Debian 12 (debootstrap, cached in ROOT_DIR), the server
# package installed, booted with systemd-nspawn in a network of its own, and
# a unit inside that restarts the service with a bad port, with an unknown
# option and with the shipped options, runs the administrator's commands as
# root, gives the service an office key only root may read through
# LoadCredential=, and at last purges the package; it prints what each said.
# Needs root, debootstrap, systemd-container and Debian's mirror; not a
# ctest for that reason.
#   restart-under-systemd.sh SERVER_DEB [ROOT_DIR]
set -euo pipefail
deb=$(readlink -f "$1")
root=${2:-/var/tmp/vortenix-nspawn}/root
if [ ! -x "$root/lib/systemd/systemd" ]; then
  mkdir -p "$(dirname "$root")"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,libqt6network6,libqt6core6,libnats3.4,libqt6sql6-sqlite \
    bookworm "$root" http://deb.debian.org/debian >"$(dirname "$root")/debootstrap.log"
fi
cp "$deb" "$root/var/tmp/vortenix-server.deb"
# The office's own key and certificate, readable by root alone, and the
# fingerprint the service must then print.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=chat.office \
  -keyout "$root/root/chat.key" -out "$root/root/chat.pem" 2>/dev/null
chmod 600 "$root/root/chat.key"
systemd-nspawn -q -D "$root" --private-network --register=no --keep-unit \
  dpkg -i /var/tmp/vortenix-server.deb >/dev/null

cat >"$root/usr/local/bin/vx-restarts.sh" <<'EOF'
#!/bin/bash
exec >/root/vx-restarts.log 2>&1
run() { echo "\$ $*"; "$@"; echo "(exit status $?)"; echo; }
sleep 2
run systemctl status --no-pager -n 3 vortenix-server
echo 'OPTIONS="--port 99999"' >/etc/default/vortenix-server
run systemctl restart vortenix-server
run systemctl status --no-pager -n 4 vortenix-server
echo 'OPTIONS="--bogus"' >/etc/default/vortenix-server
run systemctl restart vortenix-server
sleep 5
run systemctl show -p NRestarts -p ActiveState -p Result vortenix-server
echo 'OPTIONS=""' >/etc/default/vortenix-server
run systemctl restart vortenix-server
run systemctl is-active vortenix-server
echo "the service's key: $(journalctl -u vortenix-server -o cat | grep -o 'key SHA256:[^ ,]*' | tail -n1)"
run vortenix-server --fingerprint
run vortenix-server --list-nicks
run vortenix-server --list-mailboxes
run vortenix-server --list-history
run vortenix-server --release-nick alice
run ls -la /var/lib/private/vortenix-server
run ls /root/.local/state/vortenix-server
mkdir -p /etc/systemd/system/vortenix-server.service.d
printf '[Service]\nLoadCredential=tls-cert:/root/chat.pem\nLoadCredential=tls-key:/root/chat.key\n' \
  >/etc/systemd/system/vortenix-server.service.d/credentials.conf
systemctl daemon-reload
run systemctl restart vortenix-server
run systemctl is-active vortenix-server
served=$(journalctl -u vortenix-server -o cat | grep -o 'key SHA256:[^ ,]*' | tail -n1)
echo "the service's key now: $served"
# As an administrator asks, naming no files: the key the service serves.
run vortenix-server --fingerprint
if [ "key $(vortenix-server --fingerprint)" = "$served" ]; then
  echo "the administrator's fingerprint is the served key"
else
  echo "FAIL: the administrator's fingerprint is not the served key"
fi
rm -r /etc/systemd/system/vortenix-server.service.d
systemctl daemon-reload
systemctl stop vortenix-server
run dpkg --purge vortenix-server
run ls /var/lib/vortenix-server /var/lib/private/vortenix-server
systemctl poweroff
EOF
chmod +x "$root/usr/local/bin/vx-restarts.sh"
cat >"$root/etc/systemd/system/vx-restarts.service" <<'EOF'
[Unit]
Description=Restart the chat server as an administrator would
After=vortenix-server.service

[Service]
Type=oneshot
ExecStart=/usr/local/bin/vx-restarts.sh

[Install]
WantedBy=multi-user.target
EOF
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -sf /etc/systemd/system/vx-restarts.service "$root/etc/systemd/system/multi-user.target.wants/"
rm -f "$root/root/vx-restarts.log"
timeout 180 systemd-nspawn -q -b -D "$root" --private-network --register=no --keep-unit >/dev/null 2>&1 || true
cat "$root/root/vx-restarts.log"
! grep -q '^FAIL' "$root/root/vx-restarts.log"
