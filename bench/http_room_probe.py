#!/usr/bin/env python3
"""Who can hold the dashboard listener's body room and descriptors, on the
built binary: strangers that announce large bodies and send nothing, on
loopback and off it, while the owner posts small ones; thousands of
waiting connections; a body that trickles; a flood of slow heads under a
low soft descriptor limit.

    python3 bench/http_room_probe.py build/quillfen [scenario ...]

Scenarios: attack, attack_off, waiting, trickle, descriptors (all by
default). Every figure is printed beside its bound and their ratio; the
owner's worst answer time is printed beside the same owner alone, measured
in the same run. Strangers connect from 127.0.0.2 (127.0.0.3 off loopback,
where the daemon listens on 127.0.0.2), the owner from 127.0.0.1 (127.0.0.4).
"""
import os
import re
import resource
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_memory_probe as probe  # noqa: E402  (beside this file)
from http_memory_probe import Daemon, read_to_end, ratio, status_of  # noqa: E402

WANTED = set(sys.argv[2:]) or {"attack", "attack_off", "waiting", "trickle", "descriptors"}
MIB = 1024 * 1024
TOKEN = "owner-token-for-the-probe"
os.environ["ZADODIZEV_DASHBOARD_TOKEN"] = TOKEN


def connect(d, source, timeout=30):
    return socket.create_connection((d.host, d.port), timeout=timeout, source_address=(source, 0))


def sign_in(d, source):
    """The owner's session cookie, off loopback."""
    body = ('{"token":"%s"}' % TOKEN).encode()
    s = connect(d, source)
    s.sendall(d.head("POST", "/unlock", "Content-Length: %d\r\nConnection: close\r\n" % len(body)) + body)
    answer = read_to_end(s, 30.0)
    s.close()
    m = re.search(rb"(?im)^set-cookie: *([^;\r\n]+)", answer)
    if not m:
        raise RuntimeError("no session cookie: %r" % answer[:200])
    return m.group(1).decode()


def owner_post(d, source, size, cookie=None):
    """One POST of `size` bytes, its head first and its body 50 ms later:
    (seconds from the head to the answer, status)."""
    pad = size - len('{"pad":""}')
    body = ('{"pad":"%s"}' % ("p" * pad)).encode()
    extra = "Content-Length: %d\r\nConnection: close\r\n" % len(body)
    if cookie:
        extra += "Cookie: %s\r\n" % cookie
    start = time.time()
    try:
        s = connect(d, source)
        s.sendall(d.head("POST", "/api/jobs", extra))
        time.sleep(0.05)
        s.sendall(body)
        answer = read_to_end(s, 60.0)
        s.close()
        return time.time() - start, status_of(answer)
    except OSError as e:
        return time.time() - start, "error %s" % e.__class__.__name__


