#!/usr/bin/env bash
# A complete vrell client run (TLS 1.3 PSK handshake with ECDHE on P-256, one line
# and its answer, close) against openssl s_server, next to openssl s_client doing the
# same against the same server in the same run. Target: vrell no slower.
#   cmake --build BUILD --target vrell
#   bench/vrell.sh BUILD [COUNT]
set -euo pipefail
build=$(cd "$1" && pwd)
count=${2:-100}
psk=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
work=$(mktemp -d)
server_pid=
cleanup() {
  # The server ends by our SIGTERM: its status (143) is not this benchmark's.
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# s_server's input stays open and silent; -rev answers each line reversed.
mkfifo "$work/in"
openssl s_server -accept "127.0.0.1:$port" -nocert -psk "$psk" -psk_identity Client_identity -groups P-256 \
  -ciphersuites TLS_AES_128_GCM_SHA256 -rev <"$work/in" >"$work/server.log" 2>&1 &
server_pid=$!
exec 9>"$work/in"
for _ in $(seq 50); do grep -q ACCEPT "$work/server.log" && break; sleep 0.1; done
grep -q ACCEPT "$work/server.log" || { echo "bench: s_server did not start" >&2; exit 1; }

now_us() { echo $(( $(date +%s%N) / 1000 )); }

run_vrell() {
  "$build/vrell/vrell" -c -h 127.0.0.1 -p "$port" -S bench -H "psk$psk" -H noim -l aesgcm -H quiet -H "*hello" \
    | grep -q '^olleh$'
}
# s_client sends the line and then CLOSE, which makes s_server -rev end the connection.
run_sclient() {
  printf 'hello\nCLOSE\n' | openssl s_client -connect "127.0.0.1:$port" -psk "$psk" -psk_identity Client_identity \
    -groups P-256 -ciphersuites TLS_AES_128_GCM_SHA256 -quiet -ign_eof 2>/dev/null | grep -q '^olleh$'
}

measure() {  # measure FUNCTION -> microseconds per run
  local t0 t1
  "$1" || { echo "bench: $1 failed" >&2; exit 1; }  # warm-up and check
  t0=$(now_us)
  for _ in $(seq "$count"); do "$1"; done
  t1=$(now_us)
  echo $(( (t1 - t0) / count ))
}

v=$(measure run_vrell)
s=$(measure run_sclient)
echo "== vrell -c: ${v} us per run (handshake, one line, close), $count runs"
echo "== openssl s_client: ${s} us per run, same server"
awk -v v="$v" -v s="$s" 'BEGIN { printf "== vrell / s_client = %.2f (target 1.00 or less, moonshot 0.80)\n", v / s }'
