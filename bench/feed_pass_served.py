#!/usr/bin/env python3
"""The private-feed step of the served daemon's first watch pass, watched
from outside, against hostile and large feeds.

    feed_pass_served.py QUILLFEN_BINARY [trickling|starve|nested|large ...]

The account service and the feed host are loopback stand-ins in this
process. Each scenario starts a fresh daemon in account mode with the
watcher on and reads its /proc figures, its log and its spool:

- trickling: 16 feeds that send 1,500 B/s for ever (no length, just above
  the 1 KiB/s floor), listed before 8 small feeds on another host
  (127.0.0.2), with a watch interval of 1 s. Prints the seconds from the
  account's first listing to every small feed's items being queued, and
  from the second pass's listing to the last small feed being asked in that
  pass (bounds: 40 s each; before, 7 of the 8 small feeds were never asked).
- starve: 8 feeds that announce 33,000,000 bytes and send 20 B/s, listed
  before 8 small feeds, and a feed of exactly 33,554,432 bytes sent at full
  speed among the slow ones. Prints the seconds from the account's listing
  to every small feed's items being queued (bound: 40 s; before, none were
  queued after 120 s) and whether the full-size feed's items were queued.
- nested: one 30 MB feed of 10 million nested elements. Prints the logged
  error and the growth of resident memory over the pass (bound: 60 MB;
  before, the peak was 288 MB).
- large: five feeds of about 30 MB beside eight small ones. Prints the peak
  resident memory during the pass and 10 s after it (bounds: 160 MB and
  60 MB; before, 230-332 MB and 84-127 MB).
"""
import http.server
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

from idle_daemon import free_port, stop  # beside this file

LIMIT = 33_554_432


def rss(show, items, pad=0):
    """A members' feed of `items` items with 2.9 KB show notes each."""
    out = [f'<?xml version="1.0" encoding="UTF-8"?>\n<rss version="2.0"><channel><title>Show {show}</title>'
           f'<language>en</language>\n']
    notes = "n" * 2900
    for i in range(items):
        out.append(f"<item><title>{show} episode {i} &amp; friends</title><guid>g-{show}-{i}</guid>"
                   f"<pubDate>Tue, {1 + i % 28:02d} Jan 2024 03:04:05 +0200</pubDate>"
                   f"<itunes:duration>1:02:03</itunes:duration><description>{notes}</description>"
                   f'<enclosure url="https://cdn.example/{show}/{i}.mp3"/></item>\n')
    out.append("</channel></rss>\n")
    doc = "".join(out).encode()
    if pad:
        filler = b"<!--" + b"p" * (pad - len(doc) - 7) + b"-->"
        doc = doc.replace(b"<channel>", b"<channel>" + filler, 1)
        assert len(doc) == pad, len(doc)
    return doc


