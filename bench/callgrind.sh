#!/usr/bin/env bash
# Instructions counted by callgrind, which do not move with the machine's load as a
# wall clock does: brixd's instructions per PLIX script on an I2C slot next to a bare
# TLS 1.2 echo's per round trip (each server in a process of its own), and the remote
# virtual reader library's per APDU (the client process, on an I2C slot of a brixd
# running natively, so without the PC/SC hop). Each is split into the program's own
# code and OpenSSL, with the top functions of both. Start-up, handshakes and a
# warm-up are left out: the counters are zeroed before the measured loop and dumped
# after it. With root and no pcscd running, pcsc-lite's client library is counted too
# on sesim's card behind pcscd, beside the remote reader.
# Needs valgrind and the targets brixd, plix_bench, bench_apdu_vreader (and
# bench_apdu_pcsc, sesim for the pcsc-lite count):
#   bench/callgrind.sh BUILD [N] [TOP]   (N scripts, round trips and APDUs; 300 by default;
#                                         TOP functions listed per side, 8 by default)
set -euo pipefail
build=$(cd "$1" && pwd)
n=${2:-300}
top=${3:-8}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/pcscd_rig.bash"
valgrind=$(command -v valgrind) || {
  echo "bench: callgrind.sh needs valgrind" >&2
  exit 1
}
vg=("$valgrind" --tool=callgrind)
pids=()
out=$(mktemp -d /tmp/brix-callgrind.XXXXXX)
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT

# split DUMP OWN-OBJECTS LABEL [TOP]: "LABEL total own openssl" per unit, then the lists.
# The library side is OpenSSL unless LIB and SIDE say otherwise.
split() {
  awk -v own="$2" -v units="$n" -v top="${4:-0}" -v label="$3" -v lib="${LIB:-}" -v side="${SIDE:-}" \
    -f "$here/callgrind_split.awk" "$1"
}

echo "== callgrind: $n scripts, echoes and APDUs each (valgrind is slow: a minute or two)"
"$build/bench/plix_bench" "$build/server/brixd" "$n" count "$out" "$valgrind"

# The remote reader: brixd natively with one I2C slot (SEID 1005), the client counted.
sh "$here/../tests/support/make_pki.sh" "$out/pki"
port=$(free_port 18888)
mkdir -p "$out/srv"
cat > "$out/srv/config.txt" <<CFG
is_external_grid no
enable_tls_se no
server_port 127.0.0.1:$port
ca_file $out/pki/root.pem
cert_file $out/pki/server.pem
key_file $out/pki/serverkey.pem
i2c_max_devices 1
i2c_first_adr 5
reader_verbose no
plix_log no
CFG
echo "alice all" > "$out/srv/users.txt"
(cd "$out/srv" && exec env PCSCLITE_CSOCK_NAME=/nonexistent/brix-bench/pcscd.comm "$build/server/brixd" ./) \
  > "$out/brixd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -qs "PLIX server ready" "$out/brixd.log" && break; sleep 0.1; done
cat > "$out/cardconfig.txt" <<CFG
seid 127.0.0.1:$port/1005
ca $out/pki/root.pem
cert $out/pki/alice.pem
key $out/pki/alicekey.pem
CFG
BRIX_CARDCONFIG="$out/cardconfig.txt" "${vg[@]}" --callgrind-out-file="$out/vreader.out" \
  --log-file="$out/vreader.log" "$build/bench/bench_apdu_vreader" "127.0.0.1:$port/1005" "$n" > /dev/null || {
  echo "bench: the remote reader failed under callgrind" >&2
  tail -5 "$out/brixd.log" "$out/vreader.log" >&2
  exit 1
}

pcsc=""
if [ "$(id -u)" = 0 ] && ! pidof pcscd > /dev/null && [ -x "$build/bench/bench_apdu_pcsc" ] &&
  [ -x "$build/sesim/sesim" ]; then
  (
    pcscd_rig_start "$build" $'name bench01\ndata 80CA0101 48656C6C6F\n' > /dev/null
    "${vg[@]}" --callgrind-out-file="$out/pcsc.out" --log-file="$out/pcsc.log" \
      "$build/bench/bench_apdu_pcsc" "Virtual PCD 00 00" "$n" > /dev/null
  ) && pcsc=$(split "$out/pcsc.out.1" 'libpcsclite|bench_apdu_pcsc' pcsc)
