"""The dashboard in a real browser: sign-in off loopback, the seven views
without reloads, a live job row from the daemon's own worker, and a
cross-origin form post that must not lock the session.

  dashboard_test.py --binary build/quillfen --out build/browser
"""
import argparse
import http.server
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402

PAGES = ["overview", "activity", "jobs", "episodes", "host", "sharing", "settings"]
TITLES = {"overview": "Overview", "activity": "Activity", "jobs": "Jobs", "episodes": "Episodes",
          "host": "Host", "sharing": "Sharing", "settings": "Settings"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Daemon:
    def __init__(self, binary, data, args, env_extra=None, env_drop=()):
        self.log = open(os.path.join(data, "..", "daemon.log"), "w+")
        env = {"ZADODIZEV_DATA_DIR": data, "ZADODIZEV_WORK_DIR": os.path.join(data, "work"),
               "QUILLFEN_DEVICE_TOKEN": "t", "NO_COLOR": "1", "PATH": "/usr/bin:/bin",
               "ZADODIZEV_WEBHOOKS": ""}
        env.update(env_extra or {})
        for name in env_drop:
            env.pop(name, None)
        self.env = env
        self.proc = subprocess.Popen([binary, *args, "serve"], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     preexec_fn=cdp.die_with_test)

    def wait_for_log(self, needle, timeout=30.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.log.flush()
            with open(self.log.name) as f:
                if needle in f.read():
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        with open(self.log.name) as f:
            raise AssertionError(f"the daemon never logged {needle!r}:\n{f.read()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def stand_in_page(target_port):
    """A page on another port whose form posts to /lock by itself."""
    html = f"""<!doctype html><html><body>
<form id="f" method="post" action="http://127.0.0.1:{target_port}/lock"><input name="x" value="1"></form>
<script>document.getElementById("f").submit();</script>
</body></html>""".encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(html)))
            self.end_headers()
            self.wfile.write(html)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def browser_test_options():
    """--binary, --out (created) and --chromium, as every browser test takes them."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--chromium", default="chromium")
    opts = ap.parse_args()
    os.makedirs(opts.out, exist_ok=True)
    return opts


def main():
    opts = browser_test_options()

    tmp = cdp.test_folder("browser")
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    port = free_port()
    device = ["--device", f"http://127.0.0.1:{free_port()}"]  # a phone that is not there
    daemon = Daemon(opts.binary, data, [*device, "--listen", f"0.0.0.0:{port}", "--require-token"])
    origin = f"http://127.0.0.1:{port}"
    stand_in = None
    token = None
    try:
        daemon.wait_for_log("dashboard requires an access token on the network")
        # The start-up log says how to get the token, never the token.
        daemon.wait_for_log("`quillfen dashboard-token`")
        with open(os.path.join(data, "settings.json")) as f:
            token = json.load(f)["dashboard_token"]

        with cdp.Browser(opts.chromium) as browser:
            page = browser.page()
            shot = lambda name: page.screenshot(os.path.join(opts.out, f"{name}.png"))  # noqa: E731

            # 1. Sign in by typing the token.
            page.navigate(origin + "/")
            page.wait_for("document.getElementById('unlock-form') !== null", what="the sign-in form")
            check(page.evaluate("document.title") == "Sign in · Tavro by Quillfen", page.evaluate("document.title"))
            shot("sign-in")
            page.evaluate("document.getElementById('unlock-token').focus()")
            page.insert_text(token)
            page.evaluate("document.getElementById('unlock-submit').click()")
            page.wait_for("document.getElementById('view') && document.getElementById('view').dataset.view === 'overview'",
                          timeout=15, what="the overview after unlocking")
            check(page.evaluate("location.pathname") == "/", page.evaluate("location.pathname"))
            check(page.evaluate("document.title") == "Overview · Tavro by Quillfen", page.evaluate("document.title"))
            check("tavro_session" not in page.evaluate("document.cookie"), "the session cookie is visible to scripts")
            page.wait_for("document.getElementById('live').dataset.state === 'open'", what="the event stream")
            shot("overview")

            # 2. The seven paths without a reload, through the navigation.
            page.evaluate("window.__sameDocument = 'yes'")
            for name in reversed(PAGES):
                page.evaluate(f"document.querySelector('nav a[data-view=\"{name}\"]').click()")
                page.wait_for(f"location.pathname === '/{name}' && document.getElementById('view').dataset.view === '{name}'",
                              what=f"the {name} view")
                check(page.evaluate("window.__sameDocument") == "yes", f"opening {name} reloaded the page")
                check(page.evaluate("document.title") == f"{TITLES[name]} · Tavro by Quillfen", page.evaluate("document.title"))
                check(page.evaluate("document.querySelector('#view h1').textContent") == TITLES[name], name)
                check(page.evaluate(f"document.querySelector('nav a[aria-current=\"page\"]').dataset.view") == name, name)
            page.evaluate("history.back()")
            page.wait_for("location.pathname === '/activity'", what="going back")
            check(page.evaluate("window.__sameDocument") == "yes", "going back reloaded the page")

            # 3. Each path loaded on its own, and the page of a processed
            #    episode.
            db = sqlite3.connect(os.path.join(data, "spool.sqlite3"), timeout=30)
            with db:
                db.execute("INSERT INTO jobs (episode_id, title, state) VALUES ('some-episode', 'Some', 'done')")
            db.close()
            for path in [f"/{n}" for n in PAGES] + ["/episodes/some-episode"]:
                page.navigate(origin + path)
                page.wait_for("document.getElementById('view') && document.getElementById('view').children.length > 0",
                              what=f"{path} drawn")
                page.pump(0.3)
            page.navigate(origin + "/host")
            page.wait_for("document.querySelector('#host-history div').children.length > 0", what="the host history")
            shot("host")
            page.pump(0.5)
            check(not page.faults, "faults while loading the views:\n" + "\n".join(page.faults))

            # 4. A job added by another process shows up once the daemon's
            # worker takes it.
            page.navigate(origin + "/overview")
            page.wait_for("document.getElementById('live').dataset.state === 'open'", what="the event stream")
            added = subprocess.run([opts.binary, *device, "add", "ep-live"], env=daemon.env,
                                   capture_output=True, text=True, timeout=60)
            check(added.returncode == 0, f"add failed: {added.stdout}{added.stderr}")
            page.wait_for("document.getElementById('job-list').textContent.includes('ep-live')",
                          timeout=10, what="ep-live in the job list")
            check(page.evaluate("window.performance.getEntriesByType('navigation').length") == 1, "the overview reloaded")
            shot("live-job")
            page.pump(0.3)
            check(not page.faults, "faults on the live overview:\n" + "\n".join(page.faults))

            # 5. Another site's form post to /lock is refused as cross-origin.
            stand_in = stand_in_page(port)
            page.navigate(f"http://127.0.0.1:{stand_in.server_address[1]}/")
            page.wait_for(f"location.href === '{origin}/lock' && document.readyState === 'complete'",
                          what="the refused post's answer")
            body = page.evaluate("document.body.innerText").strip()
            check(json.loads(body) == {"detail": "cross-origin request", "error": "csrf"}, body)
            shot("cross-origin")
            page.navigate(origin + "/")
            page.wait_for("document.getElementById('view') && document.getElementById('view').dataset.view === 'overview'",
                          what="the overview, still signed in")
            check(page.evaluate("document.getElementById('unlock-form')") is None, "the session was locked")
            page.pump(0.3)
            # The refused post's 403 is the one fault expected here.
            others = [f for f in page.faults if not f.endswith(f"status of 403 (Forbidden) {origin}/lock")]
            check(not others, "faults after the refused post:\n" + "\n".join(others))
            page.faults.clear()

            # 6. The lock button signs this browser out.
            page.evaluate("document.getElementById('lock').click()")
            page.wait_for("document.getElementById('unlock-form') !== null", what="the sign-in page after locking")
            page.navigate(origin + "/settings")
            check(page.evaluate("document.getElementById('unlock-form') !== null"), "still signed in after the lock")
            page.pump(0.3)
            check(not page.faults, "faults while locking:\n" + "\n".join(page.faults))
    finally:
        if stand_in:
            stand_in.shutdown()
        status = daemon.stop()
    check(status == 0, f"the daemon ended with {status}")
    with open(daemon.log.name) as f:
        check(token and token not in f.read(), "the access token is in the daemon's log")
    print("dashboard in the browser: ok")


if __name__ == "__main__":
    main()
