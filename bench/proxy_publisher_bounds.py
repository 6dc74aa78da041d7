#!/usr/bin/env python3
"""Publisher work on the built binary, beside the bounds it must keep.

    python3 bench/proxy_publisher_bounds.py build/quillfen [trickling] [chunked] [silent] [holder]

trickling: 140 episodes whose publisher sends a 200 head announcing the
  clip's length, then one byte every 9 s (under the 15 s idle time-out), one
  reader each; /api/host every 3 s for 50 s. Printed: the slowest probe
  beside 2 s, the readers that got their head, and when the readers' bodies
  ended beside the body floor's window (30 s from the head, plus a 10 s
  margin).
chunked: the same with answers of no announced length, in chunks.
silent: 1,000 episodes on a publisher that accepts and never answers
  (retryCount 0, readIdleTimeoutMs 5000, connectTimeoutMs 200), one reader
  each. Printed: the daemon's most threads beside 400, the latest reader
  answer beside 30 s, what they were answered, and the slowest /api/host
  beside 2 s.
holder: the same silent publisher and policy with 2 x nproc busy loops
  running: a holder, then 3 readers once the publisher has the holder's
  connection, 5 rounds. Printed: the answers beside the 502 each must get,
  and the earliest answer beside each reader's own bound.

Each scenario first measures /api/host with nothing else running (the
reference), in the same run. Timed bounds live here, not in the tests.
"""
import http.client
import json
import multiprocessing
import os
import signal
import socket
import sys
import threading
import time

from proxy_parked_readers import serve
from proxy_slow_head import phone_handler, probe, start_phone_daemon

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
BINARY = ARGS[0] if ARGS and "/" in ARGS[0] else "build/quillfen"
SCENARIOS = [a for a in ARGS if a in ("trickling", "chunked", "silent", "holder")] or [
    "trickling", "chunked", "silent", "holder"]
HOST_BOUND = 2.0
FLOOR_WINDOW = 30.0


class Publisher:
    """Takes every connection; `silent` never writes a byte, otherwise it
    sends a head announcing SIZE bytes (`chunked`: no length, in chunks)
    and then a byte every `every` s."""

    SIZE = 1_000_000

    def __init__(self, silent, every=9.0, chunked=False):
        self.silent, self.every, self.chunked = silent, every, chunked
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.lock = threading.Lock()
        self.accepted = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def url(self):
        return "http://127.0.0.1:%d" % self.sock.getsockname()[1]

    def accept(self):
        while True:
            conn, _ = self.sock.accept()
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self.hold, args=(conn,), daemon=True, name="pub").start()

    def hold(self, conn):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                got = conn.recv(65536)
                if not got:
                    return
                head += got
            if not self.silent:
                if self.chunked:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nTransfer-Encoding: chunked\r\n\r\n")
                else:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: %d\r\n\r\n"
                                 % self.SIZE)
                conn.settimeout(self.every)
                while True:
                    try:
                        if not conn.recv(1):
                            return
                    except socket.timeout:
                        conn.sendall(b"1\r\nx\r\n" if self.chunked else b"x")
            while conn.recv(65536):
                pass
        except OSError:
            pass
        finally:
            conn.close()


def set_policy(tmp, **values):
    policy = {"enabled": True, "connectTimeoutMs": 1200, "readIdleTimeoutMs": 15000, "retryCount": 2,
              "retryBackoffMs": 300, "holdHours": 24, "maxAgeHours": 168, "diskBudgetBytes": 10737418240,
              "prefetch": {"upNext": True, "playlists": True, "downloadRules": True},
              "prefetchPlaylistIds": [], "overrides": {}}
    policy.update(values)
    with open(os.path.join(tmp.name, "data", "proxy-settings.json"), "w") as f:
        f.write(json.dumps(policy, indent=2))


def reference(port):
    out = []
    stop = threading.Event()
    t = threading.Thread(target=probe, args=(port, stop, out, 0.1))
    t.start()
    time.sleep(3)
    stop.set()
    t.join()
    return max(took for took, _ in out)


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def row(name, ours, bound, unit=""):
    ratio = ours / bound if bound else float("inf")
    print("%-56s %9s%s  (bound %s%s, ratio %.2f)" % (name, ours, unit, bound, unit, ratio))


def get(port, path, timeout):
    """(status, body, seconds to the head, seconds to the body's end)."""
    started = time.monotonic()
    status, body, head_at = 0, b"", None
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.request("GET", path)
        r = c.getresponse()
        status, head_at = r.status, time.monotonic() - started
        try:
            body = r.read()
        except (OSError, http.client.HTTPException):
            pass
        c.close()
    except (OSError, http.client.HTTPException) as e:
        body = str(e).encode()
    return status, body, head_at, time.monotonic() - started


def daemon(publisher):
    _, phone_url = serve(phone_handler(publisher.url()))
    proc, port, tmp = start_phone_daemon(BINARY, phone_url)
    time.sleep(2)  # the prefetch task's first pass and the samplers settle
    return proc, port, tmp


