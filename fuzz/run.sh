#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer and the address and undefined
# behaviour sanitizers, and runs them one after the other:
#   fuzz/run.sh [-t seconds] [-r runs] [target...]
# -t bounds each target's time (default 60 s), -r its executions (default: no bound);
# without names every target runs. New inputs collect in build-fuzz/corpus-<target>;
# crashes and hangs land in build-fuzz/findings-<target>. The last line of each run
# (executions, cov, ft, corpus) is echoed.
set -euo pipefail
cd "$(dirname "$0")/.."
all=(sni atr config vrell vrell_server vrell_file plix_lines plix plixclient serial cardconfig idfiles sign)
secs=60
runs=-1
while getopts "t:r:" opt; do
  case $opt in
    t) secs=$OPTARG ;;
    r) runs=$OPTARG ;;
    *) echo "usage: $0 [-t seconds] [-r runs] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DBRIX_FUZZ=ON -DBRIX_SANITIZE=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus-$t" "build-fuzz/findings-$t"
  echo "== fuzz_$t"
  # A hang is any input that takes longer than 10 s; the targets' own output is
  # dropped (-close_fd_mask), libFuzzer's report is kept.
  "build-fuzz/fuzz/fuzz_$t" -max_total_time="$secs" -runs="$runs" -timeout=10 -close_fd_mask=3 \
    -artifact_prefix="build-fuzz/findings-$t/" "build-fuzz/corpus-$t" "fuzz/corpus/$t" 2>&1 |
    tee "build-fuzz/fuzz-$t.log" | grep -E '^#[0-9]+.*(DONE|cov)|ERROR|SUMMARY|Test unit written' | tail -n 4
done
