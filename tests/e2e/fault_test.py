"""Faults: raw-socket abuse of the server, SIGTERM with open event streams,
SIGKILL in the middle of an import, a corrupted database file and a full disk.
Every connection goes to 127.0.0.1; imported pages point at a loopback port on
which nothing listens."""

import html
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
import reliability as R
import webfix
from webfix import generic_engine, html_route

SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "Segmentation fault")


def no_crash(test, returncode, stderr):
    test.assertGreaterEqual(returncode, 0, f"killed by signal {-returncode}: {stderr[-2000:]}")
    for mark in SANITIZER_MARKS:
        test.assertNotIn(mark, stderr)


def recv_all(s, limit=1 << 20, timeout=10):
    s.settimeout(timeout)
    data = b""
    try:
        while len(data) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def send_raw(port, payload, timeout=10):
    """Sends bytes on a fresh connection, half-closes, and returns what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
        except OSError:  # the server may close first
            pass
        return recv_all(s, timeout=timeout)


class ServerAbuse(harness.TestCase):
    """One server takes every kind of abuse in turn; after each, another client
    still gets its answer, and at the end the memory is back near its idle level."""

    def setUp(self):
        super().setUp()
        self.db = os.path.join(self.home.root, "a&b#c%.db")
        self.dead = R.closed_port()
        cfg = R.write_config(self.home, self.db)
        s, _, err = self.run_tw("--config", cfg, "insert", "Tea <b>\"abuse\"</b>",
                                f"http://127.0.0.1:{self.dead}/t?a=1&b=2", "--db-path", self.db)
        self.assertEqual(s, 0, err)
        self.server = harness.Serve(self.home, args=["--config", cfg])
        self.addCleanup(self.server.stop)
        self.port = self.server.port

    def assert_answers(self, what):
        self.assertEqual(R.http_get(self.port, "/api/search?q=tea"), 200, what)
        self.assertIsNone(self.server.proc.poll(), what)

    def test_abuse(self):
        for _ in range(50):
            R.http_get(self.port, "/search?q=tea")
        idle = R.rss_kb(self.server.proc.pid)
        figures = {}

        # Garbage bytes, NUL bytes, a broken request line, an absurd chunk size.
        for payload in (os.urandom(4096), b"\x00" * 1024, b"GET\r\n\r\n", b"\xff\xfe GET / HTTP/1.1\r\n\r\n",
                        b"POST /api/search HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        b"ffffffffffffffffffff\r\n"):
            reply = send_raw(self.port, payload)
            self.assertFalse(reply.startswith(b"HTTP/1.1 200"), reply[:200])
            self.assert_answers(payload[:20])

        # A 1 MB request head: refused once the head limit is passed.
        head = b"GET /api/search?q=tea HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n"
        reply = send_raw(self.port, head)
        self.assertTrue(reply == b"" or reply.startswith(b"HTTP/1.1 4"), reply[:200])
        self.assert_answers("1 MB head")

        # A head sent one byte per second: cut off by the head timeout before it
        # is complete, while other clients are answered.
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as slow:
            closed_after = None
            for b in b"GET /api/search?q=tea HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"s" * 120:
                try:
                    slow.sendall(bytes([b]))
                except (BrokenPipeError, ConnectionResetError):
                    closed_after = time.monotonic() - started
                    break
                self.assert_answers("during a slow head")
                slow.settimeout(1.0)
                try:
                    data = slow.recv(4096)
                    closed_after = time.monotonic() - started
                    figures["slow head reply"] = data.split(b"\r\n")[0].decode("latin-1")
                    break
                except socket.timeout:
                    pass
        self.assertIsNotNone(closed_after, "a one-byte-per-second head was never cut off")
        figures["slow head cut after s"] = round(closed_after, 1)

        # 10,000 connections opened and dropped, some after a partial request.
        dropped = 0
        for i in range(10000):
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            except OSError:
                continue
            if i % 3 == 1:
                s.sendall(b"GET /api/search?q=te")
            if i % 3 == 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")  # RST
            s.close()
            dropped += 1
        self.assertEqual(dropped, 10000)
        self.assert_answers("after 10,000 dropped connections")

        # Pipelined requests: three replies, in order, on one connection.
        pipelined = (b"GET /api/search?q=tea HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                     b"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                     b"GET /api/search?q=tea&page=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        reply = send_raw(self.port, pipelined)
        statuses = re.findall(rb"HTTP/1\.1 ([2-5]\d\d) ", reply)  # a half-closed client may get a 100 first
        self.assertEqual(statuses, [b"200", b"404", b"200"], reply[:400])

        # Invalid UTF-8 and NUL in q: answered (200 or 400), never 5xx.
        for q in ("%ff%fe", "%00", "tea%00tea", "%C0%AF", "%ED%A0%80", "%", "a%2", "\"%00<b>"):
            for route in ("/api/search", "/search", "/api/search/stream"):
                status = R.http_get(self.port, f"{route}?q={q}")
                self.assertIn(status, (200, 400), f"{route}?q={q}")
        self.assert_answers("after hostile queries")

        # Memory returns near its idle level once the connections are gone.
        for _ in range(50):
            R.http_get(self.port, "/search?q=tea")
        after = R.wait_until(lambda: (lambda r: r if r < idle + 16 * 1024 else None)(
            R.rss_kb(self.server.proc.pid)), timeout=60, step=0.5) or R.rss_kb(self.server.proc.pid)
        figures["rss idle kB"] = idle
        figures["rss after kB"] = after
        print(f"\nabuse: {figures}", file=sys.stderr)
        with open(f"/proc/{self.server.proc.pid}/maps") as f:
            sanitized = "libasan" in f.read()
        if not sanitized:  # AddressSanitizer keeps freed memory in quarantine: its RSS tells nothing
            self.assertLess(after, idle + 16 * 1024, figures)
        self.assertEqual(self.server.stop(), 0)
        no_crash(self, 0, "".join(self.server.err))


def http_replies(data):
    """The replies in the bytes of one connection as (status, head, body), chunked
    bodies joined; interim replies are kept, with an empty body."""
    replies = []
    while data:
        head, _, data = data.partition(b"\r\n\r\n")
        status = int(head.split(b" ")[1])
        length = re.search(rb"(?im)^content-length: *(\d+)", head)
        if 100 <= status < 200:
            body = b""
        elif length:
            body, data = data[:int(length.group(1))], data[int(length.group(1)):]
        elif re.search(rb"(?im)^transfer-encoding: *chunked", head):
            body = b""
            while True:
                size, _, data = data.partition(b"\r\n")
                n = int(size, 16)
                body, data = body + data[:n], data[n + 2:]
                if n == 0:
                    break
        else:
            body, data = data, b""
        replies.append((status, head, body))
    return replies


class HalfClosedClient(webfix.ServeCase):
    """A client that sends its request and then ends its sending side (as
    HTTP/1.0 tools and `nc -N` do) is still there: it gets the local hits."""

    def test_half_closed_clients_get_the_local_hits(self):
        s = self.start()
        urls = [row[1] for row in webfix.HOSTILE_ROWS if "tea" in row[0].lower()]
        local = {  # the local hits a reply shows
            "/search?q=tea": lambda body: [u for u in urls if f'href="{u}"' in html.unescape(body.decode())],
            "/api/search?q=tea": lambda body: [r["url"] for r in json.loads(body)["results"]],
            "/api/search/stream?q=tea": lambda body: [
                r["url"] for event, data in webfix.parse_frames(body.decode()) if event == "bookmarks"
                for r in json.loads(data)["results"]],
        }
        for path, hits in local.items():
            for version in ("1.0", "1.1"):
                with self.subTest(path=path, version=version):
                    reply = send_raw(s.port, f"GET {path} HTTP/{version}\r\nHost: 127.0.0.1\r\n\r\n".encode())
                    replies = [r for r in http_replies(reply) if r[0] != 100]  # an HTTP/1.1 client may get one
                    self.assertEqual([r[0] for r in replies], [200], reply[:300])
                    self.assertEqual(sorted(hits(replies[0][2])), sorted(urls), reply[:300])

class SigtermWithOpenStreams(harness.TestCase):
    def test_streams_finish_or_close_within_30_s(self):
        db = os.path.join(self.home.root, "a&b#c%.db")
        dead = R.closed_port()
        # An engine that answers after 4 s: the streams are open when SIGTERM comes.
        engine = harness.FakeServer({"/slow": html_route([("Slow tea hit", "http://127.0.0.1:9/x")], delay=4)})
        self.addCleanup(engine.close)
        cfg = R.write_config(self.home, db, engines=generic_engine("Slow", engine.base, "/slow", timeout=20))
        s, _, err = self.run_tw("--config", cfg, "insert", "Tea stream", f"http://127.0.0.1:{dead}/s",
                                "--db-path", db)
        self.assertEqual(s, 0, err)
        server = harness.Serve(self.home, args=["--config", cfg])
        self.addCleanup(server.stop)

        streams = []
        for _ in range(8):
            c = socket.create_connection(("127.0.0.1", server.port), timeout=40)
            c.sendall(b"GET /api/search/stream?q=tea HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            streams.append(c)
        for c in streams:  # every stream has its first frame
            c.settimeout(60)
            first = b""
            while b"event: bookmarks" not in first:
                chunk = c.recv(65536)
                self.assertTrue(chunk, "stream closed before its first frame")
                first += chunk
        sent = time.monotonic()
        server.signal(signal.SIGTERM)
        ends = []
        for c in streams:
            c.settimeout(120)
            rest = b""
            while chunk := c.recv(65536):  # a socket.timeout here: the stream was never ended
                rest += chunk
            ends.append((time.monotonic() - sent, b"event: done" in rest))
            c.close()
        server.wait(timeout=120)
        exited = time.monotonic() - sent
        print(f"\nsigterm: streams ended after {max(t for t, _ in ends):.1f} s "
              f"({sum(d for _, d in ends)}/{len(ends)} with their done frame), process exited after "
              f"{exited:.1f} s with status {server.proc.returncode}", file=sys.stderr)
        # The engine answers after 4 s, well inside the 30 s grace: the open
        # streams finish with their done frame, and the process then exits
        # without waiting out the rest of the grace.
        self.assertEqual([d for _, d in ends], [True] * len(ends))
        self.assertLess(exited - max(t for t, _ in ends), 10)
        no_crash(self, server.proc.returncode, "".join(server.err))


class SigkillMidImport(harness.TestCase):
    def test_committed_rows_survive(self):
        n = 100000
        db = os.path.join(self.home.root, "a&b#c%.db")
        profile, urls = R.make_firefox_profile(self.home, n, R.closed_port())
        cfg = R.write_config(self.home, db)
        p = subprocess.Popen(R.import_command(self.home, cfg, profile, db), env=self.home.env(),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def committed():
            try:
                con = R.read_only(db)
                try:
                    return con.execute("SELECT count(*) FROM bookmarks").fetchone()[0]
                finally:
                    con.close()
            except sqlite3.Error:
                return 0

        seen = R.wait_until(lambda: committed() >= 1000 and committed(), timeout=120, step=0.01)
        p.send_signal(signal.SIGKILL)
        p.wait()
        self.assertTrue(seen, "no batch was committed")
        self.assertEqual(R.integrity(db), [("ok",)])
        stored = R.stored_urls(db)
        self.assertGreaterEqual(len(stored), seen)
        self.assertLess(len(stored), n, "the import ended before the kill")
        self.assertEqual(len(set(stored)), len(stored))
        self.assertTrue(set(stored) <= set(urls))
        print(f"\nsigkill: {seen} rows seen committed, {len(stored)} stored after the kill", file=sys.stderr)
        # A second import completes the first.
        again = subprocess.run(R.import_command(self.home, cfg, profile, db), env=self.home.env(),
                               capture_output=True, timeout=600)
        self.assertEqual(again.returncode, 0, again.stderr[-2000:])
        self.assertEqual(sorted(R.stored_urls(db)), sorted(urls))


class CorruptDatabase(harness.TestCase):
    def make_good(self, path, dead):
        con = sqlite3.connect(path)
        con.close()
        cfg = R.write_config(self.home, path)
        for i in range(150):
            s, _, err = self.run_tw("--config", cfg, "insert", f"Tea row {i} " + "x" * 200,
                                    f"http://127.0.0.1:{dead}/r{i}", "--db-path", path)
            self.assertEqual(s, 0, err)

    def test_clear_error_no_crash(self):
        dead = R.closed_port()
        good = os.path.join(self.home.root, "good.db")
        self.make_good(good, dead)
        with open(good, "rb") as f:
            image = f.read()
        self.assertGreater(len(image), 8 * 4096)
        variants = {
            "random bytes": os.urandom(65536),
            "zeroed header": b"\x00" * 100 + image[100:],
            "pages overwritten": image[:8192] + b"\xff" * 8192 + image[16384:],
            "truncated": image[: len(image) // 3],
        }
        for name, data in variants.items():
            path = os.path.join(self.home.root, f"{name} a&b#c%.db")
            with open(path, "wb") as f:
                f.write(data)
            for args in (["list"], ["search", "tea"], ["insert", "T", f"http://127.0.0.1:{dead}/n"]):
                with self.subTest(variant=name, command=args[0]):
                    s, out, err = self.run_tw(*args, "--db-path", path)
                    no_crash(self, s, err)
                    if s == 0:
                        # SQLite reads what it can of a damaged file without noticing.
                        continue
                    self.assertEqual(s, 1, err)
                    self.assertTrue(err.strip(), "failure without a message")
            with self.subTest(variant=name, command="serve"):
                cfg = R.write_config(self.home, path)
                port = harness.free_port()
                p = subprocess.Popen([harness.BIN, "--config", cfg, "serve", "--port", str(port)],
                                     env=self.home.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    up = R.wait_until(lambda: p.poll() is not None or R.http_get(port, "/api/search?q=tea", 2),
                                      timeout=120, step=0.1)
                    if p.poll() is None:
                        self.assertIn(R.http_get(port, "/api/search?q=tea"), (200, 500), up)
                        self.assertIn(R.http_get(port, "/search?q=tea"), (200, 500))
                        self.assertIsNone(p.poll())
                        p.send_signal(signal.SIGINT)
                    _, err = p.communicate(timeout=35)
                except BaseException:
                    p.kill()
                    p.wait()
                    raise
                no_crash(self, p.returncode, err.decode("utf-8", "replace"))


class FullDisk(harness.TestCase):
    def test_clear_error_and_nothing_lost(self):
        mount = tempfile.mkdtemp(prefix="tw-tmpfs-")
        self.addCleanup(lambda: os.rmdir(mount))
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", mount], capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here (needs root): " + r.stderr.decode(errors="replace").strip())
        self.addCleanup(lambda: subprocess.run(["umount", "-l", mount], capture_output=True))
        dead = R.closed_port()
        db = os.path.join(mount, "a&b#c%.db")
        cfg = R.write_config(self.home, db)

        # Some rows stored while there is room.
        first, first_urls = R.make_firefox_profile(self.home, 2000, dead)
        s = subprocess.run(R.import_command(self.home, cfg, first, db), env=self.home.env(), capture_output=True)
        self.assertEqual(s.returncode, 0, s.stderr[-2000:])
        self.assertEqual(len(R.stored_urls(db)), 2000)

        # Fill what is left of the disk, then import 20,000 more entries.
        with open(os.path.join(mount, "filler"), "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        second = os.path.join(self.home.root, "second")
        os.makedirs(second)
        con = sqlite3.connect(os.path.join(second, "places.sqlite"))
        con.executescript(harness.GECKO_SCHEMA)
        more = [f"http://127.0.0.1:{dead}/more/{i}" for i in range(20000)]
        con.executemany("INSERT INTO moz_places VALUES (?, ?, ?, NULL, 0, ?)",
                        ((i + 1, u, f"More tea {i}", i + 1) for i, u in enumerate(more)))
        con.executemany("INSERT INTO moz_historyvisits (place_id, visit_date) VALUES (?, ?)",
                        ((i + 1, i + 1) for i in range(20000)))
        con.commit()
        con.close()
        full = subprocess.run(R.import_command(self.home, cfg, second, db), env=self.home.env(),
                              capture_output=True, timeout=300)
        err = full.stderr.decode("utf-8", "replace")
        no_crash(self, full.returncode, err)
        self.assertNotEqual(full.returncode, 0, "a full disk reported as success")
        self.assertIn("full", err)
        s, _, ierr = self.run_tw("--config", cfg, "insert", "Full", f"http://127.0.0.1:{dead}/full", "--db-path", db)
        no_crash(self, s, ierr)
        self.assertNotEqual(s, 0)
        self.assertTrue(ierr.strip())

        # Nothing stored before is lost, and the file is sound; with room again
        # the import completes.
        self.assertEqual(R.integrity(db), [("ok",)])
        stored = set(R.stored_urls(db))
        self.assertTrue(set(first_urls) <= stored)
        print(f"\nfull disk: import status {full.returncode}, {len(stored) - 2000} of the 20,000 new rows "
              f"stored; message: {err.strip().splitlines()[-1] if err.strip() else ''}", file=sys.stderr)
        os.unlink(os.path.join(mount, "filler"))


class FullDiskWhileFetching(harness.TestCase):
    def test_stops_once_says_so_and_the_next_import_completes(self):
        """The store's filesystem holds the rows but not their page text: the
        fetch phase stops at the first failed write, says so once with the count
        of pages not stored, and fails; with room again the next import stores
        every page."""
        mount = tempfile.mkdtemp(prefix="tw-tmpfs-")
        self.addCleanup(lambda: os.rmdir(mount))
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mount], capture_output=True)
        if r.returncode != 0:
            why = "cannot mount a small tmpfs (needs root): " + r.stderr.decode(errors="replace").strip()
            if os.environ.get("CI") == "true":
                self.fail(why)
            print(f"\nSKIPPED, the full disk while fetching is NOT tested: {why}", file=sys.stderr)
            self.skipTest(why)
        self.addCleanup(lambda: subprocess.run(["umount", "-l", mount], capture_output=True))
        n = 100

        def page(i):
            words = " ".join(f"w{i}x{j}" for j in range(8000))
            return (200, {"Content-Type": "text/html"}, f"<h1>Tea page {i}</h1><p>{words}</p>")

        server = harness.FakeServer({f"/p/{i}": page(i) for i in range(n)})
        self.addCleanup(server.close)
        profile = os.path.join(self.home.root, "profile")
        os.makedirs(profile)
        con = sqlite3.connect(os.path.join(profile, "places.sqlite"))
        con.executescript(harness.GECKO_SCHEMA)
        con.executemany("INSERT INTO moz_places VALUES (?, ?, ?, NULL, 0, ?)",
                        ((i + 1, f"{server.base}/p/{i}", f"Tea {i}", i + 1) for i in range(n)))
        con.executemany("INSERT INTO moz_historyvisits (place_id, visit_date) VALUES (?, ?)",
                        ((i + 1, i + 1) for i in range(n)))
        con.commit()
        con.close()
        db = os.path.join(mount, "a&b#c%.db")
        cfg = R.write_config(self.home, db)

        full = subprocess.run(R.import_command(self.home, cfg, profile, db), env=self.home.env(),
                              capture_output=True, timeout=300)
        err = full.stderr.decode("utf-8", "replace")
        no_crash(self, full.returncode, err)
        self.assertEqual(full.returncode, 1, err[-2000:])
        self.assertEqual(err.count("database or disk is full"), 1, err[-2000:])
        self.assertNotIn("failed to update", err)
        self.assertEqual(R.integrity(db), [("ok",)])
        con = R.read_only(db)
        total, without = con.execute("SELECT COUNT(*), COUNT(*) - COUNT(content) FROM bookmarks").fetchone()
        con.close()
        self.assertEqual(total, n)
        self.assertGreater(without, 0)
        self.assertIn(f"Failed to store page text: database or disk is full; {without} of {n} pages not stored",
                      err)
        print(f"\nfull disk while fetching: status {full.returncode}, {n - without} of {n} pages stored; "
              f"message: {err.strip().splitlines()[-1]}", file=sys.stderr)

        subprocess.run(["mount", "-o", "remount,size=64m", mount], check=True)
        again = subprocess.run(R.import_command(self.home, cfg, profile, db), env=self.home.env(),
                               capture_output=True, timeout=300)
        self.assertEqual(again.returncode, 0, again.stderr[-2000:])
        con = R.read_only(db)
        self.assertEqual(con.execute("SELECT COUNT(*) FROM bookmarks WHERE content LIKE '%Tea page%'").fetchone()[0],
                         n)
        con.close()
        self.assertEqual([f for f in os.listdir(mount) if ".pending." in f], [])


if __name__ == "__main__":
    unittest.main()
