#!/usr/bin/env bash
# The reference peer against OpenSSL, both ways and in both key-exchange modes: its
# client against openssl s_server (PSK, then a certificate it verifies against the
# CA file), its server against openssl s_client (PSK, then a certificate that
# s_client verifies). Exit 77 (skipped) without python3-cryptography or openssl.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
peer="$here/tls13peer.py"
command -v openssl >/dev/null && python3 -c 'import cryptography' 2>/dev/null || {
  echo "skipped: needs openssl and python3-cryptography"; exit 77; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
psk=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
fail=0
check() {  # check NAME OUTPUT PATTERN
  if grep -q "$3" <<<"$2"; then echo "ok: $1"; else echo "FAILED: $1"; echo "$2"; fail=1; fi
}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj /CN=localhost -days 2 2>/dev/null

s_server() {  # s_server PORT ARGS...: waits until it listens
  local port=$1; shift
  mkfifo "$work/in.$port"
  openssl s_server -accept "127.0.0.1:$port" -groups P-256 -ciphersuites TLS_AES_128_GCM_SHA256 -num_tickets 0 \
    -naccept 1 -www "$@" <"$work/in.$port" >"$work/s_server.$port" 2>&1 &
  pids+=($!)
  exec {fd}>"$work/in.$port"
  for _ in $(seq 50); do grep -q ACCEPT "$work/s_server.$port" && break; sleep 0.1; done
}

port=$(free_port)
s_server "$port" -nocert -psk "$psk" -psk_identity Client_identity
out=$(timeout 20 python3 "$peer" client 127.0.0.1 "$port" --psk "$psk" 2>&1)
check "reference client, PSK, against openssl s_server" "$out" "answer: b'HTTP/1.0 200 ok"

port=$(free_port)
s_server "$port" -cert "$work/cert.pem" -key "$work/key.pem"
out=$(timeout 20 python3 "$peer" client 127.0.0.1 "$port" --cafile "$work/cert.pem" 2>&1)
check "reference client, certificate, against openssl s_server" "$out" "answer: b'HTTP/1.0 200 ok"

srv() {  # srv PORT ARGS... -> runs the reference server in the background
  local port=$1; shift
  timeout 30 python3 "$peer" server "$port" --ready "$work/ready.$port" "$@" >"$work/peer.$port" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -e "$work/ready.$port" ] && break; sleep 0.1; done
}
port=$(free_port)
srv "$port" --psk "$psk"
out=$( (printf 'GET /\r\n'; sleep 2) | timeout 20 openssl s_client -connect "127.0.0.1:$port" -psk "$psk" \
  -psk_identity Client_identity -groups P-256 -ciphersuites TLS_AES_128_GCM_SHA256 -quiet 2>&1)
check "openssl s_client, PSK, against the reference server" "$out" "Welcome on board"

port=$(free_port)
srv "$port" --cert "$work/cert.pem" --key "$work/key.pem"
out=$( (printf 'GET /\r\n'; sleep 2) | timeout 20 openssl s_client -connect "127.0.0.1:$port" -CAfile "$work/cert.pem" \
  -verify_return_error -groups P-256 -ciphersuites TLS_AES_128_GCM_SHA256 -brief 2>&1)
check "openssl s_client, certificate verified, against the reference server" "$out" "Welcome on board"
check "openssl s_client verified the CertificateVerify and chain" "$out" "Verification: OK"
exit $fail
