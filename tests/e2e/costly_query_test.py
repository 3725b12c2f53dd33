"""Costly local queries. A query past the shape bounds is refused on every
route and by `tarnwick search`, before it runs. One within them can still cost
seconds (a NEAR group of 16 phrases over rows that repeat a word): the server
stops it at its deadline, when its client has gone, and at SIGINT; other
requests are still answered. A store call that never returns (made so through
a test seam) does not keep SIGINT, SIGQUIT or SIGTERM from ending the server,
nor Ctrl-C from ending `tarnwick search`."""

import json
import os
import random
import signal
import socket
import sqlite3
import string
import subprocess
import threading
import unittest
import urllib.parse

import harness
from webfix import SCHEMA, config_text, request, wait_log

ROWS = 6000
# Every row holds the word 500 times: a NEAR group of 16 of it costs seconds
# over the whole store, far past the deadline, and stays within the bounds.
REPEATED = "rep"
COSTLY = "NEAR(" + " ".join([REPEATED] * 16) + ", 999999)"
# The query that the test seam stalls for good inside its store call.
STALLED = "tea OR history"


def q(text):
    return urllib.parse.quote_plus(text)


def make_db(path):
    rnd = random.Random(7)
    words = ["".join(rnd.choice(string.ascii_lowercase) for _ in range(rnd.randint(3, 9))) for _ in range(5000)]
    con = sqlite3.connect(path)
    con.execute(SCHEMA)
    con.executemany("INSERT INTO bookmarks(title, url, source, content, created_at) VALUES (?, ?, ?, ?, ?)",
                    ((f'Tea <b>"{i}"</b> ' + " ".join(rnd.choices(words, k=6)), f"https://t.test/{i}?a&b",
                      "history", " ".join(rnd.choices(words, k=60) + [REPEATED] * 500),
                      "2025-01-01 00:00:00+00:00")
                     for i in range(ROWS)))
    con.commit()
    con.close()


