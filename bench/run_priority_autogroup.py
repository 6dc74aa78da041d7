#!/usr/bin/env python3
"""The run priority against a program of another session, where the kernel
shares CPU time out by session first (autogroup).

    run_priority_autogroup.py QUILLFEN_BINARY [seconds]

A nice-0 busy loop runs in a session of its own, pinned to one CPU. Beside
it, on the same CPU, a daemon that leads its own session (started with
setsid, as the desktop launch starts it) runs a job whose engine is a
CPU-busy stand-in. Over a window of `seconds` (default 10) the engine's CPU
time is measured against the busy loop's:

  - at low, the job's programs get at most a quarter of the loop's time;
  - at high, at least 0.8 of it;
  - a `priority set low` while the job runs at high brings it under a
    quarter again, for the running engine.

Then a daemon started from this process's session, at low, must leave the
session's /proc/PID/autogroup as it was.

Where autogroup is off, or /proc/self/autogroup is missing or not
writable, the figures mean nothing here: the bench says so and exits 0.
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from idle_daemon import free_port  # beside this file

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK = os.sysconf("SC_CLK_TCK")

# A busy engine: burns CPU until `stop` exists, then writes one cue where
# the daemon reads the transcript.
ENGINE = r"""#!/bin/sh
echo $$ > '{pid}'
out=; prev=; for a in "$@"; do [ "$prev" = -of ] && out=$a; prev=$a; done
python3 -c 'import os, time
while not os.path.exists("{stop}"):
    end = time.time() + 0.05
    while time.time() < end: pass'
printf '%s' '{{"transcription":[{{"text":" A tone.","timestamps":{{"from":"00:00:01,000","to":"00:00:05,000"}}}}]}}' > "$out.json"
"""


def not_measurable(why):
    print(f"not measurable here: {why}")
    sys.exit(0)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def group_cpu(pids):
    """CPU seconds of these processes and every thread of theirs."""
    total = 0.0
    for pid in pids:
        try:
            total += cpu_seconds(pid)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def descendants(pid):
    """pid and every process below it (from /proc's parent links)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError, IndexError):
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(c for c, pp in parents.items() if pp == p)
    return out


def autogroup_of(pid):
    with open(f"/proc/{pid}/autogroup") as f:
        return f.read().strip()


def make_peer(wav, duration):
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
                url = f"http://127.0.0.1:{self.server.server_address[1]}/audio/episode.wav"
                body = {"id": self.path.rsplit("/", 1)[1], "title": "A tone", "show": "Tones", "language": "en",
                        "duration": duration, "audioURL": url}
                return self.reply(200, json.dumps(body).encode())
            if self.path.startswith("/audio/"):
                with open(wav, "rb") as f:
                    return self.reply(200, f.read(), "audio/wav")
            if self.path == "/capabilities":
                return self.reply(200, json.dumps({"routes": [{"method": "PUT", "path": "/episodes/{id}/transcript"}],
                                                   "scopes": {"granted": ["derive"]}}).encode())
            return self.reply(200, b"{}")

        def do_PUT(self):
            self.rfile.read(int(self.headers.get("content-length") or 0))
            self.reply(200, b"{}")

        do_POST = do_PUT

        def log_message(self, *args):
            pass

    peer = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Phone)
    threading.Thread(target=peer.serve_forever, daemon=True).start()
    return peer