class Stand:
    """The account and the feed host in one loopback server."""

    def __init__(self, address="127.0.0.1"):
        self.feeds = []       # (subscription id, path or URL)
        self.docs = {}        # path -> bytes
        self.trickle = set()  # paths that announce 33,000,000 bytes and send 20 B/s
        self.drip = set()     # paths that send 1,500 B/s for ever, without a length
        self.listed_at = None
        self.listings = []    # monotonic times of the account's listings
        self.asked = []       # (monotonic, path) of every feed request
        self.go = threading.Event()  # the listing waits for it
        self.go.set()
        self.done = False
        stand = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def reply(self, body, kind="application/json"):
                self.send_response(200)
                self.send_header("content-type", kind)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path = self.path.split("?")[0]
                if path == "/v1/tavro/private-feeds":
                    stand.go.wait()
                    now = time.monotonic()
                    if stand.listed_at is None:
                        stand.listed_at = now
                    stand.listings.append(now)
                    base = f"http://{self.server.server_address[0]}:{self.server.server_address[1]}"
                    feeds = [{"subscriptionId": s, "feedUrl": p if p.startswith("http") else base + p}
                             for s, p in stand.feeds]
                    return self.reply(json.dumps({"privateFeeds": feeds}).encode())
                if path.startswith("/v1/companions/processed/"):
                    return self.reply(b'{"processed":false}')
                stand.asked.append((time.monotonic(), path))
                if path in stand.drip:
                    self.send_response(200)
                    self.send_header("content-type", "application/rss+xml")
                    self.send_header("connection", "close")
                    self.end_headers()
                    try:
                        self.wfile.write(b'<?xml version="1.0"?><rss><channel><!--')
                        while not stand.done:
                            self.wfile.write(b"d" * 150)
                            self.wfile.flush()
                            time.sleep(0.1)
                    except OSError:
                        pass
                    self.close_connection = True
                    return
                if path in stand.trickle:
                    self.send_response(200)
                    self.send_header("content-type", "application/rss+xml")
                    self.send_header("content-length", "33000000")
                    self.end_headers()
                    try:
                        while not stand.done:
                            self.wfile.write(b"<")
                            self.wfile.flush()
                            time.sleep(0.05)
                    except OSError:
                        pass
                    self.close_connection = True
                    return
                if path in stand.docs:
                    doc = stand.docs[path]
                    self.send_response(200)
                    self.send_header("content-type", "application/rss+xml")
                    self.send_header("content-length", str(len(doc)))
                    self.end_headers()
                    try:
                        for at in range(0, len(doc), 1 << 16):
                            self.wfile.write(doc[at:at + (1 << 16)])
                    except OSError:
                        pass
                    return
                return self.reply(b"{}")

            def do_POST(self):
                length = int(self.headers.get("content-length") or 0)
                if length:
                    self.rfile.read(length)
                self.reply(b"{}")

            do_PUT = do_POST

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.server.daemon_threads = True
        self.server.handle_error = lambda *args: None  # a daemon that hangs up is no news
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://{address}:{self.server.server_address[1]}"

    def shutdown(self):
        self.done = True
        self.server.shutdown()


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Daemon:
    def __init__(self, binary, stand, tmp, interval=3600):
        data = os.path.join(tmp, "data")
        os.makedirs(data)
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump({"mode": "account", "api_base": stand.url, "work_dir": os.path.join(tmp, "work")}, f)
        with open(os.path.join(data, "update-settings.json"), "w") as f:
            json.dump({"autoCheck": False}, f)
        with open(os.path.join(data, "priority-policy.json"), "w") as f:
            json.dump({"order": ["explicit", "upNext", "ruleOrPlaylistDownloads", "newDownloads", "backfill"],
                       "maxNewJobsPerPass": 10, "maxQueuedJobs": 25, "processingPlaylistIds": [],
                       "power": {"requireAC": True},
                       "backfill": {"enabled": True, "maxPerShow": 2, "windowDays": 30, "maxPerPass": 5,
                                    "includeExistingDownloads": True},
                       "privateFeeds": {"maxNewPerPass": 100}}, f)
        env = dict(os.environ)
        env.update({"ZADODIZEV_DATA_DIR": data, "QUILLFEN_DEVICE_TOKEN": "bench-token", "NO_COLOR": "1",
                    "ZADODIZEV_CATALOG_URL": "http://127.0.0.1:9", "ZADODIZEV_HF_ENDPOINT": "http://127.0.0.1:9",
                    "ZADODIZEV_WATCH": "1", "ZADODIZEV_WATCH_INTERVAL": str(interval),
                    "ZADODIZEV_COMMAND_POLL_INTERVAL": "3600", "ZADODIZEV_LOG": "quillfen=info"})
        env.pop("QUILLFEN_DEVICE_URL", None)
        self.spool = os.path.join(data, "spool.sqlite3")
        self.log = open(os.path.join(tmp, "daemon.txt"), "w+")
        self.stand = stand
        self.proc = subprocess.Popen([binary, "--listen", f"127.0.0.1:{free_port()}", "--backend", "whisper-cli",
                                      "serve"], env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self.samples = []  # (monotonic, VmRSS kB)
        self.sampling = True
        threading.Thread(target=self.sample, daemon=True).start()

    def sample(self):
        while self.sampling and self.proc.poll() is None:
            try:
                self.samples.append((time.monotonic(), status_kb(self.proc.pid, "VmRSS")))
            except OSError:
                return
            time.sleep(0.05)

    def text(self):
        self.log.seek(0)
        return self.log.read()

    def wait_for(self, line, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.proc.poll() is None:
            if line in self.text():
                return True
            time.sleep(0.1)
        return line in self.text()

    def queued_titles(self):
        try:
            with sqlite3.connect(f"file:{self.spool}?mode=ro", uri=True, timeout=5) as db:
                return {r[0] for r in db.execute("SELECT title FROM jobs")}
        except sqlite3.Error:
            return set()

    def rss_between(self, start, end):
        return [kb for t, kb in self.samples if start <= t <= end]

    def end(self):
        self.sampling = False
        stop(self.proc, self.stand.server)
        self.stand.done = True


def trickling(binary, tmp):
    stand = Stand()
    other = Stand("127.0.0.2")  # the small feeds' host
    for i in range(16):
        path = f"/drip/{i}"
        stand.drip.add(path)
        stand.feeds.append((f"t{i}", path))
    for i in range(8):
        other.docs[f"/small/{i}"] = rss(f"small{i}", 5)
        stand.feeds.append((f"s{i}", f"{other.url}/small/{i}"))
    d = Daemon(binary, stand, tmp, interval=1)
    try:
        small = {f"small{i} episode {k} & friends" for i in range(8) for k in range(2, 5)}
        queued_at = None
        end = time.monotonic() + 150
        while time.monotonic() < end and d.proc.poll() is None:
            if small <= d.queued_titles():
                queued_at = time.monotonic()
                break
            time.sleep(0.1)
        first_line = "(no line)"
        if d.wait_for("private feeds polled", 200):
            first_line = next(l for l in d.text().splitlines() if "private feeds polled" in l)
        # The second pass: its listing, then its requests of the small feeds.
        end = time.monotonic() + 30
        while len(stand.listings) < 2 and time.monotonic() < end:
            time.sleep(0.1)
        second = stand.listings[1] if len(stand.listings) >= 2 else None
        asked_again = {}
        if second is not None:
            end = second + 90
            while time.monotonic() < end and len(asked_again) < 8:
                asked_again = {p: t for t, p in reversed(list(other.asked)) if t >= second}
                time.sleep(0.2)
        if queued_at is None:
            got = d.queued_titles()
            print(f"trickling: the small feeds were not all queued: {len(small & got)} of 24")
        else:
            print(f"trickling: every small feed's items queued {queued_at - stand.listed_at:.1f} s after the first "
                  f"listing (bound 40 s; before: 7 of 8 small feeds never asked)")
        if second is None:
            print("    no second pass began")
        elif len(asked_again) < 8:
            print(f"    second pass: {len(asked_again)} of 8 small feeds asked within 90 s of its listing (bound: all "
                  f"within 40 s)")
        else:
            print(f"    second pass: every small feed asked {max(asked_again.values()) - second:.1f} s after its "
                  f"listing (bound 40 s)")
        print(f"    first pass: {first_line.split('private_feeds: ')[-1]}")
        lines = d.text().splitlines()
        for kind in ("could not be fetched", "left for the next pass"):
            found = [l for l in lines if kind in l]
            if found:
                print(f"    {len(found)} x {found[0].split('private_feeds: ')[-1]}")
    finally:
        d.end()
        other.shutdown()


def starve(binary, tmp):
    stand = Stand()
    for i in range(8):
        path = f"/trickle/{i}"
        stand.trickle.add(path)
        stand.feeds.append((f"t{i}", path))
        if i == 2:
            stand.docs["/whole"] = rss("whole", 5, pad=LIMIT)
            stand.feeds.append(("whole", "/whole"))
    for i in range(8):
        stand.docs[f"/small/{i}"] = rss(f"small{i}", 5)
        stand.feeds.append((f"s{i}", f"/small/{i}"))
    d = Daemon(binary, stand, tmp)
    try:
        # The three newest of each feed's five items.
        small = {f"small{i} episode {k} & friends" for i in range(8) for k in range(2, 5)}
        whole = {f"whole episode {k} & friends" for k in range(2, 5)}
        queued_at = None
        end = time.monotonic() + 150
        while time.monotonic() < end and d.proc.poll() is None:
            if small <= d.queued_titles():
                queued_at = time.monotonic()
                break
            time.sleep(0.1)
        d.wait_for("private feeds polled", 30)
        got = d.queued_titles()
        line = next((l for l in d.text().splitlines() if "private feeds polled" in l), "(no line)")
        if queued_at is None or stand.listed_at is None:
            print(f"starve: the small feeds were not all queued: {len(small & got)} of 24; {line}")
        else:
            print(f"starve: every small feed's items queued {queued_at - stand.listed_at:.1f} s after the listing "
                  f"(bound 40 s; before: none after 120 s); full-size feed's items queued: {whole <= got}")
        print(f"    {line.split('private_feeds: ')[-1]}")
        slow = [l for l in d.text().splitlines() if "could not be fetched" in l]
        if slow:
            print(f"    {len(slow)} x {slow[0].split('private_feeds: ')[-1]}")
    finally:
        d.end()


def measured_pass(binary, tmp, stand, name, after=10):
    stand.go.clear()
    d = Daemon(binary, stand, tmp)
    try:
        # The pass's listing waits until the start has settled and its
        # figures are taken; the peak counts from there.
        if not d.wait_for(" dashboard address=", 60):
            print(f"{name}: the daemon did not start:\n{d.text()[-3000:]}")
            return None
        time.sleep(3)
        base = status_kb(d.proc.pid, "VmRSS")
        try:
            with open(f"/proc/{d.proc.pid}/clear_refs", "w") as f:
                f.write("5")
            reset = True
        except OSError:
            reset = False
        stand.go.set()
        if not d.wait_for("private feeds polled", 300):
            print(f"{name}: the pass did not end:\n{d.text()[-3000:]}")
            return None
        ended = time.monotonic()
        hwm = status_kb(d.proc.pid, "VmHWM") if reset else 0
        time.sleep(after)
        peak = max([hwm] + d.rss_between(stand.listed_at, ended + 0.5))
        later = status_kb(d.proc.pid, "VmRSS")
        return d, base, peak, hwm, later, ended - stand.listed_at
    finally:
        d.end()


def nested(binary, tmp):
    stand = Stand()
    stand.docs["/nested"] = b"<a>" * 10_000_000
    stand.feeds.append(("nested", "/nested"))
    got = measured_pass(binary, tmp, stand, "nested", after=2)
    if not got:
        return
    d, base, peak, hwm, later, took = got
    error = next((l for l in d.text().splitlines() if "could not be read" in l), "(no error logged)")
    print(f"nested: 30 MB of 10 million nested elements: RSS before {base / 1024:.0f} MB, peak {peak / 1024:.0f} MB "
          f"(VmHWM {hwm / 1024:.0f} MB), growth {(peak - base) / 1024:.0f} MB (bound 60 MB; before: peak 288 MB)")
    print(f"    {error.split('private_feeds: ')[-1]}")


def large(binary, tmp):
    stand = Stand()
    for i in range(5):
        stand.docs[f"/large/{i}"] = rss(f"large{i}", 10_000)
        stand.feeds.append((f"l{i}", f"/large/{i}"))
    for i in range(8):
        stand.docs[f"/small/{i}"] = rss(f"small{i}", 5)
        stand.feeds.append((f"s{i}", f"/small/{i}"))
    got = measured_pass(binary, tmp, stand, "large")
    if not got:
        return
    d, base, peak, hwm, later, took = got
    line = next((l for l in d.text().splitlines() if "private feeds polled" in l), "(no line)")
    sizes = sum(len(stand.docs[f"/large/{i}"]) for i in range(5)) / 1e6
    print(f"large: five feeds of {sizes / 5:.1f} MB beside eight small ones, pass {took:.1f} s: RSS before "
          f"{base / 1024:.0f} MB, peak {peak / 1024:.0f} MB (VmHWM {hwm / 1024:.0f} MB; bound 160 MB), "
          f"10 s after {later / 1024:.0f} MB (bound 60 MB); before: peak 230-332 MB, 84-127 MB after")
    print(f"    {line.split('private_feeds: ')[-1]}")


def main():
    binary = os.path.abspath(sys.argv[1])
    scenarios = sys.argv[2:] or ["trickling", "starve", "nested", "large"]
    for name in scenarios:
        with tempfile.TemporaryDirectory(prefix=f"feed-pass-{name}-") as tmp:
            {"trickling": trickling, "starve": starve, "nested": nested, "large": large}[name](binary, tmp)


if __name__ == "__main__":
    main()
