#!/usr/bin/env bash
# The console server on a simulated secure element, driven by a sample client:
#   sesim (a card on a serial line) <- brix_console_lib (PLIX over TLS) <- openssl s_client
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/brix-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

echo "== Test PKI (openssl): root CA, server and client certificates"
sh "$here/../tests/support/make_pki.sh" "$work/pki"

echo "== sesim: a secure element on the serial device $work/ports/COM3"
mkdir -p ports config
"$build/sesim/sesim" --config "$here/sesim.conf" --serial "$work/ports/COM3" > sesim.log 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e ports/COM3 ] && break; sleep 0.1; done

cat > cardconfig.txt <<CFG
seid COM3/demo
smode 0
CFG
port=8888
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
cat > config/config.txt <<CFG
is_external_grid no
enable_tls_se no
server_port 127.0.0.1:$port
ca_file $work/pki/root.pem
cert_file $work/pki/server.pem
key_file $work/pki/serverkey.pem
trace_dir $work/
CFG
echo "alice all" > config/users.txt

echo "== brix_console_lib ./config/  (readers: cardconfig.txt)"
BRIX_PORT_DIR="$work/ports" "$build/server/brix_console_lib" ./config/ > server.log 2>&1 &
server=$!
pids+=($server)
for _ in $(seq 100); do grep -q "PLIX server ready" server.log && break; sleep 0.1; done
cat server.log

script=$'BEGIN demo\r\nLIST APPEND\r\nPOWERON 0 APPEND\r\nAPDU 0 00A4040000 APPEND\r\nAPDU 0 80CA010100 APPEND\r\nAPDU 0 00A4040007A0000000010203 APPEND\r\nAPDU 0 80CB000000 MORE=61 APPEND\r\nQUIT\r\nEND\r\n'
echo
echo "== The client (alice) sends:"
printf '%s' "$script" | tr -d '\r'
echo
echo "== The server answers:"
printf "%s" "$script" |
  openssl s_client -quiet -connect "127.0.0.1:$port" -CAfile pki/root.pem \
    -cert pki/alice.pem -key pki/alicekey.pem -pass pass:vimbor -verify_return_error 2>/dev/null |
  tr -d '\r' || true
sleep 0.5
echo
echo "== Server console:"
kill -INT "$server"
wait "$server" || true
sed -n '/PLIX session/,$p' server.log
