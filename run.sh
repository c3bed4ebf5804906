#!/usr/bin/env bash
# Entry script: ./run.sh setup | build | test | tsan | demo | package
set -euo pipefail
cd "$(dirname "$0")"

# What configuring the tree needs, and so all that the demo needs.
DEMO_PACKAGES=(
  build-essential cmake pkg-config g++ openssl libssl-dev
  libpcsclite-dev libudev-dev libwolfssl-dev libedit-dev libsystemd-dev libcpp-httplib-dev
)
# Everything: the tests, the window program and the Debian packages.
PACKAGES=(
  "${DEMO_PACKAGES[@]}"
  pcscd vsmartcard-vpcd
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  umockdev opensc pcsc-tools haproxy
  qt6-base-dev qt6-qpa-plugins xvfb
  dpkg-dev debhelper lintian systemd nodejs clang-format
  python3-prometheus-client python3-pyscard chromium
  curl iproute2
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

setup() {  # setup [package...]: the given Debian packages, or all of PACKAGES
  local wanted=("$@")
  [ ${#wanted[@]} -gt 0 ] || wanted=("${PACKAGES[@]}")
  # Debian's own name for ::1, which the IPv6 tests reach by name.
  if ! grep -qw ip6-localhost /etc/hosts 2>/dev/null; then
    echo "::1 ip6-localhost ip6-loopback" | as_root tee -a /etc/hosts >/dev/null || true
  fi
  local missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

build_dir() {  # build_dir DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIX_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}

build() { build_dir build; }

run_tests() {  # run_tests DIR
  (cd "$1" && ctest --output-on-failure -j"$(nproc)" --timeout 600)
}

test_all() {
  setup
  build
  run_tests build
  echo "== Again with AddressSanitizer and UndefinedBehaviorSanitizer =="
  build_dir build-asan -DBRIX_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$PWD/tests/gui/lsan.supp" run_tests build-asan
  tsan_tests
}

# The concurrent end-to-end tests under ThreadSanitizer: PLIX sessions sharing and
# taking over slots (SHUTDOWN), relay sessions, shutdown with open sessions, reloads
# (SIGHUP) under running sessions, the virtual reader library on many session threads,
# the fault tests, the window's many-threads printing, and the status documents read
# while sessions of both services run: the tests labelled tsan (LABELS tsan, TSAN or
# TSAN_SUITES of brix_test in tests/). Only their targets are built; the servers they
# start are instrumented too and write their reports to the same folder, which must
# stay empty.
TSAN_TARGETS=(brixd brix_console_lib sesim plix_server_test relay_unit_test relay_e2e_test core_test
  console_server_test vreader_api_test vreader_console_readers_test console_faults_test pcscd_faults_test
  main_window_test status_server_test server_daemon_test)

tsan_tests() {
  echo "== The concurrent tests with ThreadSanitizer =="
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIX_SANITIZE=thread >/dev/null
  cmake --build build-tsan -j"$(nproc)" --target "${TSAN_TARGETS[@]}"
  local reports
  reports=$(mktemp -d)
  local status=0
  TSAN_OPTIONS="log_path=$reports/tsan suppressions=$PWD/tests/tsan.supp" \
    bash -c 'cd build-tsan && ctest --output-on-failure -j"$(nproc)" --timeout 600 -L tsan' || status=1
  if compgen -G "$reports/tsan.*" >/dev/null; then
    cat "$reports"/tsan.*
    echo "ThreadSanitizer reported the races above" >&2
    status=1
  fi
  rm -rf "$reports"
  return "$status"
}

package() {  # the Debian packages, in build/deb/
  setup
  packaging/debs.sh build/deb
}

# The demo runs two programs: only they are built, without the tests.
demo() {
  setup "${DEMO_PACKAGES[@]}"
  echo "== Building sesim and brix_console_lib only (in build-demo, tests off)"
  cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIX_BUILD_TESTS=OFF >/dev/null
  cmake --build build-demo -j"$(nproc)" --target sesim brix_console_lib
  exec ./demo/demo.sh "$PWD/build-demo"
}

case "${1:-}" in
  setup) setup ;;
  build) setup; build ;;
  test) test_all ;;
  tsan) setup; tsan_tests ;;
  demo) demo ;;
  package) package ;;
  *) echo "usage: $0 setup|build|test|tsan|demo|package" >&2; exit 2 ;;
esac
