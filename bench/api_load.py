#!/usr/bin/env python3
"""The dashboard listener under load, measured on the built binary: event
streams held open beside rounds of simultaneous requests.

    python3 bench/api_load.py build/quillfen [--rounds N] [--clients N] [--streams N]

After a warm-up round, one reference round runs with no stream open; then the streams open and
the measured rounds run. Each round sends every request at once, half of
them keeping their connection until the whole round has been answered.
Printed: each round's wall time and slowest answer, the resident memory
after each round, and the measured rounds against the reference with their
ratio. Exits non-zero when a request failed, took over 10 s or was reset,
when a stream missed its first "stats" event or was closed, when memory
after the last round is over 10 % above round 2, or when a round with the
streams open took over 1.5 times the reference.
"""
import argparse
import asyncio
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_clients import free_port  # noqa: E402

PATHS = ["/api/status", "/api/config", "/v1/status", "/api/run-priority", "/api/host", "/api/stats"]
DEADLINE = 10.0


def vm_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    if length:
        await reader.readexactly(length)
    return status


class RoundEnd:
    """Set once every request of the round has its answer (or failed)."""

    def __init__(self, clients):
        self.left = clients
        self.event = asyncio.Event()

    def answered(self):
        self.left -= 1
        if self.left == 0:
            self.event.set()


async def one_request(port, path, keep, round_end, failures):
    started = time.monotonic()
    writer = None
    try:
        async def exchange():
            nonlocal writer
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            connection = "keep-alive" if keep else "close"
            writer.write(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: {connection}\r\n\r\n".encode())
            await writer.drain()
            return await read_answer(reader)
        try:
            status = await asyncio.wait_for(exchange(), DEADLINE)
        finally:
            round_end.answered()
        took = time.monotonic() - started
        if status != 200:
            failures.append(f"{path}: status {status}")
        if keep:
            await round_end.event.wait()
        return took
    except (asyncio.TimeoutError, TimeoutError):
        failures.append(f"{path}: no answer within {DEADLINE} s")
    except (ConnectionResetError, asyncio.IncompleteReadError, OSError) as e:
        failures.append(f"{path}: {type(e).__name__} {e}")
    finally:
        if writer is not None:
            writer.close()
    return DEADLINE


async def one_round(port, clients):
    failures = []
    round_end = RoundEnd(clients)
    started = time.monotonic()
    # Every other request keeps its connection until the whole round is in.
    tasks = [asyncio.create_task(one_request(port, PATHS[i % len(PATHS)], i % 2 == 0, round_end, failures))
             for i in range(clients)]
    times = await asyncio.gather(*tasks)
    return time.monotonic() - started, max(times), failures


class Stream:
    def __init__(self):
        self.got_stats = asyncio.Event()
        self.closed = False
        self.writer = None

    async def run(self, port):
        try:
            reader, self.writer = await asyncio.open_connection("127.0.0.1", port)
            self.writer.write(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            await self.writer.drain()
            seen = b""
            while True:
                chunk = await reader.read(65536)
                if not chunk:
                    break
                if not self.got_stats.is_set():
                    seen += chunk
                    if b"event: stats" in seen:
                        self.got_stats.set()
        except (OSError, asyncio.IncompleteReadError):
            pass
        self.closed = True


async def main_async(opts, port, pid):
    rows = []
    problems = []
    # A warm-up round first, not counted: the first answers of a fresh
    # daemon build caches that would otherwise flatter the measured rounds.
    await one_round(port, opts.clients)
    ref_wall, ref_slowest, failures = await one_round(port, opts.clients)
    problems += [f"reference round: {f}" for f in failures]
    print(f"reference (no streams): {opts.clients} requests in {ref_wall:.2f} s, slowest {ref_slowest:.3f} s, "
          f"VmRSS {vm_rss_kb(pid)} kB")

    streams = [Stream() for _ in range(opts.streams)]
    runners = [asyncio.create_task(s.run(port)) for s in streams]
    try:
        await asyncio.wait_for(asyncio.gather(*(s.got_stats.wait() for s in streams)), 30)
    except (asyncio.TimeoutError, TimeoutError):
        pass
    missing = sum(1 for s in streams if not s.got_stats.is_set())
    if missing:
        problems.append(f"{missing} of {opts.streams} streams never got their first stats event")
    print(f"{opts.streams - missing} of {opts.streams} streams open with their first stats event")

    for r in range(1, opts.rounds + 1):
        wall, slowest, failures = await one_round(port, opts.clients)
        rss = vm_rss_kb(pid)
        rows.append((wall, slowest, rss))
        problems += [f"round {r}: {f}" for f in failures[:5]]
        if len(failures) > 5:
            problems.append(f"round {r}: {len(failures) - 5} more failures")
        print(f"round {r:2}: {opts.clients} requests, {len(failures)} failed, {wall:.2f} s, slowest {slowest:.3f} s, "
              f"VmRSS {rss} kB")

    closed = sum(1 for s in streams if s.closed)
    if closed:
        problems.append(f"{closed} streams were closed before the end")
    for s in streams:
        if s.writer:
            s.writer.close()
    for t in runners:
        t.cancel()

    walls = [w for w, _, _ in rows]
    mean_wall = sum(walls) / len(walls)
    ratio = mean_wall / ref_wall if ref_wall else float("inf")
    worst_ratio = max(walls) / ref_wall if ref_wall else float("inf")
    print(f"round wall time with {opts.streams} streams: mean {mean_wall:.2f} s, worst {max(walls):.2f} s; "
          f"reference without streams {ref_wall:.2f} s; ratio mean {ratio:.2f}, worst {worst_ratio:.2f}")
    if worst_ratio > 1.5:
        problems.append(f"a round with the streams open took {worst_ratio:.2f} x the reference (bound 1.5)")
    if len(rows) >= 2:
        growth = rows[-1][2] / rows[1][2]
        print(f"VmRSS after round {len(rows)}: {rows[-1][2]} kB; after round 2: {rows[1][2]} kB; ratio {growth:.3f}")
        if growth > 1.10:
            problems.append(f"memory grew {100 * (growth - 1):.1f} % from round 2 to round {len(rows)} (bound 10 %)")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default="build/quillfen")
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--streams", type=int, default=50)
    opts = ap.parse_args()

    # Both sides need a descriptor per connection; the daemon inherits this.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, 4 * (opts.clients + opts.streams) + 256))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    tmp = tempfile.mkdtemp(prefix="quillfen-load-")
    data = os.path.join(tmp, "data")
    port = free_port()
    env = {"ZADODIZEV_DATA_DIR": data, "ZADODIZEV_WORK_DIR": os.path.join(tmp, "work"), "QUILLFEN_DEVICE_TOKEN": "t",
           "ZADODIZEV_LOG": "off", "NO_COLOR": "1", "PATH": "/usr/bin:/bin", "ZADODIZEV_WEBHOOKS": ""}
    log = open(os.path.join(tmp, "daemon.log"), "w")
    proc = subprocess.Popen([opts.binary, "--device", "http://127.0.0.1:9", "--listen", f"127.0.0.1:{port}", "serve"],
                            env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        problems = asyncio.run(main_async(opts, port, proc.pid))
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if problems:
        print("FAILED:\n  " + "\n  ".join(problems))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
