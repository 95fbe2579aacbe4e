#!/usr/bin/env bash
# Configures and builds the server without the client, with the GUI parts of
# Qt out of reach, as on a machine that has only Qt Core, Network and Test:
# the configure step must not look for them, and the server must not link
# them.
#   check-server-alone.sh SOURCE_DIR
set -euo pipefail
source=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

hidden=()
for module in Gui Widgets Multimedia MultimediaWidgets PrintSupport; do
  hidden+=("-DCMAKE_DISABLE_FIND_PACKAGE_Qt6$module=ON")
done
cmake -S "$source" -B "$tmp/build" -DVORTENIX_CLIENT=OFF -DCMAKE_BUILD_TYPE=Release "${hidden[@]}" \
  >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log" >&2; fail "the server alone does not configure"; }
cmake --build "$tmp/build" -j"$(nproc)" --target vortenix-server tst_rules tst_budgets >"$tmp/build.log" 2>&1 \
  || { tail -n 30 "$tmp/build.log" >&2; fail "the server alone does not build"; }
if ldd "$tmp/build/server/vortenix-server" | grep -E 'libQt6(Gui|Widgets|Multimedia)'; then
  fail "the server links a GUI library"
fi
for rules in tst_rules tst_budgets; do
  "$tmp/build/tests/$rules" >/dev/null || fail "the server's $rules fail when built alone"
done
echo "the server builds alone"
