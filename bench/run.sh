#!/usr/bin/env bash
# Runs every benchmark script of this folder:  sudo bench/run.sh BUILD
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for script in "$here"/*.sh; do
  [ "$(basename "$script")" = run.sh ] && continue
  echo "### $(basename "$script")"
  "$script" "$@"
done
