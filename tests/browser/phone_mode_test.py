"""The dashboard of a phone-mode daemon, at a desktop and a phone width, with
the spool holding a job the phone refused (its lookup answered 404), a job
whose audio link is broken (the publisher answered 404), a job its owner
cancelled while it transcribed, and a delivered one:

- each failure reads as a sentence first, with the daemon's exact text in a
  detail the user can open, on the overview, the jobs, the activity and the
  episode pages;
- nothing that needs an account is ticked or offered, the first pass that
  never runs here says so, and no lane is called "gpu" on a host without a
  graphics chip for speech;
- the cancelled job's activity and timeline end with "cancelled by owner";
- one name per episode in the activity, "1 cue", and every host figure
  names what it measures and over which period;
- the queue policy refuses -5 in the browser before anything is sent, and a
  refusal that reaches the daemon reads as its field's sentence;
- "Lock" on loopback says what it would lock instead of reloading.

Then the same pages of an account-mode daemon: the switches left out in
phone mode are there, and a change of one is saved.

  phone_mode_test.py --binary build/quillfen --out build/browser
"""
import json
import os
import re
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402
from dashboard_test import Daemon, browser_test_options, check, free_port  # noqa: E402
from episodes_views_test import Account, paired_data  # noqa: E402
from jobs_views_test import api  # noqa: E402
from pages_test import StandInHandler, serve, speech_stand_in, tone_wav  # noqa: E402

WIDTHS = [(1280, 900), (390, 844)]
SENTENCES = {
    "ep-nope": "The phone does not know this episode.",
    "ep-404": "The publisher's audio link is broken: there is no file at its address.",
    "ep-slow": "You cancelled this job.",
}


class Phone:
    """The phone's device API: it knows every episode but "ep-nope", and the
    publisher has no file for "ep-404"; other audio is a short tone."""

    def __init__(self, audio):
        phone = self

        class Handler(StandInHandler):
            def do_GET(self):
                m = re.match(r"^/library/episodes/([^/?]+)", self.path)
                if m and m.group(1) == "ep-nope":
                    self.answer(404, {"error": "no such episode"})
                elif m:
                    episode = m.group(1)
                    self.answer(200, {"id": episode, "title": f"Title of {episode}",
                                      "audioURL": f"{phone.url}/audio/{episode}.wav"})
                elif self.path.startswith("/audio/") and "ep-404" not in self.path:
                    self.answer(200, audio, "audio/wav")
                else:
                    self.answer(404, {"error": "not here"})

            do_HEAD = do_GET

        self.server, self.url = serve(Handler)

    def stop(self):
        self.server.shutdown()


def jobs_by_episode(page):
    status, body = api(page, "GET", "/api/jobs")
    check(status == 200, body)
    return {j["episode_id"]: j for j in json.loads(body)["jobs"]}


def wait_jobs(page, test, what, timeout=90):
    end = time.monotonic() + timeout
    while True:
        jobs = jobs_by_episode(page)
        if test(jobs):
            return jobs
        check(time.monotonic() < end, f"waited {timeout} s for {what}: {jobs}")
        page.pump(0.3)


# The reason shown in a row or card: [sentence, the detail's exact text, the
# sentence comes first].
def reason_of(selector):
    return f"""(() => {{
      const r = document.querySelector({json.dumps(selector)});
      if (!r) return null;
      const text = r.querySelector('.reason-text');
      const code = r.querySelector('details.reason-detail code');
      return [text ? text.textContent : null, code ? code.textContent : null,
              Boolean(text && code && (text.compareDocumentPosition(code) & Node.DOCUMENT_POSITION_FOLLOWING))];
    }})()"""


def row_selector(list_id, episode):
    return f"#{list_id} li[data-episode=\"{episode}\"] .reason"


def check_reason(page, selector, job, where):
    got = page.evaluate(reason_of(selector))
    want = [SENTENCES[job["episode_id"]], job["error"], True]
    check(got == want, f"{where}: the reason reads {got}, not {want}")


