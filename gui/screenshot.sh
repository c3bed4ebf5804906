#!/usr/bin/env bash
# The picture of brix in docs/building.md, taken under Xvfb: an I2C slot and the sesim slot
# (pcscd with vpcd, so run as root with no other pcscd), and a verbose PLIX session of
# openssl s_client.   Usage: gui/screenshot.sh BUILD-DIR OUTPUT.png
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "$2")
work=$(mktemp -d /tmp/brix-shot.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 1
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
sh "$src/tests/support/make_pki.sh" "$work/pki" >/dev/null 2>&1
cat > sesim.conf <<CFG
name sesim01
data 80CA0101 48656C6C6F2066726F6D20736573696D
applet A0000000010203
CFG
/usr/sbin/pcscd --foreground > pcscd.log 2>&1 &
pids+=($!)
sleep 1
"$build/sesim/sesim" --config sesim.conf --vpcd > sesim.log 2>&1 &
pids+=($!)
sleep 2
Xvfb :${BRIX_XVFB_DISPLAY:-97} -screen 0 1280x800x24 > xvfb.log 2>&1 &
pids+=($!)
sleep 1
port=8888
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
port2=$((port + 1))
while (exec 3<>"/dev/tcp/127.0.0.1/$port2") 2>/dev/null; do port2=$((port2 + 1)); done
mkdir config
cat > config/config.txt <<CFG
is_external_grid no
i2c_max_devices 1
i2c_first_adr 5
server_port 127.0.0.1:$port
server_port2 127.0.0.1:$port2
ca_file $work/pki/root.pem
cert_file $work/pki/server.pem
key_file $work/pki/serverkey.pem
trace_dir $work/
plix_verbose yes
close_session_console no
session_console_tile yes
font_size 10
CFG
echo "alice all" > config/users.txt
DISPLAY=:${BRIX_XVFB_DISPLAY:-97} BRIX_SCREENSHOT="$out" BRIX_SCREENSHOT_DELAY=5000 "$build/server/brix" ./config/ > brix.log 2>&1 &
brix=$!
pids+=($brix)
sleep 3
script=$'BEGIN demo\r\nLIST APPEND\r\nPOWERON 1 APPEND\r\nAPDU 1 00A4040007A0000000010203 APPEND\r\nAPDU 1 80CA010100 APPEND\r\nQUIT\r\nEND\r\n'
printf "%s" "$script" |
  timeout 10 openssl s_client -quiet -connect "127.0.0.1:$port" -CAfile pki/root.pem \
    -cert pki/alice.pem -key pki/alicekey.pem -pass pass:vimbor -verify_return_error 2>/dev/null | tr -d '\r' || true
for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.1; done
sleep 0.5
kill -TERM "$brix"
wait "$brix" || true
cat brix.log
