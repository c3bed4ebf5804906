#!/usr/bin/env bash
# PLIX scripts per second and memory per session (brixd on I2C slots), next to a bare
# TLS 1.2 echo measured in this run:  bench/plix.sh BUILD [SCRIPTS]
# The one-session comparison runs on one core: a ping-pong between two cores measures
# the machine's wake-up latency more than either server.
set -euo pipefail
build=$(cd "$1" && pwd)
n=${2:-2000}
ulimit -n 4096 2>/dev/null || true
taskset -c 0 "$build/bench/plix_bench" "$build/server/brixd" "$n" one
"$build/bench/plix_bench" "$build/server/brixd" "$n" many
"$build/bench/plix_bench" "$build/server/brixd" "$n" idle
