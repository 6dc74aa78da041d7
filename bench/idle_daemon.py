#!/usr/bin/env python3
"""An idle served daemon, watched from outside: the threads it starts while
nothing is queued and no client is connected, its thread count and its
resident memory.

    idle_daemon.py QUILLFEN_BINARY [phone|account|both] [seconds]

The peer (the phone's device API, or the account service) is a loopback
stand-in that answers every request with an empty JSON object. After the
start has settled, `strace -f -e trace=clone,clone3` follows the daemon for
the given seconds (60 by default); every clone with CLONE_THREAD is a thread
started. Prints one line per mode with the count, the threads and VmRSS.
"""
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


class Peer(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("content-length") or 0)
        if length:
            self.rfile.read(length)
        body = b"{}"
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = answer

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(daemon, peer):
    """Ends the daemon as a user does (SIGTERM, killed after 30 s), then its peer."""
    daemon.send_signal(signal.SIGTERM)
    try:
        daemon.wait(30)
    except subprocess.TimeoutExpired:
        daemon.kill()
    peer.shutdown()


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


def run(binary, mode, seconds):
    peer = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Peer)
    threading.Thread(target=peer.serve_forever, daemon=True).start()
    peer_url = f"http://127.0.0.1:{peer.server_address[1]}"
    with tempfile.TemporaryDirectory(prefix="idle-daemon-") as tmp:
        data = os.path.join(tmp, "data")
        os.makedirs(data)
        settings = {"work_dir": os.path.join(tmp, "work")}
        args = [binary, "--listen", f"127.0.0.1:{free_port()}"]
        if mode == "account":
            settings.update({"mode": "account", "api_base": peer_url})
        else:
            args += ["--device", peer_url]
        args += ["--backend", "whisper-cli", "serve"]
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump(settings, f)
        with open(os.path.join(data, "update-settings.json"), "w") as f:
            json.dump({"autoCheck": False}, f)
        env = dict(os.environ)
        env.update({
            "ZADODIZEV_DATA_DIR": data,
            "QUILLFEN_DEVICE_TOKEN": "idle-token",
            "ZADODIZEV_CATALOG_URL": "http://127.0.0.1:9",
            "ZADODIZEV_HF_ENDPOINT": "http://127.0.0.1:9",
            "NO_COLOR": "1",
        })
        env.pop("QUILLFEN_DEVICE_URL", None)
        env.pop("ZADODIZEV_WATCH", None)
        log = open(os.path.join(tmp, "out.txt"), "w+")
        daemon = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            for _ in range(600):
                log.seek(0)
                if " dashboard address=" in log.read() or daemon.poll() is not None:
                    break
                time.sleep(0.1)
            if daemon.poll() is not None:
                log.seek(0)
                sys.exit(f"the daemon ended:\n{log.read()}")
            time.sleep(10)  # the start's own threads come and go
            trace = os.path.join(tmp, "strace.txt")
            tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", trace,
                                       "-p", str(daemon.pid)], stderr=subprocess.DEVNULL)
            time.sleep(seconds)
            before = status(daemon.pid)
            tracer.send_signal(signal.SIGINT)
            tracer.wait()
            with open(trace) as f:
                lines = f.read().splitlines()
            started = [l for l in lines if "CLONE_THREAD" in l and "resumed" not in l]
            processes = [l for l in lines if ("clone(" in l or "clone3(" in l) and "CLONE_THREAD" not in l
                         and "resumed" not in l]
            print(f"{mode:8} {seconds:.0f} s idle: threads started {len(started)}, processes started "
                  f"{len(processes)}, threads {before['Threads']}, VmRSS {before['VmRSS']}")
            by_creator = {}
            for l in started:
                tid = l.split()[0]
                by_creator[tid] = by_creator.get(tid, 0) + 1
            for tid, n in sorted(by_creator.items(), key=lambda kv: -kv[1]):
                try:
                    with open(f"/proc/{daemon.pid}/task/{tid}/comm") as f:
                        name = f.read().strip()
                except OSError:
                    name = "(ended)"
                print(f"    {n} started by thread {tid} ({name})")
        finally:
            stop(daemon, peer)


def main():
    binary = os.path.abspath(sys.argv[1])
    modes = sys.argv[2] if len(sys.argv) > 2 else "both"
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    for mode in (["phone", "account"] if modes == "both" else [modes]):
        run(binary, mode, seconds)


if __name__ == "__main__":
    main()
