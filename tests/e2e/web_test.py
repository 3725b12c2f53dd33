"""End-to-end tests of `tarnwick serve`: start-up, listeners, routes, the search
page handler, time-outs, the Host check and the signals."""

import json
import os
import re
import signal
import socket
import threading
import time
import unittest

import harness
from webfix import (ServeCase, config_text, generic_engine, html_route, messages, raw_exchange, request,
                    wait_for, wait_log)

LINKS_A = [("Alpha result one", "http://a.test/1"), ("Alpha result two", "http://a.test/2")]
LINKS_B = [("Beta result one", "https://b.test/1")]
GRACE = 30  # seconds a graceful stop gives the open requests


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class StartupTest(ServeCase):
    def test_log_lines_and_ipv6_listener(self):
        s = self.start(web="workers = 3")
        msgs = wait_for(lambda: [m for m in messages(s) if m.startswith("starting service")] and messages(s))
        host = f"127.0.0.1:{s.port}"
        self.assertEqual(msgs[0], f"Starting server on {host}")
        self.assertEqual(msgs[1], f"Starting server on {host}, 3 workers")
        if ipv6_loopback_available():
            self.assertEqual(msgs[2], f"Also listening on [::1]:{s.port}")
            r = request(s.port, "/", host="::1")
            self.assertEqual(r.status, 200)
        else:
            self.assertTrue(msgs[2].startswith(f"Could not bind IPv6 ::1:{s.port}: "), msgs[2])
            self.assertTrue(msgs[2].endswith(" (IPv4 only)"))
        self.assertIn("starting 3 workers", msgs)

    @unittest.skipUnless(ipv6_loopback_available(), "no IPv6 loopback")
    def test_ipv6_taken_falls_back_to_ipv4(self):
        port = harness.free_port()
        blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        blocker.bind(("::1", port))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        self.config_path = self.home.write_config(
            f'db_path = "{self.db}"\n')
        s = harness.Serve(self.home, port=port)
        self.addCleanup(s.stop)
        line = wait_log(s, r"^Could not bind IPv6")
        self.assertEqual(line[0], f"Could not bind IPv6 ::1:{port}: Address already in use (os error 98) (IPv4 only)")
        self.assertEqual(request(port, "/").status, 200)

    def test_taken_port_is_a_server_error_with_status_0(self):
        port = harness.free_port()
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("127.0.0.1", port))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        self.home.write_config(f'db_path = "{self.db}"\n[web]\nbind_address = "127.0.0.1"\n')
        s = harness.Serve(self.home, port=port, wait=False)
        self.assertEqual(s.wait(timeout=60), 0)
        lines = s.stdout().splitlines()
        self.assertTrue(any(re.search(r"ERROR Server error: Address already in use \(os error 98\)$", l)
                            for l in lines), lines)
        self.assertFalse([m for m in messages(s) if m.startswith("starting")], lines)

    def test_zero_workers_and_zero_page_size_stop_the_start_up(self):
        for key, message in (("workers", "workers must be greater than 0"),
                             ("page_size", "page_size must be greater than 0")):
            with self.subTest(key=key):
                self.home.write_config(f'db_path = "{self.db}"\n[web]\n{key} = 0\n')
                s = harness.Serve(self.home, wait=False)
                self.assertNotEqual(s.wait(timeout=60), 0)
                self.assertIn(message, "".join(s.err))

    def test_unopenable_database_is_fatal(self):
        bad = os.path.join(self.home.root, "no", "such", "dir", "x.db")
        self.home.write_config(f'db_path = "{bad}"\n')
        s = harness.Serve(self.home, wait=False)
        self.assertNotEqual(s.wait(timeout=60), 0)
        self.assertIn("Failed to initialize database", "".join(s.err))

    def test_localhost_binds_every_resolved_address(self):
        s = self.start(web='bind_address = "localhost"')
        wait_log(s, "^starting service")
        msgs = messages(s)
        self.assertEqual(msgs[0], f"Starting server on localhost:{s.port}")
        self.assertFalse(any(m.startswith("Also listening") or m.startswith("Could not bind IPv6") for m in msgs))
        self.assertEqual(request(s.port, "/").status, 200)
        self.assertEqual(request(s.port, "/", headers={"Host": "evil.test"}).status, 403)

    def test_any_address_has_one_listener_and_no_host_check(self):
        s = self.start(web='bind_address = "0.0.0.0"')
        wait_log(s, "^starting service")
        msgs = messages(s)
        self.assertEqual(len([m for m in msgs if m.startswith("starting service")]), 1, msgs)
        self.assertFalse(any(m.startswith("Also listening") for m in msgs))
        self.assertEqual(request(s.port, "/", headers={"Host": "evil.test"}).status, 200)


