"""The episodes and sharing views in a real browser, on a loopback daemon
paired to a stand-in account: the episodes page lists the done jobs only
and links each to its episode page, which shows the episode's title, show
(markup in it stays text), delivery and crowd panel; the sharing page shows
the community guidelines as text and accepts them without a reload; then
Share on the episode page redraws its crowd panel from the answer.

  episodes_views_test.py --binary build/quillfen --out build/browser
"""
import hashlib
import http.server
import io
import json
import os
import sqlite3
import threading
import time
import wave

import cdp
from dashboard_test import Daemon, browser_test_options, check, free_port
from jobs_views_test import api

MARKDOWN = "# Be kind\n<img src=x onerror=alert(1)>"
SHOW = "<img src=x onerror=alert(2)> Weekly"
# The publisher's path of the episode's audio, far longer than the card is
# wide; the account stand-in serves it.
PUBLISHER_PATH = "/media/" + "a-long-path-segment-of-the-feed/" * 6 + "episode.wav?signature=" + "0123456789abcdef" * 4


def silence_wav(seconds=2):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"\0\0" * 8000 * seconds)
    return out.getvalue()


AUDIO = silence_wav()
RESULT = {"audioDuration": 60, "language": "en", "cues": [{"start": 0, "end": 1, "text": "hi"}],
          "segments": [{"kind": "ad"}], "chapters": [{"startTime": 0, "title": "A"}], "contentSpans": [],
          "audioSha256": hashlib.sha256(AUDIO).hexdigest()}


class Account:
    """The account service: the guidelines at version g2, their acceptance
    recorded, one episode's metadata and result, contributions taken, and
    404 for everything else the daemon asks."""

    def __init__(self):
        self.accepted = []
        self.contributions = 0
        account = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path == "/contrib/guidelines":
                    self.answer(200, {"version": "g2", "accepted": bool(account.accepted), "markdown": MARKDOWN})
                elif self.path.startswith("/v1/devices"):
                    self.answer(200, {"devices": []})
                elif self.path == "/v1/companions/episodes/ep-done":
                    self.answer(200, {"id": "ep-done", "title": "The Done One", "showTitle": SHOW, "duration": 1800,
                                      "guid": "g-1", "audioURL": account.url + PUBLISHER_PATH})
                elif self.path == PUBLISHER_PATH:
                    self.send_response(200)
                    self.send_header("Content-Type", "audio/wav")
                    self.send_header("Content-Length", str(len(AUDIO)))
                    self.end_headers()
                    self.wfile.write(AUDIO)
                elif self.path.startswith("/v1/companions/results/ep-done"):
                    self.answer(200, RESULT)
                elif self.path.endswith("/private-feeds"):
                    self.answer(200, {"privateFeeds": []})
                else:
                    self.answer(404, {"error": "not here"})

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                if self.path == "/contrib/guidelines/accept":
                    account.accepted.append(json.loads(body))
                    self.answer(200, {})
                elif self.path == "/contrib":
                    account.contributions += 1
                    self.answer(200, {"id": f"c{account.contributions}"})
                else:
                    self.answer(404, {"error": "not here"})

            do_PUT = do_POST

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def stop(self):
        self.server.shutdown()


def paired_data(name, account):
    """A fresh data folder of a machine paired to `account` (user "u1"), its
    update checks off; returns the folder."""
    tmp = cdp.test_folder(name)
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    credential = os.path.join(tmp, "companion-token")
    with open(credential, "w") as f:
        f.write("companion-secret")
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"mode": "account", "api_base": account.url, "account_user_id": "u1", "companion_id": "c1",
                   "companion_token_file": credential}, f)
    with open(os.path.join(data, "update-settings.json"), "w") as f:
        json.dump({"autoCheck": False}, f)
    return data


