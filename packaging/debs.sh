#!/usr/bin/env bash
# Builds the Debian packages (debian/) with dpkg-buildpackage in a copy of the source
# tree, so that debhelper's files stay out of the work tree: the .deb files, the
# .buildinfo and the .changes land in OUT.
#   packaging/debs.sh OUT
set -euo pipefail
out=${1:?usage: packaging/debs.sh OUT}
source=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
tree=$out/brix-src
rm -rf "$tree"
mkdir -p "$tree"
tar -C "$source" --exclude=./.git --exclude='./build*' --exclude='./obj-*' --exclude=./debian/tmp \
  --exclude=./debian/.debhelper -cf - . | tar -C "$tree" -xf -
(cd "$tree" && dpkg-buildpackage -b -us -uc -j"$(nproc)") >"$out/dpkg-buildpackage.log" 2>&1 || {
  tail -n 60 "$out/dpkg-buildpackage.log" >&2
  echo "dpkg-buildpackage failed: $out/dpkg-buildpackage.log" >&2
  exit 1
}
rm -rf "$tree"
ls "$out"/*.deb
