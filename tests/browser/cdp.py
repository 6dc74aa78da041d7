"""A small DevTools-protocol driver for Debian's chromium, headless.

The test starts its own browser with a fresh profile and kills it at the
end. Everything the page reports that a user would call a fault is kept:
console errors, uncaught exceptions and content-security-policy violations.
"""
import atexit
import base64
import ctypes
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

import websocket  # python3-websocket


# ---- folders and processes that end with the test

PREFIX = "quillfen-test-"
_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _start_time(pid):
    """Field 22 of the process's stat line (ticks since boot), or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            line = f.read()
    except OSError:
        return None
    return line[line.rindex(")") + 2:].split()[19]


# A pid is reused, the pair with the start time is not.
OWNER = f"{os.getpid()}.{_start_time(os.getpid()) or 0}"
_PARENT = os.getpid()


def _owner_gone(name):
    if not name.startswith(PREFIX):
        return False
    owner = name[len(PREFIX):].split("-", 1)[0]
    pid, dot, start = owner.partition(".")
    if not dot or not pid.isdigit() or int(pid) <= 0:
        return False
    return _start_time(int(pid)) != start


def _end_processes_inside(folder):
    """Ends what a killed run left working there: a program of ours or the
    browser, started from the folder or told a path inside it."""
    inside = folder + "/"
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in (1, os.getpid()):
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        program = os.path.basename(exe)
        known = program.startswith("quillfen") or "chrom" in program
        if exe.startswith(inside) or (known and any(inside in a or a == folder for a in args)):
            try:
                os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass


_swept = False


def sweep_stale_folders():
    """Once per run: the folders of test runs that ended without removing
    them, with whatever they left running inside."""
    global _swept
    if _swept:
        return
    _swept = True
    base = tempfile.gettempdir()
    for name in os.listdir(base):
        if _owner_gone(name):
            path = os.path.join(base, name)
            _end_processes_inside(path)
            shutil.rmtree(path, ignore_errors=True)


def test_folder(name):
    """A new folder named after this run, removed when the test ends and,
    should the test be killed, by the next run."""
    sweep_stale_folders()
    path = tempfile.mkdtemp(prefix=f"{PREFIX}{OWNER}-{name}-")
    atexit.register(shutil.rmtree, path, True)
    return path


def die_with_test():
    """For subprocess's preexec_fn: the child gets SIGKILL when this test
    process dies, however it dies."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != _PARENT:
        os._exit(127)


class DevToolsError(RuntimeError):
    pass


class Page:
    def __init__(self, ws_url):
        self.ws = websocket.create_connection(ws_url, timeout=30, suppress_origin=True)
        self.next_id = 0
        self.events = []  # every event received, in order
        self.faults = []  # texts of console errors, exceptions and CSP violations
        for domain in ("Page", "Runtime", "Log"):
            self.send(f"{domain}.enable")

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass

    def _take(self, message):
        method = message.get("method")
        if not method:
            return
        self.events.append(message)
        params = message.get("params", {})
        if method == "Runtime.exceptionThrown":
            d = params.get("exceptionDetails", {})
            text = d.get("exception", {}).get("description") or d.get("text", "exception")
            self.faults.append(f"exception: {text}")
        elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            args = " ".join(str(a.get("value", a.get("description", ""))) for a in params.get("args", []))
            self.faults.append(f"console.{params.get('type')}: {args}")
        elif method == "Log.entryAdded":
            entry = params.get("entry", {})
            if entry.get("level") == "error" or entry.get("source") == "security":
                self.faults.append(f"log ({entry.get('source')}): {entry.get('text')} {entry.get('url', '')}")

    def send(self, method, params=None, timeout=30):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params or {}}))
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            message = json.loads(self.ws.recv())
            if message.get("id") == my_id:
                if "error" in message:
                    raise DevToolsError(f"{method}: {message['error']}")
                return message.get("result", {})
            self._take(message)
        raise DevToolsError(f"{method}: no answer in {timeout} s")

    def pump(self, seconds=0.2):
        """Reads the events that arrive within `seconds`."""
        self.ws.settimeout(seconds)
        try:
            while True:
                self._take(json.loads(self.ws.recv()))
        except websocket.WebSocketTimeoutException:
            pass
        finally:
            self.ws.settimeout(30)

    def evaluate(self, expression, await_promise=False):
        result = self.send(
            "Runtime.evaluate",
            {"expression": expression, "returnByValue": True, "awaitPromise": await_promise},
        )
        if "exceptionDetails" in result:
            raise DevToolsError(f"evaluating {expression!r}: {result['exceptionDetails']}")
        return result.get("result", {}).get("value")

    def wait_for(self, expression, timeout=10.0, what=None):
        """Waits until `expression` is truthy in the page; raises after `timeout`."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                value = self.evaluate(expression)
                if value:
                    return value
            except DevToolsError:
                pass  # the page may be between documents
            self.pump(0.1)
        raise DevToolsError(f"waited {timeout} s for {what or expression}")

    def navigate(self, url, timeout=15.0):
        """Loads `url` and waits for its load event."""
        self.events.clear()
        self.send("Page.navigate", {"url": url})
        self._wait_event("Page.loadEventFired", timeout)

    def _wait_event(self, method, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if any(e.get("method") == method for e in self.events):
                return
            self.pump(0.1)
        raise DevToolsError(f"no {method} within {timeout} s")

    def wait_for_load(self, timeout=15.0):
        self._wait_event("Page.loadEventFired", timeout)

    def insert_text(self, text):
        self.send("Input.insertText", {"text": text})

    def screenshot(self, path):
        data = self.send("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


class Browser:
    """Debian's chromium, headless, with a profile of its own."""

    FLAGS = [
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--remote-debugging-port=0",
        "--window-size=1280,900",
    ]

    def __init__(self, program="chromium"):
        self.profile = test_folder("chromium")
        flags = list(self.FLAGS)
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # chromium refuses to run as root otherwise
        # Chromium keeps its singleton folders in the temporary directory
        # and, killed, leaves them there: inside the profile they go with it.
        scratch = os.path.join(self.profile, "tmp")
        os.makedirs(scratch, exist_ok=True)
        self.proc = subprocess.Popen(
            [program, *flags, f"--user-data-dir={self.profile}", "about:blank"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env={**os.environ, "TMPDIR": scratch},
            start_new_session=True,
            preexec_fn=die_with_test,
        )
        self.port = self._devtools_port()
        self.pages = []

    def _devtools_port(self, timeout=30.0):
        marker = os.path.join(self.profile, "DevToolsActivePort")
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise DevToolsError(f"chromium ended with status {self.proc.returncode}")
            try:
                with open(marker) as f:
                    first = f.readline().strip()
                if first:
                    return int(first)
            except (FileNotFoundError, ValueError):
                pass
            time.sleep(0.05)
        raise DevToolsError("chromium did not open its DevTools port")

    def page(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/json/list", timeout=10) as r:
            targets = json.load(r)
        target = next(t for t in targets if t.get("type") == "page")
        p = Page(target["webSocketDebuggerUrl"])
        self.pages.append(p)
        return p

    def close(self):
        for p in self.pages:
            p.close()
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=30)
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
