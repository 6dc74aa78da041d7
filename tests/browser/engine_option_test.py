"""The Settings page on a daemon whose engine --backend decides and whose
work directory ZADODIZEV_WORK_DIR decides: from its load, before any change,
both controls are disabled and each section says what decides it, in the
words of the daemon's refusal; a change asked for anyway is still refused
and nothing is written.

  engine_option_test.py --binary build/quillfen --out build/browser
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402
from dashboard_test import Daemon, browser_test_options, check, free_port  # noqa: E402

# PATCH /api/config from the page, as its own script sends it; resolves to
# [status, body].
PATCH = ("fetch('/api/config', {method: 'PATCH', headers: {'content-type': 'application/json',"
         " 'x-tavro-csrf': document.documentElement.dataset.csrf}, body: JSON.stringify(%s)})"
         ".then(async (r) => [r.status, await r.json()])")


def main():
    opts = browser_test_options()
    tmp = cdp.test_folder("engine-option")
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    port = free_port()
    # The harness's ZADODIZEV_WORK_DIR stays: it decides the work directory.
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
            page.wait_for("document.getElementById('work-dir-input').value.length > 0", what="the work directory")

            # Freshly loaded, nothing touched: the engine cannot be chosen, and the section says why.
            check(page.evaluate("document.getElementById('engine-select').value") == "whisper-cli", "not whisper-cli")
            check(page.evaluate("document.getElementById('engine-select').disabled") is True,
                  "the engine select is enabled under --backend")
            engine_note = page.evaluate("(() => { const n = document.getElementById('engine-fixed');"
                                        " return n.hidden ? '' : n.textContent; })()")
            # From the load, before anything was tried, the note says what decides and nothing of a change.
            check(engine_note == "The engine is set by the option --backend whisper-cli, which decides it at every start. "
                  "To change the engine, start Tavro with another --backend, or without it to choose the engine here.",
                  f"the engine section's note reads {engine_note!r}")
            check("--backend" in page.evaluate("document.getElementById('settings-engine').innerText"),
                  "the engine section does not name --backend")
            check(page.evaluate("document.getElementById('engine-confirm').hidden") is True, "a question is open")
            check(page.evaluate("document.getElementById('engine-error').textContent") == "",
                  "a refusal is shown before any change")

            # The work folder's controls likewise.
            for control in ("work-dir-input", "work-dir-save", "work-dir-move"):
                check(page.evaluate(f"document.getElementById('{control}').disabled") is True,
                      f"{control} is enabled under ZADODIZEV_WORK_DIR")
            folder_note = page.evaluate("(() => { const n = document.getElementById('work-dir-fixed');"
                                        " return n.hidden ? '' : n.textContent; })()")
            check(folder_note == "The work directory is set by the environment variable ZADODIZEV_WORK_DIR, which decides "
                  "it at every start. Unset ZADODIZEV_WORK_DIR to choose the folder here.",
                  f"the work directory's note reads {folder_note!r}")
            check("nothing was changed" not in page.evaluate("document.getElementById('view').innerText"),
                  "the page says nothing was changed before anything was tried")
            page.screenshot(os.path.join(opts.out, "settings-engine-option.png"))

            # A refused attempt keeps the daemon's own words, which say nothing changed.
            for body, refusal in (({"backend": "whisper"}, engine_note.replace("every start. ", "every start; nothing was changed. ")),
                                  ({"workDir": os.path.join(tmp, "elsewhere"), "moveExisting": False},
                                   folder_note.replace("every start. ", "every start; nothing was changed or moved. "))):
                status, answer = page.evaluate(PATCH % json.dumps(body), await_promise=True)
                check(status == 409, f"{body} answered {status}: {answer}")
                check(answer.get("error") == refusal, f"the refusal {answer!r} is not {refusal!r}")
            view = page.evaluate("fetch('/api/config').then((r) => r.json())", await_promise=True)
            check(view["backend"]["fixedReason"] == engine_note.replace("every start. ", "every start; nothing was changed. ") and
                  view["workStorage"]["fixedReason"] == refusal,
                  f"the configuration view's reasons: {view['backend']}, {view['workStorage']}")

            # A change event that reaches the disabled select asks nothing and sends nothing.
            page.evaluate("(() => { const s = document.getElementById('engine-select');"
                          " s.value = 'whisper'; s.dispatchEvent(new Event('change')); })()")
            page.pump(0.3)
            check(page.evaluate("document.getElementById('engine-select').value") == "whisper-cli",
                  "the select left the engine in use")
            check(page.evaluate("document.getElementById('engine-confirm').hidden") is True, "a question was asked")

            # One engine selected: whisper-cli shows as the whisper row only.
            doc = page.evaluate("fetch('/api/models').then((r) => r.json())", await_promise=True)
            selected = [e["id"] for e in doc["engines"] if e["selected"]]
            check(selected == [doc["selectedEngine"]] == ["whisper"], f"selected rows {selected}, {doc['selectedEngine']}")

            current = page.evaluate("fetch('/api/config').then((r) => r.json()).then((v) => v.backend.current)",
                                    await_promise=True)
            check(current == "whisper-cli", f"the daemon now runs {current!r}")
            others = [f for f in page.faults if "409 (Conflict)" not in f]
            check(not others, "faults on the settings view:\n" + "\n".join(others))
        with open(os.path.join(data, "settings.json")) as f:
            check(f.read() == before, "settings.json changed")
        check(not os.path.exists(os.path.join(tmp, "elsewhere")), "the refused work directory was made")
    finally:
        status = daemon.stop()
    check(status == 0, f"the daemon ended with {status}")
    print("the engine option and the work directory variable in the browser: ok")


if __name__ == "__main__":
    main()
