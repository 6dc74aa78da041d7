#!/usr/bin/env python3
"""`add` and `transcribe` beside a running daemon, timed on the built binary.

    python3 bench/add_beside_daemon.py build/quillfen [--runs N]

A daemon serves on a loopback port; in the same run `status`, `add` and
`transcribe` are run against its data directory, each N times, with a
webhook that takes its post and answers only after 30 s (the slowest peer a
queued job is announced to). The slowest run of each is printed beside the
bound: the slowest `status` plus 1 s.
"""
import http.server
import os
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

from hostile_clients import free_port  # beside this file

BINARY = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("--") else "build/quillfen"
RUNS = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 5
HOLD = 30.0


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


class SlowHook(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        time.sleep(HOLD)
        try:
            self.send_response(204)
            self.end_headers()
        except OSError:
            pass


def timed(args, env):
    start = time.monotonic()
    done = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    took = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"{args[-4:]} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
    return took


def main():
    tmp = tempfile.mkdtemp(prefix="quillfen-bench-add-")
    hook = Server(("127.0.0.1", 0), SlowHook)
    threading.Thread(target=hook.serve_forever, daemon=True).start()
    port = free_port()
    listen = f"127.0.0.1:{port}"
    base = ["--device", "http://127.0.0.1:9", "--listen", listen]
    env = dict(os.environ, ZADODIZEV_DATA_DIR=os.path.join(tmp, "data"), ZADODIZEV_WORK_DIR=os.path.join(tmp, "work"),
               QUILLFEN_DEVICE_TOKEN="t", NO_COLOR="1", ZADODIZEV_WEBHOOKS="", ZADODIZEV_LOG="warn",
               ZADODIZEV_CATALOG_URL="http://127.0.0.1:9", ZADODIZEV_HF_ENDPOINT="http://127.0.0.1:9")
    log = open(os.path.join(tmp, "daemon.log"), "wb")
    daemon = subprocess.Popen([BINARY, *base, "--backend", "whisper-cli", "serve"], env=env, stdin=subprocess.DEVNULL,
                              stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        while subprocess.run([BINARY, *base, "status"], env=env, capture_output=True).returncode != 0:
            if time.monotonic() > deadline or daemon.poll() is not None:
                sys.exit("the daemon did not start")
            time.sleep(0.2)
        hooked = dict(env, ZADODIZEV_WEBHOOKS=f"http://127.0.0.1:{hook.server_address[1]}/hook|queued")
        worst = {"status": 0.0, "add": 0.0, "transcribe": 0.0}
        for i in range(RUNS):
            worst["status"] = max(worst["status"], timed([BINARY, *base, "status"], env))
            for command in ("add", "transcribe"):
                took = timed([BINARY, *base, command, f"ep-{command}-{i}", "--title", "T"], hooked)
                worst[command] = max(worst[command], took)
        bound = worst["status"] + 1.0
        print(f"runs: {RUNS}, webhook answering after {HOLD:.0f} s")
        print(f"status      slowest {worst['status']:.3f} s")
        for command in ("add", "transcribe"):
            verdict = "within" if worst[command] <= bound else "OVER"
            print(f"{command:<11} slowest {worst[command]:.3f} s  bound {bound:.3f} s  {verdict}")
    finally:
        daemon.terminate()
        try:
            daemon.wait(30)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
        log.close()
        hook.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
