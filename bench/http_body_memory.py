#!/usr/bin/env python3
"""Memory the daemon keeps after bursts of large request bodies, on the built
binary, with its allocator settings and, as the reference measured in the
same run, with glibc's defaults (QUILLFEN_MALLOC_DEFAULTS=1, a switch only
this bench uses).

    python3 bench/http_body_memory.py build/quillfen [storm] [unlock] [--bodies N] [--runs N]

storm: idle RSS, then about 900 whole 2 MiB bodies to POST /api/jobs, 8 at
a time, from clients that reset, close or half-close once their body is
sent; RSS 10 s after the last one, beside idle (bound: within 60 MB).
unlock: 40 unsigned clients posting 2 MiB bodies to /unlock off loopback
(--listen [::ffff:127.0.0.2]:P --require-token) for 10 s, the peak RSS of
each of --runs runs (bound 80 MB). Resident memory is VmRSS, sampled every
20 ms.
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_memory_probe as probe  # noqa: E402

MIB = 1024 * 1024
LIMIT = 2 * MIB


def args():
    binary, wanted, bodies, runs = "build/quillfen", set(), 900, 5
    rest = sys.argv[1:]
    i = 0
    while i < len(rest):
        a = rest[i]
        if a == "--bodies":
            bodies = int(rest[i + 1])
            i += 1
        elif a == "--runs":
            runs = int(rest[i + 1])
            i += 1
        elif a in ("storm", "unlock"):
            wanted.add(a)
        else:
            binary = a
        i += 1
    return binary, wanted or {"storm", "unlock"}, bodies, runs


def start(defaults, off_loopback=False):
    if defaults:
        os.environ["QUILLFEN_MALLOC_DEFAULTS"] = "1"
    try:
        return probe.Daemon(off_loopback=off_loopback)
    finally:
        os.environ.pop("QUILLFEN_MALLOC_DEFAULTS", None)


def settled_rss(d, seconds=2.0):
    time.sleep(seconds)
    return d.rss_mb()


def send_one(d, body, how):
    """One whole body; then the client resets, closes or half-closes."""
    try:
        s = d.connect()
        s.sendall(d.head("POST", "/api/jobs", "Content-Length: %d\r\n" % len(body)) + body)
        if how == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif how == "half-close":
            s.shutdown(socket.SHUT_WR)
            probe.read_to_end(s, 30.0)
        s.close()
        return True
    except OSError:
        return False


def storm(defaults, bodies):
    d = start(defaults)
    idle = settled_rss(d)
    d.sample()
    body = b'{"pad":"' + b"p" * (LIMIT - 10) + b'"}'
    assert len(body) == LIMIT
    ways = ("reset", "close", "half-close")
    counter = iter(range(bodies))
    lock = threading.Lock()
    sent = [0]

    def client():
        while True:
            with lock:
                n = next(counter, None)
            if n is None:
                return
            if send_one(d, body, ways[n % len(ways)]):
                with lock:
                    sent[0] += 1

    threads = [threading.Thread(target=client) for _ in range(8)]
    started = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.time() - started
    time.sleep(10.0)
    after = d.rss_mb()
    peak = d.end_sample()
    alive = probe.status_of(d.get("/api/host"))
    code, _, _ = d.stop()
    return {"idle": idle, "peak": peak, "after": after, "sent": sent[0], "took": took, "alive": alive, "exit": code}


def unlock(defaults):
    d = start(defaults, off_loopback=True)
    idle = settled_rss(d)
    d.sample()
    body = b'{"token":"' + b"t" * (LIMIT - 13) + b'"}'
    statuses, lock = [], threading.Lock()
    until = time.time() + 10.0

    def client():
        while time.time() < until:
            probe.post(d, "/unlock", body, statuses, lock)

    threads = [threading.Thread(target=client) for _ in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = d.end_sample()
    code, _, _ = d.stop()
    counts = {st: statuses.count(st) for st in set(statuses)}
    return {"idle": idle, "peak": peak, "answers": counts, "exit": code}


def main():
    binary, wanted, bodies, runs = args()
    probe.BINARY = binary
    if "storm" in wanted:
        for defaults in (False, True):
            r = storm(defaults, bodies)
            name = "glibc defaults (reference)" if defaults else "ours"
            kept = r["after"] - r["idle"]
            print("storm, %s: %d x 2 MiB to /api/jobs, 8 at a time, clients reset/close/half-close, in %.1f s; "
                  "RSS idle %.1f MB, peak %.1f MB, 10 s after %.1f MB: kept %.1f MB over idle (bound 60 MB, "
                  "ratio %.2f); /api/host then %s; exit %d"
                  % (name, r["sent"], r["took"], r["idle"], r["peak"], r["after"], kept, probe.ratio(kept, 60.0),
                     r["alive"], r["exit"]))
    if "unlock" in wanted:
        for defaults in (False, True):
            name = "glibc defaults (reference)" if defaults else "ours"
            peaks = []
            for i in range(runs):
                r = unlock(defaults)
                peaks.append(r["peak"])
                print("  unlock run %d, %s: RSS idle %.1f MB, peak %.1f MB; answers %s; exit %d"
                      % (i + 1, name, r["idle"], r["peak"], r["answers"], r["exit"]))
            over = sum(1 for p in peaks if p > 80.0)
            print("unlock, %s: 40 unsigned clients, 2 MiB bodies to /unlock off loopback for 10 s, %d runs: peak "
                  "RSS worst %.1f MB, median %.1f MB (bound 80 MB, ratio %.2f); over the bound in %d of %d"
                  % (name, runs, max(peaks), sorted(peaks)[len(peaks) // 2], probe.ratio(max(peaks), 80.0), over,
                     runs))


if __name__ == "__main__":
    main()
