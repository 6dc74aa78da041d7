#!/usr/bin/env bash
# Installs what is missing, builds quillfen (Release) and runs it with the
# given arguments. A bare run starts the daemon.
#
# What this script says goes to standard error, one line per phase, so that a
# command's result on standard output can still be piped. The package
# manager's and the compiler's output go to log files; on a failure their
# last lines are shown with the log's path.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=build-release
LOG_DIR="$BUILD_DIR/logs"

say() { printf 'quillfen: %s\n' "$*" >&2; }

fail() {
  local what="$1" log="$2"
  say "$what failed:"
  # A compiler's message starts at ninja's "FAILED:" line and can be long;
  # show it from there, else the log's end.
  if grep -q '^FAILED: ' "$log"; then
    sed -n '/^FAILED: /,$p' "$log" | head -n 60 >&2
  else
    tail -n 40 "$log" >&2
  fi
  say "the whole log: $PWD/$log"
  exit 1
}
trap 'say "stopped: the step at line $LINENO of $0 failed"' ERR

say "checking and installing packages"
./scripts/install-deps.sh >&2 || { say "installing packages failed (see the lines above)"; exit 1; }

mkdir -p "$LOG_DIR"

say "configuring"
# ninja runs cmake again by itself when a CMakeLists.txt changes, so a build
# folder that is already set up needs no configure step.
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DQUILLFEN_TESTS=OFF -DQUILLFEN_BENCH=OFF >"$LOG_DIR/configure.log" 2>&1 \
    || fail "configuring" "$LOG_DIR/configure.log"
fi

if [ -x "$BUILD_DIR/quillfen" ]; then
  say "building"
else
  say "building (the first build takes a few minutes)"
fi
BUILD_LOG="$LOG_DIR/build.log"
if [ -t 2 ]; then
  # On a terminal, ninja's progress line is redrawn in place; everything it
  # prints goes to the log.
  set +e
  cmake --build "$BUILD_DIR" --target quillfen 2>&1 | tee "$BUILD_LOG" | {
    width=$(tput cols 2>/dev/null || echo 80)
    shown=0
    while IFS= read -r line; do
      case "$line" in
        \[[0-9]*/[0-9]*\]*)
          printf '\r\033[K%s' "${line:0:$((width - 1))}" >&2
          shown=1 ;;
      esac
    done
    if [ "$shown" -eq 1 ]; then printf '\r\033[K' >&2; fi
  }
  status=${PIPESTATUS[0]}
  set -e
else
  status=0
  cmake --build "$BUILD_DIR" --target quillfen >"$BUILD_LOG" 2>&1 || status=$?
fi
if [ "$status" -ne 0 ]; then
  fail "building" "$BUILD_LOG"
fi

exec "./$BUILD_DIR/quillfen" "$@"