# The forms the daemon's failures take, and the sentence each reads as:
# (error or detail, fail code or activity kind, sentence; "" where the text
# is shown as it is).
PUBLISHER_404 = "The publisher's audio link is broken: there is no file at its address."
JOB_REASONS = [
    ('GET /library/episodes/x → 404 Not Found: {"error": "no such episode"}', None, "The phone does not know this episode."),
    ("GET /v1/companions/episodes/x → 404 Not Found: {}", None, "Your Quillfen account does not know this episode."),
    ("GET /library/episodes/x → 401 Unauthorized: no", None, "The phone refused this computer's access (it answered 401)."),
    ("PUT transcript → 500 Internal Server Error: boom", None, "The phone had a problem and could not answer (it answered 500)."),
    ("PUT account result → 422 Unprocessable Entity: bad", None, "Your Quillfen account did not take the results (it answered 422)."),
    ("https://cdn.example/a.mp3 → 404 Not Found", None, PUBLISHER_404),
    ("https://cdn.example/a.mp3 → 403 Forbidden", None, "The publisher refused to send the audio."),
    ("https://cdn.example/a.mp3 → 503 Service Unavailable", None,
     "The publisher's server failed while sending the audio (it answered 503)."),
    ("fetching https://cdn.example/a.mp3: connection refused", None, "The publisher's server could not be reached."),
    ("GET /library/episodes/x: the phone did not answer: connection refused", None, "The phone did not answer."),
    ("the episode has no enclosure URL (a live item, or one the feed has not published yet)", "no_enclosure",
     "The episode has no audio file yet (a live episode, or one the feed has not published)."),
    ("https://cdn.example/a.mp3 → 404 Not Found", "attempts_exhausted", "Quillfen gave up after 8 failed attempts. " + PUBLISHER_404),
    ("downloading /data/models/m.bin: https://huggingface.co/r/m.bin → 404 Not Found", None,
     "The speech model could not be downloaded."),
    ("unsupported_language: this Tavro cannot transcribe Thai (th) with its built-in speech engine", None,
     "No speech engine installed here covers this episode's language."),
    ("cancelled by owner", "cancelled", "You cancelled this job."),
    ("something nobody planned for", None, ""),
]
ENTRY_REASONS = [
    ("GET /library/episodes/x: the phone did not answer — trying again in 20s", "deferred",
     "The phone did not answer. Quillfen tries again in 20 s."),
    ("attempts_exhausted: failed 8 times, not retrying: https://cdn.example/a.mp3 → 404 Not Found", "failed",
     "Quillfen gave up after 8 failed attempts. " + PUBLISHER_404),
    ("1 cues via whisper-cli/ggml-base", "transcribed", None),
]

REASONS_TABLE = """(async (jobs, entries) => {
  const r = await import('/assets/reasons.mjs');
  return [jobs.map(([error, code]) => { const got = r.jobReason({state: 'failed', error, fail_code: code}); return got && got.sentence; }),
          entries.map(([detail, kind]) => { const got = r.entryReason({kind, detail}); return got ? got.sentence : null; })];
})(%s, %s)"""


# Labels of the host's measured figures; each must name its period.
HOST_FIGURES = """Array.from(document.querySelectorAll('#host-facts dt, #host-history dt')).map((dt) => dt.textContent)"""
STATIC_FACTS = {"Computer", "System", "Architecture", "Model", "Logical processors", "Total", "Speech on the graphics chip",
                "Folder", "Why not"}
PERIOD = re.compile(r"\b(now|last|since|samples?|minute|min)\b")