class RoutesTest(ServeCase):
    def test_pages_404s_and_host_check(self):
        s = self.start()
        r = request(s.port, "/")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["content-type"], "text/html")
        self.assertIn(b"0.7.1 (5e2a417)", r.body)
        self.assertTrue(wait_log(s, "^serving index page$"))

        r = request(s.port, "/opensearch.xml")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["content-type"], "application/opensearchdescription+xml")
        self.assertIn(str(s.port).encode(), r.body)

        for method, path in (("POST", "/search"), ("HEAD", "/search"), ("GET", "/search/"),
                             ("GET", "/favicon.ico"), ("PUT", "/"), ("HEAD", "/")):
            with self.subTest(method=method, path=path):
                r = request(s.port, path, method=method)
                self.assertEqual(r.status, 404)
                self.assertEqual(r.body, b"")
                self.assertEqual(r.headers.get("content-length"), "0")

        for host, status in (("evil.test", 403), ("evil.test:%d" % s.port, 403), ("127.0.0.1.nip.io", 403),
                             ("localhost:%d" % s.port, 200), ("LOCALHOST", 200), ("[::1]:1", 200),
                             ("127.0.0.1", 200)):
            with self.subTest(host=host):
                r = request(s.port, "/search?q=tea&js=true", headers={"Host": host})
                self.assertEqual(r.status, status)
                if status == 403:
                    self.assertEqual(r.body, b"")

    def test_bad_query_strings_get_400(self):
        s = self.start()
        for path in ("/search", "/api/search", "/api/search/stream"):
            for qs, detail in (("page=abc&page=2", "invalid digit found in string"),
                               ("q=a&q=b", "duplicate field `q`"),
                               ("js=TRUE", "provided string was not `true` or `false`"),
                               ("page_size=", "cannot parse integer from empty string")):
                with self.subTest(path=path, qs=qs):
                    r = request(s.port, f"{path}?{qs}")
                    self.assertEqual(r.status, 400)
                    self.assertEqual(r.headers["content-type"], "text/plain; charset=utf-8")
                    self.assertEqual(r.body.decode(), "Query deserialize error: " + detail)


