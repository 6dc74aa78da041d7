#!/usr/bin/env python3
"""Readers that wait for one uncached episode while its fill fails, while
their clients hang up, or while its publisher sends no length, measured on
the built binary with the default proxy policy (a wait bound of about 50 s).

    python3 bench/proxy_parked_readers.py build/quillfen [--only hangup|stay|chunked]

hangup:  20 readers park behind a fill whose publisher resets every request
         after 2 s; they close 3 s in. Publisher requests in the next 30 s,
         and the daemon's open descriptors then, beside its idle count.
stay:    20 readers that stay, the same publisher: when the last 502 came.
chunked: 100 readers with X-Tavro-Enclosure; the publisher waits 4 s, then
         sends 1.55 MB chunked at 200 KB/s. When each reader had its first
         byte or its 503 (and whether that carried Retry-After), the most
         publisher requests at once, and the phone lookups per reader.

A publisher request counts as running from its head until its connection
closes (not until its handler notices, at its next paced write): the
publisher watches each connection between its writes.

Each figure is printed beside the bound asked for it and their ratio (a
ratio of at most 1 meets it). Timed bounds live here, not in the tests.
"""
import http.client
import http.server
import json
import os
import select
import socket
import socketserver
import struct
import sys
import threading
import time

from hostile_clients import free_port  # beside this file
from proxy_slow_head import start_phone_daemon

BINARY = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("--") else "build/quillfen"
ONLY = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else None
SIZE = 1_550_000
RATE = 200_000  # bytes per second
AUDIO = bytes((i * 31 + 7) % 251 for i in range(SIZE))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 512


class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.total = 0
        self.now = 0
        self.most = 0
        self.times = []

    def enter(self, running=True):
        with self.lock:
            self.total += 1
            self.times.append(time.monotonic())
            if running:
                self.now += 1
                self.most = max(self.most, self.now)

    def leave(self):
        with self.lock:
            self.now -= 1


publisher = Counter()
phone_lookups = Counter()


def peer_closed(conn, wait):
    """Waits up to `wait` seconds; true once the peer has closed or reset."""
    readable, _, _ = select.select([conn], [], [], wait)
    if not readable:
        return False
    try:
        return conn.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


