"""End-to-end tests of /api/search and /api/search/stream against fake engines
of different delays: JSON documents, frame order, shortcuts, reloads and a
client that goes away."""

import json
import os
import signal
import socket
import threading
import unittest

from webfix import (ServeCase, generic_engine, get_json, html_route, messages, request, stream,
                    wait_for, wait_log)

FAST = [("Fast hit one", "http://fast.test/1"), ("Fast hit two", "http://fast.test/2")]
SLOW = [("Slow hit one", "https://slow.test/1")]
BOOKMARK_KEYS = ["type", "id", "title", "url", "description", "source", "tags", "created_at"]
EXTERNAL_KEYS = ["type", "title", "url", "description", "engine"]


def keys(pairs):
    return [k for k, _ in pairs]


def as_dict(pairs):
    return dict(pairs)


class ApiCase(ServeCase):
    def setUp(self):
        super().setUp()
        self.fast = self.fake({"/fast": html_route(FAST, delay=0.05)})
        self.slow = self.fake({"/slow": html_route(SLOW, delay=0.6)})
        self.broken = self.fake({"/broken": html_route([("ab", "http://x")])})
        # Hang answers only once the test is over: nothing may wait for it.
        self.hang_gate = threading.Event()
        self.hang = self.fake({"/hang": html_route(FAST, gate=self.hang_gate)})
        self.addCleanup(self.hang_gate.set)
        self.engines = (generic_engine("Slow Engine", self.slow.base, "/slow") +
                        generic_engine("Fast Engine", self.fast.base, "/fast") +
                        generic_engine("Broken", self.broken.base, "/broken") +
                        generic_engine("Hang", self.hang.base, "/hang", timeout=0.3))
        self.bangs = '[[bangs]]\ntrigger = "w"\nurl = "https://w.test/wiki?search={}"\n'


