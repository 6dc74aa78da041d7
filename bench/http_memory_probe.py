#!/usr/bin/env python3
"""The dashboard listener's memory and bounds against request bodies, on the
built binary: framing that pads a chunked body, many large bodies at once,
sign-in attempts with large bodies off loopback, bodies cut short or
refused, event-stream slots, and many heads under an address-space limit.

    python3 bench/http_memory_probe.py build/quillfen [scenario ...]

Scenarios: framing, held, burst, unlock, refusals, streams, aslimit (all by
default). Each figure is printed beside its reference (the bound asked, or
the resident memory before the load) and their ratio. Resident memory is
VmRSS from /proc/PID/status, sampled every 20 ms.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from hostile_clients import free_port  # beside this file

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/quillfen"
WANTED = set(sys.argv[2:]) or {"framing", "held", "burst", "unlock", "refusals", "streams", "aslimit"}
MIB = 1024 * 1024
LIMIT = 2 * MIB


class Daemon:
    """A served daemon on a fresh data folder. `off_loopback` listens on
    [::ffff:127.0.0.2] with the token required; `prefix` runs it under
    another program (prlimit)."""

    def __init__(self, off_loopback=False, prefix=(), host=None):
        self.tmp = tempfile.TemporaryDirectory()
        self.port = free_port()
        self.host = host or ("127.0.0.2" if off_loopback else "127.0.0.1")
        if host:
            listen = "[%s]:%d" % (host, self.port)
        else:
            listen = ("[::ffff:127.0.0.2]:%d" if off_loopback else "127.0.0.1:%d") % self.port
        env = dict(os.environ)
        env.update({
            "ZADODIZEV_DATA_DIR": os.path.join(self.tmp.name, "data"),
            "ZADODIZEV_WORK_DIR": os.path.join(self.tmp.name, "work"),
            "QUILLFEN_DEVICE_TOKEN": "t",
            "NO_COLOR": "1",
            "ZADODIZEV_LOG": "warn",
        })
        args = list(prefix) + [BINARY, "--device", "http://127.0.0.1:%d" % free_port(), "--listen", listen]
        if off_loopback:
            args.append("--require-token")
        self.log = open(os.path.join(self.tmp.name, "log"), "w+")
        self.proc = subprocess.Popen(args + ["serve"], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.pid = self.proc.pid  # prlimit execs the daemon in its own process
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError("the daemon did not start listening")
        self.csrf = re.search(rb'data-csrf="([^"]+)"', self.get("/")).group(1).decode()
        self.peak = 0.0
        self.sampling = False

    def hostport(self):
        return ("[%s]:%d" if ":" in self.host else "%s:%d") % (self.host, self.port)

    def rss_mb(self):
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) / 1024.0
        except OSError:
            pass
        return 0.0

    def sample(self):
        """Follows the peak RSS until end_sample()."""
        self.peak = self.rss_mb()
        self.sampling = True

        def loop():
            while self.sampling:
                self.peak = max(self.peak, self.rss_mb())
                time.sleep(0.02)

        self.sampler = threading.Thread(target=loop, daemon=True)
        self.sampler.start()

    def end_sample(self):
        self.sampling = False
        self.sampler.join()
        return self.peak

    def connect(self):
        return socket.create_connection((self.host, self.port), timeout=30)

    def get(self, path):
        s = self.connect()
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, self.hostport())).encode())
        data = read_to_end(s)
        s.close()
        return data

    def head(self, method, path, extra=""):
        return ("%s %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nx-tavro-csrf: %s\r\n%s\r\n"
                % (method, path, self.hostport(), self.csrf, extra)).encode()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        start = time.time()
        try:
            code = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        took = time.time() - start
        self.log.seek(0)
        log = self.log.read()
        self.log.close()
        self.tmp.cleanup()
        return code, took, log


def read_to_end(s, limit=30.0):
    s.settimeout(limit)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def status_of(answer):
    m = re.match(rb"HTTP/1\.1 (\d+)", answer)
    return int(m.group(1)) if m else None


def ratio(ours, ref):
    return ours / ref if ref > 0 else float("inf")


def framing(off_loopback):
    """1-byte chunks each with a 4,000-byte extension, as fast as loopback
    allows, for 2 s (a new connection after each refusal)."""
    d = Daemon(off_loopback)
    path = "/unlock" if off_loopback else "/api/jobs"
    baseline = d.rss_mb()
    d.sample()
    piece = b"1;" + b"e" * 4000 + b"\r\nx\r\n"
    until = time.time() + 2.0
    refusals, statuses, first = 0, set(), None
    while time.time() < until:
        s = d.connect()
        s.sendall(d.head("POST", path, "Transfer-Encoding: chunked\r\n"))
        start = time.time()
        try:
            while time.time() < until:
                s.sendall(piece * 16)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass
        answer = read_to_end(s, 5.0)
        took = time.time() - start
        s.close()
        st = status_of(answer)
        statuses.add(st)
        if st and 400 <= st < 500:
            refusals += 1
            first = took if first is None else first
    peak = d.end_sample()
    code, _, _ = d.stop()
    where = "off loopback, %s unsigned" % path if off_loopback else "loopback, %s" % path
    print("framing attack (%s), 2 s: %d refusals, statuses %s, first refused and closed after %.3f s (bound 1 s, "
          "ratio %.2f); RSS %.1f -> peak %.1f MB, growth %.1f MB (bound 40 MB, ratio %.2f); exit %d"
          % (where, refusals, sorted(x for x in statuses if x), first or -1, ratio(first or 99, 1.0), baseline, peak,
             peak - baseline, ratio(peak - baseline, 40.0), code))


def send_nonblocking(socks, payloads, seconds):
    """Sends each socket its payload as far as the kernel takes it, for at
    most `seconds`."""
    left = {s: memoryview(p) for s, p in zip(socks, payloads)}
    for s in socks:
        s.setblocking(False)
    until = time.time() + seconds
    while left and time.time() < until:
        progress = False
        for s in list(left):
            try:
                n = s.send(left[s][:256 * 1024])
                if n:
                    progress = True
                    left[s] = left[s][n:]
                if not len(left[s]):
                    del left[s]
            except BlockingIOError:
                pass
            except OSError:
                del left[s]
        if not progress:
            time.sleep(0.01)
    return len(socks) - len(left)


def held():
    """Waves of connections each sending a 2 MiB body and holding its last
    byte, then closed."""
    d = Daemon()
    baseline = d.rss_mb()
    d.sample()
    body = b"x" * LIMIT
    worst_after = 0.0
    for wave in (100, 300):
        socks = [d.connect() for _ in range(wave)]
        payloads = [d.head("POST", "/api/jobs", "Content-Length: %d\r\n" % LIMIT) + body[:-1] for _ in socks]
        sent = send_nonblocking(socks, payloads, 8.0)
        time.sleep(2.0)
        for s in socks:
            s.close()
        time.sleep(10.0)
        after = d.rss_mb()
        worst_after = max(worst_after, after)
        print("  wave of %d held 2 MiB bodies (%d sent whole but the last byte): RSS 10 s after the close %.1f MB "
              "(bound 60 MB, ratio %.2f)" % (wave, sent, after, ratio(after, 60.0)))
    peak = d.end_sample()
    alive = status_of(d.get("/api/host"))
    code, _, _ = d.stop()
    print("held bodies, 100 then 300: RSS baseline %.1f MB, peak %.1f MB (bound 150 MB, ratio %.2f), worst 10 s after "
          "%.1f MB (bound 60 MB, ratio %.2f); /api/host then %s; exit %d"
          % (baseline, peak, ratio(peak, 150.0), worst_after, ratio(worst_after, 60.0), alive, code))


def post(d, path, body, statuses, lock):
    try:
        s = d.connect()
        s.sendall(d.head("POST", path, "Content-Length: %d\r\nConnection: close\r\n" % len(body)) + body)
        st = status_of(read_to_end(s, 60.0))
        s.close()
    except OSError as e:
        st = "error %s" % e.__class__.__name__
    with lock:
        statuses.append(st)


def burst():
    """16 clients each sending a 2 MiB JSON body at full speed at once."""
    d = Daemon()
    baseline = d.rss_mb()
    d.sample()
    body = b'{"pad":"' + b"p" * (LIMIT - 10) + b'"}'
    assert len(body) == LIMIT
    statuses, lock = [], threading.Lock()
    start = time.time()
    threads = [threading.Thread(target=post, args=(d, "/api/jobs", body, statuses, lock)) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.time() - start
    peak = d.end_sample()
    time.sleep(10.0)
    after = d.rss_mb()
    code, _, _ = d.stop()
    counts = {st: statuses.count(st) for st in set(statuses)}
    print("16 x 2 MiB at once to /api/jobs: answers %s in %.2f s; RSS baseline %.1f MB, peak %.1f MB (%.1f x "
          "baseline), 10 s after %.1f MB (bound 60 MB, ratio %.2f); exit %d"
          % (counts, took, baseline, peak, ratio(peak, baseline), after, ratio(after, 60.0), code))


def unlock():
    """40 unsigned clients posting 2 MiB bodies to /unlock off loopback for
    10 s."""
    d = Daemon(off_loopback=True)
    baseline = d.rss_mb()
    d.sample()
    body = b'{"token":"' + b"t" * (LIMIT - 13) + b'"}'
    statuses, lock = [], threading.Lock()
    until = time.time() + 10.0

    def client():
        while time.time() < until:
            post(d, "/unlock", body, statuses, lock)

    threads = [threading.Thread(target=client) for _ in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = d.end_sample()
    time.sleep(10.0)
    after = d.rss_mb()
    code, _, _ = d.stop()
    counts = {st: statuses.count(st) for st in set(statuses)}
    print("40 unsigned clients, 2 MiB bodies to /unlock for 10 s: answers %s; RSS baseline %.1f MB, peak %.1f MB "
          "(bound 80 MB, ratio %.2f), 10 s after %.1f MB; exit %d"
          % (counts, baseline, peak, ratio(peak, 80.0), after, code))


def refusals():
    d = Daemon()
    reference = d.get("/api/host")
    names = lambda a: sorted(set(h.split(b":")[0].lower() for h in a.split(b"\r\n\r\n")[0].split(b"\r\n")[1:])
                             & {b"content-security-policy", b"x-content-type-options", b"referrer-policy",
                                b"x-frame-options", b"cache-control"})
    cases = [
        ("Content-Length: 100, 6 bytes, half-close", d.head("PUT", "/api/proxy/settings", "Content-Length: 100\r\n")
         + b"abcdef", True),
        ("chunked PUT over 2 MiB", d.head("PUT", "/api/proxy/settings", "Transfer-Encoding: chunked\r\n")
         + b"".join(b"%x\r\n%s\r\n" % (64 * 1024, b"y" * 64 * 1024) for _ in range(33)) + b"0\r\n\r\n", False),
        ("a bad chunk-size line", d.head("PUT", "/api/proxy/settings", "Transfer-Encoding: chunked\r\n") + b"zz\r\n",
         False),
    ]
    for name, request, half in cases:
        s = d.connect()
        start = time.time()
        try:
            s.sendall(request)
        except OSError:
            pass
        if half:
            s.shutdown(socket.SHUT_WR)
        answer = read_to_end(s, 10.0)
        took = time.time() - start
        s.close()
        head, _, body = answer.partition(b"\r\n\r\n")
        ctype = re.search(rb"(?im)^content-type: *(.*)$", head)
        print("%s: %s %r, content type %s, %s, security headers %s (a GET's: %s), closed after %.3f s"
              % (name, status_of(answer), body[:80].decode(errors="replace"), ctype.group(1).decode() if ctype else None,
                 "Connection: close" if b"connection: close" in head.lower() else "no close",
                 len(names(answer)), len(names(reference)), took))
    d.stop()


def streams():
    """96 event streams open, one closed, a new one asked for until it is
    served."""
    d = Daemon()
    socks = []
    for _ in range(96):
        s = d.connect()
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: %s\r\n\r\n" % d.hostport().encode())
        s.recv(65536)
        socks.append(s)
    results = []
    for how in ("close", "reset"):
        s = socks.pop()
        if how == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
        closed = time.time()
        while True:
            n = d.connect()
            n.sendall(b"GET /api/events HTTP/1.1\r\nHost: %s\r\n\r\n" % d.hostport().encode())
            n.settimeout(10)
            st = status_of(n.recv(65536))
            if st == 200:
                socks.append(n)
                break
            n.close()
            time.sleep(0.02)
        results.append((how, time.time() - closed))
    for s in socks:
        s.close()
    d.stop()
    for how, took in results:
        print("96 event streams, one ended by a %s: a new one answered 200 after %.3f s (bound 1 s, ratio %.2f)"
              % (how, took, ratio(took, 1.0)))


def aslimit():
    """200 POST heads at once under an address-space limit of 1,700 MB."""
    d = Daemon(prefix=("prlimit", "--as=%d" % (1700 * MIB), "--"))
    socks = []
    for _ in range(200):
        s = d.connect()
        s.sendall(d.head("POST", "/api/jobs", "Content-Length: %d\r\n" % LIMIT) + b"x" * 1000)
        socks.append(s)
    send_nonblocking(socks, [b"x" * (LIMIT - 1001)] * len(socks), 5.0)
    time.sleep(2.0)
    alive = status_of(d.get("/api/host"))
    for s in socks:
        s.close()
    alive_after = status_of(d.get("/api/host"))
    code, took, log = d.stop()
    lines = [l for l in log.splitlines() if "failed" in l or "could not" in l]
    print("200 POST heads under prlimit --as=1700MB: /api/host %s during, %s after; SIGTERM exit %d in %.2f s; "
          "%d failure lines logged%s" % (alive, alive_after, code, took, len(lines),
                                        (": " + lines[0][:160]) if lines else ""))


def main():
    if "framing" in WANTED:
        framing(False)
        framing(True)
    if "held" in WANTED:
        held()
    if "burst" in WANTED:
        burst()
    if "unlock" in WANTED:
        unlock()
    if "refusals" in WANTED:
        refusals()
    if "streams" in WANTED:
        streams()
    if "aslimit" in WANTED:
        aslimit()


if __name__ == "__main__":
    main()
