#!/usr/bin/env python3
"""A stop during the start, measured on the built binary.

    python3 bench/start_stop.py build/quillfen [--runs N]

The phone (or, with --account, the account service) holds the start's
check of the pairing target for a minute; SIGTERM comes 2 s into the start.
The time from the signal to the exit is printed, the slowest of the runs,
beside a reference measured in the same run (the same signal to a daemon
that already serves, with a phone that answers at once) and their ratio,
with the exit statuses seen. Timed bounds live here, not in the tests.
"""
import http.server
import json
import os
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

from hostile_clients import free_port  # beside this file

BINARY = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("--") else "build/quillfen"
RUNS = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 8
ACCOUNT = "--account" in sys.argv
HOLD = 60.0
SIGNAL_AFTER = 2.0


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def peer(hold):
    class Peer(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            if hold:
                time.sleep(HOLD)
            if self.path.startswith("/capabilities"):
                body = json.dumps({"routes": [{"method": "PUT", "path": "/episodes/{id}/transcript"}],
                                   "scopes": {"granted": ["derive"]}}).encode()
            elif self.path.startswith("/v1/devices"):
                body = json.dumps({"devices": [{"deviceId": "d", "name": "p", "connection": "live",
                                                "capabilities": ["transcripts"]}]}).encode()
            else:
                body = b"{}"
            try:
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            except OSError:
                pass

    return Peer


def one_run(hold):
    server = Server(("127.0.0.1", 0), peer(hold))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}"
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        os.makedirs(data)
        with open(os.path.join(data, "update-settings.json"), "w") as f:
            json.dump({"autoCheck": False}, f)
        args = [BINARY, "--listen", f"127.0.0.1:{free_port()}", "--backend", "whisper-cli"]
        if ACCOUNT:
            with open(os.path.join(data, "settings.json"), "w") as f:
                json.dump({"mode": "account", "api_base": url}, f)
        else:
            args += ["--device", url]
        args.append("serve")
        env = {"PATH": "/usr/bin:/bin", "HOME": tmp, "ZADODIZEV_DATA_DIR": data,
               "ZADODIZEV_WORK_DIR": os.path.join(data, "work"), "QUILLFEN_DEVICE_TOKEN": "t",
               "ZADODIZEV_WATCH": "0", "ZADODIZEV_WEBHOOKS": "", "NO_COLOR": "1",
               "ZADODIZEV_CATALOG_URL": "http://127.0.0.1:9", "ZADODIZEV_HF_ENDPOINT": "http://127.0.0.1:9"}
        out = open(os.path.join(tmp, "out"), "w+")
        proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        if hold:
            time.sleep(SIGNAL_AFTER)
        else:
            # Serving: the start line is out.
            deadline = time.time() + 60
            while time.time() < deadline:
                out.seek(0)
                if " dashboard address=" in out.read():
                    break
                time.sleep(0.05)
            time.sleep(0.5)
        at = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            status = proc.wait(timeout=HOLD + 10)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = proc.wait()
        took = time.monotonic() - at
        server.shutdown()
        return took, status


def main():
    # The reference: the same signal to a daemon that serves.
    reference = [one_run(False) for _ in range(max(2, RUNS // 4))]
    held = [one_run(True) for _ in range(RUNS)]
    ref = max(t for t, _ in reference)
    ours = max(t for t, _ in held)
    target = "account service" if ACCOUNT else "phone"
    print(f"stop 2 s into a start whose {target} holds the check: slowest exit {ours:.3f} s over {RUNS} runs "
          f"(statuses {sorted(set(s for _, s in held))}); bound 1.000 s")
    print(f"reference, the same signal to a serving daemon: slowest exit {ref:.3f} s over {len(reference)} runs "
          f"(statuses {sorted(set(s for _, s in reference))})")
    print(f"ratio {ours / ref:.2f}")


if __name__ == "__main__":
    main()