def main():
    opts = browser_test_options()
    tmp = cdp.test_folder("phone-mode")
    data = os.path.join(tmp, "data")
    os.makedirs(os.path.join(data, "models"))
    with open(os.path.join(data, "models", "ggml-base.bin"), "wb") as f:
        f.write(b"a stand-in model file")
    # The first pass switched on, and both sharing switches left at their
    # default (on): none of them may show ticked here.
    with open(os.path.join(data, "compute-lanes.json"), "w") as f:
        json.dump({"overlap": False, "appleFastPass": True, "secondEngine": False, "benchmark": None}, f)
    audio_path = os.path.join(tmp, "tone.wav")
    tone_wav(audio_path)
    with open(audio_path, "rb") as f:
        audio = f.read()
    release = os.path.join(tmp, "release-speech")
    program = speech_stand_in(tmp, release)
    phone = Phone(audio)
    port = free_port()
    origin = f"http://127.0.0.1:{port}"
    daemon = Daemon(opts.binary, data, ["--backend", "whisper-cli", "--device", phone.url, "--listen", f"127.0.0.1:{port}"],
                    env_extra={"ZADODIZEV_WHISPER_CLI": program})
    try:
        daemon.wait_for_log("dashboard")
        db = sqlite3.connect(os.path.join(data, "spool.sqlite3"), timeout=30)
        with db:
            db.execute("INSERT INTO jobs (episode_id, title, state) VALUES ('ep-done', 'ep-done', 'done')")
            # One job, two names in its entries: the phone's wins.
            for at, kind, title, detail in [(1700000000, "transcribed", "ep-done", "1 cues via whisper-cli/ggml-base"),
                                            (1700000100, "written", "Phone title of ep-done", "phone")]:
                db.execute("INSERT INTO activity (at, kind, episode_id, title, detail, count) VALUES (?, ?, 'ep-done', ?, ?, 1)",
                           (at, kind, title, detail))
        db.close()

        with cdp.Browser(opts.chromium) as browser:
            page = browser.page()
            shot = lambda name: page.screenshot(os.path.join(opts.out, f"phone-mode-{name}.png"))  # noqa: E731
            page.navigate(origin + "/jobs")
            page.wait_for("document.getElementById('enqueue-form') !== null", what="the jobs page")
            jobs_got, entries_got = page.evaluate(REASONS_TABLE % (json.dumps([c[:2] for c in JOB_REASONS]),
                                                                   json.dumps([c[:2] for c in ENTRY_REASONS])), await_promise=True)
            for (text, code, want), got in zip(JOB_REASONS, jobs_got):
                check(got == want, f"{text!r} ({code}) reads {got!r}, not {want!r}")
            for (text, kind, want), got in zip(ENTRY_REASONS, entries_got):
                check(got == want, f"the {kind} entry {text!r} reads {got!r}, not {want!r}")

            # The cancelled job: cancelled while its speech program runs.
            check(api(page, "POST", "/api/jobs", {"episode_id": "ep-slow"})[0] == 202, "ep-slow not queued")
            end = time.monotonic() + 60
            while True:
                lanes = json.loads(api(page, "GET", "/api/compute-lanes")[1])
                if any(j["episodeId"] == "ep-slow" and j["stage"] == "transcribing" for j in lanes["jobs"]):
                    break
                check(time.monotonic() < end, f"ep-slow never transcribed: {lanes}\n" + open(daemon.log.name).read())
                page.pump(0.2)
            slow = jobs_by_episode(page)["ep-slow"]
            check(api(page, "POST", f"/api/jobs/{slow['id']}/cancel")[0] == 200, "the cancel was refused")
            wait_jobs(page, lambda j: j["ep-slow"]["state"] == "failed", "the cancel to end the job")
            with open(release, "w") as f:
                f.write("go")
            for episode in ("ep-nope", "ep-404"):
                check(api(page, "POST", "/api/jobs", {"episode_id": episode})[0] == 202, f"{episode} not queued")
            jobs = wait_jobs(page, lambda j: all(j.get(e, {}).get("state") == "failed" for e in ("ep-nope", "ep-404")),
                             "both failures")
            check(jobs["ep-slow"]["fail_code"] == "cancelled" and jobs["ep-slow"]["error"] == "cancelled by owner",
                  f"the cancelled job: {jobs['ep-slow']}")
            for episode in ("ep-nope", "ep-404"):
                check("→ 404" in jobs[episode]["error"], f"{episode} failed otherwise: {jobs[episode]}")
            host = json.loads(api(page, "GET", "/api/host")[1])
            check(host["gpu"]["accelerated"] is False, f"the host reports a graphics chip for speech: {host['gpu']}")
            failed = [jobs[e] for e in ("ep-nope", "ep-404", "ep-slow")]

            for width, height in WIDTHS:
                page.send("Emulation.setDeviceMetricsOverride",
                          {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})
                at = f"at {width} px"

                # Overview: the reasons beside the jobs; no account figures.
                page.navigate(origin + "/overview")
                page.wait_for("document.querySelectorAll('#job-list li').length === 4 && "
                              "document.querySelectorAll('#figures dd').length > 0", what=f"the overview {at}")
                for job in failed:
                    page.wait_for(f"document.querySelector({json.dumps(row_selector('job-list', job['episode_id']))}) !== null",
                                  what=f"the reason of {job['episode_id']} on the overview {at}")
                    check_reason(page, row_selector("job-list", job["episode_id"]), job, f"overview {at}")
                figures = page.evaluate("document.getElementById('figures').innerText")
                check("Fingerprints" not in figures, f"the overview counts fingerprints in phone mode {at}:\n{figures}")
                shot(f"overview-{width}")

                # Jobs.
                page.navigate(origin + "/jobs")
                page.wait_for("document.querySelectorAll('#jobs-list li.job').length === 4", what=f"the jobs {at}")
                for job in failed:
                    sel = f"#jobs-list li.job[data-key=\"{job['id']}\"] .reason"
                    page.wait_for(f"document.querySelector({json.dumps(sel)}) !== null", what=f"the reason of {job['episode_id']} {at}")
                    check_reason(page, sel, job, f"jobs {at}")
                shot(f"jobs-{width}")

                # Activity: the cancelled job's newest row is its end; one name
                # per episode; "1 cue".
                page.navigate(origin + "/activity")
                page.wait_for("document.querySelector('#activity-list li[data-episode=\"ep-slow\"]') !== null",
                              what=f"the activity {at}")
                first = page.evaluate("(() => { const li = document.querySelector('#activity-list li[data-episode=\"ep-slow\"]');"
                                      " return [li.querySelector('.pill').textContent, li.textContent]; })()")
                check(first[0] == "cancelled" and "cancelled by owner" in first[1], f"ep-slow's activity ends with {first} {at}")
                names = page.evaluate("Array.from(document.querySelectorAll('#activity-list li[data-episode=\"ep-done\"] .row-title'))"
                                      ".map((t) => t.textContent)")
                check(names == ["Phone title of ep-done"] * 2, f"ep-done is named {names} {at}")
                text = page.evaluate("document.getElementById('activity-list').textContent")
                check("1 cue via" in text and "1 cues" not in text, f"the cue count reads:\n{text}")
                for job in failed[:2]:
                    sel = f"#activity-list li[data-episode=\"{job['episode_id']}\"][data-kind=\"failed\"] .reason"
                    got = page.evaluate(f"(() => {{ const li = Array.from(document.querySelectorAll('#activity-list li'))"
                                        f".find((l) => l.dataset.episode === '{job['episode_id']}' && l.querySelector('.pill').dataset.kind === 'failed');"
                                        f" return li ? [li.querySelector('.reason-text') && li.querySelector('.reason-text').textContent,"
                                        f" li.querySelector('details code') && li.querySelector('details code').textContent] : null; }})()")
                    check(got is not None and got[0] == SENTENCES[job["episode_id"]] and job["error"] in (got[1] or ""),
                          f"the failed entry of {job['episode_id']} reads {got} {at} ({sel})")
                shot(f"activity-{width}")

                # Episode pages: the failure's sentence; the cancelled job's
                # timeline ends with the cancel.
                for job in failed:
                    page.navigate(origin + f"/episodes/{job['episode_id']}")
                    page.wait_for("document.getElementById('episode-timeline') !== null", what=f"{job['episode_id']}'s page {at}")
                    check_reason(page, "#episode-job-reason", job, f"{job['episode_id']}'s page {at}")
                top = page.evaluate("(() => { const li = document.querySelector('#episode-timeline li');"
                                    " return li ? [li.dataset.kind, li.textContent] : null; })()")
                check(top and top[0] == "cancelled" and "cancelled by owner" in top[1], f"ep-slow's timeline ends with {top} {at}")
                shot(f"episode-cancelled-{width}")

                # Settings: nothing account-only ticked or offered, the
                # segments switch offered in the phone's words, the first
                # pass says it never runs here, no "gpu" lane.
                page.navigate(origin + "/settings")
                page.wait_for("document.getElementById('compute-lanes-form') !== null && "
                              "!document.getElementById('sharing-unavailable').hidden", what=f"the settings {at}")
                shown = page.evaluate("Array.from(document.querySelectorAll('#share-account, #share-crowd'))"
                                      ".filter((b) => b.getClientRects().length > 0).map((b) => [b.id, b.checked])")
                check(shown == [["share-account", True]], f"the sharing switches shown in phone mode {at}: {shown}")
                words = page.evaluate("[document.getElementById('share-account-label').textContent,"
                                      " document.getElementById('share-account-what').getClientRects().length > 0]")
                check(words == [" Send the skippable segments to the phone with the transcript", True],
                      f"the segments switch reads {words} {at}")
                sharing = page.evaluate("document.getElementById('settings-sharing').innerText")
                check("account" not in sharing.replace("Quillfen account", ""),
                      f"the phone-mode Sharing section speaks of an account {at}:\n{sharing}")
                check(page.evaluate("document.getElementById('settings-remote').hidden"),
                      f"'Managed from your account' in phone mode {at}")
                fast = page.evaluate("(() => { const b = document.querySelector('#compute-lanes-form input[name=appleFastPass]');"
                                     " return [b.checked, b.disabled, !document.getElementById('first-pass-note').hidden]; })()")
                check(fast == [False, True, True], f"the first pass switch {at}: {fast}")
                lanes_text = page.evaluate("document.getElementById('settings-compute-lanes').innerText")
                check(not re.search(r"\bgpu\b", lanes_text, re.I), f"a gpu lane on a host without one {at}:\n{lanes_text}")
                scroll = page.evaluate("document.documentElement.scrollWidth")
                check(scroll <= width, f"the settings are {scroll} px wide {at}")
                shot(f"settings-{width}")

                # Host: every measured figure names its period.
                page.navigate(origin + "/host")
                page.wait_for("document.querySelector('#host-history dl') !== null", timeout=30, what=f"the host history {at}")
                labels = page.evaluate(HOST_FIGURES)
                vague = [label for label in labels if label not in STATIC_FACTS and not PERIOD.search(label)]
                check(not vague, f"host figures without their period {at}: {vague}")
                for label in ("Model downloads running now", "Jobs finished since the last sample"):
                    check(label in labels, f"no {label!r} among {labels}")
                shot(f"host-{width}")
            page.send("Emulation.clearDeviceMetricsOverride")

            # The queue policy: -5 is refused in the browser, next to the field,
            # and no request leaves the page.
            page.navigate(origin + "/settings")
            page.wait_for("document.getElementById('queue-policy-form') !== null", what="the queue policy form")
            page.evaluate("""(() => { window.__policyPuts = 0; const original = window.fetch;
              window.fetch = async (url, init) => {
                const put = String(url).includes('/api/priority') && init && init.method === 'PUT';
                if (put) window.__policyPuts++;
                const answer = await original(url, init);
                if (put) window.__policyAnswer = await answer.clone().text();
                return answer; }; })()""")
            page.evaluate("document.querySelector('#queue-policy-form input[name=maxQueuedJobs]').value = '-5'")
            page.evaluate("document.querySelector('#queue-policy-form button[type=submit]').click()")
            page.wait_for("document.getElementById('maxQueuedJobs-why').textContent !== ''", what="the browser's refusal of -5")
            check(page.evaluate("document.querySelector('#queue-policy-form input[name=maxQueuedJobs]').validity.rangeUnderflow"),
                  "the box took -5")
            check(page.evaluate("document.getElementById('maxQueuedJobs-why').textContent") ==
                  "Most queued jobs must be a whole number from 1 to 1,000.", "the field's sentence")
            page.pump(0.5)
            check(page.evaluate("window.__policyPuts") == 0, "the -5 was sent")
            shot("queue-policy-refused")
            # A refusal that reaches the daemon anyway reads as its field's
            # sentence, with the daemon's own text in the detail.
            page.evaluate("document.getElementById('queue-policy-form').noValidate = true")
            page.evaluate("document.querySelector('#queue-policy-form button[type=submit]').click()")
            page.wait_for("document.querySelector('#queue-policy-form .form-error .reason-text') !== null",
                          what="the daemon's refusal")
            answer = page.evaluate("window.__policyAnswer")
            server_text = json.loads(answer)["error"] if answer.startswith("{") else answer.strip()
            check("maxQueuedJobs" in server_text, f"the daemon answered {answer!r}")
            got = page.evaluate(reason_of("#queue-policy-form .form-error .reason"))
            check(got == ["Most queued jobs must be 0 or more.", server_text, True], f"the daemon's refusal reads {got}")
            check(page.evaluate("window.__policyPuts") == 1, "the form did not send once")

            # Lock on loopback: what it would lock, and no reload.
            page.evaluate("window.__sameDocument = 'yes'")
            page.evaluate("document.getElementById('lock').click()")
            page.wait_for("!document.getElementById('lock-note').hidden", what="the lock's note")
            note = page.evaluate("document.getElementById('lock-note').textContent")
            check("other devices" in note and "this computer" in note, f"the lock says {note!r}")
            page.pump(0.5)
            check(page.evaluate("window.__sameDocument") == "yes", "Lock reloaded the page")
            # The refusals' 400 and 422 answers are the faults expected here.
            faults = [f for f in page.faults if "Failed to load resource" not in f]
            check(not faults, "faults:\n" + "\n".join(faults))
    finally:
        if not os.path.exists(release):
            with open(release, "w") as f:
                f.write("go")
        code = daemon.stop()
        phone.stop()
    check(code == 0, f"the phone-mode daemon ended with {code}")
    account_mode(opts)
    print("phone mode and account mode pages: ok")


