#!/usr/bin/env python3
"""The dashboard listener against hostile local clients, measured on the built
binary: slow request heads, oversized heads, memory, and stop time.

    python3 bench/hostile_clients.py build/quillfen [--quick]

Each figure is printed beside a reference measured in the same run (the same
probe with no attack, the same stop with no connections, the resident memory
before the attack) and their ratio. Timed bounds live here, not in the tests.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/quillfen"
QUICK = "--quick" in sys.argv
HOLD = 15 if QUICK else 45


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Daemon:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.port = free_port()
        env = dict(os.environ)
        env.update({
            "ZADODIZEV_DATA_DIR": os.path.join(self.tmp.name, "data"),
            "ZADODIZEV_WORK_DIR": os.path.join(self.tmp.name, "work"),
            "QUILLFEN_DEVICE_TOKEN": "t",
            "NO_COLOR": "1",
            "ZADODIZEV_LOG": "warn",
        })
        self.proc = subprocess.Popen(
            [BINARY, "--device", "http://127.0.0.1:%d" % free_port(), "--listen", "127.0.0.1:%d" % self.port, "serve"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the daemon did not start listening")

    def rss_mb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
        return 0.0

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        start = time.time()
        code = self.proc.wait(timeout=60)
        took = time.time() - start
        self.tmp.cleanup()
        return code, took


def probe(port, path="/nosuch"):
    """One GET on a fresh connection; seconds until the whole answer."""
    start = time.time()
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    assert data.startswith(b"HTTP/1.1 "), data[:80]
    return time.time() - start


def ratio(ours, ref):
    return ours / ref if ref > 0 else float("inf")


def slow_heads(count):
    d = Daemon()
    port = d.port
    reference = [probe(port) for _ in range(10)]
    stop = threading.Event()
    lifetimes = []
    lock = threading.Lock()

    def slow_client():
        while not stop.is_set():
            s = socket.create_connection(("127.0.0.1", port))
            opened = time.time()
            head = b"GET /nosuch HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 1000
            i = 0
            try:
                while not stop.is_set():
                    s.sendall(head[i:i + 1])
                    i = (i + 1) % len(head)
                    # One byte every 4 s, watching for the close meanwhile.
                    s.settimeout(4.0)
                    try:
                        if s.recv(1) == b"":
                            break
                    except socket.timeout:
                        pass
            except OSError:
                pass
            with lock:
                if not stop.is_set():
                    lifetimes.append(time.time() - opened)
            s.close()

    threads = [threading.Thread(target=slow_client, daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    time.sleep(1)
    latencies = []
    end = time.time() + HOLD
    while time.time() < end:
        latencies.append(probe(port))
        time.sleep(2)
    stop.set()
    code, _ = d.stop()
    worst_ref = max(reference)
    worst = max(latencies)
    print("slow heads x%d, %ds: probe worst %.3f s (median %.3f s), reference worst %.3f s, ratio %.1f; "
          "slow connections closed after at most %.1f s (%d closes); exit %d"
          % (count, HOLD, worst, sorted(latencies)[len(latencies) // 2], worst_ref, ratio(worst, worst_ref),
             max(lifetimes) if lifetimes else float("nan"), len(lifetimes), code))


def big_heads():
    d = Daemon()
    port = d.port

    def send_head(head):
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        try:
            s.sendall(head)
        except OSError:
            pass
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        s.close()
        return data

    lines = b"GET /nosuch HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(100)) + b"\r\n"
    long = b"GET /nosuch HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"".join(
        b"X-L%d: %s\r\n" % (i, b"a" * 7600) for i in range(9)) + b"\r\n"
    for name, head in (("101 header lines", lines), ("65 KiB in long lines", long)):
        answer = send_head(head)
        print("%s: %s" % (name, answer.split(b"\r\n", 1)[0].decode()))

    baseline = d.rss_mb()
    peak = [baseline]
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            peak[0] = max(peak[0], d.rss_mb())
            time.sleep(0.05)

    w = threading.Thread(target=watch, daemon=True)
    w.start()
    socks = []
    for _ in range(20):
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(10)
        try:
            s.sendall(b"GET /nosuch HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            for _ in range(200):  # 200,000 lines in 1,000-line writes, never finished
                s.sendall(b"X: y\r\n" * 1000)
        except OSError:
            pass
        socks.append(s)
    time.sleep(1)
    for s in socks:
        s.close()
    time.sleep(2)
    stop.set()
    w.join()
    after = d.rss_mb()
    d.stop()
    print("20 x 200,000 header lines: RSS baseline %.1f MB, peak %.1f MB (+%.1f), after close %.1f MB (%.1f %% of "
          "baseline)" % (baseline, peak[0], peak[0] - baseline, after, 100.0 * after / baseline))


def stop_time(streams, idle):
    d = Daemon()
    port = d.port
    socks = []
    # Each connection has its first bytes of answer before the stop: a stream
    # its first event, a keep-alive its whole small answer.
    for path, count in (("/api/events", streams), ("/nosuch", idle)):
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path.encode(), port))
            s.settimeout(10)
            s.recv(65536)
            socks.append(s)
    code, took = d.stop()
    for s in socks:
        s.close()
    return code, took


def main():
    big_heads()
    for count in (64, 200):
        slow_heads(count)
    runs = 3 if QUICK else 10
    ref = [stop_time(0, 0)[1] for _ in range(3)]
    results = [stop_time(50, 50) for _ in range(runs)]
    worst = max(t for _, t in results)
    print("stop with 50 streams and 50 idle keep-alives: worst %.3f s of %d runs, exits %s; reference (no "
          "connections) worst %.3f s, ratio %.1f"
          % (worst, runs, sorted(set(c for c, _ in results)), max(ref), ratio(worst, max(ref))))


if __name__ == "__main__":
    main()
