#!/usr/bin/env python3
"""Many phones asking for one uncached episode whose publisher is slow to
answer, measured on the built binary.

    python3 bench/proxy_slow_head.py build/quillfen [--readers N]

The publisher waits 4 s before its head, then sends 1.55 MB at 200 KB/s.
While the readers wait and stream, /api/host is probed every 100 ms; its
slowest answer is printed beside a reference measured in the same run (the
same probe with no readers) and their ratio, with the publisher requests
made and the readers that got the whole file. Timed bounds live here, not
in the tests.
"""
import http.client
import http.server
import json
import os
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

from hostile_clients import free_port  # beside this file

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/quillfen"
READERS = int(sys.argv[sys.argv.index("--readers") + 1]) if "--readers" in sys.argv else 200
HEAD_DELAY = 4.0
SIZE = 1_550_000
RATE = 200_000  # bytes per second
AUDIO = bytes((i * 31 + 7) % 251 for i in range(SIZE))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 512


publisher_hits = 0
publisher_lock = threading.Lock()


class Publisher(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        global publisher_hits
        with publisher_lock:
            publisher_hits += 1
        time.sleep(HEAD_DELAY)
        self.send_response(200)
        self.send_header("Content-Type", "audio/mpeg")
        self.send_header("Content-Length", str(SIZE))
        self.end_headers()
        piece = RATE // 10
        try:
            for at in range(0, SIZE, piece):
                self.wfile.write(AUDIO[at:at + piece])
                time.sleep(0.1)
        except OSError:
            pass


def phone_handler(publisher_url):
    class Phone(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            ep = self.path.rsplit("/", 1)[-1].split("?")[0]
            body = json.dumps({"id": ep, "title": "T", "audioURL": publisher_url + "/" + ep + ".mp3",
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


def probe(port, stop, out, every=0.1):
    """GET /api/host every `every` s until `stop`: (seconds, answered 200)
    for each into `out`."""
    while not stop.is_set():
        started = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("GET", "/api/host")
            ok = c.getresponse().status == 200
            c.close()
        except OSError:
            ok = False
        out.append((time.monotonic() - started, ok))
        stop.wait(every)


def start_phone_daemon(binary, phone_url):
    """The daemon in phone mode on a free loopback port, in a data folder of
    its own with update checks off, once it listens: (process, port, folder)."""
    tmp = tempfile.TemporaryDirectory()
    port = free_port()
    env = dict(os.environ)
    env.update({
        "ZADODIZEV_DATA_DIR": os.path.join(tmp.name, "data"),
        "ZADODIZEV_WORK_DIR": os.path.join(tmp.name, "work"),
        "QUILLFEN_DEVICE_TOKEN": "t",
        "NO_COLOR": "1",
        "ZADODIZEV_LOG": "warn",
        "ZADODIZEV_WATCH": "0",
    })
    os.makedirs(os.path.join(tmp.name, "data"), exist_ok=True)
    with open(os.path.join(tmp.name, "data", "update-settings.json"), "w") as f:
        f.write('{"autoCheck": false}')
    proc = subprocess.Popen([binary, "--device", phone_url, "--listen", "127.0.0.1:%d" % port, "serve"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port, tmp
        except OSError:
            if proc.poll() is not None or time.time() > deadline:
                proc.kill()
                raise RuntimeError("the daemon did not start listening")
            time.sleep(0.05)


def main():
    _, publisher_url = serve(Publisher)
    _, phone_url = serve(phone_handler(publisher_url))
    proc, port, tmp = start_phone_daemon(BINARY, phone_url)
    try:

        # The reference: the same probe with no readers.
        idle, stop = [], threading.Event()
        t = threading.Thread(target=probe, args=(port, stop, idle))
        t.start()
        time.sleep(2)
        stop.set()
        t.join()

        whole = []
        whole_lock = threading.Lock()

        def reader():
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                c.request("GET", "/proxy/episodes/slow-ep/audio")
                r = c.getresponse()
                body = r.read()
                with whole_lock:
                    whole.append(r.status == 200 and body == AUDIO)
                c.close()
            except OSError:
                with whole_lock:
                    whole.append(False)

        loaded, stop = [], threading.Event()
        t = threading.Thread(target=probe, args=(port, stop, loaded))
        t.start()
        readers = [threading.Thread(target=reader) for _ in range(READERS)]
        for r in readers:
            r.start()
        for r in readers:
            r.join()
        stop.set()
        t.join()

        ref = max(d for d, _ in idle)
        ours = max(d for d, _ in loaded)
        failed = sum(1 for _, ok in loaded if not ok)
        print("readers                       %d" % READERS)
        print("publisher requests            %d" % publisher_hits)
        print("readers with the whole file   %d" % sum(whole))
        print("/api/host probes under load   %d (%d failed)" % (len(loaded), failed))
        print("slowest /api/host, no readers %.3f s" % ref)
        print("slowest /api/host, readers    %.3f s  (ratio %.1f)" % (ours, ours / ref if ref > 0 else float("inf")))
    finally:
        proc.terminate()
        proc.wait(30)


if __name__ == "__main__":
    main()