class ApiSearchTest(ApiCase):
    def test_document_shape_order_and_types(self):
        s = self.start(engines=self.engines, bangs=self.bangs, web="page_size = 2")
        doc = get_json(s.port, "/api/search?q=tea")
        self.assertEqual(keys(doc), ["query", "page", "page_size", "total_results", "total_pages",
                                     "page_time_ms", "results"])
        d = as_dict(doc)
        self.assertEqual((d["query"], d["page"], d["page_size"], d["total_results"], d["total_pages"]),
                         ("tea", 1, 2, 3, 2))
        self.assertIsInstance(d["page_time_ms"], float)
        self.assertGreater(d["page_time_ms"], 500)  # waited for the slow engine
        kinds = [as_dict(r)["type"] for r in d["results"]]
        self.assertEqual(kinds, ["bookmark", "bookmark", "external", "external", "external"])
        for r in d["results"]:
            self.assertEqual(keys(r), BOOKMARK_KEYS if as_dict(r)["type"] == "bookmark" else EXTERNAL_KEYS)
        # The merge is round-robin in engine order: Slow, Fast, then Fast's second.
        ext = [as_dict(r) for r in d["results"][2:]]
        self.assertEqual([(e["title"], e["engine"], e["description"]) for e in ext],
                         [("Slow hit one", "Slow Engine", None), ("Fast hit one", "Fast Engine", None),
                          ("Fast hit two", "Fast Engine", None)])
        b = [as_dict(r) for r in d["results"][:2]]
        by_url = {x["url"]: x for x in b}
        first = by_url.get("https://tea.test/?a=1&b=2")
        if first:
            self.assertEqual(first["title"], 'Green <b>tea</b> & "friends"')
            self.assertEqual(first["tags"], "drinks, tea")
            self.assertEqual(first["created_at"], "2025-03-01T09:05:00Z")
            self.assertIsInstance(first["id"], int)
        black = by_url.get("https://black.test/")
        if black:
            self.assertEqual((black["description"], black["tags"], black["source"], black["created_at"]),
                             (None, None, "history", "2025-03-01T09:05:00.250Z"))
        self.assertFalse(any(m.startswith("search request") for m in messages(s)))

    def test_paging_and_page_size_bounds(self):
        s = self.start(web="page_size = 200")
        d = as_dict(get_json(s.port, "/api/search"))
        self.assertEqual((d["query"], d["page"], d["page_size"], d["total_results"], d["total_pages"]),
                         ("", 1, 100, 4, 1))
        self.assertEqual([as_dict(r)["id"] for r in d["results"]], [1, 2, 3, 4])
        for qs, page, size, pages, n in (("page_size=500", 1, 100, 1, 4), ("page_size=0", 1, 1, 4, 1),
                                         ("page_size=3&page=2", 2, 3, 2, 1), ("page=0&page_size=1", 1, 1, 4, 1),
                                         ("page=99&page_size=2", 99, 2, 2, 0)):
            with self.subTest(qs=qs):
                d = as_dict(get_json(s.port, "/api/search?" + qs))
                self.assertEqual((d["page"], d["page_size"], d["total_pages"], len(d["results"])),
                                 (page, size, pages, n))
        # A query the full-text engine rejects: a plain empty answer.
        d = as_dict(get_json(s.port, "/api/search?q=%22unbalanced"))
        self.assertEqual((d["total_results"], d["total_pages"], d["results"]), (0, 0, []))

    def test_bang_at_and_unknown_shortcuts(self):
        s = self.start(engines=self.engines, bangs=self.bangs)
        doc = get_json(s.port, "/api/search?q=!w%20green%20tea")
        self.assertEqual(doc, [("type", "bang"), ("trigger", "!w green tea"), ("query", "green tea"),
                               ("redirect_url", "https://w.test/wiki?search=green+tea")])
        self.assertTrue(wait_log(s, r"^api bang redirect: !w green tea -> https://w\.test/wiki\?search=green\+tea$"))
        self.assertEqual(self.fast.requests, [])
        d = as_dict(get_json(s.port, "/api/search?q=!nope%20tea"))
        self.assertEqual(d["query"], "!nope tea")
        slow_before = len(self.slow.requests)
        d = as_dict(get_json(s.port, "/api/search?q=%40fast-engine%20tea"))
        self.assertEqual(d["query"], "tea")
        self.assertTrue(wait_log(s, r"^api at-filtered search: @fast-engine tea -> engine\[1\]$"))
        self.assertEqual({as_dict(r).get("engine") for r in d["results"] if as_dict(r)["type"] == "external"},
                         {"Fast Engine"})
        self.assertEqual(len(self.slow.requests), slow_before)
        d = as_dict(get_json(s.port, "/api/search?q=%40fast-engine"))
        self.assertEqual((d["query"], d["total_results"]), ("", 4))
        self.assertTrue(all(as_dict(r)["type"] == "bookmark" for r in d["results"]))


