#!/usr/bin/env bash
# Builds every fuzz target with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for the given seconds (default
# 60), two at a time. New inputs go to build-fuzz/corpus/<target>; a crash
# stops its target and leaves the input in build-fuzz/. Not part of CI: the
# tests only replay the committed corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out="$root/build-fuzz"

bash "$root/scripts/install-deps.sh"
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing; on Debian: apt-get install clang libclang-rt-14-dev" >&2
  exit 1
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORTENIX_SANITIZE=ON \
  -DVORTENIX_FUZZ=ON -DVORTENIX_BENCH=OFF >/dev/null
targets=(fuzz_interpret fuzz_porttext fuzz_settings fuzz_notebook fuzz_transfer fuzz_serverrules fuzz_clusterwire fuzz_framing fuzz_records)
cmake --build "$out" -j2 --target "${targets[@]}"

run() {
  local t=$1
  mkdir -p "$out/corpus/$t"
  (cd "$out" && QT_QPA_PLATFORM=offscreen "tests/fuzz/$t" -max_total_time="$seconds" -max_len=4096 \
     "corpus/$t" "$root/tests/fuzz/corpus/$t" 2>&1 | tail -n 3 | sed "s/^/$t: /")
}
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  run "${targets[i]}" &
  if ((i + 1 < ${#targets[@]})); then run "${targets[i + 1]}" & fi
  wait
done
