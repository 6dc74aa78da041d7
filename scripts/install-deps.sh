#!/usr/bin/env bash
# Installs every Debian package quillfen needs to build, test and run.
# Idempotent: when everything is present it only checks and exits quietly.
set -euo pipefail

PACKAGES=(
  g++ make cmake ninja-build pkg-config git ccache
  libsqlite3-dev sqlite3
  nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev
  libspdlog-dev libfmt-dev libpugixml-dev
  libssl-dev openssl libicu-dev libhowardhinnant-date-dev
  libstatgrab-dev libqrcodegencpp-dev libncurses-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg e2fsprogs strace tmux ncurses-term
  libchromaprint-tools espeak-ng
  python3 python3-numpy python3-onnx
  libbrotli-dev libzstd-dev
  chromium python3-websocket
  nginx
)

missing=()
for p in "${PACKAGES[@]}"; do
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

if [ ${#missing[@]} -ne 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # A fresh machine has empty package lists; refresh them once before installing.
  if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial || true)" ] || ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/tmp/quillfen-apt.log 2>&1; then
    $SUDO apt-get update -q >/tmp/quillfen-apt-update.log 2>&1 || { cat /tmp/quillfen-apt-update.log; exit 1; }
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/tmp/quillfen-apt.log 2>&1 || { cat /tmp/quillfen-apt.log; exit 1; }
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
    >/tmp/quillfen-npm.log 2>&1 || { cat /tmp/quillfen-npm.log; exit 1; }
fi
