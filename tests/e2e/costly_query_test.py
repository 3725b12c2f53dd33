"""Costly local queries: an OR of thousands of prefix terms costs the full-text
engine seconds per request. The server stops such a query at its deadline,
when its client has gone, and at SIGINT; other requests are still answered."""

import json
import random
import signal
import socket
import sqlite3
import string
import threading
import unittest

import harness
from webfix import SCHEMA, config_text, request, wait_log

ROWS = 6000
# 4000 two-letter prefixes: many seconds of work, far past the deadline.
PREFIXES = [a + b + "*" for a in string.ascii_lowercase for b in string.ascii_lowercase]
COSTLY = "+OR+".join((PREFIXES * 6)[:4000])


def make_db(path):
    rnd = random.Random(7)
    words = ["".join(rnd.choice(string.ascii_lowercase) for _ in range(rnd.randint(3, 9))) for _ in range(5000)]
    con = sqlite3.connect(path)
    con.execute(SCHEMA)
    con.executemany("INSERT INTO bookmarks(title, url, source, content, created_at) VALUES (?, ?, ?, ?, ?)",
                    ((f'Tea <b>"{i}"</b> ' + " ".join(rnd.choices(words, k=6)), f"https://t.test/{i}?a&b",
                      "history", " ".join(rnd.choices(words, k=60)), "2025-01-01 00:00:00+00:00")
                     for i in range(ROWS)))
    con.commit()
    con.close()


class CostlyQueryTest(harness.TestCase):
    def setUp(self):
        super().setUp()
        self.db = f"{self.home.root}/a&b#c%.db"
        make_db(self.db)

    def serve(self, env=None):
        cfg = self.home.write_config(config_text(self.db))
        s = harness.Serve(self.home, args=["--config", cfg], env=env)
        self.addCleanup(s.stop)
        return s

    def completed(self, s):
        return [m for m in s.stdout().splitlines() if "search completed: " in m]

    def test_deadline_gives_the_failed_search_and_others_are_answered(self):
        s = self.serve()
        costly = {}
        t = threading.Thread(target=lambda: costly.update(r=request(s.port, "/search?q=" + COSTLY, timeout=120)))
        t.start()
        self.assertTrue(wait_log(s, r'^search request: query="aa\* OR ab\*'))
        cheap = json.loads(request(s.port, "/api/search?q=tea", timeout=120).body)
        t.join(120)
        self.assertEqual(cheap["total_results"], ROWS)
        self.assertEqual(len(cheap["results"]), 20)
        self.assertEqual(costly["r"].status, 200)
        self.assertTrue(wait_log(s, r"^search completed: 0 bookmark results, 0 external providers"))
        doc = json.loads(request(s.port, "/api/search?q=" + COSTLY, timeout=120).body)
        self.assertEqual(doc["results"], [])

    def test_gone_client_and_sigint_stop_the_query(self):
        # No deadline within reach: only the client or the signal can stop it.
        s = self.serve(env={"TARNWICK_TEST_QUERY_DEADLINE_MS": "600000"})
        head = f"GET /search?q={COSTLY} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()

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


if __name__ == "__main__":
    unittest.main()
