#!/usr/bin/env bash
# APDU round trips through a remote virtual reader (library, PLIX over TLS 1.2, brixd,
# pcscd, sesim) against the same APDU through pcsc-lite directly on the same sesim,
# both measured in this run. Needs root (pcscd) and a build with the bench targets:
#   cmake --build BUILD --target bench_apdu_pcsc bench_apdu_vreader brixd sesim
#   sudo bench/remote_reader.sh BUILD [COUNT]
set -euo pipefail
build=$(cd "$1" && pwd)
count=${2:-200}
here=$(cd "$(dirname "$0")" && pwd)
reader="Virtual PCD 00 00"

source "$here/pcscd_rig.bash"
pcscd_rig_start "$build" $'name bench01\ndata 80CA0101 48656C6C6F\n'
work=$pcscd_rig_work
sh "$here/../tests/support/make_pki.sh" "$work/pki"

echo "== baseline: pcsc-lite -> pcscd -> sesim ($count APDUs)"
base=$("$build/bench/bench_apdu_pcsc" "$reader" "$count")
echo "   $base  (count, microseconds per round trip)"

port=$(free_port 8888)
mkdir -p config
cat > config/config.txt <<CFG
is_external_grid no
enable_tls_se no
server_port 127.0.0.1:$port
ca_file $work/pki/root.pem
cert_file $work/pki/server-rsa.pem
key_file $work/pki/server-rsakey.pem
trace_dir $work/
i2c_max_devices 1
i2c_first_adr 5
reader_verbose no
plix_log no
sorvane_wait_end_time 100
CFG
echo "alice all" > config/users.txt
rig_spawn "$build/server/brixd" ./config/ > brixd.log 2>&1
for _ in $(seq 100); do grep -q "PLIX server ready" brixd.log && break; sleep 0.1; done

# Slots: the I2C device first (SEIDs 0 and 1005), then the PC/SC reader (SEID 1).
cat > cardconfig.txt <<CFG
seid 127.0.0.1:$port/1
seid 127.0.0.1:$port/1005
ca $work/pki/root.pem
cert $work/pki/alice.pem
key $work/pki/alicekey.pem
CFG
echo "== remote reader: libvreader -> PLIX/TLS -> brixd -> pcscd -> sesim ($count APDUs)"
remote=$(BRIX_CARDCONFIG="$work/cardconfig.txt" "$build/bench/bench_apdu_vreader" "127.0.0.1:$port/1" "$count") || {
  echo "bench: the remote reader failed" >&2
  tail -20 brixd.log >&2
  exit 1
}
echo "   $remote  (count, microseconds per round trip)"

# The same client and server on brixd's I2C slot, which answers at once: what the
# library, PLIX and TLS cost without the PC/SC hop.
echo "== remote reader on an I2C slot: libvreader -> PLIX/TLS -> brixd ($count APDUs)"
plix=$(BRIX_CARDCONFIG="$work/cardconfig.txt" "$build/bench/bench_apdu_vreader" "127.0.0.1:$port/1005" "$count")
echo "   $plix  (count, microseconds per round trip)"

awk -v b="${base#* }" -v r="${remote#* }" -v p="${plix#* }" 'BEGIN {
  printf "== ratio remote / direct: %.2f  (%.1f us more per APDU)\n", r / b, r - b
  printf "   PLIX and TLS alone: %.1f us per APDU, %.1f%% of a remote round trip;\n", p, 100 * p / r
  printf "   the rest is the PC/SC hop (pcscd, vpcd, sesim) that the baseline measures too\n"
}'