def trickling(chunked=False):
    publisher = Publisher(silent=False, every=9.0, chunked=chunked)
    proc, port, tmp = daemon(publisher)
    try:
        ref = reference(port)
        n = 140
        answers = [None] * n

        def reader(i):
            answers[i] = get(port, "/proxy/episodes/trickle-%d/audio" % i, 120)

        readers = [threading.Thread(target=reader, args=(i,), daemon=True) for i in range(n)]
        for t in readers:
            t.start()
        out, stop = [], threading.Event()
        prober = threading.Thread(target=probe, args=(port, stop, out, 3.0))
        prober.start()
        time.sleep(50)
        stop.set()
        prober.join()
        for t in readers:
            t.join(60)
        heads = [a for a in answers if a and a[0] == 200]
        ends = [a[3] for a in heads]
        print("%s: %d episodes, a byte every 9 s after the head%s; publisher connections %d"
              % ("chunked" if chunked else "trickling", n, " (no length announced, in chunks)" if chunked else "",
                 publisher.accepted))
        print("reference: slowest /api/host with no readers %.3f s" % ref)
        row("/api/host every 3 s for 50 s: slowest answer", round(max(t for t, _ in out), 3), HOST_BOUND, " s")
        print("%-56s %9d   (bound 0)" % ("/api/host: probes without an answer", sum(1 for _, ok in out if not ok)))
        print("%-56s %9d   (bound %d)" % ("readers that got their head", len(heads), n))
        if ends:
            row("readers: latest end of a body", round(max(ends), 1), FLOOR_WINDOW + 10, " s")
            print("%-56s %9.1f s" % ("readers: earliest end of a body", min(ends)))
            print("%-56s %9d   (bound 0)" % ("bodies that came whole", sum(1 for a in heads if len(a[1]) == Publisher.SIZE)))
    finally:
        proc.terminate()
        proc.wait(30)


SILENT_POLICY = {"retryCount": 0, "readIdleTimeoutMs": 5000, "connectTimeoutMs": 200}


def silent():
    publisher = Publisher(silent=True)
    proc, port, tmp = daemon(publisher)
    try:
        set_policy(tmp, **SILENT_POLICY)
        ref = reference(port)
        idle_threads = threads_of(proc.pid)
        n = 1000
        answers = [None] * n

        def reader(i):
            answers[i] = get(port, "/proxy/episodes/silent-%d/audio" % i, 90)

        readers = [threading.Thread(target=reader, args=(i,), daemon=True) for i in range(n)]
        out, stop = [], threading.Event()
        prober = threading.Thread(target=probe, args=(port, stop, out, 0.5))
        most = [idle_threads]

        def sample():
            while not stop.is_set():
                most[0] = max(most[0], threads_of(proc.pid))
                stop.wait(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        prober.start()
        for t in readers:
            t.start()
        for t in readers:
            t.join(120)
        stop.set()
        prober.join()
        sampler.join()
        kinds = {}
        for a in answers:
            key = (a[0], a[1][:60]) if a else (0, b"none")
            kinds[key] = kinds.get(key, 0) + 1
        print("silent: %d episodes; publisher connections %d" % (n, publisher.accepted))
        for (status, body), k in sorted(kinds.items()):
            print("readers: %d x %d %s" % (k, status, body.decode(errors="replace")))
        print("reference: slowest /api/host with no readers %.3f s; threads when idle %d" % (ref, idle_threads))
        row("daemon threads: most at once", most[0], 400)
        row("readers: latest answer", round(max(a[3] for a in answers if a), 1), 30.0, " s")
        row("/api/host every 0.5 s: slowest answer", round(max(t for t, _ in out), 3), HOST_BOUND, " s")
        print("%-56s %9d   (bound 0)" % ("/api/host: probes without an answer", sum(1 for _, ok in out if not ok)))
    finally:
        proc.terminate()
        proc.wait(30)


def holder():
    publisher = Publisher(silent=True)
    proc, port, tmp = daemon(publisher)
    loops = []
    try:
        set_policy(tmp, **SILENT_POLICY)
        ref = reference(port)
        bound = 0.2 + 5.0
        for _ in range(2 * multiprocessing.cpu_count()):
            pid = os.fork()
            if pid == 0:
                while True:
                    pass
            loops.append(pid)
        good, rounds, earliest = 0, 5, float("inf")
        for r in range(rounds):
            answers = [None] * 4
            asked = publisher.accepted

            def ask(i, path="/proxy/episodes/round-%d/audio" % r):
                answers[i] = get(port, path, 60)

            threads = [threading.Thread(target=ask, args=(0,))]
            threads[0].start()
            while publisher.accepted == asked:
                time.sleep(0.01)
            for i in range(1, 4):
                threads.append(threading.Thread(target=ask, args=(i,)))
                threads[-1].start()
            for t in threads:
                t.join()
            ok = all(a[0] == 502 and a[1] == b'{"error":"publisher unavailable"}' for a in answers)
            good += ok
            earliest = min([earliest] + [a[3] for a in answers])
            print("round %d: %s" % (r + 1, ", ".join("%d in %.2f s" % (a[0], a[3]) for a in answers)))
        print("holder: silent publisher, a holder and 3 readers, %d busy loops; reference /api/host %.3f s"
              % (len(loops), ref))
        print("%-56s %9d   (bound %d)" % ("rounds where all 4 got 502 publisher unavailable", good, rounds))
        row("earliest answer of the 4 (the holder's bound)", round(earliest, 2), bound, " s")
    finally:
        for pid in loops:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        proc.terminate()
        proc.wait(30)


def main():
    for name in SCENARIOS:
        {"trickling": trickling, "chunked": lambda: trickling(chunked=True), "silent": silent,
         "holder": holder}[name]()


if __name__ == "__main__":
    main()
