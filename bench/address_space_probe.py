#!/usr/bin/env python3
"""Aborts of the daemon under an address-space limit, on the built binary.

    python3 bench/address_space_probe.py build/quillfen [--runs N] [--chunked-runs N] [case ...]

Cases (all by default):
  heads76   200 connections each sending a POST /api/jobs head with
            Content-Length: 100000 and no CSRF token, under prlimit
            --as=1700MB (--runs runs, default 12);
  heads84   200 POST /api/jobs heads at once with the CSRF token, each
            announcing 2 MiB and sending its body, under the same limit
            (--runs runs);
  chunked   under --as=1300MB, 7 chunked bodies growing in 4 KiB chunks
            and 200 heads as in heads84 (--chunked-runs runs, default 48).
A run counts as an abort when the daemon died of SIGABRT or its output
holds "terminate called" or "Fatal glibc error". After the load each run
checks that GET /api/host answers 200 and that SIGTERM ends the daemon
with exit 0. The bound is no abort in any run.
"""
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_memory_probe as probe  # noqa: E402

MIB = 1024 * 1024
LIMIT = 2 * MIB
ABORT_MARKS = ("terminate called", "Fatal glibc error")


def args():
    binary, wanted, runs, chunked_runs = "build/quillfen", [], 12, 48
    rest = sys.argv[1:]
    i = 0
    while i < len(rest):
        a = rest[i]
        if a == "--runs":
            runs = int(rest[i + 1])
            i += 1
        elif a == "--chunked-runs":
            chunked_runs = int(rest[i + 1])
            i += 1
        elif a in ("heads76", "heads84", "chunked"):
            wanted.append(a)
        else:
            binary = a
        i += 1
    return binary, wanted or ["heads76", "heads84", "chunked"], runs, chunked_runs


def open_all(d, n):
    socks = []
    for _ in range(n):
        try:
            socks.append(d.connect())
        except OSError:
            break
    return socks


def heads76(d):
    head = ("POST /api/jobs HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
            % d.hostport()).encode()
    socks = open_all(d, 200)
    for s in socks:
        try:
            s.sendall(head)
        except OSError:
            pass
    return socks, []


def heads84(d):
    socks = open_all(d, 200)
    for s in socks:
        try:
            s.sendall(d.head("POST", "/api/jobs", "Content-Length: %d\r\n" % LIMIT) + b"x" * 1000)
        except OSError:
            pass
    probe.send_nonblocking(socks, [b"x" * (LIMIT - 1000)] * len(socks), 5.0)
    return socks, []


def chunked(d):
    growing = open_all(d, 7)
    stop = threading.Event()
    piece = b"1000\r\n" + b"c" * 4096 + b"\r\n"

    def grow(s):
        try:
            s.sendall(d.head("POST", "/api/jobs", "Transfer-Encoding: chunked\r\n"))
            while not stop.is_set():
                s.sendall(piece)
                time.sleep(0.005)
        except OSError:
            pass

    threads = [threading.Thread(target=grow, args=(s,), daemon=True) for s in growing]
    for t in threads:
        t.start()
    time.sleep(0.5)
    socks, _ = heads84(d)
    stop.set()
    for t in threads:
        t.join()
    return socks + growing, []


def one_run(case, limit_mb):
    d = probe.Daemon(prefix=("prlimit", "--as=%d" % (limit_mb * MIB), "--"))
    socks, _ = CASES[case](d)
    time.sleep(2.0)
    for s in socks:
        try:
            s.close()
        except OSError:
            pass
    time.sleep(0.5)
    running = d.proc.poll() is None
    alive = None
    if running:
        try:
            alive = probe.status_of(d.get("/api/host"))
        except OSError:
            alive = None
    code, _, log = d.stop()
    marks = [m for m in ABORT_MARKS if m in log]
    aborted = code == -signal.SIGABRT or bool(marks)
    return {"aborted": aborted, "running": running, "alive": alive, "exit": code, "marks": marks,
            "first": next((l for l in log.splitlines() if any(m in l for m in ABORT_MARKS)), "")}


CASES = {"heads76": heads76, "heads84": heads84, "chunked": chunked}


def main():
    binary, wanted, runs, chunked_runs = args()
    probe.BINARY = binary
    for case in wanted:
        limit_mb, n = (1300, chunked_runs) if case == "chunked" else (1700, runs)
        results = []
        for i in range(n):
            r = one_run(case, limit_mb)
            results.append(r)
            if r["aborted"] or r["alive"] != 200 or r["exit"] != 0:
                print("  %s run %d: exit %s, running after the load %s, /api/host %s%s"
                      % (case, i + 1, r["exit"], r["running"], r["alive"],
                         (", " + r["first"][:200]) if r["first"] else ""))
        aborts = sum(1 for r in results if r["aborted"])
        answered = sum(1 for r in results if r["alive"] == 200)
        clean = sum(1 for r in results if r["exit"] == 0)
        print("%s under prlimit --as=%dMB, %d runs: %d aborts (bound 0); /api/host answered 200 after the load in "
              "%d of %d; SIGTERM exit 0 in %d of %d" % (case, limit_mb, n, aborts, answered, n, clean, n))


if __name__ == "__main__":
    main()