class Run:
    """A daemon with one job whose busy engine runs until stopped."""

    def __init__(self, binary, tmp, name, priority, cpu, own_session):
        self.binary, self.dir = binary, os.path.join(tmp, name)
        os.makedirs(self.dir)
        self.data = os.path.join(self.dir, "data")
        os.makedirs(self.data)
        self.stop_file = os.path.join(self.dir, "stop")
        self.pid_file = os.path.join(self.dir, "engine.pid")
        engine = os.path.join(self.dir, "whisper-cli")
        with open(engine, "w") as f:
            f.write(ENGINE.format(pid=self.pid_file, stop=self.stop_file))
        os.chmod(engine, 0o755)
        with open(os.path.join(self.data, "run-priority.json"), "w") as f:
            f.write(json.dumps({"priority": priority}, indent=2))
        with open(os.path.join(self.data, "update-settings.json"), "w") as f:
            json.dump({"autoCheck": False}, f)
        with open(os.path.join(self.data, "processing.json"), "w") as f:
            json.dump({"diarization": {"provider": "local", "model": "none"}}, f)
        self.peer = make_peer(os.path.join(tmp, "episode.wav"), 30)
        self.peer_url = f"http://127.0.0.1:{self.peer.server_address[1]}"
        self.env = dict(os.environ)
        self.env.update({"ZADODIZEV_DATA_DIR": self.data, "ZADODIZEV_WORK_DIR": os.path.join(self.dir, "work"),
                         "QUILLFEN_DEVICE_TOKEN": "t", "NO_COLOR": "1", "ZADODIZEV_WEBHOOKS": "",
                         "ZADODIZEV_CATALOG_URL": "http://127.0.0.1:9", "ZADODIZEV_HF_ENDPOINT": "http://127.0.0.1:9",
                         "ZADODIZEV_WHISPER_CLI": engine, "ZADODIZEV_MODELS_DIR": os.path.join(tmp, "models"),
                         "ZADODIZEV_LOG": "info"})
        self.env.pop("QUILLFEN_DEVICE_URL", None)
        self.log = open(os.path.join(self.dir, "daemon.txt"), "w+")
        cmd = ["taskset", "-c", str(cpu), binary, "--listen", f"127.0.0.1:{free_port()}", "--device", self.peer_url,
               "--backend", "whisper-cli", "serve"]
        self.daemon = subprocess.Popen(cmd, env=self.env, stdin=subprocess.DEVNULL, stdout=self.log,
                                       stderr=subprocess.STDOUT, start_new_session=own_session)
        self.wait_for(lambda: " dashboard address=" in self.text(), 120, "the daemon to serve")

    def text(self):
        self.log.seek(0)
        return self.log.read()

    def wait_for(self, what, seconds, name):
        end = time.time() + seconds
        while time.time() < end:
            if what():
                return
            if self.daemon.poll() is not None:
                sys.exit(f"the daemon ended while waiting for {name}:\n{self.text()[-3000:]}")
            time.sleep(0.1)
        sys.exit(f"no {name} within {seconds} s:\n{self.text()[-3000:]}")

    def start_job(self):
        subprocess.run([self.binary, "--device", self.peer_url, "add", "ep-1", "--title", "A tone"], env=self.env,
                       check=True, capture_output=True, timeout=120)
        self.wait_for(lambda: os.path.exists(self.pid_file) and os.path.getsize(self.pid_file) > 0, 120,
                      "engine start")
        with open(self.pid_file) as f:
            self.engine = int(f.read())

    def engine_cpu(self):
        return group_cpu(descendants(self.engine))

    def priority_set(self, name):
        subprocess.run([self.binary, "priority", "set", name], env=self.env, check=True, capture_output=True)

    def end(self):
        open(self.stop_file, "w").close()
        self.daemon.terminate()
        try:
            self.daemon.wait(30)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()
        self.peer.shutdown()


def share(run, loop, seconds):
    """The engine's CPU time over the window against the loop's."""
    e0, l0 = run.engine_cpu(), cpu_seconds(loop.pid)
    time.sleep(seconds)
    e1, l1 = run.engine_cpu(), cpu_seconds(loop.pid)
    return e1 - e0, l1 - l0