def account_mode(opts):
    """The switches left out in phone mode are there in account mode, and a
    change of one is saved."""
    account = Account()
    data = paired_data("quillfen-account-mode-", account)
    port = free_port()
    origin = f"http://127.0.0.1:{port}"
    daemon = Daemon(opts.binary, data, ["--listen", f"127.0.0.1:{port}"])
    try:
        daemon.wait_for_log("dashboard")
        with cdp.Browser(opts.chromium) as browser:
            page = browser.page()
            page.navigate(origin + "/settings")
            page.wait_for("!document.getElementById('sharing-switches').hidden", what="the sharing switches")
            check(page.evaluate("document.getElementById('sharing-unavailable').hidden"), "the phone-mode reason in account mode")
            check(not page.evaluate("document.getElementById('settings-remote').hidden"), "no 'Managed from your account'")
            check("Nothing is managed from your account yet" in page.evaluate("document.getElementById('settings-remote').innerText"),
                  "the remote section's text")
            boxes = page.evaluate("[document.getElementById('share-account').checked, document.getElementById('share-crowd').checked]")
            check(boxes == [True, True], f"the sharing switches read {boxes}")
            words = page.evaluate("[document.getElementById('share-account-label').textContent,"
                                  " document.getElementById('share-account-what').hidden]")
            check(words == [" Send results to my account", True], f"the account switch reads {words} in account mode")
            for box, key in (("share-account", "share_to_account"), ("share-crowd", "share_to_crowdsource")):
                page.evaluate(f"document.getElementById('{box}').click()")
                page.wait_for("document.getElementById('sharing-saved').textContent === 'Saved'", what=f"{box} saved")
                with open(os.path.join(data, "settings.json")) as f:
                    check(json.load(f).get(key) is False, f"{key} not saved")
                status, body = api(page, "GET", "/api/config")
                check(json.loads(body)["sharing"]["toAccount" if box == "share-account" else "toCrowdsource"] is False, body)
                page.evaluate("document.getElementById('sharing-saved').textContent = ''")
            page.screenshot(os.path.join(opts.out, "account-mode-settings.png"))
            # The Sharing page keeps its guidelines alone: the switch is on Settings.
            page.navigate(origin + "/sharing")
            page.wait_for("document.getElementById('guidelines-state').textContent !== ''", what="the Sharing page")
            page.pump(0.5)
            check(page.evaluate("document.getElementById('phone-segments') === null"),
                  "the Sharing page offers the phone's segments switch in account mode")
            page.navigate(origin + "/overview")
            page.wait_for("document.getElementById('figures').innerText.includes('Fingerprints to the account')",
                          what="the account's figures on the overview")
            page.pump(0.3)
            faults = [f for f in page.faults if "Failed to load resource" not in f]
            check(not faults, "faults in account mode:\n" + "\n".join(faults))
    finally:
        code = daemon.stop()
        account.stop()
    check(code == 0, f"the account-mode daemon ended with {code}")


if __name__ == "__main__":
    main()
