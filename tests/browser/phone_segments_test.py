"""The segments switch of a phone-mode daemon whose settings.json has
share_to_account false (sharing turned off in account mode, then a phone
paired), end to end:

- a delivery sends the transcript and keeps the sponsor read it found from
  the phone; the episode page says so and where the switch is, and its link
  lands on the Settings page's Sharing section;
- that section offers the switch, off, in the phone's words, and the
  community switch not at all; turned on there, it is saved;
- the Sharing page offers the same switch and saves a change too;
- the next delivery sends the segments: the phone gets
  PUT /episodes/{id}/segments, and the episode's record and page say "sent".

The phone, the publisher and the model host are loopback stand-ins; the
speech program is delivery_pages_test's stand-in, released at once.

  phone_segments_test.py --binary build/quillfen --out build/browser
"""
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402
from dashboard_test import Daemon, browser_test_options, check, free_port  # noqa: E402
from delivery_pages_test import ModelHost, speech_stand_in, tone_wav  # noqa: E402
from jobs_views_test import api  # noqa: E402
from pages_test import StandInHandler, serve  # noqa: E402

# Delivered while the switch is off, then after it was turned on; each has
# a tone of its own, and the stand-in's sponsor read.
BEFORE = "ep-before"
AFTER = "ep-after"
HERTZ = {BEFORE: 440, AFTER: 620}