class CostlyQueryTest(harness.TestCase):
    def setUp(self):
        super().setUp()
        self.db = f"{self.home.root}/a&b#c%.db"
        make_db(self.db)
        self.cfg = self.home.write_config(config_text(self.db))

    def serve(self, env=None):
        s = harness.Serve(self.home, args=["--config", self.cfg], env=env)
        self.addCleanup(s.stop)
        return s

    def completed(self, s):
        return [m for m in s.stdout().splitlines() if "search completed: " in m]

    def test_queries_past_the_bounds_are_refused_and_those_under_them_run(self):
        # No deadline: on a loaded machine the queries under the bounds take
        # their time, and they are to be answered whole.
        s = self.serve(env={"TARNWICK_TEST_QUERY_DEADLINE_MS": "600000"})
        refused = {
            "NEAR of 4000": ("NEAR(" + " ".join(["a"] * 4000) + ", 999999)",
                             "4000 phrases in one NEAR group, at most 16"),
            "AND of 15000": (" ".join(["a"] * 15000), "15000 terms, at most 256"),
            "400 prefix terms": (" OR ".join(["te*"] * 400), "400 prefix terms, at most 16"),
        }
        for name, (text, why) in refused.items():
            for route in ("/search", "/api/search", "/api/search/stream"):
                with self.subTest(name, route=route):
                    r = request(s.port, f"{route}?q={q(text)}", timeout=60)
                    self.assertEqual(r.status, 400, r.body[:200])
                    self.assertEqual(r.body.decode(), "Query too complex: " + why)
            with self.subTest(name, route="tarnwick search"):
                status, out, err = self.run_tw("--config", self.cfg, "search", text)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertIn("query too complex: " + why, err)
        self.assertIn("api search refused: query too complex: 15000 terms, at most 256", s.stdout())

        # Just under every bound the queries run and find their rows.
        under = {
            "NEAR of 16": ("NEAR(" + " ".join(["tea"] * 16) + ", 999999)", ROWS),
            "256 terms": (" ".join(["tea"] * 255 + ["42"]), 1),
            "16 prefix terms": (" OR ".join(["te*"] * 16), ROWS),
            "32 levels": ("(" * 32 + "tea" + ")" * 32, ROWS),
        }
        for name, (text, total) in under.items():
            with self.subTest(name):
                doc = json.loads(request(s.port, f"/api/search?q={q(text)}", timeout=60).body)
                self.assertEqual(doc["total_results"], total)
                self.assertEqual(len(doc["results"]), min(total, 20))
                self.assertEqual(request(s.port, f"/search?q={q(text)}", timeout=60).status, 200)
                status, out, err = self.run_tw("--config", self.cfg, "search", text)
                self.assertEqual(status, 0, err)
                self.assertTrue(out.startswith(f"{total} result"), out[:200])

    def test_deadline_gives_the_failed_search_and_others_are_answered(self):
        s = self.serve()
        costly = {}
        t = threading.Thread(target=lambda: costly.update(r=request(s.port, "/search?q=" + q(COSTLY), timeout=120)))
        t.start()
        self.assertTrue(wait_log(s, r'^search request: query="NEAR\(rep rep'))
        cheap = json.loads(request(s.port, "/api/search?q=tea", timeout=120).body)
        t.join(120)
        self.assertEqual(cheap["total_results"], ROWS)
        self.assertEqual(len(cheap["results"]), 20)
        self.assertEqual(costly["r"].status, 200)
        self.assertTrue(wait_log(s, r"^search completed: 0 bookmark results, 0 external providers"))
        doc = json.loads(request(s.port, "/api/search?q=" + q(COSTLY), timeout=120).body)
        self.assertEqual(doc["results"], [])

    def test_gone_client_and_sigint_stop_the_query(self):
        # No deadline within reach: only the client or the signal can stop it.
        s = self.serve(env={"TARNWICK_TEST_QUERY_DEADLINE_MS": "600000"})
        head = f"GET /search?q={q(COSTLY)} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()

        def requests():
            return len([m for m in s.stdout().splitlines() if "search request: " in m])

        # A client that closes, and one that resets its connection.
        for n, reset in ((1, False), (2, True)):
            c = socket.create_connection(("127.0.0.1", s.port))
            c.sendall(head)
            self.assertTrue(harness.wait_for(lambda: requests() == n, 60))
            if reset:
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            c.close()
            self.assertTrue(harness.wait_for(lambda: len(self.completed(s)) == n, 60))
            self.assertIn("search completed: 0 bookmark results", self.completed(s)[n - 1])
        self.assertEqual(json.loads(request(s.port, "/api/search?q=tea").body)["total_results"], ROWS)

        c = socket.create_connection(("127.0.0.1", s.port))
        self.addCleanup(c.close)
        c.sendall(head)
        self.assertTrue(harness.wait_for(lambda: requests() == 3, 60))
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(timeout=60), 0)
        for line in self.completed(s)[1:]:  # the stopped query found nothing, it did not run on
            self.assertIn("search completed: 0 bookmark results", line)
        self.assertNotIn("still running", s.stdout())  # it stopped: nothing was left behind


