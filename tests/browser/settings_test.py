"""The Settings view in a real browser: with nothing decided at start both
controls are offered, an engine that is not ready is asked about first,
choosing an engine shows it current without a reload, and a work directory the daemon cannot use shows the
daemon's own refusal beside the field.

  settings_test.py --binary build/quillfen --out build/browser
"""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402
from dashboard_test import Daemon, browser_test_options, check, free_port  # noqa: E402


def main():
    opts = browser_test_options()

    tmp = tempfile.mkdtemp(prefix="quillfen-settings-")
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    plain = os.path.join(tmp, "plain")
    with open(plain, "w") as f:
        f.write("a regular file, not a folder")
    port = free_port()
    # The settings decide the work directory here: the variable would refuse
    # every change of it.
    daemon = Daemon(opts.binary, data, ["--device", f"http://127.0.0.1:{free_port()}", "--listen", f"127.0.0.1:{port}"],
                    env_drop=("ZADODIZEV_WORK_DIR",))
    origin = f"http://127.0.0.1:{port}"
    try:
        daemon.wait_for_log("dashboard")
        with cdp.Browser(opts.chromium) as browser:
            page = browser.page()
            page.navigate(origin + "/")
            page.wait_for("document.getElementById('status-card') && "
                          "document.getElementById('status-card').dataset.ready !== undefined",
                          what="the status card")
            page.evaluate("window.__sameDocument = 'yes'")
            page.evaluate("document.querySelector('nav a[data-view=\"settings\"]').click()")
            page.wait_for("document.querySelectorAll('#engine-select option').length === 5", what="the engine choice")
            page.screenshot(os.path.join(opts.out, "settings.png"))
            # Nothing decides the engine or the folder at start: both are offered, with no note.
            for control in ("engine-select", "work-dir-input", "work-dir-save", "work-dir-move"):
                check(page.evaluate(f"document.getElementById('{control}').disabled") is False, f"{control} is disabled")
            for note in ("engine-fixed", "work-dir-fixed"):
                check(page.evaluate(f"document.getElementById('{note}').hidden") is True, f"{note} is shown")

            # An engine that is not ready here asks first and saves nothing
            # until asked (no Parakeet files here: its jobs would fetch them).
            page.wait_for("document.querySelector('#engine-rows li[data-engine=\"parakeet\"]') !== null",
                          what="the engine rows")
            before = page.evaluate("document.getElementById('engine-select').value")
            page.evaluate("(() => { const s = document.getElementById('engine-select');"
                          " s.value = 'parakeet'; s.dispatchEvent(new Event('change')); })()")
            page.wait_for("!document.getElementById('engine-confirm').hidden", what="the question before a not-ready engine")
            check(page.evaluate("document.getElementById('engine-select').value") == before, "the choice went through")
            question = page.evaluate("document.getElementById('engine-confirm').textContent")
            check("needs a download first" in question or "not ready" in question, f"the question reads {question!r}")
            current = page.evaluate("fetch('/api/config').then((r) => r.json()).then((v) => v.backend.current)",
                                    await_promise=True)
            check(current == before, f"the daemon now runs {current!r}")
            page.evaluate("document.getElementById('engine-confirm-no').click()")
            check(page.evaluate("document.getElementById('engine-confirm').hidden"), "the question stayed")

            # Choosing an engine: the answer re-draws the section.
            page.evaluate("(() => { const s = document.getElementById('engine-select');"
                          " s.value = 'routed'; s.dispatchEvent(new Event('change')); })()")
            page.wait_for("document.getElementById('engine-select').dataset.current === 'routed'",
                          what="routed shown as the current engine")
            check(page.evaluate("window.__sameDocument") == "yes", "choosing an engine reloaded the page")
            with open(os.path.join(data, "settings.json")) as f:
                check(json.load(f).get("backend") == "routed", "settings.json does not hold the chosen engine")

            # A work directory under a regular file: the 500's text beside the field.
            page.evaluate("document.getElementById('work-dir-input').value = %s" % json.dumps(os.path.join(plain, "work")))
            page.evaluate("document.getElementById('work-dir-save').click()")
            page.wait_for("document.getElementById('work-dir-error').textContent.length > 0",
                          what="the refusal beside the work directory")
            text = page.evaluate("document.getElementById('work-dir-error').textContent")
            check(plain in text, f"the refusal does not name the directory: {text!r}")
            page.screenshot(os.path.join(opts.out, "settings-work-dir-refused.png"))
            page.pump(0.3)
            others = [f for f in page.faults if "500 (Internal Server Error)" not in f]
            check(not others, "faults on the settings view:\n" + "\n".join(others))
    finally:
        status = daemon.stop()
    check(status == 0, f"the daemon ended with {status}")
    print("settings in the browser: ok")


if __name__ == "__main__":
    main()
