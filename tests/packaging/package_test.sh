#!/usr/bin/env bash
# Builds the Debian package from a finished build tree, unpacks it into a scratch root
# and starts the installed brixd from the installed files: the unit's program, the
# configuration under /etc/brix and the libraries the package carries.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d /tmp/brix-package.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/brix_*.deb)
root=$work/root
dpkg-deb -x "$deb" "$root"

arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
for f in usr/bin/brixd usr/bin/brix_console_lib usr/bin/sesim usr/bin/sign usr/bin/serialprobe usr/bin/vrell \
         "usr/lib/$arch/libvreader.so" "usr/lib/$arch/brix/pcsc-dropin/libpcsclite.so.1" \
         usr/lib/systemd/system/brixd.service etc/brix/config.txt etc/brix/users.txt \
         usr/share/doc/brix/README.md usr/share/doc/brix/examples/brixd/config.txt; do
  [ -e "$root/$f" ] || fail "the package lacks /$f"
done
# Nothing of the build tree or the tests travels with the package.
if dpkg-deb -c "$deb" | grep -E '_test|/build|gtest|bench' ; then fail "test or build files in the package"; fi

control=$(dpkg-deb -I "$deb")
grep -q '^ Depends:.*libpcsclite1' <<<"$control" || fail "Depends lacks libpcsclite1"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/brix/config.txt || fail "config.txt is no conffile"

unit=$root/usr/lib/systemd/system/brixd.service
grep -qx 'ExecStart=/usr/bin/brixd /etc/brix/' "$unit" || fail "unit: $(grep ExecStart "$unit")"
grep -q '^After=.*pcscd.service' "$unit" || fail "unit does not start after pcscd"
grep -qx 'StateDirectory=brix' "$unit" || fail "unit has no state directory"
grep -qx 'WorkingDirectory=/var/lib/brix' "$unit" || fail "unit does not run in its state directory"
[ -z "$(readelf -d "$root/usr/bin/brixd" | grep -E 'RPATH|RUNPATH' || true)" ] || fail "brixd keeps a build path"

# The installed brixd, run as the unit runs it: the installed configuration directory
# (with PLIX turned on over a test PKI in its state directory) and nothing from the build.
state=$work/state
mkdir -p "$state"
bash "$source/tests/support/make_pki.sh" "$state" >/dev/null
cp -r "$root/etc/brix" "$work/etc-brix"
port=18443
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
sed -i -e 's/^enable_plix no/enable_plix yes/' -e "s/^server_port .*/server_port 127.0.0.1:$port/" "$work/etc-brix/config.txt"
(cd "$state" && exec env PCSCLITE_CSOCK_NAME=/nonexistent/brix-tests/pcscd.comm \
  "$root/usr/bin/brixd" "$work/etc-brix/" >"$work/brixd.log" 2>&1) &
server=$!
for _ in $(seq 100); do grep -q "PLIX server ready" "$work/brixd.log" && break; sleep 0.1; done
grep -q "PLIX server ready on port 127.0.0.1:$port" "$work/brixd.log" || { cat "$work/brixd.log"; fail "installed brixd did not start"; }
reply=$(printf 'BEGIN pkg\r\nGET-VERSION APPEND\r\nQUIT\r\nEND\r\n' |
  timeout 20 openssl s_client -quiet -connect "127.0.0.1:$port" -CAfile "$state/root.pem" \
    -cert "$state/alice.pem" -key "$state/alice-plain.pem" 2>/dev/null || true)
grep -q '+002 001 0.3' <<<"$reply" && grep -q '+012 002 QUIT' <<<"$reply" || { echo "$reply"; cat "$work/brixd.log"; fail "no PLIX reply from the installed brixd"; }

# The installed console server finds the installed virtual reader library.
LD_LIBRARY_PATH="$root/usr/lib/$arch" ldd "$root/usr/bin/brix_console_lib" | grep -q "$root/usr/lib/$arch/libvreader.so" ||
  fail "brix_console_lib does not load the packaged libvreader.so"
echo "package $(basename "$deb"): OK"