def main():
    opts = browser_test_options()

    account = Account()
    # A machine paired to the account: its user id lets the proxy ask the
    # account for the stored result copies.
    data = paired_data("episodes-views", account)
    port = free_port()
    daemon = Daemon(opts.binary, data, ["--listen", f"127.0.0.1:{port}"])
    origin = f"http://127.0.0.1:{port}"
    try:
        daemon.wait_for_log("dashboard")
        db = sqlite3.connect(os.path.join(data, "spool.sqlite3"), timeout=30)
        with db:
            # (A pending job without results would be failed by the next
            # delivery pass, so both listed ones are done.)
            for episode, title, state in [("ep-done", "The Done One", "done"), ("ep-older", "Older One", "done"),
                                          ("ep-failed", "Failed One", "failed")]:
                db.execute("INSERT INTO jobs (episode_id, title, state) VALUES (?, ?, ?)", (episode, title, state))
            db.execute("INSERT INTO activity (at, kind, episode_id, title, detail, count) "
                       "VALUES (1700000000, 'written', 'ep-done', 'The Done One', 'account', 1)")
        db.close()
        with cdp.Browser(opts.chromium) as browser:
            page = browser.page()
            shot = lambda name: page.screenshot(os.path.join(opts.out, f"episodes-views-{name}.png"))  # noqa: E731

            # 0. The daemon card words the pairing as the status says it.
            page.navigate(origin + "/")
            page.wait_for("document.getElementById('status-card').dataset.paired !== undefined", what="the status card")
            status = json.loads(api(page, "GET", "/api/status")[1])
            info = status["accountInfo"]
            card = page.evaluate("document.getElementById('status-card').innerText")
            if info.get("paired"):
                check("paired to an account" in card, card)
            else:
                check("paired to an account" not in card, f"the card says paired while the status does not:\n{card}")
            check(page.evaluate("document.getElementById('status-card').dataset.paired") == str(bool(info.get("paired"))).lower(),
                  "the card's paired mark")

            # 1. The finished jobs, each a link to its episode page.
            page.navigate(origin + "/episodes")
            page.wait_for("document.querySelectorAll('#episodes-list li.episode').length === 2",
                          what="the two finished episodes")
            listed = page.evaluate("document.getElementById('episodes-list').textContent")
            check("The Done One" in listed and "Older One" in listed and "Failed One" not in listed, listed)
            check(page.evaluate("document.getElementById('episodes-next').hidden"), "a Next without more")
            shot("list")
            page.evaluate("Array.from(document.querySelectorAll('#episodes-list a'))"
                          ".find((a) => a.textContent === 'The Done One').click()")
            page.wait_for("location.pathname === '/episodes/ep-done' && "
                          "document.getElementById('view').dataset.view === 'episode'", what="the episode page")

            # 2. The episode page: the account's texts as text, the delivery,
            #    the crowd panel.
            page.wait_for("document.getElementById('delivery-note') !== null", what="the episode document")
            check(page.evaluate("document.getElementById('episode-title').textContent") == "The Done One", "the title")
            check(page.evaluate("document.getElementById('episode-show').textContent") == SHOW, "the show")
            check(page.evaluate("document.querySelector('#view img') === null"), "the show's markup became an element")
            check(page.evaluate("document.getElementById('delivery-note').textContent") ==
                  "Delivered to your Quillfen account; devices sync on their next connection.", "the delivery note")
            check(page.evaluate("document.getElementById('crowd-note').textContent").startswith("Not yet submitted."),
                  "the crowd panel's note")
            check(page.evaluate("document.querySelectorAll('#crowd-submissions li').length") == 0, "submissions")
            timeline = page.evaluate("document.getElementById('episode-timeline').textContent")
            check("Written" in timeline and "account" in timeline, timeline)
            # Every value of the Episode card, the long address too, stays in
            # the card.
            check(account.url + PUBLISHER_PATH in page.evaluate("document.getElementById('episode-facts').textContent"),
                  "the address")
            outside = page.evaluate("""(() => {
              const card = document.getElementById('episode-facts').getBoundingClientRect();
              return Array.from(document.querySelectorAll('#episode-facts dd')).filter((dd) => {
                const r = dd.getBoundingClientRect();
                return r.left < card.left || r.right > card.right + 0.5 || r.top < card.top || r.bottom > card.bottom + 0.5;
              }).map((dd) => dd.textContent);
            })()""")
            check(not outside, f"values outside the Episode card: {outside}")
            # The account keeps the result: once the audio it was made from is
            # cached, the transcript link answers with its cues.
            check(page.evaluate("!(Array.from(document.querySelectorAll('#episode-audio a'))"
                                ".some((a) => a.textContent === 'Transcript'))"), "a transcript link before the audio is cached")
            got = json.loads(page.evaluate("fetch('/proxy/episodes/ep-done/audio').then(async (r) => JSON.stringify("
                                           "{status: r.status, size: (await r.arrayBuffer()).byteLength}))",
                                           await_promise=True))
            check(got == {"status": 200, "size": len(AUDIO)}, f"the audio answered {got}")
            end = time.monotonic() + 30
            while True:
                detail = json.loads(api(page, "GET", "/api/episodes/ep-done")[1])
                if detail["audio"]["complete"]:
                    break
                check(time.monotonic() < end, f"the audio never showed as cached: {detail['audio']}")
                page.pump(0.2)
            page.navigate(origin + "/episodes/ep-done")
            page.wait_for("document.getElementById('delivery-note') !== null", what="the episode page with its audio")
            href = page.evaluate("(Array.from(document.querySelectorAll('#episode-audio a'))"
                                 ".find((a) => a.textContent === 'Transcript') || {}).href")
            check(bool(href), "no transcript link in account mode")
            got = api(page, "GET", href)
            check(got[0] == 200 and '"hi"' in got[1], f"the transcript answered {got}")
            # Sharing waits for the guidelines, and says so.
            check(page.evaluate("document.getElementById('crowd-share').hidden"), "sharing offered before the guidelines")
            check("guidelines" in page.evaluate("document.getElementById('crowd-why').textContent"), "why not shared")
            shot("episode")

            # 3. The guidelines, as text; accepted without a reload.
            page.navigate(origin + "/sharing")
            page.wait_for("document.getElementById('guidelines-text').textContent.includes('Be kind')",
                          what="the guidelines")
            check(page.evaluate("document.getElementById('guidelines-text').textContent") == MARKDOWN,
                  "the guidelines' text")
            check(page.evaluate("document.querySelector('#guidelines img') === null"), "markup became an element")
            check(not page.evaluate("document.getElementById('guidelines-accept').hidden"), "no Accept button")
            shot("guidelines")
            page.evaluate("window.__sameDocument = 'yes'")
            page.evaluate("document.getElementById('guidelines-accept').click()")
            page.wait_for("document.getElementById('guidelines-accept').hidden && "
                          "document.getElementById('guidelines-state').textContent.includes('You accepted version g2')",
                          what="the acceptance")
            check(page.evaluate("window.__sameDocument") == "yes", "accepting reloaded the page")
            check(account.accepted == [{"version": "g2"}], f"the account got {account.accepted}")
            with open(os.path.join(data, "settings.json")) as f:
                stored = json.load(f)
            check(stored["crowd_guidelines"]["version"] == "g2", json.dumps(stored))
            check(stored["mode"] == "account", "the other settings went")
            shot("accepted")

            # 4. Share now: the crowd panel redrawn from the answer, in place.
            page.navigate(origin + "/episodes/ep-done")
            page.wait_for("document.getElementById('crowd-share') !== null", what="the episode page again")
            page.evaluate("window.__sameDocument = 'yes'")
            page.evaluate("document.getElementById('crowd-share').click()")
            page.wait_for("document.getElementById('crowd-outcomes').children.length > 0 || "
                          "document.getElementById('crowd-error').textContent !== ''", what="the submission's answer")
            check(page.evaluate("document.getElementById('crowd-error').textContent") == "",
                  page.evaluate("document.getElementById('crowd-error').textContent"))
            check(page.evaluate("document.querySelectorAll('#crowd-outcomes li').length") == 4, "the outcomes")
            check(page.evaluate("document.querySelectorAll('#crowd-submissions li').length") == 4, "the submissions")
            check(page.evaluate("window.__sameDocument") == "yes", "sharing reloaded the page")
            check(page.evaluate("document.getElementById('crowd-note').textContent").startswith(
                "Every contribution is pre-moderated"), "the crowd note after sharing")
            check(account.contributions > 0, "nothing reached the crowd")
            shot("shared")

            # 5. A failed episode that was never cached: nothing to play, read
            #    or share, though sharing is possible for a finished one now.
            page.navigate(origin + "/episodes/ep-failed")
            page.wait_for("document.getElementById('delivery-note') !== null", what="the failed episode")
            links = page.evaluate("Array.from(document.querySelectorAll('#view a')).map((a) => a.textContent)")
            for offer in ("Play or download", "Transcript", "Segments"):
                check(offer not in links, f"the failed episode offers {offer}: {links}")
            check(page.evaluate("document.getElementById('crowd-share').hidden"), "the failed episode offers sharing")
            state = page.evaluate("document.querySelector('#episode-job .pill').textContent")
            check(state == "failed", state)
            check("Retry" in page.evaluate("document.getElementById('episode-job').textContent"), "no word on retrying")
            page.pump(0.3)
            check(not page.faults, "faults:\n" + "\n".join(page.faults))
    finally:
        code = daemon.stop()
        account.stop()
    check(code == 0, f"the daemon ended with {code}")
    print("episodes views: ok")


if __name__ == "__main__":
    main()
