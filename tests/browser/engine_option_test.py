"""The Settings page's engine choice on a daemon whose engine --backend
decides: the daemon refuses the change, the page shows its text beside the
control and keeps the engine in use selected, and nothing is written.

  engine_option_test.py --binary build/quillfen --out build/browser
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
    tmp = tempfile.mkdtemp(prefix="quillfen-engine-option-")
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    port = free_port()
    daemon = Daemon(opts.binary, data, ["--backend", "whisper-cli", "--device", f"http://127.0.0.1:{free_port()}",
                                        "--listen", f"127.0.0.1:{port}"],
                    env_extra={"ZADODIZEV_MODELS_DIR": os.path.join(tmp, "models")})
    origin = f"http://127.0.0.1:{port}"
    try:
        daemon.wait_for_log("dashboard")
        with open(os.path.join(data, "settings.json")) as f:
            before = f.read()
        with cdp.Browser(opts.chromium) as browser:
            page = browser.page()
            page.navigate(origin + "/")
            page.wait_for("document.querySelector('nav a[data-view=\"settings\"]') !== null", what="the navigation")
            page.evaluate("document.querySelector('nav a[data-view=\"settings\"]').click()")
            page.wait_for("document.querySelectorAll('#engine-select option').length === 5", what="the engine choice")
            page.wait_for("document.querySelector('#engine-rows li[data-engine=\"whisper\"]') !== null", what="the rows")
            check(page.evaluate("document.getElementById('engine-select').value") == "whisper-cli", "not whisper-cli")
            page.evaluate("(() => { const s = document.getElementById('engine-select');"
                          " s.value = 'whisper'; s.dispatchEvent(new Event('change')); })()")
            # An engine that is not ready here is asked about first.
            page.pump(0.3)
            if not page.evaluate("document.getElementById('engine-confirm').hidden"):
                page.evaluate("document.getElementById('engine-confirm-yes').click()")
            page.wait_for("document.getElementById('engine-error').textContent.length > 0",
                          what="the refusal beside the engine choice")
            text = page.evaluate("document.getElementById('engine-error').textContent")
            check("--backend whisper-cli" in text and "nothing was changed" in text, f"the refusal reads {text!r}")
            check(page.evaluate("document.getElementById('engine-select').value") == "whisper-cli",
                  "the refused engine stays selected")
            page.screenshot(os.path.join(opts.out, "settings-engine-option.png"))
            current = page.evaluate("fetch('/api/config').then((r) => r.json()).then((v) => v.backend.current)",
                                    await_promise=True)
            check(current == "whisper-cli", f"the daemon now runs {current!r}")
            others = [f for f in page.faults if "409 (Conflict)" not in f]
            check(not others, "faults on the settings view:\n" + "\n".join(others))
        with open(os.path.join(data, "settings.json")) as f:
            check(f.read() == before, "settings.json changed")
    finally:
        status = daemon.stop()
    check(status == 0, f"the daemon ended with {status}")
    print("the engine option in the browser: ok")


if __name__ == "__main__":
    main()
