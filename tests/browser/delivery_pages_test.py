"""What the pages tell of one job a phone-mode daemon runs from start to
delivery: queued without a title, named by the phone's lookup, its
diarization failing (the speaker models cannot be downloaded), its sponsor
read found, and its first send to the phone refused, so that the delivery
lands long after the job's end:

- while it runs, the overview's "Now" names it by the title the jobs API
  has, not by its episode id;
- the episodes list names both moments, the processing's end and the
  delivery, each with its own time;
- the episode page says the segments went to the phone and lists no "None";
  its Processing list marks the diarization that never ran as "not run",
  while the spool still holds the stage's row;
- two more episodes, one whose sponsor read the phone refuses to take and
  one with no skippable segment, each say their own case on their page,
  and neither says that segments are on the phone.

The phone, the publisher and the model host are loopback stand-ins; the
speech program is a small stand-in that waits for the test.

  delivery_pages_test.py --binary build/quillfen --out build/browser
"""
import json
import math
import os
import re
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
from pages_test import StandInHandler, serve  # noqa: E402

EPISODE = "ep-own"
TITLE = "Own Title"
# Its sponsor read is found too, but the phone refuses the segments.
REFUSED = "ep-refused"
# No skippable segment in it.
PLAIN = "ep-plain"
TITLES = {EPISODE: TITLE, REFUSED: "Refused Title", PLAIN: "Plain Title"}
# The whisper-cli stand-in's cues: a sponsor read between two stretches of
# the show.
CUES = [("00:00:00,000", "00:00:08,000", " Welcome to the show. Today we listen to a tone."),
        ("00:00:08,000", "00:00:16,000", " This episode is sponsored by Acme. Use code TONE for ten percent off."),
        ("00:00:16,000", "00:00:24,000", " And now back to the show."),
        ("00:00:24,000", "00:00:32,000", " That is all for today.")]
PLAIN_CUES = [("00:00:00,000", "00:00:08,000", " Welcome to the show. Today we listen to a tone."),
              ("00:00:08,000", "00:00:16,000", " The tone goes on for a while."),
              ("00:00:16,000", "00:00:24,000", " It is a quiet one."),
              ("00:00:24,000", "00:00:32,000", " That is all for today.")]


def tone_wav(path, seconds=32, hertz=440):
    """Long enough to be diarized (30 s and more)."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * hertz * i / 16000)))
                               for i in range(16000 * seconds)))


def speech_stand_in(folder, release):
    """Waits for `release`, then answers the plain cues for PLAIN's audio
    (told by its tone: PLAIN's is the highest) and the sponsor read for
    every other."""
    path = os.path.join(folder, "whisper-cli")
    cues = [{"timestamps": {"from": a, "to": b}, "text": t} for a, b, t in CUES]
    plain = [{"timestamps": {"from": a, "to": b}, "text": t} for a, b, t in PLAIN_CUES]
    with open(path, "w") as f:
        f.write(f"""#!/usr/bin/python3
import json, os, struct, sys, time, wave
args = sys.argv[1:]
if "-of" not in args:
    sys.exit(0)
out = args[args.index("-of") + 1]
audio = args[args.index("-f") + 1] if "-f" in args else ""
end = time.monotonic() + 120
while not os.path.exists({release!r}) and time.monotonic() < end:
    time.sleep(0.05)
def hertz(path):
    try:
        with wave.open(path, "rb") as w:
            rate, n = w.getframerate(), min(w.getnframes(), w.getframerate())
            samples = struct.unpack("<%dh" % n, w.readframes(n)[:2 * n])
    except Exception:
        return 0
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))
    return crossings / 2 * rate / max(n, 1)
with open(out + ".json", "w") as f:
    json.dump({{"transcription": {plain!r} if hertz(audio) > 725 else {cues!r}}}, f)
