#!/usr/bin/env bash
# Installs the Debian packages quillfen needs. With no argument: what the
# daemon needs to build and run. With --tests: that, and the tools the tests
# and benchmarks use (browser, terminal, tracing, speech fixtures, the
# reference servers and readers the benchmarks compare with).
# Idempotent: when everything is present it only checks and exits quietly.
set -euo pipefail

WITH_TESTS=0
for arg in "$@"; do
  case "$arg" in
    --tests) WITH_TESTS=1 ;;
    *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  g++ make cmake ninja-build pkg-config git ccache
  libsqlite3-dev
  nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev
  libspdlog-dev libfmt-dev libpugixml-dev
  libssl-dev openssl libicu-dev libhowardhinnant-date-dev
  libstatgrab-dev libqrcodegencpp-dev libncurses-dev zlib1g-dev
  libbrotli-dev libzstd-dev
  ffmpeg
)

TEST_PACKAGES=(
  sqlite3
  libgtest-dev libgmock-dev libbenchmark-dev
  e2fsprogs strace tmux ncurses-term curl
  libchromaprint-tools espeak-ng
  python3 python3-numpy python3-onnx python3-websocket
  chromium
  nginx
  rapidjson-dev libsimdjson-dev
)

wanted=("${PACKAGES[@]}")
if [ "$WITH_TESTS" -eq 1 ]; then
  wanted+=("${TEST_PACKAGES[@]}")
fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm builds the speech test program and brings the prebuilt speech library;
# a nodejs that bundles its own npm conflicts with Debian's npm package, so
# only the command is asked for.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

# Installing a server package (nginx, for the benchmarks' reference) would
# start its system service on a machine that runs one: this policy refuses
# every service start for the length of our apt call only.
POLICY=/usr/sbin/policy-rc.d
POLICY_OURS=0
restore_policy() {
  if [ "$POLICY_OURS" -eq 1 ]; then
    $SUDO rm -f "$POLICY"
  fi
}
trap restore_policy EXIT

apt_install() {
  $SUDO apt-get install -y -q --no-install-recommends "$@" >/tmp/quillfen-apt.log 2>&1
}

if [ ${#missing[@]} -ne 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ ! -e "$POLICY" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
    $SUDO chmod 755 "$POLICY"
    POLICY_OURS=1
  fi
  # A fresh machine has empty package lists; refresh them once before installing.
  if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial || true)" ] || ! apt_install "${missing[@]}"; then
    $SUDO apt-get update -q >/tmp/quillfen-apt-update.log 2>&1 || { cat /tmp/quillfen-apt-update.log; exit 1; }
    apt_install "${missing[@]}" || { tail -n 40 /tmp/quillfen-apt.log; echo "the whole log: /tmp/quillfen-apt.log"; exit 1; }
  fi
  # Where systemd runs, the package may still have enabled the service for the
  # next boot; the benchmarks start their own nginx, so the system's stays off.
  if [ -d /run/systemd/system ] && dpkg-query -W -f='${Status}' nginx 2>/dev/null | grep -q "install ok installed"; then
    $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true
  fi
fi

# The speech library (sherpa-onnx's C API with onnxruntime), from its npm
# package; the build copies the two shared libraries beside the programs.
SHERPA_PREFIX="${QUILLFEN_NPM_PREFIX:-/opt/quillfen/npm}"
SHERPA_PACKAGE="sherpa-onnx-linux-x64"
SHERPA_VERSION="2.0.3"
SHERPA_DIR="$SHERPA_PREFIX/node_modules/$SHERPA_PACKAGE"
if ! grep -q "\"version\": *\"$SHERPA_VERSION\"" "$SHERPA_DIR/package.json" 2>/dev/null \
   || [ ! -f "$SHERPA_DIR/libsherpa-onnx-c-api.so" ] || [ ! -f "$SHERPA_DIR/libonnxruntime.so" ]; then
  echo "installing: $SHERPA_PACKAGE@$SHERPA_VERSION"
  $SUDO mkdir -p "$SHERPA_PREFIX"
  $SUDO npm install --no-audit --no-fund --no-save --prefix "$SHERPA_PREFIX" "$SHERPA_PACKAGE@$SHERPA_VERSION" \
    >/tmp/quillfen-npm.log 2>&1 || { tail -n 40 /tmp/quillfen-npm.log; echo "the whole log: /tmp/quillfen-npm.log"; exit 1; }
fi
