#!/usr/bin/env bash
# vrell im serving openssl s_client PSK handshakes, its identity module in sesim over
# a pseudo-terminal and in software, next to openssl s_server -psk on the same
# machine in the same run: handshakes per second of each, with the same client.
#   cmake --build BUILD --target vrell sesim
#   bench/vrell_im.sh BUILD [COUNT]
set -euo pipefail
build=$(cd "$1" && pwd)
count=${2:-50}
psk=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
work=$(mktemp -d)
pids=()
cleanup() {
  # The servers end by our SIGTERM: their status (143) is not this benchmark's.
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

"$build/sesim/sesim" --serial "$work/COM8" --im-applet 010203040500 --im-psk "$psk" --im-pin 4711 \
  >"$work/sesim.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "$work/COM8" ] && break; sleep 0.1; done
vport=$(free_port)
BRIX_PORT_DIR="$work" "$build/vrell/vrell" im -H hw1 -H com8 -H pin4711 -H rstwait0 -H quiet -p "$vport" \
  >"$work/vrell.log" 2>&1 &
pids+=($!)

sport=$(free_port)
"$build/vrell/vrell" im -H noim -H "psk$psk" -H quiet -p "$sport" >"$work/vrell_sw.log" 2>&1 &
pids+=($!)

oport=$(free_port)
mkfifo "$work/in"
openssl s_server -accept "127.0.0.1:$oport" -nocert -psk "$psk" -psk_identity Client_identity -groups P-256 \
  -ciphersuites TLS_AES_128_GCM_SHA256 -num_tickets 0 -rev <"$work/in" >"$work/server.log" 2>&1 &
pids+=($!)
exec 9>"$work/in"
for _ in $(seq 50); do grep -q ACCEPT "$work/server.log" && break; sleep 0.1; done
sleep 0.5

now_us() { echo $(( $(date +%s%N) / 1000 )); }
# One handshake and one line each; vrell answers "Welcome on board" and closes, s_server
# -rev answers the line reversed and ends the connection on CLOSE.
client() {
  local out
  out=$(printf 'hello\nCLOSE\n' | timeout 10 openssl s_client -connect "127.0.0.1:$1" -psk "$psk" \
    -psk_identity Client_identity -groups P-256 -ciphersuites TLS_AES_128_GCM_SHA256 -quiet -ign_eof 2>/dev/null) || true
  grep -qE '^(Welcome on board|olleh)' <<<"$out"
}
measure() {  # measure PORT -> handshakes per second
  local t0 t1
  client "$1" || { echo "bench: no handshake on port $1" >&2; exit 1; }
  t0=$(now_us)
  for _ in $(seq "$count"); do client "$1"; done
  t1=$(now_us)
  awk -v n="$count" -v us="$((t1 - t0))" 'BEGIN { printf "%.1f", n * 1000000 / us }'
}

v=$(measure "$vport")
s=$(measure "$sport")
o=$(measure "$oport")
echo "== vrell im, module in sesim over a pty: $v handshakes/s ($count runs of openssl s_client -psk)"
echo "== vrell im, module in software: $s handshakes/s, same client"
echo "== openssl s_server -psk: $o handshakes/s, same client"
