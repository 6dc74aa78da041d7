#!/usr/bin/env python3
"""Phones that read an episode through the proxy at their own pace, or
pause, measured on the built binary.

    python3 bench/proxy_slow_phone.py build/quillfen [--size BYTES] [--slow-seconds S]

A fast publisher answers a 20 MB episode with its Content-Length. Three
phones, each asking for an uncached episode of its own at once:
  - one reads at 64 KB/s for 150 s, then as fast as it can;
  - one reads the first 2 MB, pauses 30 s, then reads fast;
  - one reads the first 2 MB, pauses 10 s, then reads fast.
For each, the bytes received are printed beside the bytes expected and
whether they are the publisher's, byte for byte. Timed figures live here,
not in the tests.
"""
import http.server
import socket
import sys
import threading
import time

from proxy_slow_head import phone_handler, serve, start_phone_daemon  # beside this file

BINARY = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("--") else "build/quillfen"
SIZE = int(sys.argv[sys.argv.index("--size") + 1]) if "--size" in sys.argv else 20_000_000
SLOW_SECONDS = float(sys.argv[sys.argv.index("--slow-seconds") + 1]) if "--slow-seconds" in sys.argv else 150.0
AUDIO = bytes((i * 31 + i // 4093) % 251 for i in range(SIZE))


class Publisher(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "audio/mpeg")
        self.send_header("Content-Length", str(SIZE))
        self.end_headers()
        try:
            for at in range(0, SIZE, 1 << 20):
                self.wfile.write(AUDIO[at:at + (1 << 20)])
        except OSError:
            pass


def read_phone(port, episode, rate=None, slow_for=0.0, pause_after=None, pause=0.0):
    """GET the episode's audio and read it: at `rate` bytes a second for
    `slow_for` seconds, or pausing `pause` seconds after `pause_after`
    bytes, then fast. Returns (status line, body bytes)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=300)
    s.sendall(("GET /proxy/episodes/%s/audio HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % episode).encode())
    got = bytearray()
    head = None
    length = None
    started = time.monotonic()
    paused = pause_after is None
    piece = 8192
    try:
        while length is None or len(got) < length:
            slow = rate is not None and time.monotonic() - started < slow_for
            chunk = s.recv(piece if slow else 1 << 20)
            if not chunk:
                break
            got += chunk
            if head is None and b"\r\n\r\n" in got:
                end = got.index(b"\r\n\r\n")
                head = bytes(got[:end]).decode("latin-1")
                del got[:end + 4]
                for line in head.split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value.strip())
            if not paused and len(got) >= pause_after:
                paused = True
                time.sleep(pause)
            if slow:
                # Paced on the whole run, so a late wake-up does not slow it further.
                ahead = len(got) / rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
    except OSError:
        pass
    finally:
        s.close()
    status = head.split("\r\n", 1)[0] if head else "(no answer)"
    return status, bytes(got)


def main():
    _, publisher_url = serve(Publisher)
    _, phone_url = serve(phone_handler(publisher_url))
    proc, port, tmp = start_phone_daemon(BINARY, phone_url)
    cases = [
        ("64 KB/s for %.0f s, then fast" % SLOW_SECONDS, "slow-phone", dict(rate=64_000, slow_for=SLOW_SECONDS)),
        ("pause of 30 s after 2 MB", "pause-30", dict(pause_after=2_000_000, pause=30.0)),
        ("pause of 10 s after 2 MB", "pause-10", dict(pause_after=2_000_000, pause=10.0)),
    ]
    results = {}
    try:
        def run(name, episode, pace):
            started = time.monotonic()
            status, body = read_phone(port, episode, **pace)
            results[name] = (status, body, time.monotonic() - started)

        threads = [threading.Thread(target=run, args=c) for c in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        proc.terminate()
        proc.wait(30)
        tmp.cleanup()
    print("episode of %d bytes through the proxy" % SIZE)
    print("%-32s %-16s %12s %12s %6s %8s" % ("phone", "status", "received", "expected", "same", "seconds"))
    for name, _, _ in cases:
        status, body, seconds = results[name]
        print("%-32s %-16s %12d %12d %6s %8.1f" % (name, status[:16], len(body), SIZE,
                                                 "yes" if body == AUDIO else "no", seconds))


if __name__ == "__main__":
    main()