def main():
    binary = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    try:
        with open("/proc/sys/kernel/sched_autogroup_enabled") as f:
            enabled = f.read().strip() == "1"
    except OSError:
        enabled = False
    if not enabled:
        not_measurable("the kernel does not group CPU time by session (sched_autogroup_enabled is not 1)")
    probe = subprocess.run(["setsid", "-w", "sh", "-c", "echo 0 > /proc/self/autogroup"], capture_output=True)
    if probe.returncode != 0:
        not_measurable(f"/proc/self/autogroup is not writable: {probe.stderr.decode().strip()}")
    cpu = sorted(os.sched_getaffinity(0))[-1]

    with tempfile.TemporaryDirectory(prefix="run-priority-") as tmp:
        os.makedirs(os.path.join(tmp, "models"))
        subprocess.run(["python3", os.path.join(SOURCE, "tests/support/make_ggml_model.py"),
                        os.path.join(tmp, "models", "ggml-base.bin")], check=True)
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=30",
                        "-ar", "16000", "-ac", "1", os.path.join(tmp, "episode.wav")], check=True)
        loop = subprocess.Popen(["taskset", "-c", str(cpu), "python3", "-c", "while True: pass"],
                                start_new_session=True)
        failures = []
        try:
            time.sleep(1)
            print(f"CPU {cpu}; busy loop pid {loop.pid} at nice 0 in its own session ({autogroup_of(loop.pid)})")
            for priority, bound in (("low", 0.25), ("high", 0.8)):
                run = Run(binary, tmp, priority, priority, cpu, own_session=True)
                try:
                    run.start_job()
                    time.sleep(1)
                    job, busy = share(run, loop, seconds)
                    ratio = job / busy if busy else float("inf")
                    ok = ratio <= bound if priority == "low" else ratio >= bound
                    sign = "<=" if priority == "low" else ">="
                    print(f"{priority}: job programs {job:.2f} s CPU, busy loop {busy:.2f} s over {seconds:.0f} s: "
                          f"ratio {ratio:.3f} (bound {sign} {bound}) daemon's session {autogroup_of(run.daemon.pid)} "
                          f"{'ok' if ok else 'FAILED'}", flush=True)
                    if not ok:
                        failures.append(priority)
                    if priority == "high":
                        run.priority_set("low")
                        time.sleep(3)  # the worker's tick, and the change
                        job, busy = share(run, loop, seconds)
                        ratio = job / busy if busy else float("inf")
                        ok = ratio <= 0.25
                        print(f"high, then `priority set low` during the job: {job:.2f} s against {busy:.2f} s: "
                              f"ratio {ratio:.3f} (bound <= 0.25) daemon's session "
                              f"{autogroup_of(run.daemon.pid)} {'ok' if ok else 'FAILED'}", flush=True)
                        if not ok:
                            failures.append("set low during the job")
                finally:
                    run.end()

            # The reference: the same daemon at low with its session's share
            # put back to 0, so that only its threads' nice value orders it.
            run = Run(binary, tmp, "reference", "low", cpu, own_session=True)
            try:
                run.start_job()
                with open(f"/proc/{run.daemon.pid}/autogroup", "w") as f:
                    f.write("0")
                time.sleep(1)
                job, busy = share(run, loop, seconds)
                print(f"reference, low with the session's share at 0 (threads at nice 10 only): {job:.2f} s against "
                      f"{busy:.2f} s: ratio {job / busy if busy else float('inf'):.3f}", flush=True)
            finally:
                run.end()

            # A daemon in this process's session leaves the session alone.
            before = autogroup_of(os.getpid())
            run = Run(binary, tmp, "shared", "low", cpu, own_session=False)
            try:
                run.start_job()
                time.sleep(1)
                after, daemons = autogroup_of(os.getpid()), autogroup_of(run.daemon.pid)
                said = "only against the programs of its own session" in run.text()
                ok = after == before and daemons == before and said
                print(f"shared session at low: this session {before} before, {after} after, the daemon's {daemons}; "
                      f"said once in the log: {said} {'ok' if ok else 'FAILED'}")
                if not ok:
                    failures.append("shared session")
            finally:
                run.end()
        finally:
            loop.kill()
            loop.wait()
        if failures:
            sys.exit(f"out of bounds: {', '.join(failures)}")


if __name__ == "__main__":
    main()
