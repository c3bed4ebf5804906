#!/bin/sh
# Makes the test PKI in DIR: a root CA, a server certificate for localhost/127.0.0.1
# whose key is encrypted with the pass phrase "vimbor" (and the same with RSA keys:
# server-rsa.pem, and server-dns.pem with the name only), client certificates for alice,
# bob and nobody (keys encrypted the same way, and plain *-plain.pem copies), a rogue
# CA with a client certificate for alice and a server certificate for localhost that
# the root does not know (and rogue-certs/, the rogue CA as a hashed CA directory),
# host-*.pem server certificates that name the host in one way each (IP or DNS
# entries, common name), an intermediate CA under the root with a client certificate
# for carol (carol.pem holds carol's certificate, then the intermediate's), and
# revocation lists: root.crl (the root revokes nothing), root-revokes-inter.crl (the
# root revokes the intermediate), inter.crl (the intermediate revokes nothing), and the
# files of the whole chain, chain.crl (root.crl and inter.crl) and
# chain-revokes-inter.crl (root-revokes-inter.crl and inter.crl); cas.pem holds the
# root and the intermediate. mallory.pem is a client certificate under the root whose
# CN holds control characters: CR LF, a made-up session line, ESC [31m and the C1
# control U+009B (CSI) in UTF-8.
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
q() { "$@" >/dev/null 2>&1 || { echo "make_pki: failed: $*" >&2; "$@"; exit 1; }; }

ca() {  # ca NAME CN
  q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1key.pem" \
    -out "$1.pem" -days 365 -subj "/CN=$2" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign
}

leaf() {  # leaf NAME CN ISSUER EXT [KEY-OPTIONS]
  # shellcheck disable=SC2086
  q openssl req -newkey ${5:-ec -pkeyopt ec_paramgen_curve:P-256} -nodes -keyout "$1-plain.pem" \
    -out "$1.csr" -subj "/CN=$2"
  printf '%s\n' "$4" > "$1.ext"
  q openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3key.pem" -CAcreateserial -days 365 \
    -out "$1.pem" -extfile "$1.ext"
  q openssl pkey -in "$1-plain.pem" -aes256 -passout pass:vimbor -out "$1key.pem"
  rm -f "$1.csr" "$1.ext"
}

ca root "Test Root"
ca rogue "Rogue Root"
leaf server localhost root "subjectAltName=DNS:localhost,DNS:ip6-localhost,IP:127.0.0.1,IP:::1
extendedKeyUsage=serverAuth"
# RSA server keys, once for localhost/127.0.0.1 and once for the name alone (host-name
# checks).
leaf server-rsa localhost root "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
extendedKeyUsage=serverAuth" "rsa:2048"
leaf server-dns localhost root "subjectAltName=DNS:localhost
extendedKeyUsage=serverAuth" "rsa:2048"
# Host-name checks: server certificates on the server-rsa key (also as <name>key.pem
# and <name>-plain.pem) that name the host in one way each.
named() {  # named NAME CN EXT
  q openssl req -new -key server-rsa-plain.pem -out "$1.csr" -subj "/CN=$2"
  printf '%s\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  q openssl x509 -req -in "$1.csr" -CA root.pem -CAkey rootkey.pem -CAcreateserial -days 365 \
    -out "$1.pem" -extfile "$1.ext"
  cp server-rsakey.pem "$1key.pem"
  cp server-rsa-plain.pem "$1-plain.pem"
  rm -f "$1.csr" "$1.ext"
}
named host-ip "Test Server" "subjectAltName=IP:127.0.0.1"
named host-dns "Test Server" "subjectAltName=DNS:localhost"
named host-cn-ip 127.0.0.1 ""
named host-cn-dns localhost ""
named host-cn-other other.example ""
named host-ip-other 127.0.0.1 "subjectAltName=IP:10.0.0.5"
named host-dns-other localhost "subjectAltName=DNS:other.example"
named host-dns-cn-ip 127.0.0.1 "subjectAltName=DNS:localhost"
named host-ip6 "Test Server" "subjectAltName=IP:::1"
named host-ip6-other ::1 "subjectAltName=IP:2001:db8::1"
named host-cn-ip6 ::1 ""
for who in alice bob nobody; do
  leaf "$who" "$who" root "extendedKeyUsage=clientAuth"
done
leaf rogue-alice alice rogue "extendedKeyUsage=clientAuth"
leaf rogue-server localhost rogue "subjectAltName=DNS:localhost,IP:127.0.0.1
extendedKeyUsage=serverAuth"
mkdir -p rogue-certs
cp rogue.pem "rogue-certs/$(openssl x509 -hash -noout -in rogue.pem).0"

leaf inter "Test Intermediate" root "basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign"
cp inter-plain.pem interkey.pem
leaf carol carol inter "extendedKeyUsage=clientAuth"
cat inter.pem >> carol.pem

crl() {  # crl CA OUT [REVOKED]
  rm -rf "crl-$1" && mkdir "crl-$1"
  : > "crl-$1/index.txt"
  echo 01 > "crl-$1/crlnumber"
  printf '[ ca ]\ndefault_ca = c\n[ c ]\ndatabase = crl-%s/index.txt\ncrlnumber = crl-%s/crlnumber\ndefault_md = sha256\ndefault_crl_days = 3\n' \
    "$1" "$1" > "crl-$1/ca.cnf"
  if [ $# -gt 2 ]; then
    q openssl ca -config "crl-$1/ca.cnf" -cert "$1.pem" -keyfile "$1key.pem" -revoke "$3"
  fi
  q openssl ca -config "crl-$1/ca.cnf" -cert "$1.pem" -keyfile "$1key.pem" -gencrl -out "$2"
  rm -rf "crl-$1"
}
crl root root-revokes-inter.crl inter.pem
crl root root.crl
crl inter inter.crl
cat root.crl inter.crl > chain.crl
cat root-revokes-inter.crl inter.crl > chain-revokes-inter.crl
cat root.pem inter.pem > cas.pem
q openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout mallory-plain.pem -out mallory.csr -utf8 \
  -subj "$(printf '/CN=mallory\r\nPLIX session #999 (sid) opened\033[31m\302\233x')"
printf 'extendedKeyUsage=clientAuth\n' > mallory.ext
q openssl x509 -req -in mallory.csr -CA root.pem -CAkey rootkey.pem -CAcreateserial -days 3 -out mallory.pem \
  -extfile mallory.ext
q openssl pkey -in mallory-plain.pem -aes256 -passout pass:vimbor -out mallorykey.pem
rm -f mallory.csr mallory.ext
