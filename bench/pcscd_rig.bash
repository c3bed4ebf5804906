# Sourced by the benchmark scripts that need a card behind pcscd: a work folder that is
# removed at exit, a pcscd with sesim behind its vpcd driver, and a free port finder.
#   pcscd_rig_start BUILD SESIM_CONFIG_TEXT   (the current folder becomes the work folder)
#   rig_relay_config PORT AID [SETTING...]     (config/ of a brixd serving only the relay)
#   rig_wait_for TEXT LOG                      (until brixd's LOG says TEXT, 30 s at most)
#   free_port FIRST

pcscd_rig_pids=()
pcscd_rig_cleanup() {
  for p in "${pcscd_rig_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${pcscd_rig_work:-}" ] && rm -rf "$pcscd_rig_work"
}

# Starts a background program and stops it at exit.
rig_spawn() {
  "$@" &
  pcscd_rig_pids+=($!)
}

pcscd_rig_start() {
  local build=$1 config=$2 reader="Virtual PCD 00 00"
  if [ "$(id -u)" != 0 ]; then
    echo "bench: this benchmark starts pcscd and needs root" >&2
    exit 1
  fi
  if pidof pcscd >/dev/null; then
    echo "bench: a pcscd is already running; stop it or wait for it to end" >&2
    exit 1
  fi
  pcscd_rig_work=$(mktemp -d /tmp/brix-bench.XXXXXX)
  trap pcscd_rig_cleanup EXIT
  cd "$pcscd_rig_work"
  printf '%s' "$config" > sesim.conf
  rig_spawn /usr/sbin/pcscd --foreground > pcscd.log 2>&1
  sleep 0.5
  rig_spawn "$build/sesim/sesim" --config sesim.conf --vpcd > sesim.log 2>&1
  for _ in $(seq 100); do
    "$build/bench/bench_apdu_pcsc" "$reader" 1 >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "bench: pcscd shows no card in $reader" >&2
  exit 1
}

free_port() {
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  echo "$port"
}

# config/ of a brixd that serves only the relay, on 127.0.0.1:PORT: the first PC/SC slot
# is SEID 0, and its SEN file names the TLS application AID as tls01. Further settings
# (whole lines) follow the fixed ones.
rig_relay_config() {
  local port=$1 aid=$2
  shift 2
  mkdir -p config
  {
    printf '%s\n' "is_external_grid no" "enable_plix no" "enable_tls_se yes" "server_port2 127.0.0.1:$port" \
      "double_wait_time 0" "trace_dir $pcscd_rig_work/" "reader_verbose no" "$@"
  } > config/config.txt
  echo "tls01 $aid" > config/sen_0.txt
}

rig_wait_for() {
  local text=$1 log=$2
  for _ in $(seq 300); do grep -qs "$text" "$log" && return 0; sleep 0.1; done
  return 1
}