def owner_run(d, source, seconds, cookie=None):
    """1 KB, 20 KB and 100 KB POSTs every 4 s for `seconds`, each size on its
    own thread: every (took, status)."""
    results, lock = [], threading.Lock()
    until = time.time() + seconds

    def poster(size):
        while time.time() < until:
            started = time.time()
            r = owner_post(d, source, size, cookie)
            with lock:
                results.append((size, r[0], r[1]))
            time.sleep(max(0.0, 4.0 - (time.time() - started)))

    threads = [threading.Thread(target=poster, args=(n,)) for n in (1000, 20000, 100000)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def attackers(d, source, path, count, until, counts, lock):
    """`count` connections each announcing a 2 MiB body and sending none of
    it, each replaced as soon as it is answered or closed."""

    def one():
        while time.time() < until:
            try:
                s = connect(d, source, timeout=5)
                s.sendall(d.head("POST", path, "Content-Length: %d\r\n" % (2 * MIB)))
                st = status_of(read_to_end(s, max(0.1, until - time.time())))
                s.close()
            except OSError:
                st = "error"
            with lock:
                counts[st] = counts.get(st, 0) + 1

    threads = [threading.Thread(target=one, daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    return threads


def attack(off_loopback):
    d = Daemon(off_loopback)
    stranger = "127.0.0.3" if off_loopback else "127.0.0.2"
    owner = "127.0.0.4" if off_loopback else "127.0.0.1"
    path = "/unlock" if off_loopback else "/api/jobs"
    cookie = sign_in(d, owner) if off_loopback else None
    alone = owner_run(d, owner, 8.0, cookie)
    counts, lock = {}, threading.Lock()
    until = time.time() + 44.0
    threads = attackers(d, stranger, path, 40, until, counts, lock)
    time.sleep(2.0)
    during = owner_run(d, owner, 40.0, cookie)
    for t in threads:
        t.join()
    code, _, _ = d.stop()
    worst_alone = max(r[1] for r in alone)
    worst = max(r[1] for r in during)
    statuses = sorted(set(str(r[2]) for r in during))
    late = sum(1 for r in during if r[1] > 3.0)
    where = ("off loopback, strangers unsigned on /unlock, owner signed in" if off_loopback
             else "loopback, strangers on /api/jobs with the CSRF token")
    print("40 held 2 MiB announcements (%s): owner's %d POSTs of 1/20/100 KB answered %s, worst %.3f s "
          "(bound 3 s, ratio %.2f; the owner alone: worst %.3f s), %d over the bound; strangers' answers %s; exit %d"
          % (where, len(during), statuses, worst, ratio(worst, 3.0), worst_alone, late,
             dict(sorted((str(k), v) for k, v in counts.items())), code))


def waiting():
    """3,000 connections from one address, each a POST head announcing 2 MiB
    and nothing else."""
    d = Daemon()
    idle = d.rss_mb()
    d.sample()
    socks, refused = [], 0
    for _ in range(3000):
        try:
            s = connect(d, "127.0.0.2", timeout=10)
            s.sendall(d.head("POST", "/api/jobs", "Content-Length: %d\r\n" % (2 * MIB)))
            s.setblocking(False)
            socks.append(s)
        except OSError:
            refused += 1
    start = time.time()
    open_ = {s: time.time() for s in socks}
    answered, closed, ends = 0, 0, []
    while open_ and time.time() - start < 60:
        for s in list(open_):
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data and status_of(data):
                answered += 1
            elif data:
                continue
            else:
                closed += 1
            ends.append(time.time() - start)
            del open_[s]
            s.close()
        time.sleep(0.05)
    still = len(open_)
    for s in open_:
        s.close()
    time.sleep(10.0)
    after = d.rss_mb()
    peak = d.end_sample()
    code, _, _ = d.stop()
    latest = max(ends) if ends else -1
    print("3,000 waiting 2 MiB announcements from one address: %d answered, %d closed, %d still open after 60 s, "
          "%d refused at connect; the last ended %.1f s after the heads (bound 20 s, ratio %.2f); RSS idle %.1f MB, "
          "peak %.1f MB, 10 s after the close %.1f MB (+%.1f MB, bound 40 MB, ratio %.2f); exit %d"
          % (answered, closed, still, refused, latest, ratio(latest, 20.0), idle, peak, after, after - idle,
             ratio(after - idle, 40.0), code))


def trickle():
    """A POST /api/jobs announcing 2 MiB whose body comes at 100 B/s."""
    d = Daemon()
    s = connect(d, "127.0.0.1")
    s.sendall(d.head("POST", "/api/jobs", "Content-Length: %d\r\n" % (2 * MIB)))
    start = time.time()
    s.setblocking(False)
    answer = b""
    while time.time() - start < 60:
        try:
            s.send(b"x" * 10)
        except OSError:
            pass
        try:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
        except BlockingIOError:
            pass
        except OSError:
            break
        if b"\r\n\r\n" in answer and answer.endswith(b"time"):
            break
        time.sleep(0.1)
    took = time.time() - start
    s.close()
    code, _, _ = d.stop()
    body = answer.partition(b"\r\n\r\n")[2]
    print("a 2 MiB body at 100 B/s: %s %r, %s, %.1f s after its head (bound 15 s, ratio %.2f); exit %d"
          % (status_of(answer), body.decode(errors="replace"),
             "Connection: close" if b"connection: close" in answer.lower() else "no close", took,
             ratio(took, 15.0), code))


def descriptors():
    """Soft descriptor limit 1,024, hard 16,384; 3,000 connections from
    127.0.0.2 each sending a head byte every 4 s and reopened when closed;
    GET /api/host from 127.0.0.1 every 0.5 s for 40 s."""
    d = Daemon(prefix=("prlimit", "--nofile=1024:16384", "--"))
    stop = time.time() + 44.0
    head = d.head("GET", "/api/host")
    state = {"opened": 0, "failed": 0}
    lock = threading.Lock()

    def slow(n):
        socks = []
        while time.time() < stop:
            while len(socks) < n and time.time() < stop:
                try:
                    s = connect(d, "127.0.0.2", timeout=2)
                    s.setblocking(False)
                    socks.append([s, 0])
                    with lock:
                        state["opened"] += 1
                except OSError:
                    with lock:
                        state["failed"] += 1
                    time.sleep(0.05)
            kept = []
            for s, at in socks:
                try:
                    s.send(head[at:at + 1])
                    kept.append([s, at + 1])
                except OSError:
                    s.close()
            socks = kept
            time.sleep(4.0)
        for s, _ in socks:
            s.close()

    threads = [threading.Thread(target=slow, args=(300,), daemon=True) for _ in range(10)]
    for t in threads:
        t.start()
    time.sleep(4.0)
    times, failures = [], 0
    until = time.time() + 40.0
    while time.time() < until:
        start = time.time()
        try:
            s = connect(d, "127.0.0.1", timeout=2)
            s.settimeout(2)
            s.sendall(b"GET /api/host HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % d.hostport().encode())
            st = status_of(read_to_end(s, 2.0))
            s.close()
        except OSError:
            st = None
        took = time.time() - start
        if st != 200:
            failures += 1
        times.append(took)
        time.sleep(0.5)
    for t in threads:
        t.join()
    code, _, _ = d.stop()
    worst = max(times)
    print("3,000 slow heads from 127.0.0.2 at --nofile=1024:16384 (%d opened, %d refused at connect): %d GET /api/host "
          "from 127.0.0.1, %d unanswered or not 200, worst %.3f s (bound 2 s, ratio %.2f); exit %d"
          % (state["opened"], state["failed"], len(times), failures, worst, ratio(worst, 2.0), code))


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))
    probe.BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/quillfen"
    if "attack" in WANTED:
        attack(False)
    if "attack_off" in WANTED:
        attack(True)
    if "waiting" in WANTED:
        waiting()
    if "trickle" in WANTED:
        trickle()
    if "descriptors" in WANTED:
        descriptors()


if __name__ == "__main__":
    main()
