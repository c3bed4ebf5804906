#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for a while:
#   fuzz/run.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DBRIX_FUZZ=ON -DBRIX_SANITIZE=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_sni fuzz_atr fuzz_config fuzz_vrell fuzz_vrell_server fuzz_vrell_file
for t in sni atr config vrell vrell_server vrell_file; do
  mkdir -p "build-fuzz/corpus-$t"
  "build-fuzz/fuzz/fuzz_$t" -max_total_time="$secs" "build-fuzz/corpus-$t" "fuzz/corpus/$t"
done
