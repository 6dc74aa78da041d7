#!/usr/bin/env bash
# Renders the dashboard's PNG icons and favicon.ico from assets/web/favicon.svg
# with headless chromium. Run it again whenever the mark changes; the results
# are committed.
set -euo pipefail
cd "$(dirname "$0")/.."
out=assets/web
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
svg=$(base64 -w0 "$out/favicon.svg")

render() {  # size, padding percent (maskable icons keep the mark in the safe zone), file
  local size=$1 pad=$2 file=$3 bg=transparent
  if [ "$pad" != 0 ]; then bg="#16181d"; fi
  cat >"$work/page.html" <<HTML
<!doctype html><html><head><style>
html,body{margin:0;width:${size}px;height:${size}px;overflow:hidden;background:${bg}}
img{display:block;width:calc(100% - ${pad}% * 2);height:calc(100% - ${pad}% * 2);margin:${pad}%}
</style></head><body><img src="data:image/svg+xml;base64,${svg}"></body></html>
HTML
  local sandbox=()
  if [ "$(id -u)" -eq 0 ]; then sandbox=(--no-sandbox); fi
  chromium --headless --disable-gpu "${sandbox[@]}" --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$work/profile" --hide-scrollbars \
    --force-device-scale-factor=1 --force-dark-mode --default-background-color=00000000 --window-size="$size,$size" \
    --screenshot="$file" "file://$work/page.html" >/dev/null 2>&1
}

render 180 0 "$out/apple-touch-icon.png"
render 192 0 "$out/icon-192.png"
render 512 0 "$out/icon-512.png"
render 512 10 "$out/icon-512-maskable.png"
for s in 16 32 48; do render "$s" 0 "$work/ico-$s.png"; done

# An ICO whose entries are PNG images (valid since the format's 2006 revision).
/usr/bin/python3 - "$work" "$out/favicon.ico" <<'PY'
import struct, sys
work, target = sys.argv[1], sys.argv[2]
images = [open(f"{work}/ico-{s}.png", "rb").read() for s in (16, 32, 48)]
head = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
entries = b""
for size, data in zip((16, 32, 48), images):
    entries += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
open(target, "wb").write(head + entries + b"".join(images))
PY
