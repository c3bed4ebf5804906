#!/usr/bin/env bash
# A relay connection (TLS 1.3 PSK with ECDHE on P-256, handshake and one echo line)
# through HAProxy, which reads the server name and forwards the bytes untouched to
# brixd's relay (brixd -> pcscd -> vpcd -> sesim's TLS application), next to the same
# connection straight to the relay, both measured in this run. HAProxy is configured
# as config-sample/haproxy.cfg (SNI looked up in a map, health checks on).
# Needs root (pcscd), haproxy, and a build with the bench targets:
#   cmake --build BUILD --target haproxy_bench bench_apdu_pcsc brixd sesim
#   sudo bench/haproxy.sh BUILD [COUNT]
set -euo pipefail
build=$(cd "$1" && pwd)
count=${2:-200}
aid=A000000001544C53
psk=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF
haproxy=$(command -v haproxy || echo /usr/sbin/haproxy)
if [ ! -x "$haproxy" ]; then
  echo "bench: haproxy is not installed; skipped"
  exit 0
fi

source "$(dirname "$0")/pcscd_rig.bash"
pcscd_rig_start "$build" "name tls01
tls_applet $aid
tls_psk $psk
"

relay=$(free_port 8889)
rig_relay_config "$relay" "$aid"
rig_spawn "$build/server/brixd" ./config/ > brixd.log 2>&1
rig_wait_for "Sorvane server ready" brixd.log || { echo "bench: the relay did not start" >&2; tail -20 brixd.log >&2; exit 1; }

front=$(free_port $((relay + 1)))
# The map that senmap would write for this host.
printf 'tls01 brix1\n' > sen.map
cat > haproxy.cfg <<CFG
global
    stats socket $pcscd_rig_work/admin.sock mode 600 level admin
defaults
    mode tcp
    timeout connect 5s
    timeout client 1m
    timeout server 1m
frontend brix_tls
    bind 127.0.0.1:$front
    tcp-request inspect-delay 5s
    tcp-request content reject if !{ req.ssl_hello_type 1 }
    tcp-request content reject if !{ req.ssl_sni,map($pcscd_rig_work/sen.map) -m found }
    use_backend %[req.ssl_sni,map($pcscd_rig_work/sen.map)]
backend brix1
    server brix1 127.0.0.1:$relay check inter 2s fall 2 rise 1
CFG
rig_spawn "$haproxy" -db -f haproxy.cfg > haproxy.log 2>&1
for _ in $(seq 50); do [ -S admin.sock ] && break; sleep 0.1; done
[ -S admin.sock ] || { echo "bench: haproxy did not start" >&2; cat haproxy.log >&2; exit 1; }

echo "== haproxy: client -> haproxy -> brixd -> pcscd -> vpcd -> sesim;  relay: client -> brixd -> ..."
"$build/bench/haproxy_bench" "$front" "$relay" tls01 "$psk" "$count" || {
  echo "bench: the haproxy benchmark failed" >&2
  tail -30 brixd.log >&2
  cat haproxy.log >&2
  exit 1
}
