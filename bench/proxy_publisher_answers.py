#!/usr/bin/env python3
"""Publisher answers of any size, coding or framing, and the proxy's disk,
measured on the built binary.

    python3 bench/proxy_publisher_answers.py build/quillfen [huge|silent|disk|framing ...]

- huge: 140 episodes whose publisher announces 5,000,000,000 bytes and
  sends 8 KiB/s, one reader each; /api/host every 3 s for 50 s.
- silent: 1,000 episodes on a publisher that accepts and never answers
  (retryCount 0, readIdleTimeoutMs 5000, connectTimeoutMs 200), one reader
  each.
- disk: diskBudgetBytes 1 GiB, 20 neverCache relays and 10 fills of 200 MB
  at once; the daemon's disk (its open files, unlinked ones included, and
  the cache folder; not the jobs' work folders) sampled throughout.
- framing: a gzip-coded answer, and Content-Length too short and too long
  beside chunked, each read twice.

Each figure is printed beside its bound. Timed bounds live here, not in
the tests.
"""
import hashlib
import http.client
import json
import os
import socket
import sys
import threading
import time

from proxy_parked_readers import serve
from proxy_silent_publishers import probe
from proxy_slow_head import phone_handler, start_phone_daemon

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/quillfen"
WHICH = sys.argv[2:] or ["huge", "silent", "disk", "framing"]
MIB = 1024 * 1024


def row(name, ours, bound, unit=""):
    ratio = ours / bound if bound else float("inf")
    print("%-58s %10s%s  (bound %s%s, ratio %.2f)" % (name, ours, unit, bound, unit, ratio))


def policy(tmp, **changes):
    p = {"enabled": True, "connectTimeoutMs": 1200, "readIdleTimeoutMs": 15000, "retryCount": 2,
         "retryBackoffMs": 300, "holdHours": 24, "maxAgeHours": 168, "diskBudgetBytes": 10737418240,
         "prefetch": {"upNext": False, "playlists": False, "downloadRules": False},
         "prefetchPlaylistIds": [], "overrides": {}}
    p.update(changes)
    with open(os.path.join(tmp.name, "data", "proxy-settings.json"), "w") as f:
        json.dump(p, f, indent=2)


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class Sampler:
    """Samples f() every `every` seconds; keeps the largest value."""

    def __init__(self, f, every=0.1):
        self.most, self.stop = 0, threading.Event()
        self.f = f
        self.t = threading.Thread(target=self.run, args=(every,), daemon=True)
        self.t.start()

    def run(self, every):
        while not self.stop.is_set():
            try:
                self.most = max(self.most, self.f())
            except OSError:
                pass
            time.sleep(every)

    def end(self):
        self.stop.set()
        self.t.join()
        return self.most


class RawPublisher:
    """One thread per connection; `answer(conn, path)` writes the answer."""

    def __init__(self, answer):
        self.answer = answer
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(2048)
        self.accepted = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def url(self):
        return "http://127.0.0.1:%d" % self.sock.getsockname()[1]

    def accept(self):
        while True:
            conn, _ = self.sock.accept()
            self.accepted += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                got = conn.recv(65536)
                if not got:
                    return
                head += got
            path = head.split(b" ")[1].decode()
            self.answer(conn, path)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass


