#!/usr/bin/env python3
"""One episode through the served daemon, measured from outside: its peak
resident memory (VmHWM) against the 16 kHz float samples, and the CPU time
the job cost it against an ffmpeg decode of the same file.

    served_job.py QUILLFEN_BINARY PIPELINE_BENCH_BINARY EPISODE_FILE [rounds]

The phone is a loopback stand-in that describes the episode and serves its
file; the engine is pipeline_bench's whisper-cli stand-in (the bench binary
run under the name "whisper-cli"), which answers at once. Each round starts
a fresh daemon in phone mode, queues the episode with `quillfen add`, waits
for it to be delivered, and reads the daemon's /proc figures. Prints each
round and the min / median / max of the ratios.
"""
import http.server
import json
import os
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from idle_daemon import free_port, stop  # beside this file

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def probe_seconds(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                          "default=nw=1:nk=1", path], capture_output=True, text=True, check=True).stdout
    return float(out)


def reference_cpu(path):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", path, "-ar", "16000", "-ac", "1",
                    "-f", "f32le", "/dev/null"], check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def proc_cpu(pid):
    """The process's own CPU seconds and those of its reaped children."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime + cutime + cstime) / tick


def vm_hwm(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def make_peer(episode_file, duration):
    class Phone(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def reply(self, status, body, kind="application/json"):
            self.send_response(status)
            self.send_header("content-type", kind)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path.startswith("/library/episodes/"):
                url = f"http://127.0.0.1:{self.server.server_address[1]}/audio/episode.mp3"
                body = {"id": self.path.rsplit("/", 1)[1], "title": "Bench episode", "show": "The Workshop Hour",
                        "language": "en", "duration": duration, "audioURL": url}
                return self.reply(200, json.dumps(body).encode())
            if self.path.startswith("/audio/"):
                size = os.path.getsize(episode_file)
                self.send_response(200)
                self.send_header("content-type", "audio/mpeg")
                self.send_header("content-length", str(size))
                self.end_headers()
                with open(episode_file, "rb") as f:
                    shutil.copyfileobj(f, self.wfile, 1 << 20)
                return
            return self.reply(200, b"{}")

        def do_PUT(self):
            self.rfile.read(int(self.headers.get("content-length") or 0))
            self.reply(200, b'{"alignment":"same"}')

        do_POST = do_PUT

        def log_message(self, *args):
            pass

    peer = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Phone)
    threading.Thread(target=peer.serve_forever, daemon=True).start()
    return peer


def one_round(binary, bench, episode_file, duration, tmp):
    peer = make_peer(episode_file, duration)
    peer_url = f"http://127.0.0.1:{peer.server_address[1]}"
    data = os.path.join(tmp, "data")
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(data)
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"work_dir": os.path.join(tmp, "work")}, f)
    with open(os.path.join(data, "update-settings.json"), "w") as f:
        json.dump({"autoCheck": False}, f)
    with open(os.path.join(data, "processing.json"), "w") as f:
        json.dump({"transcription": {"provider": "local", "model": "default"},
                   "classification": {"provider": "local", "model": "local"},
                   "diarization": {"provider": "local", "model": "none"},
                   "chapterTitles": {"provider": "local", "model": "topic"}}, f)
    env = dict(os.environ)
    env.update({"ZADODIZEV_DATA_DIR": data, "QUILLFEN_DEVICE_TOKEN": "bench-token", "NO_COLOR": "1",
                "ZADODIZEV_CATALOG_URL": "http://127.0.0.1:9", "ZADODIZEV_HF_ENDPOINT": "http://127.0.0.1:9",
                "ZADODIZEV_WHISPER_CLI": os.path.join(tmp, "whisper-cli"),
                "ZADODIZEV_MODELS_DIR": os.path.join(tmp, "models"), "ZADODIZEV_THREADS": "2"})
    env.pop("QUILLFEN_DEVICE_URL", None)
    log = open(os.path.join(tmp, "daemon.txt"), "w+")
    daemon = subprocess.Popen([binary, "--listen", f"127.0.0.1:{free_port()}", "--device", peer_url, "--backend",
                               "whisper-cli", "serve"], env=env, stdin=subprocess.DEVNULL, stdout=log,
                              stderr=subprocess.STDOUT)
    try:
        for _ in range(600):
            log.seek(0)
            if " dashboard address=" in log.read() or daemon.poll() is not None:
                break
            time.sleep(0.1)
        time.sleep(2)
        idle_hwm = vm_hwm(daemon.pid)
        cpu0 = proc_cpu(daemon.pid)
        subprocess.run([binary, "--device", peer_url, "add", "E1"], env=env, check=True, capture_output=True)
        spool = os.path.join(data, "spool.sqlite3")
        state = ""
        for _ in range(6000):
            with sqlite3.connect(spool) as db:
                row = db.execute("SELECT state, coalesce(error,'') FROM jobs").fetchone()
            state = row[0] if row else ""
            if state in ("done", "failed"):
                break
            time.sleep(0.1)
        if state != "done":
            log.seek(0)
            sys.exit(f"the job ended {row}:\n{log.read()[-3000:]}")
        time.sleep(1)
        return vm_hwm(daemon.pid), idle_hwm, proc_cpu(daemon.pid) - cpu0
    finally:
        stop(daemon, peer)


def main():
    binary, bench, episode_file = (os.path.abspath(a) for a in sys.argv[1:4])
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    duration = probe_seconds(episode_file)
    floats = duration * 16000 * 4
    with tempfile.TemporaryDirectory(prefix="served-job-") as tmp:
        os.symlink(bench, os.path.join(tmp, "whisper-cli"))
        os.makedirs(os.path.join(tmp, "models"))
        subprocess.run(["python3", os.path.join(SOURCE, "tests/support/make_ggml_model.py"),
                        os.path.join(tmp, "models", "ggml-base.bin")], check=True)
        hwm_ratios, cpu_ratios = [], []
        reference_cpu(episode_file)  # the page cache and ffmpeg warm
        for r in range(rounds):
            ref = reference_cpu(episode_file)
            hwm, idle, cpu = one_round(binary, bench, episode_file, duration, tmp)
            hwm_ratios.append(hwm / floats)
            cpu_ratios.append(cpu / ref)
            print(f"round {r + 1}: VmHWM {hwm / 1e6:.1f} MB (idle {idle / 1e6:.1f} MB) = {hwm / floats:.3f} x floats "
                  f"({floats / 1e6:.1f} MB); job CPU {cpu:.2f} s against ffmpeg {ref:.2f} s = {cpu / ref:.3f}",
                  flush=True)
        spread = lambda v: f"{min(v):.3f} / {statistics.median(v):.3f} / {max(v):.3f}"
        print(f"served {duration:.0f} s: VmHWM / floats (min / median / max) {spread(hwm_ratios)} (goal <= 1.25); "
              f"CPU / ffmpeg {spread(cpu_ratios)} (goal <= 1.20)")


if __name__ == "__main__":
    main()
