#!/usr/bin/env bash
# Load on brixd with PLIX and the relay together, on I2C slots and on sesim's element
# behind pcscd (its TLS application for the relay): figures, not a timed test.
#   1. SESSIONS (1000) sessions held at once, the aggregate script rate at 1, 10, 100
#      and all of them, the peak resident memory per open session;
#   2. ENDINGS (10000) sessions ended in every way, then every figure of the server next
#      to its value before the run.
# Needs root (pcscd) and a build with the bench targets:
#   cmake --build BUILD --target load_bench
#   sudo bench/load.sh BUILD [SESSIONS] [ENDINGS]
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
sessions=${2:-1000}
endings=${3:-10000}
aid=A000000001544C53
psk=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF
# Each session is a socket on both sides (and the driver holds every client's).
ulimit -n $((4 * sessions + 4096))

source "$here/pcscd_rig.bash"
pcscd_rig_start "$build" "name tls01
tls_applet $aid
tls_psk $psk
"
sh "$here/../tests/support/make_pki.sh" "$pcscd_rig_work/pki"
pki="$pcscd_rig_work/pki/"
# Room in the slot table (200) for the I2C slots and the readers of pcscd's vpcd.
i2c=198

# Runs brixd with the given timeouts; sets brixd_pid, plix_port and relay_port.
start_brixd() {
  local name=$1 timeouts=$2
  plix_port=$(free_port 9443)
  relay_port=$(free_port $((plix_port + 1)))
  rm -rf "$name" && mkdir -p "$name"
  cat > "$name/config.txt" <<CFG
is_external_grid no
i2c_max_devices $i2c
i2c_first_adr 1
enable_plix yes
enable_tls_se yes
server_port 127.0.0.1:$plix_port
server_port2 127.0.0.1:$relay_port
ca_file ${pki}root.pem
cert_file ${pki}server.pem
key_file ${pki}serverkey.pem
nb_session_max $((sessions + 100))
max_handshakes 256
// Every client of the load comes from 127.0.0.1: no limit of one address's own.
max_handshakes_per_address 0
max_sessions_per_user 0
max_relay_per_address 0
double_wait_time 0
trace_dir $pcscd_rig_work/$name/
reader_verbose no
plix_log no
$timeouts
CFG
  echo "alice all" > "$name/users.txt"
  # The PC/SC slot comes after the I2C slots (its SEID is its slot number); its SEN
  # file names the TLS application.
  echo "tls01 $aid" > "$name/sen_$i2c.txt"
  (cd "$name" && exec "$build/server/brixd" ./ > console.log 2>&1) &
  brixd_pid=$!
  pcscd_rig_pids+=("$brixd_pid")
  for _ in $(seq 300); do grep -q "Sorvane server ready" "$name/console.log" 2>/dev/null && \
    grep -q "PLIX server ready" "$name/console.log" && return 0; sleep 0.1; done
  echo "bench: brixd did not start" >&2
  tail -20 "$name/console.log" >&2
  exit 1
}
stop_brixd() {
  kill "$brixd_pid" 2>/dev/null || true
  wait "$brixd_pid" 2>/dev/null || true
}

relays=$((sessions / 10))
start_brixd held "server_timeout 600000
server_timeout2 600000
server_cnx_timeout2 600000"
"$build/bench/load_bench" held "$plix_port" "$relay_port" "$pki" "$brixd_pid" "$PWD/held/console.log" \
  "$sessions" "$i2c" "$relays" || status=$?
stop_brixd

# Short time limits, so that the idle and silent clients are ended within the run.
start_brixd endings "server_timeout 3000
server_timeout2 3000
server_cnx_timeout2 2000
handshake_timeout 2000"
"$build/bench/load_bench" endings "$plix_port" "$relay_port" "$pki" "$brixd_pid" "$PWD/endings/console.log" \
  "$endings" "$i2c" || status=$?
stop_brixd
exit "${status:-0}"