class SearchPageTest(ServeCase):
    def setUp(self):
        super().setUp()
        self.a = self.fake({"/a": html_route(LINKS_A)})
        self.b = self.fake({"/b": html_route(LINKS_B, delay=0.2)})
        self.engines = (generic_engine("Engine A", self.a.base, "/a") +
                        generic_engine("Engine B", self.b.base, "/b"))
        self.bangs = '[[bangs]]\ntrigger = "go"\nurl = "https://go.test/?q={}&r={}"\nname = "Go"\n'

    def test_search_logs_store_and_engines(self):
        s = self.start(engines=self.engines, bangs=self.bangs, web="page_size = 2")
        ua = "Mozilla/5.0 (X11)\tTest"
        r = request(s.port, "/search?q=tea", headers={"User-Agent": ua})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["content-type"], "text/html")
        body = r.body.decode()
        for text in ("Alpha result one", "Beta result one", "Alpha result two"):
            self.assertIn(text, body)
        self.assertNotIn("<b>tea</b>", body)  # titles are escaped
        self.assertEqual(self.a.requests[0]["headers"]["user-agent"], ua)
        self.assertEqual(self.a.requests[0]["query"], "q=tea")
        wait_log(s, "^search completed")
        msgs = messages(s)
        i = msgs.index('search request: query="tea" page=1')
        self.assertTrue(msgs[i + 1].startswith("external Engine A (2 results) ["), msgs[i:])
        self.assertTrue(msgs[i + 2].startswith("external Engine B (1 results) ["), msgs[i:])
        self.assertRegex(msgs[i + 3], r"^search completed: 2 bookmark results, 2 external providers "
                                      r"\[\d+\.\d\d(ms|s)\]$")

        # Non-ASCII agent: the product's own agent goes out.
        request(s.port, "/search?q=oolong", headers={"User-Agent": "caf\u00e9".encode("utf-8").decode("latin-1")})
        self.assertEqual(self.a.requests[-1]["headers"]["user-agent"], "tarnwick/0.7.1")

    def test_js_empty_and_paging(self):
        s = self.start(engines=self.engines, bangs=self.bangs, web="page_size = 3")
        before = len(self.a.requests)
        r = request(s.port, "/search?q=tea&js=true")
        self.assertEqual(r.status, 200)
        r = request(s.port, "/search")
        self.assertEqual(r.status, 200)
        r = request(s.port, "/search?q=tea&page=0&js=false&unknown=1&unknown=2")
        self.assertEqual(r.status, 200)
        wait_for(lambda: len([m for m in messages(s) if m.startswith("search completed")]) == 3)
        msgs = messages(s)
        self.assertEqual(len(self.a.requests), before + 1)  # only the js=false search asked the engines
        comp = [m for m in msgs if m.startswith("search completed")]
        self.assertTrue(comp[0].startswith("search completed: 3 bookmark results, 0 external providers"), comp)
        self.assertTrue(comp[1].startswith("search completed: 3 bookmark results, 0 external providers"), comp)
        self.assertTrue(comp[2].startswith("search completed: 3 bookmark results, 2 external providers"), comp)
        self.assertIn('search request: query="" page=1', msgs)
        r = request(s.port, "/search?q=tea&page=9&js=true")
        self.assertEqual(r.status, 200)
        self.assertTrue(wait_log(s, "^search completed: 0 bookmark results, 0 external providers"))

    def test_bang_redirect_and_at_filter(self):
        s = self.start(engines=self.engines, bangs=self.bangs)
        r = request(s.port, "/search?q=" + "!go%20green%20tea%26more")
        self.assertEqual(r.status, 302)
        self.assertEqual(r.headers["location"], "https://go.test/?q=green+tea%26more&r=green+tea%26more")
        self.assertEqual(r.body, b"")
        self.assertTrue(wait_log(s, "^bang redirect: "))
        self.assertEqual(messages(s)[-1],
                         "bang redirect: !go green tea&more -> https://go.test/?q=green+tea%26more&r=green+tea%26more")
        self.assertFalse(any(m.startswith("search request") for m in messages(s)))

        r = request(s.port, "/search?q=%40engine-b%20tea")
        self.assertEqual(r.status, 200)
        wait_log(s, "^search completed")
        msgs = messages(s)
        i = msgs.index("at-filtered search: @engine-b tea -> engine[1]")
        self.assertEqual(msgs[i + 1], 'search request: query="tea" page=1')
        self.assertEqual(len(self.a.requests), 0)
        self.assertEqual(len(self.b.requests), 1)

    def test_bad_redirect_template_is_not_a_header(self):
        bangs = '[[bangs]]\ntrigger = "x"\nurl = "https://x.test/\\r\\nSet-Cookie: a=b?q={}"\n'
        s = self.start(bangs=bangs)
        r = request(s.port, "/search?q=!x%20y")
        self.assertEqual(r.status, 500)
        self.assertNotIn("set-cookie", r.headers)


SECURITY_HEADERS = {"content-security-policy": "frame-ancestors 'none'", "x-content-type-options": "nosniff",
                    "cross-origin-resource-policy": "same-origin"}


