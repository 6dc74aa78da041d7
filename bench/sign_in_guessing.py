#!/usr/bin/env python3
"""Strangers guessing the dashboard token while the owner signs in, on the
built binary, off loopback (the daemon listens on [::ffff:127.0.0.2] with
the token required).

    python3 bench/sign_in_guessing.py build/quillfen [one|many ...] [--seconds N]

one: a stranger on 127.0.0.5 sends 101 wrong tokens at once (wrong Bearer
headers, wrong "/?token=" links and wrong POST /unlock bodies in turn), then
30 a second; meanwhile the owner signs in with the right token from 22 other
addresses (127.0.0.10 and up), two sign-ins per address (a link, then a
POST /unlock), one every 0.5 s. many: the same with twelve strangers
(127.0.0.40 and up) whose wrong guesses together pass the total across
addresses. Printed beside their bounds: the owner's sign-ins answered 303
(link) or 200 (POST) within 3 s, the owner's slowest, and each stranger's
answers other than 429.
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_memory_probe as probe  # noqa: E402  (beside this file)
from http_memory_probe import Daemon, read_to_end, status_of  # noqa: E402
from http_room_probe import TOKEN, connect  # noqa: E402  (sets the daemon's token)

ARGS = [a for a in sys.argv[2:] if not a.startswith("--")]
SECONDS = 22.0
if "--seconds" in sys.argv:
    SECONDS = float(sys.argv[sys.argv.index("--seconds") + 1])
    ARGS = [a for a in ARGS if a != sys.argv[sys.argv.index("--seconds") + 1]]
WANTED = set(ARGS) or {"one", "many"}


def wrong_request(d, i):
    """The i-th wrong guess: a Bearer header, a link, a POST /unlock in turn."""
    kind = i % 3
    if kind == 0:
        return ("GET /api/host HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer wrong-%d\r\nConnection: close\r\n\r\n"
                % (d.hostport(), i)).encode()
    if kind == 1:
        return ("GET /?token=wrong-%d HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (i, d.hostport())).encode()
    body = ('{"token":"wrong-%d"}' % i).encode()
    return d.head("POST", "/unlock", "Content-Length: %d\r\nConnection: close\r\n" % len(body)) + body


def exchange(d, source, request, timeout=10.0):
    """(seconds to the answer, status or None)."""
    start = time.time()
    try:
        s = connect(d, source, timeout=timeout)
        s.sendall(request)
        status = status_of(read_to_end(s, timeout))
        s.close()
    except OSError:
        status = None
    return time.time() - start, status


class Guesser:
    """A stranger's burst of `burst` wrong guesses at once, then `rate` a
    second until end(): its statuses."""

    def __init__(self, d, source, burst=101, rate=30.0):
        self.d, self.source, self.rate = d, source, rate
        self.statuses, self.lock, self.running = [], threading.Lock(), True
        self.threads = [threading.Thread(target=self.one, args=(i,)) for i in range(burst)]
        for t in self.threads:
            t.start()
        self.stream = threading.Thread(target=self.loop)
        self.stream.start()

    def one(self, i):
        _, status = exchange(self.d, self.source, wrong_request(self.d, i))
        with self.lock:
            self.statuses.append(status)

    def loop(self):
        i = 1000
        while self.running:
            t = threading.Thread(target=self.one, args=(i,))
            t.start()
            with self.lock:
                self.threads.append(t)
            i += 1
            time.sleep(1.0 / self.rate)

    def end(self):
        self.running = False
        self.stream.join()
        with self.lock:
            threads = list(self.threads)
        for t in threads:
            t.join()
        return self.statuses


def owner(d, seconds):
    """Right-token sign-ins, one every 0.5 s, two per address (a link, then
    a POST /unlock): every (what, seconds, status)."""
    body = ('{"token":"%s"}' % TOKEN).encode()
    post = d.head("POST", "/unlock", "Content-Length: %d\r\nConnection: close\r\n" % len(body)) + body
    link = ("GET /?token=%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (TOKEN, d.hostport())).encode()
    results, n = [], 0
    until = time.time() + seconds
    while time.time() < until:
        source = "127.0.0.%d" % (10 + n // 2)
        what, request, want = ("link", link, 303) if n % 2 == 0 else ("POST", post, 200)
        took, status = exchange(d, source, request, timeout=30.0)
        results.append((what, took, status, want))
        n += 1
        time.sleep(max(0.0, 0.5 - took))
    return results


def scenario(name, strangers):
    d = Daemon(True)
    guessers = [Guesser(d, s) for s in strangers]
    time.sleep(0.2)  # the burst first
    results = owner(d, SECONDS)
    guessed = [g.end() for g in guessers]
    d.stop()
    within = sum(1 for _, took, status, want in results if status == want and took <= 3.0)
    worst = max(took for _, took, _, _ in results)
    wrong = [(what, status) for what, _, status, want in results if status != want]
    print("%s: %d stranger address(es), 101 wrong tokens at once each, then 30 a second; the owner's sign-ins "
          "for %.0f s" % (name, len(strangers), SECONDS))
    print("  owner's sign-ins answered 303/200 within 3 s: %d of %d (bound: all); slowest %.2f s (bound 3 s)%s"
          % (within, len(results), worst, "; not: %s" % wrong[:4] if wrong else ""))
    answered = [sum(1 for st in g if st is not None and st != 429) for g in guessed]
    refused = [sum(1 for st in g if st == 429) for g in guessed]
    print("  each stranger's answers other than 429: at most %d (bound 10); 429s: %d to %d of %d to %d attempts"
          % (max(answered), min(refused), max(refused), min(len(g) for g in guessed), max(len(g) for g in guessed)))


def main():
    probe.BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/quillfen"
    if "one" in WANTED:
        scenario("one", ["127.0.0.5"])
    if "many" in WANTED:
        scenario("many", ["127.0.0.%d" % (40 + i) for i in range(12)])


if __name__ == "__main__":
    main()