fi

# The relay: brixd under callgrind relaying TLS 1.3 connections to sesim's TLS
# application behind pcscd, counted per connection (its ClientHello, the power-on path,
# the records both ways and the session's end). The secure element does the TLS; the
# library side here is pcsc-lite's client, which carries every APDU.
relay=""
relay_aid=A000000001544C53
relay_psk=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF
if [ "$(id -u)" = 0 ] && ! pidof pcscd > /dev/null && [ -x "$build/bench/relay_bench" ] &&
  [ -x "$build/sesim/sesim" ]; then
  (
    pcscd_rig_start "$build" "name tls01
tls_applet $relay_aid
tls_psk $relay_psk
" > /dev/null
    rport=$(free_port 18889)
    rig_relay_config "$rport" "$relay_aid" "plix_log no"
    "${vg[@]}" --callgrind-out-file="$out/relay.out" --log-file="$out/relay.log" \
      "$build/server/brixd" ./config/ > "$out/relay-brixd.log" 2>&1 &
    relay_pid=$!
    pcscd_rig_pids+=("$relay_pid")
    rig_wait_for "Sorvane server ready" "$out/relay-brixd.log" || {
      echo "bench: the relay did not start under callgrind" >&2
      tail -5 "$out/relay-brixd.log" >&2
      exit 1
    }
    "$build/bench/relay_bench" count "$rport" tls01 "$relay_psk" "$n" "$relay_pid" > /dev/null || {
      echo "bench: the relay failed under callgrind" >&2
      tail -5 "$out/relay-brixd.log" >&2
      exit 1
    }
  ) && relay=yes
fi

plix=$(split "$out/plix.out.1" '/brixd$' plix)
echo=$(split "$out/echo.out.1" 'plix_bench$' echo)
vreader=$(split "$out/vreader.out.1" 'libvreader|bench_apdu_vreader' vreader)
relay_line=""
[ -n "$relay" ] && relay_line=$(LIB=libpcsclite SIDE=pcsc-lite split "$out/relay.out.1" '/brixd$' relay)
printf '%s\n%s\n%s\n%s\n%s\n' "$plix" "$echo" "$vreader" "$pcsc" "$relay_line" | awk '
  $1 == "plix" { p = $2; po = $3; ps = $4 }
  $1 == "echo" { e = $2; eo = $3; es = $4 }
  $1 == "vreader" { v = $2; vo = $3; vs = $4 }
  $1 == "pcsc" { c = $2 }
  $1 == "relay" { r = $2; ro = $3; rp = $4 }
  END {
    printf "== instructions (Ir) per unit          total     own  OpenSSL\n"
    printf "   PLIX script, brixd              %9d %7d %8d\n", p, po, ps
    printf "   bare TLS 1.2 echo round trip    %9d %7d %8d\n", e, eo, es
    printf "   remote reader APDU, client      %9d %7d %8d\n", v, vo, vs
    if (c != "") printf "   pcsc-lite APDU, client          %9d\n", c
    if (r != "") printf "   relay connection, brixd         %9d %7d %8d (pcsc-lite)\n", r, ro, rp
    # Each target of the current round beside its figure before the round (2026-12-14).
    printf "== count: PLIX script / echo %.2f x in all (target <= 1.15; 1.26 before this round)\n", p / e
    printf "   count: brixd own code %d per script (target <= 2000; 3484 before this round)\n", po
    printf "   count: remote reader library own code %d per APDU", vo
    if (c != "") printf " (%.2f x pcsc-lite'"'"'s client, %d; target <= 1.20; 1.59 before this round)", vo / c, c
    printf "\n"
    if (r != "") printf "   count: relay own code %d per connection, pcsc-lite %d (first counted 2027-01-04: 60937)\n", ro, rp
  }'

echo "== top functions per script of brixd"
split "$out/plix.out.1" '/brixd$' plix "$top" | tail -n +2
echo "== top functions per APDU of the remote reader client"
split "$out/vreader.out.1" 'libvreader|bench_apdu_vreader' vreader "$top" | tail -n +2
if [ -n "$relay" ]; then
  echo "== top functions per connection of the relay"
  LIB=libpcsclite SIDE=pcsc-lite split "$out/relay.out.1" '/brixd$' relay "$top" | tail -n +2
fi