class BrowserBoundaryTest(ServeCase):
    def test_other_sites_cannot_start_a_search(self):
        engine = self.fake({"/a": html_route(LINKS_A)})
        s = self.start(engines=generic_engine("Engine A", engine.base, "/a"))
        own = f"http://127.0.0.1:{s.port}"
        cases = (({}, 200), ({"Sec-Fetch-Site": "none"}, 200), ({"Sec-Fetch-Site": "same-origin", "Origin": own}, 200),
                 ({"Sec-Fetch-Site": "cross-site"}, 403), ({"Sec-Fetch-Site": "same-site"}, 403),
                 ({"Origin": "http://evil.example"}, 403), ({"Origin": f"http://localhost:{s.port}"}, 403),
                 ({"Origin": "null", "Sec-Fetch-Site": "none"}, 403))
        for path in ("/search?q=tea", "/api/search?q=tea", "/api/search/stream?q=tea"):
            for headers, status in cases:
                with self.subTest(path=path, headers=headers):
                    r = request(s.port, path, headers=headers)
                    self.assertEqual(r.status, status)
                    if status == 403:
                        self.assertEqual(r.body, b"")
        served = len([1 for _, status in cases if status == 200])
        self.assertEqual(len(engine.requests), 3 * served)  # a refused search asks no engine
        self.assertEqual(len([m for m in messages(s) if m.startswith("search request")]), served)
        # The pages that start no work are served to anyone.
        for path in ("/", "/opensearch.xml"):
            r = request(s.port, path, headers={"Sec-Fetch-Site": "cross-site", "Origin": "http://evil.example"})
            self.assertEqual(r.status, 200)

    def test_every_reply_forbids_framing_and_sniffing(self):
        s = self.start(bangs='[[bangs]]\ntrigger = "e"\nurl = ""\nname = "Empty"\n')
        for path, headers, status in (("/", {}, 200), ("/search?q=tea&js=true", {}, 200),
                                      ("/api/search?q=tea", {}, 200), ("/api/search/stream?q=tea", {}, 200),
                                      ("/opensearch.xml", {}, 200), ("/nowhere", {}, 404),
                                      ("/search?q=a&q=b", {}, 400), ("/", {"Host": "evil.test"}, 403),
                                      ("/search?q=%21e%20tea", {}, 302)):
            with self.subTest(path=path, headers=headers):
                r = request(s.port, path, headers=headers)
                self.assertEqual(r.status, status)
                self.assertEqual({k: r.headers.get(k) for k in SECURITY_HEADERS}, SECURITY_HEADERS)
        # A bang with an empty URL still names its (empty) target.
        self.assertEqual(r.headers.get("location"), "")

    def test_strict_request_framing(self):
        s = self.start()
        tail = b"GET /opensearch.xml HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        head = b"GET /search?q=tea&js=true HTTP/1.1\r\nHost: localhost\r\n"
        for name, payload, statuses in (
                ("unknown coding", head + b"Transfer-Encoding: xchunked\r\n\r\n" + tail, [b"501"]),
                ("coding before chunked", head + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + tail, [b"501"]),
                ("coding on its own line", head + b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
                 b"0\r\n\r\n" + tail, [b"501"]),
                ("chunked twice", head + b"Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + tail, [b"400"]),
                ("folded line", head + b"X-A: one\r\n two\r\n\r\n" + tail, [b"400"]),
                ("folded after an empty line", head + b"X-A:\r\n\ttwo\r\n\r\n" + tail, [b"400"]),
                ("no Host", b"GET / HTTP/1.1\r\n\r\n" + tail, [b"400"]),
                ("two Hosts", head + b"Host: localhost\r\n\r\n" + tail, [b"400"]),
                ("two Sec-Fetch-Site", head + b"Sec-Fetch-Site: none\r\nSec-Fetch-Site: none\r\n\r\n" + tail,
                 [b"403", b"200"]),
                ("chunked", head + b"Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n" + tail, [b"200", b"200"]),
                ("HTTP/1.0 without Host", b"GET / HTTP/1.0\r\n\r\n", [b"200"])):
            with self.subTest(name):
                reply = raw_exchange(s.port, payload)
                self.assertEqual(re.findall(rb"HTTP/1\.[01] (\d{3}) ", reply), statuses, reply[:300])

    def test_accepted_request_forms_keep_the_connection_in_step(self):
        """A target in absolute form, empty lines before a request line and a
        request that waits for "100 Continue", pipelined on one connection with
        ordinary requests: every reply comes, in order."""
        s = self.start()
        own = f"127.0.0.1:{s.port}"
        ahead = (f"GET http://{own}/api/search?q=tea HTTP/1.1\r\nHost: {own}\r\n\r\n"
                 "\r\n\r\nGET /api/search?q=oolong HTTP/1.1\r\nHost: localhost\r\n\r\n"
                 f"GET HTTP://{own}/api/search?q=coffee HTTP/1.1\r\nHost: evil.test\r\n\r\n"
                 f"GET http://evil.test/api/search?q=tea HTTP/1.1\r\nHost: {own}\r\n\r\n"
                 "GET /api/search?q=black HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                 "Content-Length: 4\r\n\r\n").encode()
        behind = b"body\r\nGET /opensearch.xml HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        with socket.create_connection(("127.0.0.1", s.port), timeout=60) as c:
            c.sendall(ahead)
            data = b""
            while b"HTTP/1.1 100 Continue\r\n\r\n" not in data:  # the body is sent only after it
                chunk = c.recv(65536)
                self.assertTrue(chunk, data[-300:])
                data += chunk
            c.sendall(behind)
            while chunk:
                chunk = c.recv(65536)
                data += chunk
        replies = []
        while data:
            head, _, data = data.partition(b"\r\n\r\n")
            status = head.split(b" ")[1].decode()
            length = int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1)) if status != "100" else 0
            replies.append((status, data[:length]))
            data = data[length:]
        self.assertEqual([r[0] for r in replies], ["200", "200", "200", "403", "100", "200", "200"])
        titles = [[x["title"] for x in json.loads(body)["results"]] for status, body in replies
                  if status == "200" and body.startswith(b"{")]
        self.assertEqual([len(t) for t in titles], [3, 1, 1, 1])
        self.assertEqual(titles[1:], [["Oolong tea"], ["Coffee beans"], ["Black tea notes"]])
        self.assertIn(b"<OpenSearchDescription", replies[-1][1])