class Publisher(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    running = False  # a request of this connection is counted as running

    def log_message(self, *args):
        pass

    def finish(self):
        # The connection is closing: whatever ran on it has ended.
        try:
            super().finish()
        except OSError:
            pass
        if self.running:
            self.running = False
            publisher.leave()

    def do_GET(self):
        publisher.enter(not self.running)
        self.running = True
        if self.path.startswith("/reset/"):
            # No answer: two seconds of silence, then a reset.
            time.sleep(2)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        time.sleep(4)
        self.send_response(200)
        self.send_header("Content-Type", "audio/mpeg")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = RATE // 10
        try:
            for at in range(0, SIZE, piece):
                chunk = AUDIO[at:at + piece]
                self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                if peer_closed(self.connection, 0.1):
                    self.close_connection = True
                    return
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            self.close_connection = True


def phone_handler(publisher_url):
    class Phone(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            phone_lookups.enter()
            phone_lookups.leave()
            ep = self.path.rsplit("/", 1)[-1].split("?")[0]
            kind = ep.split("-")[0]
            body = json.dumps({"id": ep, "title": "T", "audioURL": "%s/%s/%s.mp3" % (publisher_url, kind, ep),
                               "hasTranscript": False}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Phone


def serve(handler):
    server = Server(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d" % server.server_address[1]


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def row(name, ours, bound, unit=""):
    ratio = ours / bound if bound else float("inf")
    print("%-46s %8s%s  (bound %s%s, ratio %.2f)" % (name, ours, unit, bound, unit, ratio))


def raw_request(port, path, headers=()):
    s = socket.create_connection(("127.0.0.1", port))
    lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1"] + list(headers)
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    return s


def hangup(port, pid, idle_fds):
    """20 readers behind a resetting publisher close 3 s in."""
    start_total = publisher.total
    sockets = [raw_request(port, "/proxy/episodes/reset-hangup/audio") for _ in range(20)]
    time.sleep(3)
    for s in sockets:
        s.close()
    closed_at = time.monotonic()
    at_close = publisher.total
    time.sleep(30)
    with publisher.lock:
        later = sum(1 for t in publisher.times if t > closed_at)
    fds = descriptors(pid)
    print("hangup: requests before the close %d" % (at_close - start_total))
    row("hangup: publisher requests in the 30 s after", later, 3)
    row("hangup: open descriptors beyond idle (%d)" % idle_fds, fds - idle_fds, 5)


def stay(port):
    """20 readers that stay behind a publisher that always fails."""
    done = []
    lock = threading.Lock()
    start = time.monotonic()

    def reader():
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
            c.request("GET", "/proxy/episodes/reset-stay/audio")
            r = c.getresponse()
            body = r.read()
            with lock:
                done.append((time.monotonic() - start, r.status, body))
        except OSError as e:
            with lock:
                done.append((time.monotonic() - start, 0, str(e).encode()))

    threads = [threading.Thread(target=reader) for _ in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    statuses = {}
    for _, status, body in done:
        statuses[(status, body[:60])] = statuses.get((status, body[:60]), 0) + 1
    for (status, body), n in sorted(statuses.items()):
        print("stay: %d x %d %s" % (n, status, body.decode(errors="replace")))
    row("stay: last answer", round(max(t for t, _, _ in done), 1), 60, " s")


def chunked(port):
    """100 readers of a length-less publisher that waits 4 s."""
    lookups_before = phone_lookups.total
    most_before = publisher.most
    publisher.most = publisher.now
    results = []
    lock = threading.Lock()
    start = time.monotonic()
    readers = 100

    def reader():
        entry = {"first": None, "status": None, "retry_after": None, "whole": False}
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
            c.request("GET", "/proxy/episodes/chunked-ep/audio",
                      headers={"X-Tavro-Enclosure": "http://publisher.example/chunked-ep.mp3"})
            r = c.getresponse()
            entry["status"] = r.status
            entry["retry_after"] = r.getheader("Retry-After")
            if r.status == 200:
                first = r.read(1)
                entry["first"] = time.monotonic() - start
                rest = r.read()
                entry["whole"] = first + rest == AUDIO
            else:
                r.read()
                entry["first"] = time.monotonic() - start
        except OSError:
            pass
        with lock:
            results.append(entry)

    threads = [threading.Thread(target=reader) for _ in range(readers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    served = [e for e in results if e["status"] == 200]
    busy = [e for e in results if e["status"] == 503]
    other = [e for e in results if e["status"] not in (200, 503)]
    print("chunked: %d readers, %d served (%d whole), %d told to come back (%d with Retry-After), %d other"
          % (readers, len(served), sum(e["whole"] for e in served), len(busy),
             sum(1 for e in busy if e["retry_after"]), len(other)))
    if served:
        # A reader may take a relay slot just before its bound; its first
        # byte then comes the publisher's head delay later.
        row("chunked: latest first byte (wait bound 50.4 s + 5 %)", round(max(e["first"] for e in served), 1),
            round(50.4 * 1.05, 1), " s")
    if busy:
        print("chunked: 503s came between %.1f s and %.1f s (the bound is 50.4 s)"
              % (min(e["first"] for e in busy), max(e["first"] for e in busy)))
    row("chunked: most publisher requests at once", publisher.most, 4)
    publisher.most = max(publisher.most, most_before)
    row("chunked: phone lookups per reader", round((phone_lookups.total - lookups_before) / readers, 2), 2)


def main():
    _, publisher_url = serve(Publisher)
    _, phone_url = serve(phone_handler(publisher_url))
    proc, port, tmp = start_phone_daemon(BINARY, phone_url)
    try:
        # The first pass of the prefetch task and the samplers settle.
        time.sleep(2)
        idle_fds = descriptors(proc.pid)
        if ONLY in (None, "hangup"):
            hangup(port, proc.pid, idle_fds)
        if ONLY in (None, "stay"):
            stay(port)
        if ONLY in (None, "chunked"):
            chunked(port)
    finally:
        proc.terminate()
        proc.wait(30)


if __name__ == "__main__":
    main()
