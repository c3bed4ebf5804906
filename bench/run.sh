#!/usr/bin/env bash
# Runs every benchmark script of this folder:  sudo bench/run.sh BUILD
# and ends with their instruction counts and wall-clock ratios side by side.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
log=$(mktemp /tmp/brix-bench-run.XXXXXX)
trap 'rm -f "$log"' EXIT
# One benchmark that fails does not hide the others: each runs, and the run fails
# at the end naming those that did not finish.
failed=()
for script in "$here"/*.sh; do
  [ "$(basename "$script")" = run.sh ] && continue
  echo "### $(basename "$script")" | tee -a "$log"
  "$script" "$@" 2>&1 | tee -a "$log" || failed+=("$(basename "$script")")
done
echo "### summary: instructions counted by callgrind, then the wall-clock ratios"
grep -E '^== instructions|^   (PLIX script|bare TLS|remote reader APDU|pcsc-lite APDU|relay connection)|^== count:|^   count:' "$log" || true
grep -E ' x the echo| x one session|CPU per script|lock waits in the server|KB per idle session|^== ratio |^== relay / |^== vrell / ' "$log" || true
if [ ${#failed[@]} -gt 0 ]; then
  echo "### failed: ${failed[*]}" >&2
  exit 1
fi
