#!/usr/bin/env bash
# A TLS 1.3 connection (PSK with ECDHE on P-256) and one echo line through the relay
# (brixd -> pcscd -> vpcd -> sesim's TLS application), next to the same connection to
# the same TLS application served by sesim over plain TCP, both measured in this run.
# Needs root (pcscd) and a build with the bench targets:
#   cmake --build BUILD --target relay_bench bench_apdu_pcsc bench_power_pcsc brixd sesim
#   sudo bench/relay.sh BUILD [COUNT]
set -euo pipefail
build=$(cd "$1" && pwd)
count=${2:-200}
reader="Virtual PCD 00 00"
aid=A000000001544C53
psk=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF

source "$(dirname "$0")/pcscd_rig.bash"
pcscd_rig_start "$build" "name tls01
tls_applet $aid
tls_psk $psk
"
# What one APDU costs between brixd and the element: the unit of the relay's extra time.
apdu=$("$build/bench/bench_apdu_pcsc" "$reader" 500)
echo "== one APDU through pcscd -> vpcd -> sesim: ${apdu#* } us"
echo "== the PC/SC calls of a relay session's power-on path (median us of 200):"
"$build/bench/bench_power_pcsc" "$reader" 200 "$aid" | sed 's/^/   /'

# The direct path: a second sesim with the same configuration, its TLS application on
# a TCP port of its own choosing and no vpcd.
rig_spawn "$build/sesim/sesim" --config sesim.conf --tls-tcp 0 > direct.log 2>&1
for _ in $(seq 50); do grep -q "TLS application on" direct.log && break; sleep 0.1; done
direct=$(sed -n 's/^sesim: TLS application on 127.0.0.1:\([0-9]*\)$/\1/p' direct.log)
[ -n "$direct" ] || { echo "bench: sesim did not serve TLS over TCP" >&2; cat direct.log >&2; exit 1; }

port=$(free_port 8889)
rig_relay_config "$port" "$aid"
rig_spawn "$build/server/brixd" ./config/ > brixd.log 2>&1
rig_wait_for "Sorvane server ready" brixd.log || { echo "bench: the relay did not start" >&2; tail -20 brixd.log >&2; exit 1; }

echo "== relay: client -> brixd -> pcscd -> vpcd -> sesim;  direct: client -> sesim over TCP"
"$build/bench/relay_bench" "$port" "$direct" tls01 "$psk" "$count" "$reader" || {
  echo "bench: the relay benchmark failed" >&2
  tail -30 brixd.log >&2
  exit 1
}
