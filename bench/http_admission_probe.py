#!/usr/bin/env python3
"""Strangers against the owner, on the built binary: sign-in bodies from
several addresses, a stranger on the owner's own address, slow heads that
take descriptors, unfinished heads that take memory, and a burst of small
bodies from one address.

    python3 bench/http_admission_probe.py build/quillfen [scenario ...] [--seconds N]

Scenarios: strangers, same_address, descriptors, heads, burst, ipv6,
ipv6_guessing, whole_heads, storm, owner_key, ipv6_owner64 (all by
default; the IPv6 ones in a network namespace of their own, which needs
root and ip). Each figure is printed beside its bound; the owner's worst
answer time is printed beside the same owner alone, measured in the same
run. Off loopback the daemon listens on [::ffff:127.0.0.2] with the token
required; strangers connect from 127.0.0.5 and up, the owner from
127.0.0.4 (127.0.0.1 on loopback).
"""
import http.server
import json
import math
import os
import re
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_memory_probe import Daemon, read_to_end, status_of  # noqa: E402  (beside this file)
from http_room_probe import TOKEN, connect, owner_post, sign_in  # noqa: E402

ARGS = [a for a in sys.argv[2:] if not a.startswith("--")]
SECONDS = 40.0
if "--seconds" in sys.argv:
    SECONDS = float(sys.argv[sys.argv.index("--seconds") + 1])
    ARGS = [a for a in ARGS if a != sys.argv[sys.argv.index("--seconds") + 1]]
WANTED = set(ARGS) or {"strangers", "same_address", "descriptors", "heads", "burst", "ipv6", "ipv6_guessing",
                       "whole_heads", "storm", "owner_key", "ipv6_owner64"}
BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/quillfen"
MIB = 1024 * 1024


