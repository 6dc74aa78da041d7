"""The Settings view in a real browser: with nothing decided at start both
controls are offered, an engine that is not ready is asked about first,
choosing an engine shows it current without a reload, and a work directory the daemon cannot use shows the
daemon's own refusal beside the field. A run priority the daemon may not
take while it runs (it would lower its nice, which a process without the
privilege may not) is said to wait for the next start, there and on the
overview, where the nice in force stands beside the choice.

  settings_test.py --binary build/quillfen --out build/browser
"""
import json
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402
from dashboard_test import Daemon, browser_test_options, check, free_port  # noqa: E402


STATUS_PRIORITY = """(() => {
  const dt = Array.from(document.querySelectorAll('#status-card dt')).find((d) => d.textContent === 'Run priority');
  return dt ? dt.nextElementSibling.textContent : null;
})()"""


def choose_priority(page, name):
    page.wait_for("document.getElementById('run-priority-select').options.length > 0", what="the run priority")
    page.evaluate("(() => { const s = document.getElementById('run-priority-select');"
                  f" s.value = {json.dumps(name)}; s.dispatchEvent(new Event('change')); }})()")
    page.wait_for("document.getElementById('run-priority-saved').textContent === 'Saved'", what="Saved")
    page.wait_for(f"document.getElementById('run-priority-select').value === {json.dumps(name)}", what=name)


def may_lower_nice_to(nice):
    """Whether this process may lower a nice value to `nice` (CAP_SYS_NICE,
    or an RLIMIT_NICE that allows it; root without the capability may not),
    tried in a child that first goes to 19."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setpriority(os.PRIO_PROCESS, 0, 19)
            os.setpriority(os.PRIO_PROCESS, 0, nice)
            os._exit(0)
        except OSError:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    return os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


def without_sys_nice(binary, folder):
    """The daemon at nice 0 without the right to lower its nice value, and
    why not when it cannot be had: itself when this runs unprivileged at 0,
    else put back to 0 first and run under setpriv without CAP_SYS_NICE, so
    that the case is tested under `nice -n 19` too."""
    here = os.getpriority(os.PRIO_PROCESS, 0)
    if not may_lower_nice_to(0):
        if here > 0:
            return None, f"this runs at nice {here} without the privilege to go back to 0"
        return binary, None
    if os.geteuid() != 0:
        return None, "this may lower its nice without being root: nothing to drop"
    if not os.path.exists("/usr/bin/setpriv"):
        return None, "no setpriv to drop the privilege with"
    to_zero = f"/usr/bin/nice -n {-here} " if here > 0 else ""
    path = os.path.join(folder, "quillfen-without-sys-nice")
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\nexec {to_zero}/usr/bin/setpriv --bounding-set=-sys_nice --inh-caps=-sys_nice"
                f" '{binary}' \"$@\"\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path, None


def a_choice_that_waits(opts):
    tmp = cdp.test_folder("settings-priority")
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    program, why_not = without_sys_nice(opts.binary, tmp)
    if program is None:
        print(f"a run priority that waits: skipped ({why_not})")
        return
    with open(os.path.join(data, "run-priority.json"), "w") as f:
        json.dump({"priority": "low"}, f)
    port = free_port()
    origin = f"http://127.0.0.1:{port}"
    daemon = Daemon(program, data, ["--device", f"http://127.0.0.1:{free_port()}", "--listen", f"127.0.0.1:{port}"])
    try:
        daemon.wait_for_log("dashboard")
        with cdp.Browser(opts.chromium) as browser:
            page = browser.page()
            page.navigate(origin + "/settings")
            choose_priority(page, "high")
            page.wait_for("!document.getElementById('run-priority-waiting').hidden", what="the note that the choice waits")
            waiting = page.evaluate("document.getElementById('run-priority-waiting').textContent")
            check(waiting == "The choice high is saved and takes effect when the daemon next starts: "
                  "this process may not raise its own priority.", f"the note reads {waiting!r}")
            line = page.evaluate("document.getElementById('run-priority-waiting').parentElement.textContent")
            check("Saved" in line and waiting in line, f"the note is not beside Saved: {line!r}")
            page.wait_for("document.querySelector('#settings-run-priority').innerText.includes('In force: nice 10.')",
                          what="nice 10 in force")
            page.screenshot(os.path.join(opts.out, "settings-run-priority-waits.png"))
            page.navigate(origin + "/overview")
            page.wait_for(f"{STATUS_PRIORITY} !== null", what="the daemon card's run priority")
            text = page.evaluate(STATUS_PRIORITY)
            check(text == "high (nice 10 in force until the next start)", f"the daemon card says {text!r}")
    finally:
        status = daemon.stop()
    check(status == 0, f"the daemon ended with {status}")
    print("a run priority that waits for the next start: ok")


def main():
    opts = browser_test_options()
    a_choice_that_waits(opts)

    tmp = cdp.test_folder("settings")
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

            # A run priority this daemon may take at once: in force, nothing
            # waits. Not above nice 10 without the privilege to go back.
            low_in_force = os.getpriority(os.PRIO_PROCESS, 0) <= 10 or may_lower_nice_to(10)
            if low_in_force:
                choose_priority(page, "low")
                page.wait_for("document.querySelector('#settings-run-priority').innerText.includes('In force: nice 10.')",
                              what="nice 10 in force")
                check(page.evaluate("document.getElementById('run-priority-waiting').hidden"),
                      "a choice in force is said to wait")
            else:
                print("a run priority in force at once: skipped (this runs above nice 10 without the privilege to go back)")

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
            if low_in_force:
                page.navigate(origin + "/overview")
                page.wait_for(f"{STATUS_PRIORITY} !== null", what="the daemon card's run priority")
                text = page.evaluate(STATUS_PRIORITY)
                check(text == "low (nice 10 in force)", f"the daemon card says {text!r}")
    finally:
        status = daemon.stop()
    check(status == 0, f"the daemon ended with {status}")
    print("settings in the browser: ok")


if __name__ == "__main__":
    main()