class Phone:
    """The phone's device API and the publisher: it names the episodes,
    serves their audio and takes every PUT, recording each."""

    def __init__(self, audio):
        self.puts = []
        self.lock = threading.Lock()
        phone = self

        class Handler(StandInHandler):
            def do_GET(self):
                for episode in HERTZ:
                    if self.path.startswith(f"/library/episodes/{episode}"):
                        return self.answer(200, {"id": episode, "title": f"Title of {episode}",
                                                 "audioURL": f"{phone.url}/audio/{episode}.wav"})
                    if self.path == f"/audio/{episode}.wav":
                        return self.answer(200, audio[episode], "audio/wav")
                self.answer(404, {"error": "not here"})

            do_HEAD = do_GET

            def do_PUT(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with phone.lock:
                    phone.puts.append((self.path, body))
                self.answer(200, {})

        self.server, self.url = serve(Handler)

    def paths(self):
        with self.lock:
            return [path for path, _ in self.puts]

    def segments(self, episode):
        with self.lock:
            return [json.loads(body) for path, body in self.puts if path == f"/episodes/{episode}/segments"]

    def stop(self):
        self.server.shutdown()


def saved_switch(data):
    with open(os.path.join(data, "settings.json")) as f:
        return json.load(f).get("share_to_account")


def main():
    opts = browser_test_options()
    tmp = cdp.test_folder("phone-segments")
    data = os.path.join(tmp, "data")
    os.makedirs(os.path.join(data, "models"))
    with open(os.path.join(data, "models", "ggml-base.bin"), "wb") as f:
        f.write(b"a stand-in model file")
    with open(os.path.join(data, "compute-lanes.json"), "w") as f:
        json.dump({"overlap": False, "appleFastPass": False, "secondEngine": False, "benchmark": None}, f)
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"share_to_account": False}, f)
    audio = {}
    for episode, hertz in HERTZ.items():
        path = os.path.join(tmp, f"{episode}.wav")
        tone_wav(path, hertz=hertz)
        with open(path, "rb") as f:
            audio[episode] = f.read()
    release = os.path.join(tmp, "release-speech")
    with open(release, "w") as f:
        f.write("go")
    program = speech_stand_in(tmp, release)
    phone = Phone(audio)
    models, models_url = serve(ModelHost)
    port = free_port()
    origin = f"http://127.0.0.1:{port}"
    daemon = Daemon(opts.binary, data, ["--backend", "whisper-cli", "--device", phone.url, "--listen", f"127.0.0.1:{port}"],
                    env_extra={"ZADODIZEV_WHISPER_CLI": program, "ZADODIZEV_HF_ENDPOINT": models_url})
    log = lambda: open(daemon.log.name).read()  # noqa: E731

    def delivered(page, episode):
        """Queues `episode` and waits for its delivery; its page's document."""
        status, body = api(page, "POST", "/api/jobs", {"episode_id": episode})
        check(status == 202, body)
        end = time.monotonic() + 240
        while True:
            doc = json.loads(api(page, "GET", f"/api/episodes/{episode}")[1])
            if doc["job"]["state"] == "done" and doc["delivery"]["phoneSegments"]:
                return doc
            check(doc["job"]["state"] != "failed", f"{episode} failed: {doc['job']}\n{log()}")
            check(time.monotonic() < end, f"{episode} was never delivered: {doc['job']}, {phone.paths()}\n{log()}")
            page.pump(0.5)

    def click_saved(page, box, saved):
        page.evaluate(f"document.getElementById('{saved}').textContent = ''")
        page.evaluate(f"document.getElementById('{box}').click()")
        page.wait_for(f"document.getElementById('{saved}').textContent === 'Saved'", what=f"{box} saved")

    try:
        daemon.wait_for_log("dashboard")
        with cdp.Browser(opts.chromium) as browser:
            page = browser.page()
            shot = lambda name: page.screenshot(os.path.join(opts.out, f"phone-segments-{name}.png"))  # noqa: E731
            page.navigate(origin + "/overview")
            page.wait_for("document.getElementById('figures') !== null", what="the overview")
            config = json.loads(api(page, "GET", "/api/config")[1])
            check(config["sharing"]["toAccount"] is False, f"the switch starts {config['sharing']}")

            # 1. Off: the transcript goes, the sponsor read found stays here.
            doc = delivered(page, BEFORE)
            record = doc["delivery"]["phoneSegments"]
            check(record["outcome"] == "sharingOff" and record["count"] > 0, f"the first delivery's record: {record}")
            check(f"/episodes/{BEFORE}/transcript" in phone.paths() and not phone.segments(BEFORE),
                  f"the phone got {phone.paths()}")

            # 2. Its page says so, and where the switch is; the link lands on it.
            page.navigate(origin + f"/episodes/{BEFORE}")
            page.wait_for("document.getElementById('delivery-note') !== null", what="the first episode's page")
            note = page.evaluate("document.getElementById('delivery-note').textContent")
            n = record["count"]
            found = "The one segment found was" if n == 1 else f"The {n} segments found were"
            check(note == "Delivered to your phone: the transcript is on it now. "
                          f"{found} not sent to your phone: sending segments to the phone is turned off in "
                          "Settings → Sharing. Turn it on there, and the episodes delivered after that get their segments too.",
                  f"the delivery says {note!r}")
            href = page.evaluate("document.getElementById('sharing-settings-link').getAttribute('href')")
            check(href == "/settings#settings-sharing", f"the link goes to {href!r}")
            shot("episode-off")
            page.evaluate("window.__samePage = 'yes'")
            page.evaluate("document.getElementById('sharing-settings-link').click()")
            page.wait_for("location.pathname === '/settings' && document.getElementById('settings-sharing') !== null"
                          " && !document.getElementById('sharing-switches').hidden", what="the Settings page's Sharing")
            check(page.evaluate("window.__samePage") == "yes", "the link reloaded the page")
            seen = page.evaluate("(() => { const r = document.getElementById('settings-sharing').getBoundingClientRect();"
                                 " return [r.top, r.bottom, innerHeight, scrollY]; })()")
            check(seen[3] > 0 and seen[1] > 0 and seen[0] < seen[2], f"the link did not scroll to the Sharing section: {seen}")

            # 3. The switch there: off, in the phone's words, the community's
            #    left out; turned on, saved, and in force.
            shown = page.evaluate("Array.from(document.querySelectorAll('#share-account, #share-crowd'))"
                                  ".filter((b) => b.getClientRects().length > 0).map((b) => [b.id, b.checked])")
            check(shown == [["share-account", False]], f"the switches shown: {shown}")
            label = page.evaluate("document.getElementById('share-account-label').textContent")
            check(label == " Send the skippable segments to the phone with the transcript", f"the switch reads {label!r}")
            what = page.evaluate("document.getElementById('share-account-what').textContent")
            check("skippable segments" in what and "transcript alone" in what, f"the switch says {what!r}")
            check(not page.evaluate("document.getElementById('sharing-unavailable').hidden"), "the community's reason")
            shot("settings-off")
            click_saved(page, "share-account", "sharing-saved")
            check(saved_switch(data) is True, "the switch was not saved")
            check(json.loads(api(page, "GET", "/api/config")[1])["sharing"]["toAccount"] is True, "the switch is not in force")
            shot("settings-on")

            # 4. The Sharing page: the same switch, now on; a change there is
            #    saved as well (off, then on again).
            page.navigate(origin + "/sharing")
            page.wait_for("document.getElementById('phone-segments') !== null && document.getElementById('share-account').checked",
                          what="the Sharing page's switch, on")
            for want in (False, True):
                click_saved(page, "share-account", "phone-segments-saved")
                check(saved_switch(data) is want, f"the Sharing page did not save {want}")
            shot("sharing-page")

            # 5. The next delivery sends the segments.
            doc = delivered(page, AFTER)
            record = doc["delivery"]["phoneSegments"]
            sent = phone.segments(AFTER)
            check(record["outcome"] == "sent" and record["count"] > 0, f"the second delivery's record: {record}")
            check(len(sent) == 1 and len(sent[0].get("segments") or []) == record["count"],
                  f"the phone got the segments {sent} for the record {record}")
            check(not phone.segments(BEFORE), "the first episode's segments were sent after all")
            page.navigate(origin + f"/episodes/{AFTER}")
            page.wait_for("document.getElementById('delivery-note') !== null", what="the second episode's page")
            note = page.evaluate("document.getElementById('delivery-note').textContent")
            n = record["count"]
            check(note == f"Delivered to your phone: the transcript and {n} segment{'' if n == 1 else 's'} are on it now.",
                  f"the delivery says {note!r}")
            shot("episode-sent")
            faults = [f for f in page.faults if "Failed to load resource" not in f]
            check(not faults, "faults:\n" + "\n".join(faults))
    finally:
        code = daemon.stop()
        phone.stop()
        models.shutdown()
    check(code == 0, f"the daemon ended with {code}")
    print("phone segments switch: ok")


if __name__ == "__main__":
    main()
