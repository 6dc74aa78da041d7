"""The jobs, activity and settings views in a real browser, on a loopback
daemon: a job queued through the form appears without a reload and goes
again when cancelled, the activity view shows its "queued" entry live, and a
provider key typed into the settings is gone from the page once saved.

The phone is a socket that, once the daemon is up, takes connections and
never answers, and the
compute lanes run one job at a time: the first job holds the only slot, so
the one queued through the form stays queued while the test looks at it.

  jobs_views_test.py --binary build/quillfen --out build/browser
"""
import argparse
import json
import os
import socket
import time

import cdp
from dashboard_test import Daemon, check, free_port

SECRET = "sk-typed-into-the-page"


def api(page, method, path, body=None):
    """A request from inside the page, with the page's CSRF token."""
    script = f"""fetch({json.dumps(path)}, {{method: {json.dumps(method)},
        headers: {{"Content-Type": "application/json", "X-Tavro-CSRF": document.documentElement.dataset.csrf}},
        body: {json.dumps(None if body is None else json.dumps(body))}}})
      .then(async (r) => JSON.stringify({{status: r.status, body: await r.text()}}))"""
    got = json.loads(page.evaluate(script, await_promise=True))
    return got["status"], got["body"]


def jobs(page):
    status, body = api(page, "GET", "/api/jobs")
    check(status == 200, body)
    return {j["episode_id"]: j for j in json.loads(body)["jobs"]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--chromium", default="chromium")
    opts = ap.parse_args()
    os.makedirs(opts.out, exist_ok=True)

    silent_phone = socket.socket()
    silent_phone.bind(("127.0.0.1", 0))  # refuses until it listens
    tmp = cdp.test_folder("jobs-views")
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    with open(os.path.join(data, "compute-lanes.json"), "w") as f:
        json.dump({"overlap": False, "appleFastPass": False, "secondEngine": False, "benchmark": None}, f)
    port = free_port()
    device = ["--device", f"http://127.0.0.1:{silent_phone.getsockname()[1]}"]
    daemon = Daemon(opts.binary, data, [*device, "--listen", f"127.0.0.1:{port}"])
    origin = f"http://127.0.0.1:{port}"
    try:
        daemon.wait_for_log("dashboard")
        # Start-up finds no phone; from now on the phone takes and holds.
        silent_phone.listen(16)
        with cdp.Browser(opts.chromium) as browser:
            page = browser.page()
            shot = lambda name: page.screenshot(os.path.join(opts.out, f"jobs-views-{name}.png"))  # noqa: E731

            # The holder takes the only slot and waits on the silent phone.
            page.navigate(origin + "/jobs")
            page.wait_for("document.getElementById('enqueue-form') !== null", what="the enqueue form")
            status, body = api(page, "POST", "/api/jobs", {"episode_id": "ep-holder"})
            check(status == 202, body)
            end = time.monotonic() + 30
            while jobs(page)["ep-holder"]["state"] != "working":
                check(time.monotonic() < end, f"the holder never started: {jobs(page)}")
                page.pump(0.2)
            page.wait_for("document.getElementById('jobs-list').textContent.includes('ep-holder')",
                          what="the holder's row")

            # 1. Queue through the form: the row comes with the job event.
            page.evaluate("window.__sameDocument = 'yes'")
            page.evaluate("document.getElementById('enqueue-episode').focus()")
            page.insert_text("ep-form")
            page.evaluate("document.getElementById('enqueue-title').focus()")
            page.insert_text("Queued from the form")
            page.evaluate("document.querySelector('#enqueue-form button[type=submit]').click()")
            row = "Array.from(document.querySelectorAll('#jobs-list li')).find(li => li.textContent.includes('Queued from the form'))"
            page.wait_for(f"{row} && {row}.querySelector('.pill').textContent === 'queued'", what="the queued row")
            # The job event may bring the row before the POST's answer resets
            # the form: the reset is waited for as the row is.
            page.wait_for("document.getElementById('enqueue-episode').value === ''", what="the form's reset")
            check(jobs(page)["ep-form"]["why_queued"] == "Explicit request", jobs(page)["ep-form"])
            shot("queued")

            # 2. Cancel: the row goes with the job_removed event.
            page.evaluate(f"{row}.querySelector('button.cancel').click()")
            page.wait_for(f"!{row}", what="the cancelled row gone")
            check("ep-form" not in jobs(page), "the cancelled job is still listed")
            check(page.evaluate("window.__sameDocument") == "yes", "the jobs view reloaded")

            # A refusal shows beside the form and queues nothing.
            page.evaluate("document.getElementById('enqueue-episode').focus()")
            page.insert_text("ep-bad")
            page.evaluate("document.getElementById('enqueue-language').focus()")
            page.insert_text("Klingon")
            page.evaluate("document.querySelector('#enqueue-form button[type=submit]').click()")
            page.wait_for("document.querySelector('#enqueue-form .form-error').textContent.includes('BCP-47')",
                          what="the language refusal beside the form")
            check("ep-bad" not in jobs(page), "a refused job was queued")
            shot("refused")

            # 3. The activity view gets the "queued" entry live.
            page.evaluate("document.querySelector('nav a[data-view=\"activity\"]').click()")
            page.wait_for("document.getElementById('activity-list') && "
                          "!document.getElementById('activity-list').textContent.includes('Loading')",
                          what="the activity list")
            status, body = api(page, "POST", "/api/jobs", {"episode_id": "ep-live", "title": "Live entry"})
            check(status == 202, body)
            entry = "Array.from(document.querySelectorAll('#activity-list li')).find(li => li.textContent.includes('Live entry'))"
            page.wait_for(f"{entry} && {entry}.querySelector('.pill').textContent === 'queued'",
                          what="the live queued entry")
            check(page.evaluate("window.__sameDocument") == "yes", "the activity view reloaded")
            shot("activity")

            # 4. A provider key: typed, saved, gone from the page.
            status, body = api(page, "GET", "/api/processing")
            config = json.loads(body)["config"]
            config["providers"] = [{"id": "p1", "baseUrl": "https://provider.invalid/v1", "audioInput": True}]
            status, body = api(page, "PUT", "/api/processing", config)
            check(status == 200, body)
            page.evaluate("document.querySelector('nav a[data-view=\"settings\"]').click()")
            form = "document.querySelector('.provider-key-form[data-provider=\"p1\"]')"
            try:
                page.wait_for(form, what="the provider's key form")
            except cdp.DevToolsError:
                raise AssertionError("no key form; the section reads: " + str(page.evaluate(
                    "(document.getElementById('settings-processing') || document.body).innerText")) +
                    "\nfaults: " + "\n".join(page.faults))
            page.wait_for("document.getElementById('queue-policy-form') !== null", what="the queue policy form")
            page.wait_for("document.getElementById('compute-lanes-form') !== null", what="the compute lanes form")
            page.evaluate(f"{form}.querySelector('input.provider-key').focus()")
            page.insert_text(SECRET)
            page.evaluate(f"{form}.querySelector('button[type=submit]').click()")
            page.wait_for(f"{form}.querySelector('.key-state').textContent === 'key stored'", what="the stored key")
            check(page.evaluate(f"{form}.querySelector('input.provider-key').value") == "", "the key stayed typed")
            check(SECRET not in page.evaluate("document.documentElement.outerHTML"), "the key is on the page")
            status, body = api(page, "GET", "/api/processing")
            check(json.loads(body)["keys"] == {"p1": True} and SECRET not in body, body)

            # A queue policy out of bounds is refused by the browser beside its
            # field; one that reaches the daemon anyway (the browser's check
            # off) shows the field's sentence with the daemon's text beside it.
            page.evaluate("document.querySelector('#queue-policy-form input[name=maxNewJobsPerPass]').value = '0'")
            page.evaluate("document.querySelector('#queue-policy-form button[type=submit]').click()")
            page.wait_for("document.getElementById('maxNewJobsPerPass-why').textContent === "
                          "'New jobs per watch pass must be a whole number from 1 to 100.'", what="the browser's refusal")
            page.evaluate("document.getElementById('queue-policy-form').noValidate = true")
            page.evaluate("document.querySelector('#queue-policy-form button[type=submit]').click()")
            page.wait_for("document.querySelector('#queue-policy-form .form-error .reason-text') !== null", what="the policy refusal")
            check(page.evaluate("document.querySelector('#queue-policy-form .form-error .reason-text').textContent") ==
                  "New jobs per watch pass must be a whole number from 1 to 100.", "the refusal's sentence")
            check(page.evaluate("document.querySelector('#queue-policy-form .form-error details code').textContent") ==
                  "maxNewJobsPerPass must be 1–100", "the daemon's text beside it")
            shot("settings")
            page.pump(0.3)
            # The policy refusal's 400 is the one fault expected here.
            others = [f for f in page.faults if "400 (Bad Request)" not in f]
            check(not others, "faults in the views:\n" + "\n".join(others))
        with open(daemon.log.name) as f:
            check(SECRET not in f.read(), "the key reached the daemon's log")
    finally:
        status = daemon.stop()
        silent_phone.close()
    check(status == 0, f"the daemon ended with {status}")
    print("jobs, activity and settings views in the browser: ok")


if __name__ == "__main__":
    main()