def owner_get(d, source, cookie):
    extra = "Connection: close\r\n" + ("Cookie: %s\r\n" % cookie if cookie else "")
    start = time.time()
    try:
        s = connect(d, source)
        s.sendall(("GET /api/host HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (d.hostport(), extra)).encode())
        st = status_of(read_to_end(s, 30.0))
        s.close()
        return time.time() - start, st
    except OSError as e:
        return time.time() - start, "error %s" % e.__class__.__name__


def owner_run(d, source, seconds, cookie, sizes, every, gets=False):
    """POSTs of each size every `every` s (and a GET /api/host every 0.5 s):
    every (what, took, status)."""
    results, lock = [], threading.Lock()
    until = time.time() + seconds

    def poster(size):
        while time.time() < until:
            started = time.time()
            took, st = owner_post(d, source, size, cookie)
            with lock:
                results.append((size, took, st))
            time.sleep(max(0.0, every - (time.time() - started)))

    def getter():
        while time.time() < until:
            started = time.time()
            took, st = owner_get(d, source, cookie)
            with lock:
                results.append(("GET", took, st))
            time.sleep(max(0.0, 0.5 - (time.time() - started)))

    threads = [threading.Thread(target=poster, args=(n,)) for n in sizes]
    if gets:
        threads.append(threading.Thread(target=getter))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def summary(results, ok_statuses):
    worst = max((r[1] for r in results), default=0.0)
    bad = [r for r in results if r[2] not in ok_statuses]
    return worst, bad


class Trickle:
    """Strangers' sign-in bodies from `sources`, each kept going and
    replaced when answered: `chunked` per address at about 4.5 KiB/s and
    `sized` with Content-Length 4096 at 500 B/s."""

    def __init__(self, d, sources, chunked, sized):
        self.d, self.stop_at, self.statuses, self.lock = d, None, {}, threading.Lock()
        self.threads = []
        self.running = True
        for src in sources:
            for _ in range(chunked):
                self.threads.append(threading.Thread(target=self.one, args=(src, True), daemon=True))
            for _ in range(sized):
                self.threads.append(threading.Thread(target=self.one, args=(src, False), daemon=True))
        for t in self.threads:
            t.start()

    def one(self, source, chunked):
        d = self.d
        while self.running:
            st = None
            try:
                s = connect(d, source, timeout=5)
                if chunked:
                    s.sendall(d.head("POST", "/unlock", "Transfer-Encoding: chunked\r\n"))
                    piece = b"%x\r\n%s\r\n" % (450, b"u" * 450)
                else:
                    s.sendall(d.head("POST", "/unlock", "Content-Length: 4096\r\n"))
                    piece = b"u" * 50
                s.setblocking(False)
                while self.running:
                    try:
                        s.send(piece)
                    except BlockingIOError:
                        pass
                    try:
                        got = s.recv(4096)
                        st = status_of(got) or "closed"
                        break
                    except BlockingIOError:
                        pass
                    time.sleep(0.1)
                s.close()
            except OSError:
                st = "error"
            with self.lock:
                self.statuses[st] = self.statuses.get(st, 0) + 1

    def end(self):
        self.running = False
        for t in self.threads:
            t.join(timeout=5)
        return self.statuses


class SlowHeads:
    """`count` connections from each source sending a head a byte every
    `every` s (`piece` at once first), reopened when closed; one thread."""

    def __init__(self, d, sources, count, every=4.0, piece=b"GET /api/host HTTP/1.1\r\n", renew=None):
        self.d, self.sources, self.count, self.every, self.piece, self.renew = d, sources, count, every, piece, renew
        self.running = True
        self.opened = self.closed = self.refused = 0
        self.started = time.time()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def open_one(self, src):
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((src, 0))
            s.settimeout(2)
            s.connect((self.d.host, self.d.port))
            s.setblocking(False)
            s.send(self.piece)
            self.opened += 1
            return [s, src, time.time()]
        except OSError:
            self.refused += 1
            return None

    def loop(self):
        socks = []
        for src in self.sources:
            for _ in range(self.count):
                if not self.running:
                    break
                c = self.open_one(src)
                if c:
                    socks.append(c)
        last = time.time()
        while self.running:
            time.sleep(0.2)
            now = time.time()
            alive = []
            for c in socks:
                s, src, born = c
                gone = False
                try:
                    if s.recv(1, socket.MSG_PEEK) == b"":
                        gone = True
                except BlockingIOError:
                    pass
                except OSError:
                    gone = True
                if not gone and self.renew and now - born > self.renew:
                    gone = True
                if not gone and now - last >= self.every:
                    try:
                        s.send(b"X")
                    except (BlockingIOError, OSError):
                        pass
                if gone:
                    self.closed += 1
                    s.close()
                    c = self.open_one(src) if self.running else None
                    if c:
                        alive.append(c)
                else:
                    alive.append(c)
            socks = alive
            if now - last >= self.every:
                last = now
        for c in socks:
            c[0].close()

    def end(self):
        self.running = False
        self.thread.join(timeout=30)


def bearer_gets(d, source, seconds, every=0.5):
    """The owner's GET /api/host (with the token as Bearer off loopback)
    every `every` s: every (took, status)."""
    results = []
    until = time.time() + seconds
    while time.time() < until:
        started = time.time()
        try:
            s = connect(d, source, timeout=10)
            s.sendall(("GET /api/host HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\nConnection: close\r\n\r\n"
                       % (d.hostport(), TOKEN)).encode())
            st = status_of(read_to_end(s, 10.0))
            s.close()
        except OSError as e:
            st = "error %s" % e.__class__.__name__
        results.append((time.time() - started, st))
        time.sleep(max(0.0, every - (time.time() - started)))
    return results


class FdPeak:
    """Follows the daemon's open descriptors until end()."""

    def __init__(self, d):
        self.d, self.peak, self.running = d, 0, True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def count(self):
        try:
            return len(os.listdir("/proc/%d/fd" % self.d.pid))
        except OSError:
            return 0

    def loop(self):
        while self.running:
            self.peak = max(self.peak, self.count())
            time.sleep(0.1)

    def end(self):
        self.running = False
        self.thread.join()
        return self.peak


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def whole_head(d):
    body = "Content-Length: 64\r\n"
    return d.head("POST", "/unlock", body)


def gets_line(results):
    worst = max((r[0] for r in results), default=0.0)
    bad = [r for r in results if r[1] != 200 or r[0] > 3.0]
    return "owner's GET /api/host: %d of %d answered 200 within 3 s (bound all), worst %.2f s" % (
        len(results) - len(bad), len(results), worst)


class Publisher:
    """The phone the daemon asks for its episode, on loopback in a thread of
    the bench's own: one episode whose audio is a few seconds of tone.
    `whole_at` is when the daemon had the audio's every byte, if it had."""

    EPISODE = "ep-1"

    def __init__(self, port, seconds=4.0):
        self.tmp = tempfile.mkdtemp(prefix="quillfen-publisher-")
        path = os.path.join(self.tmp, "episode.wav")
        rate = 16000
        with wave.open(path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(b"".join(struct.pack("<h", int(3000 * math.sin(2 * math.pi * 440 * i / rate)))
                                   for i in range(int(seconds * rate))))
        with open(path, "rb") as f:
            self.audio = f.read()
        self.seconds, self.whole_at, self.fetches = seconds, None, 0
        publisher = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass

            def answer(self, body, kind="application/json"):
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()

            def do_GET(self):
                if self.path == "/capabilities":
                    self.answer(b'{"routes": [{"method": "PUT", "path": "/episodes/{id}/transcript"}],'
                                b' "scopes": {"granted": ["derive"]}}')
                elif self.path == "/library/episodes/" + Publisher.EPISODE:
                    self.answer(json.dumps({"id": Publisher.EPISODE, "title": "A tone", "show": "Tones",
                                            "audioURL": "http://127.0.0.1:%d/episode.wav" % port,
                                            "duration": publisher.seconds, "language": "en"}).encode())
                elif self.path == "/episode.wav":
                    publisher.fetches += 1
                    try:
                        self.answer(publisher.audio, "audio/wav")
                        publisher.whole_at = publisher.whole_at or time.time()
                    except OSError:
                        pass
                else:
                    self.send_error(404)

            def do_PUT(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.answer(b"{}")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def end(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def engine_files(folder):
    """A tiny speech model and a whisper-cli that fails at once, so a job
    gets past the engine's opening to its download: the environment that
    names them."""
    models = os.path.join(folder, "models")
    os.makedirs(models)
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run([sys.executable, os.path.join(here, "..", "tests", "support", "make_ggml_model.py"),
                    os.path.join(models, "ggml-base.bin")], check=True)
    whisper = os.path.join(folder, "whisper-cli")
    with open(whisper, "w") as f:
        f.write("#!/bin/sh\nexit 3\n")
    os.chmod(whisper, 0o755)
    return ("ZADODIZEV_MODELS_DIR=" + models, "ZADODIZEV_WHISPER_CLI=" + whisper, "ZADODIZEV_WEBHOOKS=")


def device_port(d):
    args = list(d.proc.args)
    return int(args[args.index("--device") + 1].rsplit(":", 1)[1])


def queue_owner_job(d, source):
    """POST /api/jobs for the publisher's episode: the status, or the error."""
    body = ('{"episode_id":"%s","title":"A tone"}' % Publisher.EPISODE).encode()
    try:
        s = connect(d, source, timeout=10)
        s.sendall(d.head("POST", "/api/jobs", "Content-Length: %d\r\nConnection: close\r\n" % len(body)) + body)
        st = status_of(read_to_end(s, 10.0))
        s.close()
        return st
    except OSError as e:
        return "error %s" % e.__class__.__name__


def job_row(d):
    """The owner's job's state and error, read from the spool."""
    try:
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(d.tmp.name, "data", "spool.sqlite3"), uri=True,
                             timeout=10)
        row = db.execute("SELECT state, coalesce(error, '') FROM jobs WHERE episode_id = ?",
                         (Publisher.EPISODE,)).fetchone()
        db.close()
        return row
    except sqlite3.Error as e:
        return ("unread", str(e))


def whole_heads(off_loopback):
    """100 addresses x 48 connections sending a whole head with a small
    Content-Length and no body, reopened when closed. On loopback the owner
    queues a job meanwhile: its audio comes from a publisher started during
    the flood, and its whisper-cli fails at once, so the job ends at the
    transcription that follows the download."""
    nofile = 4096 if off_loopback else 20000
    # On loopback the owner also queues a job meanwhile, whose audio the
    # daemon fetches from a publisher that starts once the flood is on.
    engine = None if off_loopback else tempfile.mkdtemp(prefix="quillfen-engine-")
    env = ("env",) + engine_files(engine) if engine else ()
    # The engine is named on the daemon's own command line, as the tests do.
    backend = ("sh", "-c", 'exec "$0" --backend whisper-cli "$@"') if engine else ()
    d = Daemon(off_loopback, prefix=env + ("prlimit", "--nofile=%d:%d" % (nofile, nofile), "--") + backend)
    owner = "127.0.0.4" if off_loopback else "127.0.0.1"
    if engine:
        with open(os.path.join(d.tmp.name, "data", "processing.json"), "w") as f:
            f.write('{"diarization": {"provider": "local", "model": "none"}}')
    time.sleep(1)
    idle = FdPeak(d).count()
    peak = FdPeak(d)
    flood = SlowHeads(d, ["127.0.0.%d" % i for i in range(10, 110)], 48, every=3600.0, piece=whole_head(d))
    time.sleep(3)
    publisher, queued = None, []
    if engine:
        publisher = Publisher(device_port(d))
        job = threading.Thread(target=lambda: queued.append(queue_owner_job(d, "127.0.0.3")))
        job.start()
    results = bearer_gets(d, owner, SECONDS)
    flood_ended = time.time()
    row = job_row(d) if engine else None
    flood.end()
    fds = peak.end()
    if engine:
        job.join()
        publisher.end()
    _, _, log = d.stop()
    if engine:
        shutil.rmtree(engine, ignore_errors=True)
    total = min(nofile // 2, 4096)
    print("whole_heads (%s, nofile %d): 100 addresses x 48 whole heads without their body, reopened, %.0f s"
          % ("off loopback" if off_loopback else "loopback", nofile, SECONDS))
    print("  " + gets_line(results))
    bound = "4,032" if off_loopback else "%d (total %d + 128 over idle %d)" % (total + 128 + idle, total, idle)
    print("  daemon's descriptors at most %d (bound %s); flood opened %d, closed by the daemon %d"
          % (fds, bound, flood.opened, flood.closed))
    print("  log: %s (bound both false)" % log_has(log, "Too many open files", "queued jobs paused"))
    if publisher:
        fetched = publisher.whole_at is not None and publisher.whole_at <= flood_ended
        print("  owner's job fetched its audio during the flood: %s (bound yes); POST /api/jobs %s, audio %d bytes "
              "asked %d times, served whole %s, job then %s%s"
              % ("yes" if fetched else "no", queued[0] if queued else "none", len(publisher.audio),
                 publisher.fetches, "%.1f s into the flood" % (publisher.whole_at - flood.started)
                 if publisher.whole_at else "never", row[0] if row else "not found",
                 " (%s)" % row[1] if row and row[1] else ""))


def storm_client(host, port, sources, until, counts):
    n = 0
    head = b"GET /api/host HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    i = 0
    while time.time() < until:
        src = sources[i % len(sources)]
        i += 1
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.bind((src, 0))
            s.settimeout(2)
            s.connect((host, port))
            s.sendall(head)
            s.recv(256)
            s.close()
            n += 1
        except OSError:
            pass
    counts.put(n)


def storm():
    """Off loopback, 50 stranger addresses whose every head is refused at
    once, reopened as fast as the clients can."""
    import multiprocessing
    d = Daemon(True, prefix=("prlimit", "--nofile=20000:20000", "--"))
    time.sleep(1)
    idle = FdPeak(d).count()
    peak = FdPeak(d)
    sources = ["127.0.0.%d" % i for i in range(10, 60)]
    procs, counts = [], multiprocessing.Queue()
    until = time.time() + SECONDS + 1
    cpu0, t0 = cpu_seconds(d.pid), time.time()
    for k in range(16):
        p = multiprocessing.Process(target=storm_client, args=(d.host, d.port, sources[k % 50:] + sources[:k % 50],
                                                               until, counts))
        p.start()
        procs.append(p)
    time.sleep(1)
    results = bearer_gets(d, "127.0.0.4", SECONDS - 1)
    total = sum(counts.get() for _ in procs)
    for p in procs:
        p.join()
    cpu, took = cpu_seconds(d.pid) - cpu0, time.time() - t0
    fds = peak.end()
    d.stop()
    print("storm (off loopback): 50 stranger addresses, 16 client processes reconnecting at once, %.0f s" % SECONDS)
    print("  refused connections %d, %.0f a second (bound 10,000 or more; the clients' own pace on this machine)"
          % (total, total / took))
    print("  " + gets_line(results))
    print("  daemon's descriptors at most %d (bound total 4,096 + 128 over idle %d = %d)" % (fds, idle, 4096 + 128 + idle))
    print("  daemon's CPU per refused connection %.1f us (references: about 10-20 us for an accept and a close "
          "in the common event-driven servers)" % (cpu / max(total, 1) * 1e6))


def owner_key():
    """Off loopback, a stranger on the owner's own address keeping 1,100
    whole heads going."""
    d = Daemon(True)
    owner = "127.0.0.4"
    flood = SlowHeads(d, [owner], 1100, every=3600.0, piece=whole_head(d))
    time.sleep(3)
    results = bearer_gets(d, owner, SECONDS)
    flood.end()
    d.stop()
    print("owner_key (off loopback): a stranger on the owner's address with 1,100 whole heads, %.0f s" % SECONDS)
    print("  " + gets_line(results))
    print("  stranger's heads opened %d, closed by the daemon %d" % (flood.opened, flood.closed))


def log_has(log, *texts):
    return {t: (t in log) for t in texts}


def strangers():
    d = Daemon(True)
    cookie = sign_in(d, "127.0.0.4")
    alone = summary(owner_run(d, "127.0.0.4", 8, cookie, (1000, 100000, 2 * MIB), 4), {202, 200, 400, 422})
    # A chunked /unlock body past 4 KiB is answered 413 at once.
    s = connect(d, "127.0.0.9")
    s.sendall(d.head("POST", "/unlock", "Transfer-Encoding: chunked\r\n") + b"1400\r\n" + b"u" * 5120 + b"\r\n")
    answer = read_to_end(s, 10.0)
    s.close()
    chunked_413 = status_of(answer) == 413 and b"Failed to buffer the request body: length limit exceeded" in answer
    t = Trickle(d, ["127.0.0.%d" % i for i in (5, 6, 7, 8)], 8, 24)
    time.sleep(2)
    worst, bad = summary(owner_run(d, "127.0.0.4", SECONDS, cookie, (1000, 100000, 2 * MIB), 4), {202, 200, 400, 422})
    statuses = t.end()
    d.stop()
    print("strangers: 4 addresses x (8 chunked + 24 sized) /unlock bodies, owner signed in from a fifth, %.0f s" % SECONDS)
    print("  owner's worst POST %.2f s (bound 3 s; the owner alone %.2f s); not answered by its route: %d %s"
          % (worst, alone[0], len(bad), bad[:3]))
    print("  a chunked /unlock body past 4 KiB: %s (bound 413 with the buffer text)" % ("413" if chunked_413 else answer[:80]))
    print("  strangers' answers: %s" % statuses)


def same_address():
    d = Daemon(True)
    owner = "127.0.0.4"
    cookie = sign_in(d, owner)
    t = Trickle(d, [owner], 40, 0)
    heads = SlowHeads(d, [owner], 1100)
    time.sleep(3)
    worst, bad = summary(owner_run(d, owner, SECONDS, cookie, (1000,), 4, gets=True), {200, 202, 400, 422})
    heads.end()
    statuses = t.end()
    d.stop()
    print("same_address: a stranger on the owner's address with 40 chunked /unlock bodies and 1,100 slow heads, %.0f s"
          % SECONDS)
    print("  owner's worst GET /api/host or split 1 KB POST %.2f s (bound 3 s); failed: %d %s" % (worst, len(bad), bad[:3]))
    print("  slow heads opened %d, closed by the daemon %d, refused at connect %d; stranger bodies %s"
          % (heads.opened, heads.closed, heads.refused, statuses))


def descriptors(off_loopback):
    d = Daemon(off_loopback, prefix=("prlimit", "--nofile=4096:4096", "--"))
    owner = "127.0.0.4" if off_loopback else "127.0.0.1"
    cookie = sign_in(d, owner) if off_loopback else None
    heads = SlowHeads(d, ["127.0.0.%d" % i for i in range(10, 15)], 1100)
    peak_fds, sampling = [0], [True]

    def sample_fds():
        while sampling[0]:
            try:
                peak_fds[0] = max(peak_fds[0], len(os.listdir("/proc/%d/fd" % d.pid)))
            except OSError:
                pass
            time.sleep(0.2)

    sampler = threading.Thread(target=sample_fds, daemon=True)
    sampler.start()
    time.sleep(3)
    results = owner_run(d, owner, SECONDS, cookie, (), 4, gets=True)
    worst, bad = summary(results, {200})
    sampling[0] = False
    sampler.join()
    heads.end()
    _, _, log = d.stop()
    print("descriptors (%s): 5 addresses x 1,100 slow heads under --nofile=4096:4096, %.0f s"
          % ("off loopback" if off_loopback else "loopback", SECONDS))
    print("  owner's worst GET /api/host %.2f s (bound 2 s); failed %d of %d %s" % (worst, len(bad), len(results), bad[:3]))
    print("  daemon's descriptors at most %d (connections 2,048 + %d over the bounds + the threads that look "
          "at new ones; limit 4,096)" % (peak_fds[0], 128))
    print("  log: %s" % log_has(log, "Too many open files", "queued jobs paused"))


def heads(off_loopback):
    d = Daemon(off_loopback)
    time.sleep(1)
    idle = d.rss_mb()
    d.sample()
    piece = ("GET /api/host HTTP/1.1\r\nHost: x\r\nX-Pad: %s\r\n" % ("p" * 63000)).encode()
    h = SlowHeads(d, ["127.0.0.%d" % i for i in range(20, 30)], 1000, every=60.0, piece=piece, renew=10.0)
    time.sleep(min(SECONDS, 25.0))
    h.end()
    peak = d.end_sample()
    time.sleep(10)
    after = d.rss_mb()
    d.stop()
    print("heads (%s): 10 addresses x 1,000 unfinished 63 KB heads renewed every 10 s"
          % ("off loopback" if off_loopback else "loopback"))
    print("  RSS idle %.0f MB, peak %.0f MB (bound idle + 200 = %.0f), 10 s after %.0f MB (bound idle + 60 = %.0f)"
          % (idle, peak, idle + 200, after, idle + 60))


def burst():
    d = Daemon(False)
    socks = []
    body = ('{"pad":"%s"}' % ("p" * 1014)).encode()
    for _ in range(17):
        s = connect(d, "127.0.0.1")
        s.sendall(d.head("POST", "/api/jobs", "Content-Length: %d\r\nConnection: close\r\n" % len(body)))
        socks.append(s)
    time.sleep(0.05)
    for s in socks:
        s.sendall(body)
    statuses = [status_of(read_to_end(s, 30.0)) for s in socks]
    d.stop()
    print("burst: 17 POST /api/jobs heads of 1 KiB bodies from one address, bodies 50 ms later: %d answered 503 "
          "(bound 0); statuses %s" % (statuses.count(503), sorted(set(statuses), key=str)))


# An IPv6 listener, in a network namespace of the bench's own: the daemon on
# 2001:db8::1, strangers on 50 addresses of its /64, the owner on another
# /64.
V6_LISTEN = "2001:db8::1"
V6_STRANGERS = ["2001:db8::%x" % (0x100 + i) for i in range(50)]
V6_OWNER = "2001:db8:0:1::5"


def connections_from(d, prefix):
    """The daemon's own sockets (accepted, not waiting in the kernel) with a
    peer whose address starts with `prefix`."""
    out = subprocess.run(["ss", "-tnpH", "state", "established", "( sport = :%d )" % d.port],
                         capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines()
               if "pid=%d," % d.pid in line and line.split()[3].lstrip("[").startswith(prefix))


def ipv6_strangers():
    d = Daemon(True, host=V6_LISTEN)
    cookie = sign_in(d, V6_OWNER)
    alone = summary(owner_run(d, V6_OWNER, 8, cookie, (1000, 100000, 2 * MIB), 4), {202, 200, 400, 422})
    t = Trickle(d, V6_STRANGERS, 8, 24)
    held, sampling = [0], [True]

    def sample():
        while sampling[0]:
            held[0] = max(held[0], connections_from(d, "2001:db8::"))
            time.sleep(0.5)

    sampler = threading.Thread(target=sample, daemon=True)
    time.sleep(2)
    sampler.start()
    worst, bad = summary(owner_run(d, V6_OWNER, SECONDS, cookie, (1000, 100000, 2 * MIB), 4), {202, 200, 400, 422})
    sampling[0] = False
    sampler.join()
    statuses = t.end()
    d.stop()
    print("ipv6: 50 addresses of one /64 x (8 chunked + 24 sized) /unlock bodies, the owner on another /64, %.0f s"
          % SECONDS)
    print("  owner's worst POST %.2f s (bound 3 s; the owner alone %.2f s); not answered by its route: %d %s"
          % (worst, alone[0], len(bad), bad[:3]))
    print("  connections the daemon held from the strangers' /64 at most %d (one address's share 1,024)" % held[0])
    print("  strangers' answers: %s" % statuses)


def guesses(d, sources, rounds, bearer):
    """Wrong tokens from each source in turn: the statuses, in order."""
    statuses = []
    for _ in range(rounds):
        for src in sources:
            s = connect(d, src, timeout=10)
            if bearer:
                s.sendall(("GET /api/host HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer wrong-token\r\n"
                           "Connection: close\r\n\r\n" % d.hostport()).encode())
            else:
                body = b'{"token":"wrong-token"}'
                s.sendall(d.head("POST", "/unlock", "Content-Length: %d\r\nConnection: close\r\n" % len(body)) + body)
            statuses.append(status_of(read_to_end(s, 10.0)))
            s.close()
    return statuses


def ipv6_owner64():
    """Strangers on 24 addresses of the owner's own /64, 48 whole heads
    each, beside the owner's Bearer requests."""
    d = Daemon(True, host=V6_LISTEN)
    owner = V6_STRANGERS[-1]
    flood = SlowHeads(d, V6_STRANGERS[:24], 48, every=3600.0, piece=whole_head(d))
    time.sleep(3)
    results = bearer_gets(d, owner, SECONDS)
    flood.end()
    d.stop()
    print("ipv6_owner64: strangers on 24 addresses of the owner's /64 x 48 whole heads, %.0f s" % SECONDS)
    print("  " + gets_line(results))


def ipv6_guessing():
    for bearer in (False, True):
        d = Daemon(True, host=V6_LISTEN)
        got = guesses(d, V6_STRANGERS[:20], 3, bearer)
        before = got.index(429) if 429 in got else len(got)
        owner_ok = status_of(d.get("/")) is not None and sign_in(d, V6_OWNER)
        d.stop()
        print("ipv6 guessing (%s): 20 addresses of one /64, 3 wrong tokens each: %d answered before the first 429 "
              "(one budget: 10), %d answered 429 of %d; the owner on another /64 signs in: %s"
              % ("wrong Bearer on GET /api/host" if bearer else "POST /unlock", before, got.count(429), len(got),
                 "yes" if owner_ok else "no"))


def in_namespace(scenarios):
    """Runs `scenarios` again in a network namespace with the IPv6 addresses
    (needs root and ip); false when it cannot be made."""
    if os.environ.get("QUILLFEN_BENCH_NETNS"):
        return False
    addrs = [V6_LISTEN] + V6_STRANGERS + [V6_OWNER]
    script = "ip link set lo up && " + " && ".join("ip -6 addr add %s/64 dev lo nodad" % a for a in addrs)
    script += " && exec %s %s %s %s --seconds %s" % (sys.executable, os.path.abspath(__file__), BINARY,
                                                     " ".join(scenarios), SECONDS)
    env = dict(os.environ, QUILLFEN_BENCH_NETNS="1")
    rc = subprocess.run(["unshare", "-n", "sh", "-c", script], env=env).returncode
    if rc != 0:
        print("ipv6: skipped (no network namespace of the bench's own here: needs root and ip)")
    return True


def main():
    v6 = [s for s in ("ipv6", "ipv6_guessing", "ipv6_owner64") if s in WANTED]
    if v6 and not os.environ.get("QUILLFEN_BENCH_NETNS"):
        in_namespace(v6)
    if "ipv6" in WANTED and os.environ.get("QUILLFEN_BENCH_NETNS"):
        ipv6_strangers()
    if "ipv6_guessing" in WANTED and os.environ.get("QUILLFEN_BENCH_NETNS"):
        ipv6_guessing()
    if "ipv6_owner64" in WANTED and os.environ.get("QUILLFEN_BENCH_NETNS"):
        ipv6_owner64()
    if os.environ.get("QUILLFEN_BENCH_NETNS"):
        return
    if "whole_heads" in WANTED:
        whole_heads(False)
        whole_heads(True)
    if "storm" in WANTED:
        storm()
    if "owner_key" in WANTED:
        owner_key()
    if "burst" in WANTED:
        burst()
    if "strangers" in WANTED:
        strangers()
    if "same_address" in WANTED:
        same_address()
    if "descriptors" in WANTED:
        descriptors(False)
        descriptors(True)
    if "heads" in WANTED:
        heads(False)
        heads(True)


if __name__ == "__main__":
    _ = TOKEN
    main()
