"""Every dashboard page at a desktop and a phone width, on a phone-mode daemon
whose spool already holds work: the pages show what the spool holds, nothing
runs off the side of a phone, labels sit by their own controls and figures
stay on their line; then the server's reasons (a refused queue policy, a
work directory the environment decides, an engine that is not ready), a job
that is seen downloading and then transcribing with its progress, and the
offers of a delivered and of a failed episode.

The phone and the publisher are loopback stand-ins; the speech program is a
small stand-in that reports like the real one and waits for the test.

  pages_test.py --binary build/quillfen --out build/browser
"""
import http.server
import json
import math
import os
import re
import sqlite3
import stat
import struct
import sys
import threading
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402
from dashboard_test import Daemon, browser_test_options, check, free_port  # noqa: E402
from jobs_views_test import api  # noqa: E402

PAGES = ["overview", "activity", "jobs", "episodes", "host", "sharing", "settings"]
WIDTHS = [(1280, 900), (390, 844)]


def tone_wav(path, seconds=3):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        frames = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / 16000)))
                          for i in range(16000 * seconds))
        w.writeframes(frames)


class StandInHandler(http.server.BaseHTTPRequestHandler):
    """What the peers' stand-ins answer alike: HTTP/1.1, JSON bodies, 404
    to every write, and no log lines."""

    protocol_version = "HTTP/1.1"

    def answer(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.answer(404, {"error": "not here"})

    do_PUT = do_POST

    def log_message(self, *args):
        pass


def serve(handler):
    """Serves `handler` on a loopback port of its own: the server and its URL."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


class Peers:
    """The phone (episode lookups) and the publisher, whose audio for
    "ep-live" holds after its first half until `release_download` is set."""

    def __init__(self, audio):
        self.release_download = threading.Event()
        self.download_started = threading.Event()
        peers = self

        class Handler(StandInHandler):
            def do_GET(self):
                m = re.match(r"^/library/episodes/([^/?]+)", self.path)
                if m:
                    episode = m.group(1)
                    self.answer(200, {"id": episode, "title": f"Title of {episode}",
                                      "audioURL": f"{peers.url}/audio/{episode}.wav"})
                elif self.path.startswith("/audio/ep-live"):
                    half = len(audio) // 2
                    self.send_response(200)
                    self.send_header("Content-Type", "audio/wav")
                    self.send_header("Content-Length", str(len(audio)))
                    self.end_headers()
                    if self.command == "HEAD":
                        return
                    self.wfile.write(audio[:half])
                    self.wfile.flush()
                    peers.download_started.set()
                    peers.release_download.wait(120)
                    self.wfile.write(audio[half:])
                else:
                    self.answer(404, {"error": "not here"})

            do_HEAD = do_GET

        self.server, self.url = serve(Handler)

    def stop(self):
        self.release_download.set()
        self.server.shutdown()


def speech_stand_in(folder, release):
    """A speech program that answers like the real one: it writes its JSON
    result only once `release` exists."""
    path = os.path.join(folder, "whisper-cli")
    with open(path, "w") as f:
        f.write(f"""#!/usr/bin/python3
import json, os, sys, time
args = sys.argv[1:]
if "-of" not in args:
    sys.exit(0)
out = args[args.index("-of") + 1]
end = time.monotonic() + 120
while not os.path.exists({release!r}) and time.monotonic() < end:
    time.sleep(0.05)
with open(out + ".json", "w") as f:
    json.dump({{"transcription": [{{"timestamps": {{"from": "00:00:00,000", "to": "00:00:02,000"}},
                                    "text": " A tone and nothing else."}}]}}, f)
""")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


# The label nearest to each visible label's own control, as a list of the
# labels for which another control lies nearer.
LABELS_BY_THEIR_CONTROLS = """(() => {
  const shown = (n) => n.getClientRects().length > 0;
  const controls = Array.from(document.querySelectorAll('#view input, #view select, #view textarea')).filter(shown);
  const bad = [];
  for (const label of Array.from(document.querySelectorAll('#view label')).filter(shown)) {
    const own = label.control;
    const name = label.textContent.trim();
    if (!own) { bad.push(`${name}: no control`); continue; }
    const r = label.getBoundingClientRect();
    const dist = (c) => {
      const b = c.getBoundingClientRect();
      return Math.hypot(Math.max(b.left - r.right, r.left - b.right, 0), Math.max(b.top - r.bottom, r.top - b.bottom, 0));
    };
    const nearest = controls.reduce((a, c) => (dist(c) < dist(a) ? c : a), own);
    if (nearest !== own) bad.push(`${name}: nearest is ${nearest.id || nearest.name}`);
  }
  return bad;
})()"""

FIGURE_HEIGHTS = """Array.from(document.querySelectorAll('#figures dd')).map((d) => {
  const lh = parseFloat(getComputedStyle(d).lineHeight);
  return [d.previousElementSibling.textContent, d.textContent, d.getBoundingClientRect().height / lh];
})"""


def job_row(episode):
    return f"Array.from(document.querySelectorAll('#jobs-list li.job')).find((li) => li.textContent.includes('{episode}'))"


def job_pill(episode):
    return f"(({job_row(episode)}) || {{querySelector: () => ({{textContent: ''}})}}).querySelector('.pill').textContent"


def main():
    opts = browser_test_options()
    tmp = cdp.test_folder("pages")
    data = os.path.join(tmp, "data")
    work = os.path.join(tmp, "work")
    os.makedirs(os.path.join(data, "models"))
    os.makedirs(os.path.join(work, "work", "kept"))
    with open(os.path.join(work, "work", "kept", "file.txt"), "w") as f:
        f.write("stays")
    with open(os.path.join(data, "models", "ggml-base.bin"), "wb") as f:
        f.write(b"a stand-in model file")
    with open(os.path.join(data, "compute-lanes.json"), "w") as f:
        json.dump({"overlap": False, "appleFastPass": False, "secondEngine": False, "benchmark": None}, f)
    audio_path = os.path.join(tmp, "tone.wav")
    tone_wav(audio_path)
    with open(audio_path, "rb") as f:
        audio = f.read()
    release = os.path.join(tmp, "release-speech")
    program = speech_stand_in(tmp, release)
    peers = Peers(audio)
    port = free_port()
    origin = f"http://127.0.0.1:{port}"
    daemon = Daemon(opts.binary, data, ["--backend", "whisper-cli", "--device", peers.url, "--listen", f"127.0.0.1:{port}"],
                    env_extra={"ZADODIZEV_WORK_DIR": work, "ZADODIZEV_WHISPER_CLI": program})
    try:
        daemon.wait_for_log("dashboard")
        # Work that was there before any page opened: no event tells of it.
        db = sqlite3.connect(os.path.join(data, "spool.sqlite3"), timeout=30)
        with db:
            for episode, title, state, error in [
                ("ep-done", "Delivered One", "done", None),
                ("ep-404", "Missing Audio", "failed", "audio download failed: HTTP 404"),
                ("ep-cancelled", "Cancelled One", "failed", "cancelled by owner"),
            ]:
                db.execute("INSERT INTO jobs (episode_id, title, state, error) VALUES (?, ?, ?, ?)",
                           (episode, title, state, error))
            for at, kind, episode, detail in [(1700000000, "queued", "ep-404", None),
                                               (1700000100, "written", "ep-done", "phone")]:
                db.execute("INSERT INTO activity (at, kind, episode_id, title, detail, count) VALUES (?, ?, ?, ?, ?, 1)",
                           (at, kind, episode, episode, detail))
        db.close()

        with cdp.Browser(opts.chromium) as browser:
            page = browser.page()
            shot = lambda name: page.screenshot(os.path.join(opts.out, f"pages-{name}.png"))  # noqa: E731

            # 1. Every page at each width.
            for width, height in WIDTHS:
                page.send("Emulation.setDeviceMetricsOverride",
                          {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})
                for name in PAGES + ["episodes/ep-done"]:
                    where = f"{name} at {width} px"
                    page.navigate(f"{origin}/{name}")
                    page.wait_for("document.getElementById('view') && document.getElementById('view').children.length > 0 "
                                  "&& !document.getElementById('view').textContent.includes('Loading')",
                                  what=f"{where} drawn")
                    if name == "overview":
                        page.wait_for("document.querySelectorAll('#job-list li').length === 3 && "
                                      "document.querySelectorAll('#activity-list li').length === 2",
                                      what=f"the spool's jobs and activity on the {where}")
                        check(page.evaluate("document.getElementById('job-empty').hidden"), f"'No jobs yet' on the {where}")
                        check("No jobs yet" not in page.evaluate("document.getElementById('view').innerText"), where)
                        pills = page.evaluate("Array.from(document.querySelectorAll('#job-list .pill')).map((p) => p.textContent)")
                        check(sorted(pills) == ["cancelled", "done", "failed"], f"{where}: {pills}")
                        page.wait_for("document.querySelectorAll('#figures dd').length > 0", what=f"figures on the {where}")
                        tall = [f for f in page.evaluate(FIGURE_HEIGHTS) if f[2] > 2.05]
                        check(not tall, f"{where}: figures taller than two lines: {tall}")
                    if name == "jobs":
                        page.wait_for("document.querySelectorAll('#jobs-list li.job').length === 3", what=f"jobs on the {where}")
                        bad = page.evaluate(LABELS_BY_THEIR_CONTROLS)
                        check(not bad, f"{where}: labels away from their controls: {bad}")
                        check(page.evaluate("document.getElementById('enqueue-episode').labels[0].textContent") == "Episode id",
                              where)
                        failed = page.evaluate(f"{job_row('Missing Audio')}.textContent")
                        check("Retry queues it again" in failed, f"{where}: {failed}")
                        check(page.evaluate(job_pill("Cancelled One")) == "cancelled", where)
                    if name == "settings":
                        page.wait_for("document.getElementById('queue-policy-form') && "
                                      "document.querySelectorAll('#engine-select option').length > 0",
                                      what=f"the settings forms at {width} px")
                        bad = page.evaluate(LABELS_BY_THEIR_CONTROLS)
                        check(not bad, f"{where}: labels away from their controls: {bad}")
                    if name == "host":
                        page.wait_for("document.querySelector('#host-history figure, #host-history p') !== null",
                                      what=f"the history on the {where}")
                        text = page.evaluate("document.getElementById('view').innerText")
                        for raw in ("Usage pct", "Data dir free mb", "Load1", "Total mb"):
                            check(raw not in text, f"{where} shows the record key {raw!r}")
                    if name.startswith("episodes/"):
                        page.wait_for("document.getElementById('delivery-note') !== null", what=f"the {where}")
                    page.pump(0.3)
                    scroll = page.evaluate("document.documentElement.scrollWidth")
                    check(scroll <= width, f"{where}: the page is {scroll} px wide")
                    shot(f"{name.replace('/', '-')}-{width}")
            page.send("Emulation.clearDeviceMetricsOverride")
            # A refusal the page shows (a phone-mode daemon has no guidelines
            # to fetch) is logged by the browser as a failed load; anything
            # else is a fault.
            faults = [f for f in page.faults if "Failed to load resource" not in f]
            check(not faults, "faults on the pages:\n" + "\n".join(faults))
            page.faults.clear()

            # 2. The episode pages of phone mode: a delivered episode offers no
            #    transcript and does not speak of an account; a failed one that
            #    never cached offers nothing to play, read or share.
            page.navigate(origin + "/episodes/ep-done")
            page.wait_for("document.getElementById('delivery-note') !== null", what="the delivered episode")
            links = page.evaluate("Array.from(document.querySelectorAll('#view a')).map((a) => a.textContent)")
            check("Transcript" not in links and "Segments" not in links, f"links of a delivered episode: {links}")
            text = page.evaluate("document.getElementById('view').innerText")
            check("account" not in text.lower(), f"the phone-mode page speaks of an account:\n{text}")
            check("phone" in page.evaluate("document.getElementById('delivery-note').textContent"), "the delivery note")
            page.navigate(origin + "/episodes/ep-404")
            page.wait_for("document.getElementById('delivery-note') !== null", what="the failed episode")
            links = page.evaluate("Array.from(document.querySelectorAll('#view a')).map((a) => a.textContent)")
            for offer in ("Play or download", "Transcript", "Segments"):
                check(offer not in links, f"a failed, never-cached episode offers {offer}: {links}")
            check(page.evaluate("document.getElementById('crowd-share').hidden"), "sharing offered without an account")

            # 3. The server's reasons beside the controls.
            page.navigate(origin + "/settings")
            page.wait_for("document.getElementById('queue-policy-form') !== null", what="the queue policy form")
            # (The browser refuses -5 itself; its check off, the daemon does.)
            page.evaluate("document.getElementById('queue-policy-form').noValidate = true")
            page.evaluate("document.querySelector('#queue-policy-form input[name=maxQueuedJobs]').value = '-5'")
            page.evaluate("document.querySelector('#queue-policy-form button[type=submit]').click()")
            page.wait_for("document.querySelector('#queue-policy-form .form-error').textContent !== ''",
                          what="the refusal of -5")
            reason = page.evaluate("document.querySelector('#queue-policy-form .form-error').textContent")
            check("HTTP" not in reason and "maxQueuedJobs" in reason, f"the refusal reads {reason!r}")

            # The work directory is the variable's and the engine the option's:
            # neither is offered, each section says why, and nothing moves.
            page.wait_for("document.getElementById('work-dir-fixed').hidden === false", what="the work directory's note")
            reason = page.evaluate("document.getElementById('work-dir-fixed').textContent")
            check("ZADODIZEV_WORK_DIR" in reason, f"the note reads {reason!r}")
            check(page.evaluate("document.getElementById('work-dir-save').disabled"), "the work directory is offered")
            target = os.path.join(tmp, "elsewhere")
            status, body = api(page, "PATCH", "/api/config", {"workDir": target, "moveExisting": True})
            check("nothing was changed" not in reason, f"the note reads {reason!r} before anything was tried")
            check(status == 409 and json.loads(body)["error"] == reason.replace("every start. ", "every start; nothing was changed or moved. "),
                  f"{status} {body}")
            check(not os.path.exists(target), "the target directory was made")
            with open(os.path.join(work, "work", "kept", "file.txt")) as f:
                check(f.read() == "stays", "the work files moved")
            check(page.evaluate("document.getElementById('engine-select').disabled"), "the engine is offered")
            reason = page.evaluate("document.getElementById('engine-fixed').textContent")
            check("--backend whisper-cli" in reason and "nothing was changed" not in reason, f"the engine's note reads {reason!r}")
            page.wait_for("document.getElementById('run-priority-select').options.length > 0", what="the run priority")
            page.evaluate("document.getElementById('run-priority-select').dispatchEvent(new Event('change'))")
            page.wait_for("document.getElementById('run-priority-saved').textContent === 'Saved'", what="Saved")
            shot("settings-reasons")

            # A request that cannot reach the daemon says so beside its row,
            # and the words go once the daemon answers again.
            page.navigate(origin + "/jobs")
            page.wait_for("document.getElementById('live').dataset.state === 'open' && "
                          "document.querySelectorAll('#jobs-list li.job').length === 3", what="the jobs, live")
            page.send("Network.enable")
            offline = {"offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1}
            page.send("Network.emulateNetworkConditions", offline)
            row = job_row("Missing Audio")
            page.evaluate(f"{row}.querySelector('button.retry').click()")
            page.wait_for(f"{row}.querySelector('.row-error').textContent.includes('could not be reached')",
                          what="the unreachable daemon beside the row")
            page.send("Network.emulateNetworkConditions", {**offline, "offline": False})
            page.wait_for(f"document.getElementById('live').dataset.state === 'open' && "
                          f"{row}.querySelector('.row-error').textContent === ''", timeout=60,
                          what="the words gone once the daemon answers")
            page.send("Network.disable")

            # 4. A job seen downloading, then transcribing with its progress.
            page.navigate(origin + "/jobs")
            page.wait_for("document.querySelectorAll('#jobs-list li.job').length === 3", what="the jobs")
            status, body = api(page, "POST", "/api/jobs", {"episode_id": "ep-live", "title": "Live One"})
            check(status == 202, body)
            check(peers.download_started.wait(60), "the download never started:\n" + open(daemon.log.name).read())
            page.wait_for(f"{job_pill('Live One')} === 'downloading'", timeout=30, what="the row saying downloading")
            status, body = api(page, "GET", "/api/stats")
            current = json.loads(body)["queue"].get("current", {})
            check(current.get("stage") == "downloading" and "etaSec" not in current, f"the statistics say {current}")
            shot("downloading")
            peers.release_download.set()
            try:
                page.wait_for(f"/^transcribing [1-9][0-9]*%$/.test({job_pill('Live One')})", timeout=60,
                              what="the row following the transcription's progress")
            except cdp.DevToolsError:
                raise AssertionError(f"the row reads {page.evaluate(job_pill('Live One'))!r}; the lanes say "
                                     f"{api(page, 'GET', '/api/compute-lanes')[1]}")
            status, body = api(page, "GET", "/api/stats")
            current = json.loads(body)["queue"].get("current", {})
            check(current.get("stage") == "transcribing", f"the statistics say {current}")
            shot("transcribing")
            with open(release, "w") as f:
                f.write("go")
            page.wait_for(f"!{job_pill('Live One')}.startsWith('transcribing')", timeout=60, what="the transcription's end")
            page.pump(0.3)
            others = [f for f in page.faults if "Failed to load resource" not in f]
            check(not others, "faults:\n" + "\n".join(others))
    finally:
        if not os.path.exists(release):
            with open(release, "w") as f:
                f.write("go")
        code = daemon.stop()
        peers.stop()
    check(code == 0, f"the daemon ended with {code}")
    print("pages at desktop and phone widths: ok")


if __name__ == "__main__":
    main()