class StreamTest(ApiCase):
    def test_frames_in_finishing_order_with_done_last(self):
        s = self.start(engines=self.engines, bangs=self.bangs, web="page_size = 2")
        frames = stream(s.port, "/api/search/stream?q=tea&page_size=1&page=0")
        self.assertEqual([f[0] for f in frames], ["bookmarks", "external", "external", "done"])
        bm = json.loads(frames[0][1], object_pairs_hook=list)
        self.assertEqual(keys(bm), ["results", "total", "page", "page_size", "total_pages"])
        d = as_dict(bm)
        self.assertEqual((d["total"], d["page"], d["page_size"], d["total_pages"], len(d["results"])),
                         (3, 1, 2, 2, 2))
        self.assertEqual(keys(d["results"][0]), BOOKMARK_KEYS)
        ext = [as_dict(json.loads(f[1], object_pairs_hook=list)) for f in frames[1:3]]
        self.assertEqual([e["engine"] for e in ext], ["Fast Engine", "Slow Engine"])  # finishing order
        self.assertEqual(keys(json.loads(frames[1][1], object_pairs_hook=list)), ["engine", "results"])
        self.assertEqual([keys(r) for r in ext[0]["results"]], [EXTERNAL_KEYS, EXTERNAL_KEYS])
        self.assertEqual(frames[3], ("done", "{}"))
        for pattern in (r"^external Fast Engine \(2 results\) \[\d+\.\d\dms\]$",
                        r"^external Slow Engine \(1 results\) \[\d+\.\d\dms\]$",
                        r"^external Broken \(error\) \[\d+\.\d\d(ms|µs)\]: no results found$",
                        r"^external Hang \(timeout\) \[([3-9]\d\d\.\d\dms|\d+\.\d\ds)\]$"):
            self.assertTrue(wait_log(s, pattern), (pattern, messages(s)))

    def test_single_frame_streams(self):
        s = self.start(engines=self.engines, bangs=self.bangs)
        self.assertEqual(stream(s.port, "/api/search/stream"), [("done", "{}")])
        self.assertEqual(stream(s.port, "/api/search/stream?q=%40fast-engine"), [("done", "{}")])
        self.assertTrue(wait_log(s, r"^sse at-filtered search: @fast-engine -> engine\[1\]$"))
        frames = stream(s.port, "/api/search/stream?q=!w%20tea")
        self.assertEqual(frames, [("bang", '{"query":"tea","redirect_url":"https://w.test/wiki?search=tea",'
                                           '"trigger":"!w tea"}')])
        self.assertTrue(wait_log(s, r"^sse bang redirect: !w tea -> https://w\.test/wiki\?search=tea$"))
        self.assertEqual(self.fast.requests, [])

    def test_at_filter_beyond_reloaded_list_and_all_failing(self):
        path = os.path.join(self.home.root, "cfg.toml")
        s = self.start(engines=self.engines, config_path=path)
        with open(path, "w", encoding="utf-8") as f:
            f.write(f'db_path = "{self.db}"\n' + generic_engine("Broken", self.broken.base, "/broken"))
        s.signal(signal.SIGHUP)
        self.assertTrue(wait_log(s, "^Reloaded 1 engines from config$"))
        # "hang" was engine 3 at start-up; the new list has one engine.
        frames = stream(s.port, "/api/search/stream?q=%40hang%20tea")
        self.assertEqual([f[0] for f in frames], ["bookmarks", "done"])
        d = as_dict(get_json(s.port, "/api/search?q=%40hang%20tea"))
        self.assertTrue(all(as_dict(r)["type"] == "bookmark" for r in d["results"]))
        frames = stream(s.port, "/api/search/stream?q=tea")
        self.assertEqual([f[0] for f in frames], ["bookmarks", "done"])
        self.assertTrue(wait_log(s, r"^external Broken \(error\)"))

    def test_no_engines_and_store_failure(self):
        s = self.start()
        frames = stream(s.port, "/api/search/stream?q=tea")
        self.assertEqual([f[0] for f in frames], ["bookmarks", "done"])
        frames = stream(s.port, "/api/search/stream?q=%22broken")
        self.assertEqual(frames[0], ("bookmarks", '{"results":[],"total":0,"page":1,"page_size":20,"total_pages":0}'))

    def test_client_going_away_mid_stream(self):
        s = self.start(engines=generic_engine("Slow Engine", self.slow.base, "/slow"))
        sock = socket.create_connection(("127.0.0.1", s.port))
        sock.sendall(b"GET /api/search/stream?q=tea HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        data = b""
        while b"event: bookmarks" not in data:
            data += sock.recv(65536)
        sock.close()
        self.assertTrue(wait_log(s, r"^external Slow Engine \(1 results\)"))
        self.assertEqual(request(s.port, "/").status, 200)
        self.assertIsNone(s.proc.poll())

    def test_many_streams_with_a_slow_client(self):
        s = self.start(engines=generic_engine("Fast Engine", self.fast.base, "/fast"))
        socks = []
        for _ in range(20):
            c = socket.create_connection(("127.0.0.1", s.port))
            c.sendall(b"GET /api/search/stream?q=tea HTTP/1.1\r\nHost: localhost\r\n\r\n")
            socks.append(c)
        for c in socks:
            c.settimeout(60)
            data = b""
            while b"0\r\n\r\n" not in data:
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
            c.close()
            text = data.decode()
            self.assertLess(text.index("event: bookmarks"), text.index("event: external"))
            self.assertLess(text.index("event: external"), text.index("event: done"))
            self.assertEqual(text.count("event: done"), 1)


if __name__ == "__main__":
    unittest.main()