""")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


class Phone:
    """The phone's device API and the publisher: it names the episodes,
    serves their audio (each its own), refuses the first transcript of
    EPISODE and every segments list of REFUSED and takes the rest,
    recording every PUT."""

    def __init__(self, audio):
        self.puts = []
        self.lock = threading.Lock()
        phone = self

        class Handler(StandInHandler):
            def do_GET(self):
                for episode, title in TITLES.items():
                    if self.path.startswith(f"/library/episodes/{episode}"):
                        return self.answer(200, {"id": episode, "title": title, "audioURL": f"{phone.url}/audio/{episode}.wav"})
                    if self.path == f"/audio/{episode}.wav":
                        return self.answer(200, audio[episode], "audio/wav")
                self.answer(404, {"error": "not here"})

            do_HEAD = do_GET

            def do_PUT(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with phone.lock:
                    phone.puts.append((self.path, body))
                    transcripts = sum(1 for p, _ in phone.puts if p == f"/episodes/{EPISODE}/transcript")
                if self.path == f"/episodes/{EPISODE}/transcript" and transcripts == 1:
                    self.answer(503, {"error": "busy"})
                elif self.path == f"/episodes/{REFUSED}/segments":
                    self.answer(400, {"error": "these segments do not fit this copy"})
                else:
                    self.answer(200, {})

        self.server, self.url = serve(Handler)

    def sent(self, suffix, episode=EPISODE):
        with self.lock:
            return [json.loads(body or b"{}") for path, body in self.puts if path == f"/episodes/{episode}/{suffix}"]

    def stop(self):
        self.server.shutdown()


class ModelHost(StandInHandler):
    """A model repository that has no file."""

    def do_GET(self):
        self.answer(404, {"error": "no such file"})

    do_HEAD = do_GET


# The pages' own rules, as a table: [stage row, ran?], [list row, moments],
# [statistics' current job, job rows, title].
RULES = """(async () => {
  const e = await import('/assets/episodes.mjs');
  const j = await import('/assets/jobs.mjs');
  const diarization = (usage) => ({stage: 'diarization', provider: 'local', model: 'pyannote-titanet-small', usage});
  const stages = [
    [diarization({audioSeconds: 0, latencyMs: 0, estimatedCostUsd: 0}), false],
    [diarization({audioSeconds: 1800.5, latencyMs: 900, estimatedCostUsd: 0}), true],
    [diarization(null), false],
    [diarization({audioSeconds: 0, estimatedCostUsd: 0.02}), false],
    [{stage: 'transcription', usage: {audioSeconds: 0, estimatedCostUsd: 0}}, true],
    [{stage: 'chapterTitles', usage: {}}, true],
  ].map(([s, want]) => [s.stage + ' ' + JSON.stringify(s.usage), e.stageRan(s), want]);
  const at = (s) => new Date(s * 1000).toLocaleString();
  const times = [
    [{processedAt: 1000, deliveredAt: 1021}, ['processed ' + at(1000), 'delivered ' + at(1021)]],
    [{processedAt: 1000, deliveredAt: null}, ['processed ' + at(1000)]],
    [{processedAt: null, deliveredAt: 1021}, ['delivered ' + at(1021)]],
  ].map(([row, want]) => [JSON.stringify(row), e.episodeTimes(row), want]);
  const current = {episodeId: 'ep', title: ''};
  const titles = [
    [[{episode_id: 'ep', title: '', state: 'working'}], null],
    [[{episode_id: 'ep', title: 'ep', state: 'working'}], null],
    [[{episode_id: 'other', title: 'Other', state: 'working'}], null],
    [[{episode_id: 'ep', title: 'Named', state: 'working'}], 'Named'],
    [[{episode_id: 'ep', title: 'Old', state: 'done'}, {episode_id: 'ep', title: 'New', state: 'working'}], 'New'],
  ].map(([jobs, want]) => [JSON.stringify(jobs), j.runningTitle(current, jobs), want]);
  const delivered = (phoneSegments) => e.phoneDelivery({delivery: {deliveredAt: 1021, phoneSegments}});
  const onPhone = 'Delivered to your phone: the transcript is on it now.';
  const deliveries = [
    [{count: 2, outcome: 'sent'}, 'sent', 'Delivered to your phone: the transcript and 2 segments are on it now.'],
    [{count: 1, outcome: 'sent'}, 'sent', 'Delivered to your phone: the transcript and 1 segment are on it now.'],
    [{count: 3, outcome: 'sharingOff'}, 'sharingOff', onPhone + ' The 3 segments found were not sent to your phone: sending segments to the phone is turned off in Settings → Sharing. Turn it on there, and the episodes delivered after that get their segments too.'],
    [{count: 1, outcome: 'sharingOff'}, 'sharingOff', onPhone + ' The one segment found was not sent to your phone: sending segments to the phone is turned off in Settings → Sharing. Turn it on there, and the episodes delivered after that get their segments too.'],
    [{count: 0, outcome: 'sharingOff'}, 'none', onPhone + ' No skippable segment was found, so none were sent.'],
    [{count: 1, outcome: 'failed'}, 'failed', onPhone + ' The one segment found was not sent to your phone: the phone did not take it, and it is not sent again.'],
    [{count: 0, outcome: 'none'}, 'none', onPhone + ' No skippable segment was found, so none were sent.'],
    [{count: 0, outcome: 'sent'}, 'none', onPhone + ' No skippable segment was found, so none were sent.'],
    [null, 'unknown', onPhone],
    [{count: 2, outcome: 'unheard of'}, 'unknown', onPhone],
  ].map(([record, outcome, note]) => ['phone delivery ' + JSON.stringify(record), [delivered(record).outcome, delivered(record).note], [outcome, note]]);
  // Only a phone-mode job that is done has a phone delivery; the Segments
  // link's place says the case, the transcript's the copy it keeps none of.
  const offers = (state, accountMode, phoneSegments) =>
    e.episodeOffers({job: {state}, crowd: {accountMode}, delivery: {deliveredAt: 1021, phoneSegments}});
  const none = offers('done', false, {count: 0, outcome: 'none'});
  const places = [
    ['account mode', offers('done', true, {count: 1, outcome: 'sent'}).phone, null],
    ['pending', offers('pending', false, {count: 1, outcome: 'sent'}).phone, null],
    ['none found', [none.phone.outcome, none.segmentsWhy, none.resultsWhy], ['none', 'None found.', 'Delivered to your phone; this computer keeps no copy.']],
  ];
  return [...stages, ...times, ...titles, ...deliveries, ...places];
})()"""

NOW = """(() => {
  const dt = Array.from(document.querySelectorAll('#figures dt')).find((d) => d.textContent === 'Now');
  return dt ? dt.nextElementSibling.textContent : null;
})()"""


def main():
    opts = browser_test_options()
    tmp = cdp.test_folder("delivery-pages")
    data = os.path.join(tmp, "data")
    os.makedirs(os.path.join(data, "models"))
    with open(os.path.join(data, "models", "ggml-base.bin"), "wb") as f:
        f.write(b"a stand-in model file")
    with open(os.path.join(data, "compute-lanes.json"), "w") as f:
        json.dump({"overlap": False, "appleFastPass": False, "secondEngine": False, "benchmark": None}, f)
    # A tone of its own for each episode, so that no stretch of one recurs
    # in another.
    audio = {}
    for episode, hertz in ((EPISODE, 440), (REFUSED, 620), (PLAIN, 830)):
        audio_path = os.path.join(tmp, f"{episode}.wav")
        tone_wav(audio_path, hertz=hertz)
        with open(audio_path, "rb") as f:
            audio[episode] = f.read()
    release = os.path.join(tmp, "release-speech")
    program = speech_stand_in(tmp, release)
    phone = Phone(audio)
    models, models_url = serve(ModelHost)
    port = free_port()
    origin = f"http://127.0.0.1:{port}"
    daemon = Daemon(opts.binary, data, ["--backend", "whisper-cli", "--device", phone.url, "--listen", f"127.0.0.1:{port}"],
                    env_extra={"ZADODIZEV_WHISPER_CLI": program, "ZADODIZEV_HF_ENDPOINT": models_url})
    log = lambda: open(daemon.log.name).read()  # noqa: E731
    try:
        daemon.wait_for_log("dashboard")
        with cdp.Browser(opts.chromium) as browser:
            page = browser.page()
            shot = lambda name: page.screenshot(os.path.join(opts.out, f"delivery-pages-{name}.png"))  # noqa: E731
            page.navigate(origin + "/overview")
            page.wait_for("document.getElementById('figures') !== null", what="the overview")
            for case, got, want in page.evaluate(RULES, await_promise=True):
                check(got == want, f"{case} gives {got!r}, not {want!r}")

            # 1. Queued without a title; the phone's lookup names it while
            #    the speech program runs.
            status, body = api(page, "POST", "/api/jobs", {"episode_id": EPISODE})
            check(status == 202, body)
            end = time.monotonic() + 60
            while True:
                job = next((j for j in json.loads(api(page, "GET", "/api/jobs")[1])["jobs"] if j["episode_id"] == EPISODE), {})
                current = json.loads(api(page, "GET", "/api/stats")[1])["queue"].get("current") or {}
                if job.get("title") == TITLE and current.get("stage") == "transcribing":
                    break
                check(time.monotonic() < end, f"the job never ran named: {job}, {current}\n{log()}")
                page.pump(0.2)
            page.wait_for(f"{NOW} === {json.dumps(TITLE)}", timeout=30,
                          what=f"'Now' naming the job (it reads {page.evaluate(NOW)!r})")
            shot("overview-now")

            # 2. The run ends; the first send is refused, the next one goes
            #    through, segments and all.
            with open(release, "w") as f:
                f.write("go")
            end = time.monotonic() + 120
            while not ("segments written" in log() and phone.sent("transcript") and
                       json.loads(api(page, "GET", f"/api/episodes/{EPISODE}")[1])["job"]["state"] == "done"):
                check(time.monotonic() < end, f"the result never reached the phone: {phone.puts}\n{log()}")
                page.pump(0.5)
            check("speaker diarization failed" in log(), "diarization did not fail:\n" + log())
            check(len(phone.sent("transcript")) == 2, f"the phone got {len(phone.sent('transcript'))} transcripts")
            segments = phone.sent("segments")
            check(len(segments) == 1 and segments[0].get("segments"), f"the phone got the segments {segments}")

            # 3. The list: the processing's end and the delivery, each named.
            listed = json.loads(api(page, "GET", "/api/episodes")[1])["episodes"]
            row = next(e for e in listed if e["episodeId"] == EPISODE)
            check(row["deliveredAt"] - row["processedAt"] >= 10, f"the delivery did not come later: {row}")
            doc = json.loads(api(page, "GET", f"/api/episodes/{EPISODE}")[1])
            check(doc["delivery"]["deliveredAt"] == row["deliveredAt"], f"the list and the page differ: {row}, {doc['delivery']}")
            page.navigate(origin + "/episodes")
            page.wait_for("document.querySelector('#episodes-list li.episode .row-meta') !== null", what="the episodes list")
            meta = page.evaluate("document.querySelector('#episodes-list li.episode .row-meta').textContent")
            wanted = page.evaluate(f"['processed ' + new Date({row['processedAt']} * 1000).toLocaleString(), "
                                   f"'delivered ' + new Date({row['deliveredAt']} * 1000).toLocaleString()]")
            for moment in wanted:
                check(moment in meta, f"the row does not say {moment!r}: {meta!r}")
            shot("episodes")

            # 4. The episode page: the segments went to the phone; the
            #    diarization that never ran is not shown as run.
            stage = next(s for s in doc["processing"]["stages"] if s["stage"] == "diarization")
            check(stage["usage"]["audioSeconds"] == 0, f"the diarization row: {stage}")
            page.navigate(origin + f"/episodes/{EPISODE}")
            page.wait_for("document.getElementById('episode-segments') !== null", what="the episode page")
            card = page.evaluate("document.getElementById('episode-segments').innerText")
            check("Delivered to your phone" in card, f"the segments card:\n{card}")
            for wrong in ("None.", "None known."):
                check(wrong not in card, f"the segments card says {wrong!r}:\n{card}")
            text = page.evaluate("document.getElementById('view').innerText")
            check(not re.search(r"no segments|none (were )?found|nothing (was )?found", text, re.I),
                  f"the page says no segments were found:\n{text}")
            rows = page.evaluate("Array.from(document.querySelectorAll('#episode-processing li.stage'))"
                                 ".map((li) => [li.dataset.stage, li.querySelector('.pill').textContent])")
            check(["diarization", "not run"] in rows, f"the Processing list: {rows}")
            check(any(s == "transcription" and pill.startswith("$") for s, pill in rows), f"the Processing list: {rows}")
            count = len(segments[0]["segments"])
            note = page.evaluate("document.getElementById('delivery-note').textContent")
            check(note == f"Delivered to your phone: the transcript and {count} segment{'' if count == 1 else 's'} are on it now.",
                  f"the delivery says {note!r}")
            page.evaluate("document.getElementById('episode-segments').scrollIntoView()")
            shot("episode")

            # 5. Two more: segments found and refused by the phone, and none
            #    found. Each page says its case; neither says segments are on
            #    the phone.
            for episode in (REFUSED, PLAIN):
                status, body = api(page, "POST", "/api/jobs", {"episode_id": episode})
                check(status == 202, body)
            end = time.monotonic() + 180
            while not all(json.loads(api(page, "GET", f"/api/episodes/{e}")[1])["job"]["state"] == "done" for e in (REFUSED, PLAIN)):
                check(time.monotonic() < end, f"the two jobs never became done: {phone.puts}\n{log()}")
                page.pump(0.5)
            check(len(phone.sent("segments", REFUSED)) == 1, f"the phone was sent {phone.sent('segments', REFUSED)}")
            check(phone.sent("transcript", PLAIN) and not phone.sent("segments", PLAIN), f"the phone got {phone.puts}")
            on_phone = ("segments are on it", "segment are on it", "Delivered to your phone with the transcript")
            for episode, own in ((REFUSED, "were not sent to your phone: the phone did not take them, and they are not sent again."),
                                 (PLAIN, "No skippable segment was found, so none were sent.")):
                if episode == REFUSED:
                    found = len(phone.sent("segments", REFUSED)[0].get("segments") or [])
                    check(found > 0, f"the refused send held no segments: {phone.sent('segments', REFUSED)}")
                    if found == 1:
                        own = "The one segment found was not sent to your phone: the phone did not take it, and it is not sent again."
                page.navigate(origin + f"/episodes/{episode}")
                page.wait_for("document.getElementById('episode-segments') !== null", what=f"the page of {episode}")
                note = page.evaluate("document.getElementById('delivery-note').textContent")
                check(note.startswith("Delivered to your phone: the transcript is on it now. ") and note.endswith(own),
                      f"{episode}: the delivery says {note!r}")
                text = page.evaluate("document.getElementById('view').innerText")
                for wrong in on_phone:
                    check(wrong not in text, f"{episode}: the page says {wrong!r}:\n{text}")
                rows = page.evaluate("Array.from(document.querySelectorAll('#episode-audio dt'))"
                                     ".map((dt) => [dt.textContent, dt.nextElementSibling.textContent])")
                want = "Not sent: the send failed and is not tried again." if episode == REFUSED else "None found."
                check(["Segments", want] in rows, f"{episode}: the results list: {rows}")
                page.evaluate("document.getElementById('episode-segments').scrollIntoView()")
                shot(episode)
            faults = [f for f in page.faults if "Failed to load resource" not in f]
            check(not faults, "faults:\n" + "\n".join(faults))
    finally:
        if not os.path.exists(release):
            with open(release, "w") as f:
                f.write("go")
        code = daemon.stop()
        phone.stop()
        models.shutdown()
    check(code == 0, f"the daemon ended with {code}")
    print("delivery pages: ok")


if __name__ == "__main__":
    main()
