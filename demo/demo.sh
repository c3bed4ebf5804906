#!/usr/bin/env bash
# The console server on the sample configuration: grid and I2C slots, services off.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$here/../config-sample/demo" "$work/config"
cd "$work"
"$build/core/brix_console_lib" ./config/ &
pid=$!
sleep 3
kill -INT "$pid"
wait "$pid"