class ConnectionTest(ServeCase):
    def test_slow_head_gets_408_and_idle_keep_alive_closes(self):
        s = self.start()
        results = {}

        def closed_by_server(sock, start):
            """Reads until the server closes; gives (bytes, seconds since start)."""
            data = b""
            while True:
                chunk = sock.recv(65536)  # a socket.timeout here: never closed
                if not chunk:
                    return data, time.monotonic() - start
                data += chunk

        def slow_head():
            sock = socket.create_connection(("127.0.0.1", s.port), timeout=120)
            start = time.monotonic()
            sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n")
            results["slow"] = closed_by_server(sock, start)
            sock.close()

        def idle_keep_alive():
            sock = socket.create_connection(("127.0.0.1", s.port), timeout=120)
            sock.sendall(b"GET /opensearch.xml HTTP/1.1\r\nHost: localhost\r\n\r\n")
            results["idle"] = closed_by_server(sock, time.monotonic())
            sock.close()

        threads = [threading.Thread(target=slow_head), threading.Thread(target=idle_keep_alive)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        slow, cut = results["slow"]
        self.assertTrue(slow.startswith(b"HTTP/1.1 408 "), slow)
        data, took = results["idle"]
        self.assertTrue(data.startswith(b"HTTP/1.1 200 "))
        # Both are 5 s limits, started together: neither closes early, and the
        # idle one does not wait for a longer limit of its own.
        self.assertGreater(cut, 4.0)
        self.assertGreater(took, 4.0)
        self.assertLess(max(cut, took) / min(cut, took), 1.6, (cut, took))


class SignalTest(ServeCase):
    def test_sigterm_lets_an_open_request_finish(self):
        gate = threading.Event()  # the engine answers once the checks below are done
        self.addCleanup(gate.set)
        slow = self.fake({"/slow": html_route(LINKS_A, gate=gate)})
        s = self.start(engines=generic_engine("Slow", slow.base, "/slow", timeout=120))
        result = {}

        def search():
            result["r"] = request(s.port, "/search?q=tea")

        idle = socket.create_connection(("127.0.0.1", s.port))  # a keep-alive connection between requests
        idle.sendall(b"GET /opensearch.xml HTTP/1.1\r\nHost: localhost\r\n\r\n")
        idle.recv(65536)
        t = threading.Thread(target=search)
        t.start()
        wait_for(lambda: slow.requests)
        s.signal(signal.SIGTERM)
        wait_log(s, "^SIGTERM received; starting graceful shutdown$")
        # The listeners are closed at once: new connections are refused while
        # the open request still runs.
        def refused():
            try:
                socket.create_connection(("127.0.0.1", s.port), timeout=5).close()
                return False
            except OSError:
                return True
        self.assertTrue(wait_for(refused, timeout=60))
        idle.settimeout(5)
        self.assertEqual(idle.recv(100), b"")  # the idle connection is closed, not kept for 5 s
        idle.close()
        self.assertNotIn("r", result)
        gate.set()
        t.join(timeout=60)
        done = time.monotonic()
        self.assertEqual(result["r"].status, 200)
        self.assertIn(b"Alpha result one", result["r"].body)
        self.assertEqual(s.wait(timeout=60), 0)
        self.assertLess(time.monotonic() - done, GRACE / 3)  # it does not wait out the grace

    def test_sigint_stops_at_once(self):
        gate = threading.Event()  # the engine answers only after the server has gone
        slow = self.fake({"/slow": html_route(LINKS_A, gate=gate)})
        self.addCleanup(gate.set)  # before the fake server closes
        s = self.start(engines=generic_engine("Slow", slow.base, "/slow", timeout=120))
        t = threading.Thread(target=lambda: self.assertRaises(Exception, request, s.port, "/search?q=tea"))
        t.start()
        wait_for(lambda: slow.requests)
        t0 = time.monotonic()
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(timeout=60), 0)  # with the engine still silent
        self.assertLess(time.monotonic() - t0, GRACE / 3)  # nor did it wait out the grace
        self.assertIn("SIGINT received; starting forced shutdown", messages(s))
        t.join()

    def test_sighup_during_start_up_does_not_end_the_server(self):
        self.home.write_config(f'db_path = "{self.db}"\n')
        s = harness.Serve(self.home, wait=False)
        self.addCleanup(s.stop)
        self.assertTrue(wait_log(s, "^Starting server on "))
        s.signal(signal.SIGHUP)
        self.assertTrue(wait_log(s, "^Reloaded 0 engines from config$"))
        s.wait_ready()
        self.assertEqual(request(s.port, "/").status, 200)

    def test_sighup_without_config_reads_the_default_file_again(self):
        a = self.fake({"/a": html_route(LINKS_A)})
        b = self.fake({"/b": html_route(LINKS_B)})
        s = self.start(engines=generic_engine("Engine A", a.base, "/a"))
        with open(self.config_path, "a", encoding="utf-8") as f:
            f.write("\n" + generic_engine("Engine B", b.base, "/b"))
        s.signal(signal.SIGHUP)
        self.assertTrue(wait_log(s, r"^Reloaded 2 engines from config$"))
        self.assertEqual(request(s.port, "/search?q=tea").status, 200)
        self.assertEqual((len(a.requests), len(b.requests)), (1, 1))

    def test_sighup_reloads_engines_only(self):
        a = self.fake({"/a": html_route(LINKS_A)})
        b = self.fake({"/b": html_route(LINKS_B)})
        path = os.path.join(self.home.root, "my config.toml")
        s = self.start(engines=generic_engine("Engine A", a.base, "/a"), web="page_size = 2", config_path=path)
        with open(path, "a", encoding="utf-8") as f:
            f.write("\n" + generic_engine("Engine B", b.base, "/b"))
        s.signal(signal.SIGHUP)
        self.assertTrue(wait_log(s, r"^Reloaded 2 engines from config$"))
        msgs = messages(s)
        # Lines of other threads (the [::1] listener's start) may come between the two.
        self.assertIn("SIGHUP received, reloading engines from config",
                      msgs[:msgs.index("Reloaded 2 engines from config")])
        r = request(s.port, "/search?q=tea")
        self.assertEqual(r.status, 200)
        self.assertEqual(len(b.requests), 1)
        # The shortcut table is the start-up one: "@engine-b" is plain text.
        request(s.port, "/search?q=%40engine-b%20tea&js=true")
        self.assertTrue(wait_log(s, '^search request: query="@engine-b tea" page=1$'))
        # A broken file reloads as no engines at all.
        with open(path, "w", encoding="utf-8") as f:
            f.write("[web\n")
        s.signal(signal.SIGHUP)
        self.assertTrue(wait_log(s, r"^Reloaded 0 engines from config$"))
        request(s.port, "/search?q=tea")
        self.assertTrue(wait_log(s, "^search completed: 2 bookmark results, 0 external providers"))
        self.assertEqual(s.proc.poll(), None)


    def test_sighup_with_a_deeply_nested_file_keeps_serving(self):
        a = self.fake({"/a": html_route(LINKS_A)})
        path = os.path.join(self.home.root, "my config.toml")
        good = config_text(self.db, generic_engine("Engine A", a.base, "/a"))
        s = self.start(engines=generic_engine("Engine A", a.base, "/a"), config_path=path)
        deep_files = ["x" + ".a" * 200000 + " = 1\n", "[x" + ".a" * 200000 + "]\n", "e = " + "[{b = " * 200 + "\n"]
        for i, deep in enumerate(deep_files, 1):
            with open(path, "w", encoding="utf-8") as f:
                f.write(deep)
            s.signal(signal.SIGHUP)
            # Like any broken file: the warning, then the defaults (no engines).
            self.assertTrue(wait_for(lambda: messages(s).count("Reloaded 0 engines from config") == i))
            self.assertTrue(wait_for(lambda: "".join(s.err).count("nested more than 128 levels deep") == i))
            self.assertEqual(request(s.port, "/").status, 200)
            with open(path, "w", encoding="utf-8") as f:
                f.write(good)
            s.signal(signal.SIGHUP)
            self.assertTrue(wait_for(lambda: messages(s).count("Reloaded 1 engines from config") == i))
        self.assertEqual(request(s.port, "/search?q=tea").status, 200)
        self.assertEqual(len(a.requests), 1)
        self.assertEqual(s.proc.poll(), None)

if __name__ == "__main__":
    unittest.main()