class OutOfMemory(harness.TestCase):
    """SQLite's memory capped (through a test seam) far below what a query of
    16 prefix terms over many words of one initial takes: that request fails
    with an error, and the server goes on answering."""

    def test_the_query_fails_and_the_server_goes_on(self):
        db = f"{self.home.root}/a&b#c%.db"
        rnd = random.Random(7)
        con = sqlite3.connect(db)
        con.execute(SCHEMA)
        con.executemany("INSERT INTO bookmarks(title, url, source, content, created_at) VALUES (?, ?, ?, ?, ?)",
                        ((f"Tea {i}", f"https://t.test/{i}?a&b", "history",
                          " ".join("t" + "".join(rnd.choices(string.ascii_lowercase, k=6)) for _ in range(400)),
                          "2025-01-01 00:00:00+00:00") for i in range(2000)))
        con.commit()
        con.close()
        cfg = self.home.write_config(config_text(db))
        s = harness.Serve(self.home, args=["--config", cfg], env={"TARNWICK_TEST_SQLITE_HEAP_BYTES": "2000000"})
        self.addCleanup(s.stop)
        heavy = q("t* OR " + " OR ".join("t" + c + "*" for c in string.ascii_lowercase[:15]))
        for route in ("/api/search", "/search", "/api/search"):
            with self.subTest(route):
                r = request(s.port, f"{route}?q={heavy}", timeout=60)
                self.assertEqual((r.status, r.body), (503, b"Search failed: out of memory"))
                doc = json.loads(request(s.port, "/api/search?q=tea", timeout=60).body)
                self.assertEqual(doc["total_results"], 2000)
                self.assertEqual(len(doc["results"]), 20)
        self.assertIn("api search failed: out of memory", s.stdout())
        self.assertEqual(s.stop(), 0)


class StuckStoreCall(harness.TestCase):
    """A store call that never comes back: the stop signals end the process all
    the same, before that call could answer (it never does)."""

    def setUp(self):
        super().setUp()
        self.db = f"{self.home.root}/a&b#c%.db"
        make_db(self.db)
        self.cfg = self.home.write_config(config_text(self.db))
        self.mark = os.path.join(self.home.root, "stalled")
        self.env = {"TARNWICK_TEST_STALL_QUERY": STALLED, "TARNWICK_TEST_STALL_MARK": self.mark}

    def stuck_server(self, **env):
        s = harness.Serve(self.home, args=["--config", self.cfg], env={**self.env, **env})
        self.addCleanup(s.stop)
        c = socket.create_connection(("127.0.0.1", s.port))
        self.addCleanup(c.close)
        c.sendall(f"GET /api/search?q={q(STALLED)} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        self.assertTrue(harness.wait_for(lambda: os.path.exists(self.mark), 60))
        # The other store thread still answers.
        self.assertEqual(json.loads(request(s.port, "/api/search?q=tea", timeout=60).body)["total_results"], ROWS)
        return s, c

    def assert_ended_around_it(self, s, c, line):
        self.assertEqual(s.wait(timeout=60), 0)
        self.assertIn(line, s.stdout())
        self.assertIn("1 store call still running; not waiting for it", s.stdout())
        c.settimeout(60)
        self.assertEqual(c.recv(65536), b"")  # the process went first: the stalled query never answered

    def test_sigint_and_sigquit_end_the_server_at_once(self):
        for sig, name in ((signal.SIGINT, "SIGINT"), (signal.SIGQUIT, "SIGQUIT")):
            with self.subTest(name):
                if os.path.exists(self.mark):
                    os.unlink(self.mark)
                s, c = self.stuck_server()
                s.signal(sig)
                self.assert_ended_around_it(s, c, f"{name} received; starting forced shutdown")

    def test_sigterm_ends_the_server_once_the_grace_is_over(self):
        s, c = self.stuck_server(TARNWICK_TEST_SHUTDOWN_GRACE_MS="1000")
        s.signal(signal.SIGTERM)
        self.assert_ended_around_it(s, c, "SIGTERM received; starting graceful shutdown")

    def test_ctrl_c_ends_tarnwick_search_at_once(self):
        p = subprocess.Popen([harness.BIN, "--config", self.cfg, "search", STALLED],
                             env=self.home.env(**self.env), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertTrue(harness.wait_for(lambda: os.path.exists(self.mark) or p.poll() is not None, 60))
            self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else "")
            p.send_signal(signal.SIGINT)
            out, _ = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, -signal.SIGINT)
        self.assertEqual(out, b"")


if __name__ == "__main__":
    unittest.main()
