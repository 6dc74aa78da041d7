#!/usr/bin/env python3
"""Many distinct episodes whose publisher takes every connection and never
answers, one reader each, measured on the built binary with the default
proxy policy (a wait bound of about 50 s).

    python3 bench/proxy_silent_publishers.py build/quillfen [--episodes N] [--seconds S]

140 readers (one per episode) ask at once; the publisher accepts and says
nothing. Over 60 s, /api/host is probed every 250 ms (each probe may wait
up to 30 s). Printed: the slowest /api/host answer and the probes that got
none, beside the 2 s bound, the same probe's slowest answer with no readers
(the reference, measured first in the same run), the latest reader answer
beside the wait bound plus 10 s, what the readers were answered, and the
publisher connections taken. Timed bounds live here, not in the tests.
"""
import http.client
import json
import socket
import sys
import threading
import time

from proxy_parked_readers import serve
from proxy_slow_head import phone_handler, start_phone_daemon

BINARY = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("--") else "build/quillfen"
EPISODES = int(sys.argv[sys.argv.index("--episodes") + 1]) if "--episodes" in sys.argv else 140
SECONDS = float(sys.argv[sys.argv.index("--seconds") + 1]) if "--seconds" in sys.argv else 60.0
# The default policy: three attempts of connect (1.2 s) and silence (15 s),
# and the waits of 0.6 s and 1.2 s between them.
WAIT_BOUND = 3 * (1.2 + 15.0) + 0.6 + 1.2
HOST_BOUND = 2.0


class SilentPublisher:
    """Takes every connection and never writes a byte; holds it until the
    peer closes it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.lock = threading.Lock()
        self.accepted = 0
        self.open = 0
        self.most_open = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def url(self):
        return "http://127.0.0.1:%d" % self.sock.getsockname()[1]

    def accept(self):
        while True:
            conn, _ = self.sock.accept()
            with self.lock:
                self.accepted += 1
                self.open += 1
                self.most_open = max(self.most_open, self.open)
            threading.Thread(target=self.hold, args=(conn,), daemon=True).start()

    def hold(self, conn):
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
        conn.close()
        with self.lock:
            self.open -= 1


def probe(port, seconds, every=0.25, within=None):
    """/api/host every `every` s for `seconds`: (worst answer time, probes
    without an answer or, with `within`, answered later than that, probes)."""
    worst, failed, count = 0.0, 0, 0
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        started = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("GET", "/api/host")
            ok = c.getresponse().status == 200
            c.close()
        except OSError:
            ok = False
        took = time.monotonic() - started
        count += 1
        if ok:
            worst = max(worst, took)
        if not ok or (within is not None and took > within):
            failed += 1
        time.sleep(max(0.0, every - took))
    return worst, failed, count


def row(name, ours, bound, unit=""):
    ratio = ours / bound if bound else float("inf")
    print("%-52s %8s%s  (bound %s%s, ratio %.2f)" % (name, ours, unit, bound, unit, ratio))


def main():
    silent = SilentPublisher()
    _, phone_url = serve(phone_handler(silent.url()))
    proc, port, tmp = start_phone_daemon(BINARY, phone_url)
    try:
        time.sleep(2)  # the prefetch task's first pass and the samplers settle
        ref_worst, ref_failed, _ = probe(port, 5)

        answers = []
        lock = threading.Lock()
        start = time.monotonic()

        def reader(i):
            status, body = 0, b""
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_BOUND + 60)
                c.request("GET", "/proxy/episodes/silent-%d/audio" % i)
                r = c.getresponse()
                status, body = r.status, r.read()
            except OSError as e:
                body = str(e).encode()
            with lock:
                answers.append((time.monotonic() - start, status, body[:60]))

        threads = [threading.Thread(target=reader, args=(i,), daemon=True) for i in range(EPISODES)]
        for t in threads:
            t.start()
        worst, failed, count = probe(port, SECONDS)
        for t in threads:
            t.join(WAIT_BOUND + 90)

        kinds = {}
        for _, status, body in answers:
            kinds[(status, body)] = kinds.get((status, body), 0) + 1
        for (status, body), n in sorted(kinds.items()):
            print("readers: %d x %d %s" % (n, status, body.decode(errors="replace")))
        print("readers answered %d of %d; publisher connections taken %d (most open at once %d)"
              % (sum(1 for _, s, _ in answers if s), EPISODES, silent.accepted, silent.most_open))
        print("reference: slowest /api/host with no readers %.3f s (%d probes without an answer)"
              % (ref_worst, ref_failed))
        row("/api/host: slowest answer over %d probes" % count, round(worst, 3), HOST_BOUND, " s")
        print("%-52s %8d   (bound 0)" % ("/api/host: probes without an answer", failed))
        latest = max((t for t, s, _ in answers if s), default=float("inf"))
        row("readers: latest answer", round(latest, 1), round(WAIT_BOUND + 10, 1), " s")
    finally:
        proc.terminate()
        proc.wait(30)


if __name__ == "__main__":
    main()