def audio_of(path, size):
    seed = hashlib.sha256(path.encode()).digest()
    block = (seed * (65536 // len(seed)))
    return (block * (size // len(block) + 1))[:size]


def daemon(publisher_url, **changes):
    _, phone_url = serve(phone_handler(publisher_url))
    proc, port, tmp = start_phone_daemon(BINARY, phone_url)
    policy(tmp, **changes)
    return proc, port, tmp


def huge():
    def answer(conn, path):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 5000000000\r\n\r\n")
        piece = b"\0" * 1024
        while True:
            conn.sendall(piece)
            time.sleep(1024 / 8192)

    pub = RawPublisher(answer)
    proc, port, tmp = daemon(pub.url())
    try:
        time.sleep(2)
        threads = Sampler(lambda: threads_of(proc.pid))
        results = []
        lock = threading.Lock()

        def reader(i):
            status, got = 0, 0
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                c.request("GET", "/proxy/episodes/huge-%d/audio" % i)
                r = c.getresponse()
                status = r.status
                until = time.monotonic() + 50
                while time.monotonic() < until:
                    piece = r.read(4096)
                    if not piece:
                        break
                    got += len(piece)
                c.close()
            except OSError:
                pass
            with lock:
                results.append((status, got))

        ts = [threading.Thread(target=reader, args=(i,), daemon=True) for i in range(140)]
        for t in ts:
            t.start()
        worst, failed, count = probe(port, 50, every=3, within=2.0)
        for t in ts:
            t.join(90)
        most = threads.end()
        given = sum(1 for s, g in results if (s == 200 and g > 0) or s >= 400)
        print("huge: readers with relayed bytes %d, with an error status %d, with nothing %d"
              % (sum(1 for s, g in results if s == 200 and g > 0), sum(1 for s, _ in results if s >= 400),
                 140 - given))
        row("huge: /api/host slowest of %d probes" % count, round(worst, 3), 2.0, " s")
        print("%-58s %10d   (bound 0)" % ("huge: /api/host probes over 2 s or unanswered", failed))
        row("huge: the daemon's threads at most", most, 400)
        row("huge: readers given bytes or an error status", given, 140)
    finally:
        proc.terminate()
        proc.wait(30)


def silent():
    def answer(conn, path):
        while conn.recv(65536):
            pass

    pub = RawPublisher(lambda conn, path: answer(conn, path))
    # The publisher holds the request unanswered: its head is never read
    # to its end, so hold from the accept.
    proc, port, tmp = daemon(pub.url(), retryCount=0, readIdleTimeoutMs=5000, connectTimeoutMs=200)
    try:
        time.sleep(2)
        threads = Sampler(lambda: threads_of(proc.pid))
        answers = []
        lock = threading.Lock()
        start = time.monotonic()

        def reader(i):
            status, retry = 0, None
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=90)
                c.request("GET", "/proxy/episodes/silent-%d/audio" % i)
                r = c.getresponse()
                status, retry = r.status, r.getheader("Retry-After")
                r.read()
            except OSError:
                pass
            with lock:
                answers.append((time.monotonic() - start, status, retry))

        ts = [threading.Thread(target=reader, args=(i,), daemon=True) for i in range(1000)]
        for t in ts:
            t.start()
        worst, failed, count = probe(port, 35, every=0.5, within=2.0)
        for t in ts:
            t.join(90)
        most = threads.end()
        good = [a for a in answers if a[1] == 502 or (a[1] == 503 and a[2])]
        latest = max((a[0] for a in good), default=float("inf"))
        kinds = {}
        for _, s, r in answers:
            kinds[(s, bool(r))] = kinds.get((s, bool(r)), 0) + 1
        print("silent: answers %s" % ", ".join("%d%s x %d" % (s, " with Retry-After" if r else "", n)
                                               for (s, r), n in sorted(kinds.items())))
        row("silent: the daemon's threads at most", most, 400)
        row("silent: readers answered 502 or 503 with Retry-After", len(good), 1000)
        row("silent: latest such answer", round(latest, 1), 30, " s")
        row("silent: /api/host slowest of %d probes" % count, round(worst, 3), 2.0, " s")
    finally:
        proc.terminate()
        proc.wait(30)


def disk_of(pid, cache_dir, work_dir):
    """Bytes the daemon holds: its open regular files (unlinked included)
    outside the jobs' folders, and the cache folder's files."""
    seen, total = set(), 0
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
            st = os.stat(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if not target.startswith("/") or (target.startswith(work_dir) and "/proxy/" not in target):
            continue
        if (st.st_dev, st.st_ino) in seen or not os.path.isfile(os.path.join(fd_dir, fd)):
            continue
        seen.add((st.st_dev, st.st_ino))
        total += st.st_blocks * 512
    for root, _, files in os.walk(cache_dir):
        for name in files:
            try:
                st = os.stat(os.path.join(root, name))
            except OSError:
                continue
            if (st.st_dev, st.st_ino) not in seen:
                seen.add((st.st_dev, st.st_ino))
                total += st.st_blocks * 512
    return total


def cache_bytes(cache_dir):
    total = 0
    for root, _, files in os.walk(cache_dir):
        for name in files:
            if name.endswith(".audio"):
                total += os.stat(os.path.join(root, name)).st_blocks * 512
    return total


def disk():
    size = 200 * 1000 * 1000

    def answer(conn, path):
        body = audio_of(path, 4 * MIB)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: %d\r\n\r\n" % size)
        sent = 0
        while sent < size:
            n = min(len(body), size - sent)
            conn.sendall(body[:n])
            sent += n

    pub = RawPublisher(answer)
    overrides = {"episode:relay-%d" % i: {"mode": "neverCache"} for i in range(20)}
    budget = 1024 * MIB
    proc, port, tmp = daemon(pub.url(), diskBudgetBytes=budget, overrides=overrides, readIdleTimeoutMs=60000)
    work = os.path.join(tmp.name, "work")
    cache = os.path.join(work, "proxy")
    try:
        time.sleep(2)
        held = Sampler(lambda: disk_of(proc.pid, cache, work), every=0.2)
        results = []
        lock = threading.Lock()

        def reader(name, pace):
            status, got = 0, 0
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
                c.request("GET", "/proxy/episodes/%s/audio" % name)
                r = c.getresponse()
                status = r.status
                while True:
                    piece = r.read(256 * 1024)
                    if not piece:
                        break
                    got += len(piece)
                    if pace:
                        time.sleep(pace)
                c.close()
            except OSError:
                pass
            with lock:
                results.append((name, status, got))

        # The relays' phones read at about 20 MB/s, the fills' as fast as
        # they can.
        ts = [threading.Thread(target=reader, args=("relay-%d" % i, 0.0125), daemon=True) for i in range(20)]
        ts += [threading.Thread(target=reader, args=("fill-%d" % i, 0), daemon=True) for i in range(10)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(600)
        time.sleep(3)  # the fills' commits and sweeps
        most = held.end()
        whole = sum(1 for _, s, g in results if s == 200 and g == size)
        clear = sum(1 for _, s, _ in results if s >= 400)
        print("disk: readers whole %d, with an error status %d, short %d" % (whole, clear, 30 - whole - clear))
        row("disk: the daemon's disk at most (MiB)", round(most / MIB, 1), (budget + 64 * MIB) // MIB)
        row("disk: the cache at the end (MiB)", round(cache_bytes(cache) / MIB, 1), budget // MIB)
        row("disk: readers given their whole bytes or a clear status", whole + clear, 30)
    finally:
        proc.terminate()
        proc.wait(30)


def framing():
    audio = audio_of("framing", 1_694_281)

    def chunked(body):
        out = []
        for at in range(0, len(body), 16384):
            piece = body[at:at + 16384]
            out.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
        return b"".join(out) + b"0\r\n\r\n"

    def answer(conn, path):
        head = b"HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nConnection: close\r\n"
        if "coded" in path:
            conn.sendall(head + b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(audio) + audio)
        else:
            announced = len(audio) // 2 if "short" in path else len(audio) * 2
            conn.sendall(head + b"Content-Length: %d\r\nTransfer-Encoding: chunked\r\n\r\n" % announced + chunked(audio))

    pub = RawPublisher(answer)
    proc, port, tmp = daemon(pub.url())
    try:
        time.sleep(2)
        right = 0
        for read in (1, 2):
            for name in ("coded", "short", "long"):
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                c.request("GET", "/proxy/episodes/%s/audio" % name)
                r = c.getresponse()
                body = r.read()
                length = r.getheader("Content-Length")
                if name == "coded":
                    ok = r.status == 502 and body == b'{"error":"publisher audio is content-coded"}'
                else:
                    ok = r.status == 200 and body == audio and (length is None or int(length) == len(audio))
                right += ok
                print("framing: read %d of %-5s -> %d, %d bytes, Content-Length %s: %s"
                      % (read, name, r.status, len(body), length, "right" if ok else "WRONG"))
                time.sleep(1)
        row("framing: reads answered rightly", right, 6)
    finally:
        proc.terminate()
        proc.wait(30)


if __name__ == "__main__":
    for name in WHICH:
        {"huge": huge, "silent": silent, "disk": disk, "framing": framing}[name]()
