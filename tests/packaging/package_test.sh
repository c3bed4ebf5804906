#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage (packaging/debs.sh), checks what each
# one holds and declares, checks the unit with systemd-analyze and the packages with
# lintian, then unpacks them into a scratch root and starts the installed brixd from
# the installed files: the unit's program, the configuration under /etc/brix and the
# libraries the packages carry.
set -euo pipefail
source=$1
work=$(mktemp -d /tmp/brix-package.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# BRIX_DEB_DIR: check the packages that ./run.sh package left there instead of building.
out=${BRIX_DEB_DIR:-$work/out}
[ -n "${BRIX_DEB_DIR:-}" ] || bash "$source/packaging/debs.sh" "$out" >/dev/null || fail "dpkg-buildpackage"
version=$(sed -n 's/^project(brix VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb() { echo "$out/${1}_${version}_$arch.deb"; }
for p in brixd brix-gui libvreader0 brix-tools; do
  [ -f "$(deb $p)" ] || fail "no package $p $version (debian/changelog and CMakeLists.txt must name one version): $(ls "$out")"
done

# What each package holds: a host installs only the packages it needs.
declare -A listing
for p in brixd brix-gui libvreader0 brix-tools; do listing[$p]=$(dpkg-deb -c "$(deb $p)" | awk '{print $6}'); done
while read -r package path; do
  grep -qxF "./$path" <<<"${listing[$package]}" || fail "$package lacks /$path"
done <<EOF
brixd usr/sbin/brixd
brixd usr/sbin/brix_console_lib
brixd usr/sbin/brixctl
brixd usr/bin/senmap
brixd lib/systemd/system/brixd.service
brixd usr/lib/sysusers.d/brixd.conf
brixd usr/share/polkit-1/rules.d/60-brixd-pcscd.rules
brixd etc/brix/config.txt
brixd etc/brix/users.txt
brixd usr/lib/tmpfiles.d/brixd.conf
brixd usr/share/doc/brixd/README.Debian
brixd usr/share/man/man8/brixd.8.gz
brixd usr/share/man/man8/brix_console_lib.8.gz
brixd usr/share/man/man8/brixctl.8.gz
brixd usr/share/man/man5/brix-config.5.gz
brixd usr/share/man/man1/senmap.1.gz
brixd usr/share/doc/brixd/copyright
brixd usr/share/doc/brixd/examples/brixd/config.txt
brixd usr/share/doc/brixd/docs/operator.md.gz
brix-gui usr/bin/brix
brix-gui usr/share/man/man1/brix.1.gz
libvreader0 usr/lib/$multiarch/libvreader.so.0
libvreader0 usr/lib/$multiarch/libvreader.so.$version
libvreader0 usr/lib/$multiarch/brix/pcsc-dropin/libpcsclite.so.1
brix-tools usr/bin/vrell
brix-tools usr/bin/sign
brix-tools usr/bin/serialprobe
brix-tools usr/bin/sesim
brix-tools usr/bin/plix
brix-tools usr/share/man/man1/vrell.1.gz
brix-tools usr/share/man/man1/plix.1.gz
EOF
for p in brixd brix-gui libvreader0 brix-tools; do
  # Nothing of the build tree or the tests travels with the packages (docs/building.md,
  # a guide, does).
  if grep -E '_test|/build[/-]|gtest|bench|obj-' <<<"${listing[$p]}"; then fail "test or build files in $p"; fi
  # Every program comes with its manual page, in the same package.
  for program in $(grep -E '^\./usr/s?bin/.' <<<"${listing[$p]}" | sed 's|.*/||'); do
    grep -qE "^\./usr/share/man/man[18]/$program\.[18]\.gz$" <<<"${listing[$p]}" || fail "$p: $program has no manual page"
  done
done

# Declarations: the headless server pulls in no Qt, the library its ldconfig trigger
# and its versioned SONAME (and never claims pcsc-lite's name), the configuration files
# are kept across upgrades, the user is made before the unit starts.
control() { dpkg-deb --ctrl-tarfile "$(deb "$1")" | tar -xO "./$2"; }
depends=$(dpkg-deb -f "$(deb brixd)" Depends)
grep -qi 'qt' <<<"$depends" && fail "brixd depends on Qt: $depends"
grep -q 'libpcsclite1' <<<"$depends" || fail "brixd does not depend on libpcsclite1: $depends"
# The library's symbols file decides the version its users need: the newest symbol's.
symver=$(awk 'NR > 1 { print $2 }' "$source/debian/libvreader0.symbols" | sort -V | tail -n1)
grep -q "libvreader0 (>= $symver)" <<<"$depends" || fail "brixd does not depend on libvreader0 (>= $symver): $depends"
grep -q libqt6widgets6 <<<"$(dpkg-deb -f "$(deb brix-gui)" Depends)" || fail "brix-gui does not depend on Qt"
grep -qx 'activate-noawait ldconfig' <<<"$(control libvreader0 triggers)" || fail "libvreader0 has no ldconfig trigger"
shlibs=$(control libvreader0 shlibs)
[ "$shlibs" = "libvreader 0 libvreader0 (>= $version)" ] || [ "$shlibs" = "libvreader 0 libvreader0 (>= $symver)" ] ||
  fail "libvreader0 shlibs: $(control libvreader0 shlibs)"
[ "$(control brixd conffiles | sort | tr '\n' ' ')" = "/etc/brix/config.txt /etc/brix/users.txt " ] ||
  fail "brixd conffiles: $(control brixd conffiles)"
# An upgrade from the packages that rotated logs with logrotate removes that rule.
grep -q 'rm_conffile /etc/logrotate.d/brixd' <<<"$(control brixd preinst)" || fail "brixd keeps the old logrotate rule"
# config.txt may hold a pass phrase: 0640 root:brix after installation; purge removes the
# session logs.
grep -q 'chmod 0640 /etc/brix/config.txt' <<<"$(control brixd postinst)" || fail "brixd's postinst leaves config.txt 0644"
grep -q 'rm -rf /var/lib/brix/sessions' <<<"$(control brixd postrm)" || fail "purge leaves the session logs"
postinst=$(control brixd postinst)
sysusers_line=$(grep -n 'systemd-sysusers' <<<"$postinst" | head -n1 | cut -d: -f1)
start_line=$(grep -n "deb-systemd-invoke .*brixd.service" <<<"$postinst" | head -n1 | cut -d: -f1)
[ -n "$sysusers_line" ] && [ -n "$start_line" ] && [ "$sysusers_line" -lt "$start_line" ] ||
  fail "brixd's postinst does not make the user before it starts the unit"

root=$work/root
for p in brixd brix-gui libvreader0 brix-tools; do dpkg-deb -x "$(deb $p)" "$root"; done
grep -qx 'u brix - "brix secure element server" /var/lib/brix' "$root/usr/lib/sysusers.d/brixd.conf" ||
  fail "sysusers: $(cat "$root/usr/lib/sysusers.d/brixd.conf")"
grep -q 'SONAME.*\[libvreader\.so\.0\]' <<<"$(readelf -d "$root/usr/lib/$multiarch/libvreader.so.$version")" ||
  fail "libvreader has no versioned SONAME"
# Hardening of every program: PIE, full RELRO (BIND_NOW), stack protector, FORTIFY.
for program in usr/sbin/brixd usr/sbin/brix_console_lib usr/bin/brix usr/bin/vrell usr/bin/sesim usr/bin/plix; do
  elf=$root/$program
  dynamic=$(readelf -d "$elf")
  symbols=$(nm -D "$elf")
  grep -q 'Type:.*DYN' <<<"$(readelf -h "$elf")" || fail "$program is no PIE"
  grep -q GNU_RELRO <<<"$(readelf -l "$elf")" || fail "$program has no RELRO"
  grep -qE 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$program is not linked with BIND_NOW"
  grep -q __stack_chk_fail <<<"$symbols" || fail "$program has no stack protector"
  grep -qE '__[a-z]+_chk@' <<<"$symbols" || fail "$program is not built with FORTIFY"
  ! grep -qE 'RPATH|RUNPATH' <<<"$dynamic" || fail "$program keeps a build path"
done

# The unit: each directive the service relies on, and systemd's own verdict on it
# (with the program and manual pages taken from the scratch root).
unit=$root/lib/systemd/system/brixd.service
while read -r directive; do
  grep -qxF "$directive" "$unit" || fail "unit lacks '$directive'"
done <<'EOF'
Type=notify
User=brix
ExecStartPre=/usr/sbin/brixd -t /etc/brix/
ExecStart=/usr/sbin/brixd /etc/brix/
ExecReload=/usr/sbin/brixd -t /etc/brix/
ExecReload=/bin/kill -HUP $MAINPID
Restart=on-failure
RestartSec=5s
Wants=network-online.target pcscd.socket
After=network-online.target pcscd.socket
StateDirectory=brix brix/sessions
StateDirectoryMode=0750
RuntimeDirectory=brix
WorkingDirectory=/var/lib/brix
UMask=0077
NoNewPrivileges=yes
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6
CapabilityBoundingSet=
SystemCallFilter=@system-service
ProtectProc=invisible
ProcSubset=pid
PrivateMounts=yes
RemoveIPC=yes
EOF
mkdir "$work/unit"
sed "s|/usr/sbin/brixd|$root/usr/sbin/brixd|g" "$unit" >"$work/unit/brixd.service"
verdict=$(MANPATH=$root/usr/share/man systemd-analyze verify "$work/unit/brixd.service" 2>&1) ||
  fail "systemd-analyze verify: $verdict"
[ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"
# systemd's exposure score of the sandbox (0 is best, 10 worst): 2.0 at most.
exposure=$(systemd-analyze security --offline=true "$work/unit/brixd.service" 2>&1 |
  sed -n 's/.*Overall exposure level for brixd.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no score"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "the unit's exposure is $exposure (more than 2.0)"
grep -qx 'trace_dir /var/lib/brix/sessions/' "$root/etc/brix/config.txt" || fail "trace_dir is not in the state directory"
for f in ca_file cert_file key_file; do
  grep -qx "$f /var/lib/brix/[a-z]*\.pem" "$root/etc/brix/config.txt" || fail "$f is not named in full in the state directory"
done
# No placeholder slot in production, and no APDU trace in the journal.
grep -qx 'i2c_max_devices 0' "$root/etc/brix/config.txt" || fail "the packaged configuration has an I2C placeholder"
grep -qx 'reader_verbose no' "$root/etc/brix/config.txt" || fail "the packaged configuration traces every APDU"
grep -qx 'control_socket /run/brix/control' "$root/etc/brix/config.txt" || fail "the packaged configuration has no control socket"

# The polkit rule, run by JavaScript as polkitd runs it: brix may use pcscd and its
# cards, and the rule decides nothing for anyone or anything else.
verdicts=$(node -e '
  const rules = [];
  const polkit = { addRule: (rule) => rules.push(rule), Result: { YES: "yes" } };
  eval(require("fs").readFileSync(process.argv[1], "utf8"));
  const ask = (id, user) => rules.map((r) => r({ id }, { user })).find((v) => v !== undefined) || "none";
  for (const [id, user] of [["org.debian.pcsc-lite.access_pcsc", "brix"], ["org.debian.pcsc-lite.access_card", "brix"],
                            ["org.debian.pcsc-lite.access_pcsc", "alice"], ["org.freedesktop.login1.reboot", "brix"]])
    console.log(ask(id, user));
' "$root/usr/share/polkit-1/rules.d/60-brixd-pcscd.rules" | tr '\n' ' ') || fail "the polkit rule does not run"
[ "$verdicts" = "yes yes none none " ] || fail "polkit rule verdicts: $verdicts"

# systemd-tmpfiles makes the state directory and removes the session logs written more
# than 30 days ago, and leaves the others alone.
tmp_root=$work/tmpfiles-root
mkdir -p "$tmp_root/var/lib/brix/sessions"
logs=$tmp_root/var/lib/brix/sessions
touch -d '31 days ago' "$logs/plix_log_1.txt" "$logs/sorvane_log_2.txt"
touch -d '29 days ago' "$logs/plix_log_3.txt"
touch "$logs/plix_log_4.txt"
# The user brix exists only where the package was installed: here the files are the
# caller's.
sed 's/ brix brix / - - /' "$root/usr/lib/tmpfiles.d/brixd.conf" >"$work/tmpfiles.conf"
systemd-tmpfiles --clean --root="$tmp_root" "$work/tmpfiles.conf" || fail "systemd-tmpfiles refuses the rules"
[ "$(cd "$logs" && ls | tr '\n' ' ')" = "plix_log_3.txt plix_log_4.txt " ] ||
  fail "systemd-tmpfiles left: $(ls "$logs")"
grep -qx 'd /var/lib/brix 0750 brix brix -' "$root/usr/lib/tmpfiles.d/brixd.conf" ||
  fail "tmpfiles: $(cat "$root/usr/lib/tmpfiles.d/brixd.conf")"

# lintian: no error (its warnings and notes are printed for the record).
lint=$(lintian --fail-on error "$out"/brix_"${version}"_"$arch".changes 2>&1) || { echo "$lint"; fail "lintian"; }
[ -z "$lint" ] || echo "$lint"

# The installed brixd, run as the unit runs it: the installed configuration directory
# (with PLIX turned on over a test PKI in its state directory) and nothing from the build.
state=$work/state
mkdir -p "$state/sessions"
bash "$source/tests/support/make_pki.sh" "$state" >/dev/null
cp -r "$root/etc/brix" "$work/etc-brix"
port=18443
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
sed -i -e 's/^enable_plix no/enable_plix yes/' -e "s/^server_port .*/server_port 127.0.0.1:$port/" \
  -e "s|^trace_dir .*|trace_dir $state/sessions/|" -e "s|^\([a-z_]*_file\) /var/lib/brix/|\1 $state/|" \
  "$work/etc-brix/config.txt"
(cd "$state" && exec env PCSCLITE_CSOCK_NAME=/nonexistent/brix-tests/pcscd.comm \
  "$root/usr/sbin/brixd" "$work/etc-brix/" >"$work/brixd.log" 2>&1) &
server=$!
for _ in $(seq 100); do grep -q "PLIX server ready" "$work/brixd.log" && break; sleep 0.1; done
grep -q "PLIX server ready on port 127.0.0.1:$port" "$work/brixd.log" || { cat "$work/brixd.log"; fail "installed brixd did not start"; }
reply=$(printf 'BEGIN pkg\r\nGET-VERSION APPEND\r\nQUIT\r\nEND\r\n' |
  timeout 20 openssl s_client -quiet -connect "127.0.0.1:$port" -CAfile "$state/root.pem" \
    -cert "$state/alice.pem" -key "$state/alice-plain.pem" 2>/dev/null || true)
grep -q '+002 001 0.3' <<<"$reply" && grep -q '+012 002 QUIT' <<<"$reply" || { echo "$reply"; cat "$work/brixd.log"; fail "no PLIX reply from the installed brixd"; }
for _ in $(seq 50); do compgen -G "$state/sessions/plix_log_*.txt" >/dev/null && break; sleep 0.1; done
compgen -G "$state/sessions/plix_log_*.txt" >/dev/null || fail "no session log in trace_dir"

# The installed console server finds the installed virtual reader library.
grep -q "$root/usr/lib/$multiarch/libvreader.so.0" <<<"$(LD_LIBRARY_PATH="$root/usr/lib/$multiarch" ldd "$root/usr/sbin/brix_console_lib")" ||
  fail "brix_console_lib does not load the packaged libvreader.so.0"
echo "packages $(cd "$out" && ls ./*.deb | grep -v dbgsym | tr '\n' ' '): OK"
