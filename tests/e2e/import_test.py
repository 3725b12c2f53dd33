"""tarnwick import against fixture profiles built under a temporary HOME."""

import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness

def make_places(path, bookmarks=(), history=()):
    """bookmarks: (url, title); history: (url, title, visits)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    db = sqlite3.connect(path)
    db.executescript(harness.GECKO_SCHEMA)
    pid = 0
    for url, title in bookmarks:
        pid += 1
        db.execute("INSERT INTO moz_places VALUES (?, ?, ?, NULL, 0, NULL)", (pid, url, title))
        db.execute("INSERT INTO moz_bookmarks VALUES (?, 1, ?, 0, NULL, 1000000)", (pid, pid))
    for url, title, visits in history:
        pid += 1
        db.execute("INSERT INTO moz_places VALUES (?, ?, ?, NULL, 0, ?)", (pid, url, title, pid * 1000000))
        for v in range(visits):
            db.execute("INSERT INTO moz_historyvisits (place_id, visit_date) VALUES (?, ?)", (pid, v))
    db.commit()
    db.close()


def make_many_places(path, n, bookmarks):
    """n places on loopback port 9, each bookmarked (bookmarks) or visited once."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    db = sqlite3.connect(path)
    db.executescript(harness.GECKO_SCHEMA)
    db.executemany("INSERT INTO moz_places VALUES (?, ?, ?, NULL, 0, ?)",
                   ((i, f"http://127.0.0.1:9/page/{i}", f"page {i}", i) for i in range(1, n + 1)))
    if bookmarks:
        db.executemany("INSERT INTO moz_bookmarks VALUES (?, 1, ?, 0, NULL, 1000000)", ((i, i) for i in range(1, n + 1)))
    else:
        db.executemany("INSERT INTO moz_historyvisits (place_id, visit_date) VALUES (?, ?)",
                       ((i, i) for i in range(1, n + 1)))
    db.commit()
    db.close()


def rows(db_path):
    db = sqlite3.connect(db_path)
    try:
        return db.execute("SELECT title, url, source, content FROM bookmarks ORDER BY rowid").fetchall()
    finally:
        db.close()



def row_count(db, where="1"):
    """Rows in the bookmark table (those matching `where`), 0 while the file or
    table is not there yet."""
    if not os.path.exists(db):
        return 0
    try:
        c = sqlite3.connect(db, timeout=5)
        try:
            return c.execute(f"SELECT COUNT(*) FROM bookmarks WHERE {where}").fetchone()[0]
        finally:
            c.close()
    except sqlite3.Error:
        return 0

class Import(harness.TestCase):
    def setUp(self):
        super().setUp()
        self.db = os.path.join(self.home.root, "a&b#c%.db")

    def imp(self, *args, **kw):
        return self.run_tw("import", *args, "--db-path", self.db, **kw)

    def test_argument_and_profile_errors(self):
        cases = [
            (("bookmarks", "Chrome"), 1, "Unknown browser source: 'Chrome'. Supported: firefox, zen, chrome, chromium\n"),
            (("bookmarks", "firefox"), 1, "No Firefox profile found. Specify --profile.\n"),
            (("history", "zen"), 1, "No Zen profile found. Specify --profile.\n"),
            (("all", "chromium"), 1, "No Chrome/Chromium profile found. Specify --profile.\n"),
        ]
        for args, status, err in cases:
            with self.subTest(args=args):
                s, out, e = self.imp(*args)
                self.assertEqual((s, out, e), (status, "", err))

    def test_one_profile_inserts_normalised_urls(self):
        # Only loopback and .invalid hosts: nothing leaves the machine. Port 9 refuses.
        cfg = self.home.write_config('exclude_urls = ["excluded.invalid"]\n')
        profile = os.path.join(self.home.home, ".mozilla/firefox/ab.default")
        make_places(os.path.join(profile, "places.sqlite"),
                    bookmarks=[("HTTP://LocalHost:9/a#one", "A <b>\"quoted\""),
                               ("http://localhost:9/a#two", "A again"),
                               ("http://excluded.invalid/x", "excluded"),
                               ("not a url", "broken")],
                    history=[("http://127.0.0.1:9/org", "Org", 3)])
        s, out, err = self.run_tw("--config", cfg, "import", "all", "firefox", "--db-path", self.db)
        self.assertEqual(s, 0, err)
        self.assertEqual(out, f'Using Firefox profile: "{profile}"\n')
        got = rows(self.db)
        self.assertEqual([(t, u, src) for t, u, src, _ in got],
                         [("A <b>\"quoted\"", "http://localhost:9/a", "bookmark"),
                          ("Org", "http://127.0.0.1:9/org", "history")])
        self.assertNotIn("excluded.invalid", err)
        # A second run finds everything there already and starts no worker.
        s, out, err = self.run_tw("--config", cfg, "import", "all", "firefox", "--db-path", self.db)
        self.assertEqual(s, 0, err)
        self.assertEqual(err, "")
        self.assertEqual(len(rows(self.db)), 2)

    def test_default_exclusion_skips_loopback(self):
        profile = os.path.join(self.home.home, ".mozilla/firefox/ab.default")
        make_places(os.path.join(profile, "places.sqlite"),
                    bookmarks=[("http://127.0.0.1:9/x", "loop"), ("http://[::1]:9/y", "loop6")])
        s, out, err = self.imp("bookmarks", "firefox")
        self.assertEqual((s, err), (0, ""))
        self.assertEqual(rows(self.db), [])

    def test_summary_on_a_terminal(self):
        cfg = self.home.write_config("exclude_urls = []\n")
        profile = os.path.join(self.home.home, ".zen/p")
        make_places(os.path.join(profile, "places.sqlite"),
                    bookmarks=[("http://127.0.0.1:9/a", "a"), ("http://127.0.0.1:9/a#x", "dup"),
                               ("::", "invalid")])
        s, out = harness.run_pty(["--config", cfg, "import", "bookmarks", "zen", "--db-path", self.db],
                                 self.home)
        self.assertEqual(s, 0, out)
        self.assertIn("✔ 1 imported, ✘ 1 skipped, ⚠ 1 invalid", out)
        self.assertIn("[00:00:0", out)
        # Nothing to fetch on the second run: the summary is drawn once.
        s, out = harness.run_pty(["--config", cfg, "import", "bookmarks", "zen", "--db-path", self.db],
                                 self.home)
        self.assertEqual(s, 0, out)
        self.assertEqual(out.count("✔ 0 imported, ✘ 2 skipped, ⚠ 1 invalid"), 1, out)

    def test_fetch_phase_stores_content_and_honours_robots(self):
        server = harness.FakeServer({
            "/robots.txt": (200, {"Content-Type": "text/plain"}, "User-agent: *\nDisallow: /private\n"),
            "/page": (200, {"Content-Type": "text/html"},
                      "<html><head><title>t</title></head><body><h1>Hello tarn</h1><p>Some <b>bold</b> text.</p></body></html>"),
            "/private": (200, {"Content-Type": "text/html"}, "<p>secret</p>"),
        })
        self.addCleanup(server.close)
        cfg = self.home.write_config("exclude_urls = []\n")
        profile = os.path.join(self.home.home, ".zen/p")
        secret = server.base.replace("http://", "http://ann:s3cret@") + "/page?with=password"
        make_places(os.path.join(profile, "places.sqlite"),
                    bookmarks=[(server.base + "/page", "Page"), (server.base + "/private", "Private"),
                               (secret, "Secret")])
        s, out, err = self.run_tw("--config", cfg, "import", "bookmarks", "zen", "--db-path", self.db)
        self.assertEqual(s, 0, err)
        got = {u: c for _, u, _, c in rows(self.db)}
        self.assertIn("Hello tarn", got[server.base + "/page"] or "")
        self.assertIsNone(got[server.base + "/private"])
        self.assertIn("[importer-", err)
        self.assertIn("blocked by robots.txt", err)
        self.assertIn("→ " + server.base + "/page", err)
        self.assertIn("  ✓ tags: none", err)
        self.assertIn("→ http://ann:***@127.0.0.1:", err)
        self.assertNotIn("s3cret", err)
        self.assertEqual([r["path"] for r in server.requests].count("/robots.txt") >= 1, True)
        self.assertNotIn("/private", [r["path"] for r in server.requests])

    def test_configured_tagging_warns_once_per_fetched_page(self):
        page = (200, {"Content-Type": "text/html"}, "<p>tarn</p>")
        server = harness.FakeServer({"/a": page, "/b": page})
        self.addCleanup(server.close)
        profile = os.path.join(self.home.home, ".zen/p")
        make_places(os.path.join(profile, "places.sqlite"),
                    bookmarks=[(server.base + "/a", "A"), (server.base + "/b", "B")])
        warning = "Warning: tagging is enabled in config but this build does not support it ("
        for tagging, warnings in (("", 0), ("[tagging]\nenabled = true\n", 2)):
            with self.subTest(tagging=tagging):
                db = os.path.join(self.home.root, f"tagging {warnings}.db")
                cfg = self.home.write_config("exclude_urls = []\n" + tagging)
                s, out, err = self.run_tw("--config", cfg, "import", "bookmarks", "zen", "--db-path", db)
                self.assertEqual(s, 0, err)
                self.assertEqual(err.count(warning), warnings, err)
                self.assertEqual(err.count("  ✓ tags: none"), 2, err)

    def test_prompt_answers_through_a_terminal(self):
        root = os.path.join(self.home.home, ".mozilla/firefox")
        for i in range(1, 5):
            make_places(os.path.join(root, f"p{i}", "places.sqlite"),
                        bookmarks=[(f"http://127.0.0.1:9/p{i}", f"P{i}")])
        cfg = self.home.write_config("exclude_urls = []\n")
        listing = sorted(os.listdir(root))
        self.assertEqual(len(listing), 4)
        cases = [
            ("all", 0, 4, None),
            ("1 , 3", 0, 2, None),
            ("0,5", 1, 0, "No valid profiles selected."),
            ("+2", 0, 1, None),
            ("-1", 1, 0, "No valid profiles selected."),
            ("2,2", 0, 1, "✔ 1 imported, ✘ 1 skipped, ⚠ 0 invalid"),
            ("", 1, 0, "No profiles selected."),
        ]
        for answer, status, n, text in cases:
            with self.subTest(answer=answer):
                if os.path.exists(self.db):
                    os.remove(self.db)
                s, out = harness.run_pty(["--config", cfg, "import", "bookmarks", "firefox", "--db-path",
                                          self.db], self.home, answer=answer)
                self.assertEqual(s, status, out)
                self.assertIn("Found 4 Firefox profiles:\r\n  1. \"", out)
                self.assertIn("\r\n\r\nEnter numbers (comma-separated) or 'all': ", out)
                if text:
                    self.assertIn(text, out)
                self.assertEqual(len(rows(self.db)) if os.path.exists(self.db) else 0, n)

    def test_prompt_answer_from_a_pipe_is_bounded(self):
        root = os.path.join(self.home.home, ".mozilla/firefox")
        for i in (1, 2):
            make_places(os.path.join(root, f"p{i}", "places.sqlite"),
                        bookmarks=[(f"http://127.0.0.1:9/p{i}", f"P{i}")])
        cfg = self.home.write_config("exclude_urls = []\n")  # stored, and not fetched: nothing listens there
        argv = ["--config", cfg, "import", "bookmarks", "firefox", "--db-path", self.db]
        cases = [
            (b"2", 0, None, 1),  # no line end: the end of input ends the answer
            (b"1,2\n", 0, None, 2),
            (b"1" * 65536 + b"\n", 1, "No valid profiles selected.\n", 0),
            (b"1" * 65537 + b"\n", 1, "Error: the answer is longer than 64 KiB\n", 0),
        ]
        for answer, status, err, n in cases:
            with self.subTest(size=len(answer)):
                if os.path.exists(self.db):
                    os.remove(self.db)
                s, out, e = harness.run(argv, self.home, input=answer)
                self.assertEqual(s, status, e)
                self.assertIn("Enter numbers (comma-separated) or 'all': ", out)
                if err is not None:
                    self.assertEqual(e, err)
                self.assertEqual(len(rows(self.db)) if os.path.exists(self.db) else 0, n)

    def test_interrupt_keeps_inserted_rows(self):
        cfg = self.home.write_config("exclude_urls = []\n")
        profile = os.path.join(self.home.home, ".zen/big")
        n = 300000
        make_many_places(os.path.join(profile, "places.sqlite"), n, bookmarks=True)
        p = subprocess.Popen([harness.BIN, "--config", cfg, "import", "bookmarks", "zen", "--db-path", self.db],
                             env=self.home.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Interrupt once the first batches are committed, well before the pass ends.
        def committed():
            return row_count(self.db)
        self.assertTrue(harness.wait_for(committed, timeout=120, step=0.05) or p.poll() is not None)
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=30)
        self.assertEqual(p.returncode, -signal.SIGINT)
        c = sqlite3.connect(self.db)
        self.assertEqual(c.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        stored = c.execute("SELECT COUNT(*), COUNT(DISTINCT url) FROM bookmarks").fetchone()
        c.close()
        self.assertGreater(stored[0], 0)
        self.assertLess(stored[0], n)
        self.assertEqual(stored[0], stored[1])

    def test_simultaneous_imports_store_each_url_once(self):
        """Three imports of one profile at once: the existence checks run inside
        each batch's write transaction, so no URL is stored twice."""
        cfg = self.home.write_config("exclude_urls = []\n")  # stored; port 9 refuses their fetch at once
        profile = os.path.join(self.home.home, ".zen/shared")
        n = 10000
        make_many_places(os.path.join(profile, "places.sqlite"), n, bookmarks=False)
        self.assertEqual(self.run_tw("--config", cfg, "list", "--db-path", self.db)[0], 0)  # creates the store
        argv = [harness.BIN, "--config", cfg, "import", "history", "zen", "--profile", profile, "--db-path", self.db]
        procs = [subprocess.Popen(argv, env=self.home.env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                 for _ in range(3)]
        for p in procs:
            _, err = p.communicate(timeout=300)
            self.assertEqual(p.returncode, 0, err[-2000:])
        c = sqlite3.connect(self.db)
        total, distinct = c.execute("SELECT COUNT(*), COUNT(DISTINCT url) FROM bookmarks").fetchone()
        c.close()
        self.assertEqual((total, distinct), (n, n))

    def test_write_lock_of_another_process_fails_after_one_wait(self):
        """Another process holds the write lock: the import waits once, as long as
        `insert` does, and ends with "database is locked" and status 1."""
        cfg = self.home.write_config("exclude_urls = []\n")
        profile = os.path.join(self.home.home, ".zen/locked")
        make_places(os.path.join(profile, "places.sqlite"), bookmarks=[("http://127.0.0.1:9/new", "new")])
        self.assertEqual(self.run_tw("--config", cfg, "list", "--db-path", self.db)[0], 0)  # creates the store
        holder = sqlite3.connect(self.db, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        try:
            t0 = time.monotonic()
            s, _, ins_err = self.run_tw("--config", cfg, "insert", "t", "http://127.0.0.1:9/other", "--db-path",
                                        self.db)
            insert_time = time.monotonic() - t0
            self.assertNotEqual(s, 0)
            self.assertIn("database is locked", ins_err)
            t0 = time.monotonic()
            s, _, err = self.run_tw("--config", cfg, "import", "bookmarks", "zen", "--profile", profile,
                                    "--db-path", self.db)
            import_time = time.monotonic() - t0
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        self.assertEqual(s, 1, err)
        self.assertIn("Failed to insert entry: database is locked", err)
        # One wait of the busy timeout, as `insert` makes, not two.
        self.assertLess(import_time / insert_time, 1.5, (import_time, insert_time))
        self.assertEqual(rows(self.db), [])

    def test_large_bookmarks_file_in_little_more_than_its_size(self):
        """A 33 MB Bookmarks file of 200,000 entries in folders is read without a
        tree of it: the peak resident memory stays under its size + 64 MB."""
        profile = os.path.join(self.home.home, ".config/chromium/Default")
        os.makedirs(profile)
        path = os.path.join(profile, "Bookmarks")
        n, per = 200000, 1000
        with open(path, "w") as f:
            f.write('{"roots": {"bookmark_bar": {"children": [')
            for k in range(n // per):
                nodes = ",".join(json.dumps({"date_added": "13300000000000000", "guid": "%032x" % i, "id": str(i),
                                             "name": f"page {i}", "type": "url",
                                             "url": f"http://127.0.0.1:9/page/{i}"})
                                 for i in range(k * per, (k + 1) * per))
                f.write(("," if k else "") + '{"children": [' + nodes + f'], "name": "f{k}", "type": "folder"}}')
            f.write('], "name": "bar", "type": "folder"}, "other": {"children": []}, "synced": {"children": []}}}')
        size = os.path.getsize(path)
        # The default exclusions skip every (loopback) entry: nothing to fetch.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.Popen([harness.BIN, "import", "bookmarks", "chromium", "--db-path", self.db],
                                 env=self.home.env(), stdout=out, stderr=err)
            _, status, usage = os.wait4(p.pid, 0)  # the child's own peak, not the test's other children
            p.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            err.seek(0)
            self.assertEqual(p.returncode, 0, err.read()[-2000:])
            self.assertIn(b"Using Chrome/Chromium profile", out.read())
        peak = usage.ru_maxrss * 1024
        print(f"\nBookmarks of {size >> 20} MB, {n} entries: peak RSS {peak >> 20} MB", file=sys.stderr)
        with open(harness.BIN, "rb") as f:
            sanitized = b"libasan.so" in f.read()
        if not sanitized:  # AddressSanitizer's shadow and quarantine dwarf the import's own memory
            self.assertLess(peak, size + (64 << 20))

    def test_long_fields_are_bounded(self):
        cfg = self.home.write_config("exclude_urls = []\n")  # port 9 refuses
        profile = os.path.join(self.home.home, ".zen/long")
        long_url = "http://127.0.0.1:9/" + "u" * (64 * 1024)
        make_places(os.path.join(profile, "places.sqlite"),
                    bookmarks=[(long_url, "long url"), ("http://127.0.0.1:9/t", "é" * 20000)])
        s, out, err = self.run_tw("--config", cfg, "import", "bookmarks", "zen", "--db-path", self.db)
        self.assertEqual(s, 0, err)
        got = rows(self.db)
        self.assertEqual([u for _, u, _, _ in got], ["http://127.0.0.1:9/t"])
        self.assertEqual(got[0][0], "é" * (16 * 1024 // 2))
        # insert: the same bounds; the URL echoed in the error is cut.
        s, out, err = self.run_tw("--config", cfg, "insert", "T", long_url, "--db-path", self.db)
        self.assertEqual((s, out), (0, ""))
        self.assertTrue(err.startswith("Error: invalid URL 'http://127.0.0.1:9/uuu"), err[:100])
        self.assertTrue(err.endswith("…'\n"), err[-100:])
        self.assertLess(len(err), 1024)
        s, out, err = self.run_tw("--config", cfg, "insert", "<b>\"T\"" * 4000, "http://127.0.0.1:9/i",
                                  "--db-path", self.db)
        self.assertEqual(s, 0, err)
        titles = [t for t, u, _, _ in rows(self.db) if u == "http://127.0.0.1:9/i"]
        self.assertEqual(titles, [("<b>\"T\"" * 4000)[:16 * 1024]])

    def test_signals_end_every_phase(self):
        """SIGINT or SIGTERM while the profile is copied or read, while rows are
        inserted, or while a page is fetched: the command ends by the signal, keeps
        what it committed and leaves no copy of the browser's database."""
        release = threading.Event()
        self.addCleanup(release.set)

        def hang(req):
            release.wait(60)
            return (200, {"Content-Type": "text/html"}, "<p>late</p>")

        server = harness.FakeServer({"/hang": hang})
        self.addCleanup(server.close)
        cfg = self.home.write_config("exclude_urls = []\n")
        big = os.path.join(self.home.home, ".zen/big")
        n = 200000
        make_many_places(os.path.join(big, "places.sqlite"), n, bookmarks=False)
        small = os.path.join(self.home.home, ".zen/small")
        make_places(os.path.join(small, "places.sqlite"), bookmarks=[(server.base + "/hang", "hangs")])

        def copies():
            return [f for f in os.listdir(self.home.root) if f.startswith(".tmp")]

        def stored():
            return row_count(self.db)

        cases = [
            ("read", signal.SIGTERM, big, "history", copies),
            ("insert", signal.SIGTERM, big, "history", stored),
            ("fetch", signal.SIGINT, small, "bookmarks", lambda: server.requests and
             server.requests[-1]["path"] == "/hang"),
        ]
        for phase, sig, profile, kind, reached in cases:
            with self.subTest(phase=phase):
                if os.path.exists(self.db):
                    os.remove(self.db)
                p = subprocess.Popen([harness.BIN, "--config", cfg, "import", kind, "zen", "--profile", profile,
                                      "--db-path", self.db], env=self.home.env(), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
                self.assertTrue(harness.wait_for(lambda: reached() or p.poll() is not None, timeout=300))
                p.send_signal(sig)
                _, err = p.communicate(timeout=30)
                self.assertEqual(p.returncode, -sig, err)
                self.assertEqual(copies(), [])
                count = stored()
                if phase == "read":
                    self.assertEqual(count, 0)
                elif phase == "insert":
                    self.assertGreater(count, 0)
                    self.assertLess(count, n)
                else:
                    self.assertEqual(count, 1)

    def test_killed_fetch_phase_is_completed_by_the_next_import(self):
        """SIGKILL once 20 jobs are stored: the next import fetches the rows the
        killed one never fetched, and only those (a page that failed for good is
        not tried again)."""
        release = threading.Event()
        self.addCleanup(release.set)
        gate = 20

        def page(i):
            def reply(req):
                if i >= gate:
                    release.wait(60)
                return (200, {"Content-Type": "text/html"}, f"<h1>Tea page {i}</h1>")
            return reply

        n = 40
        routes = {f"/p/{i}": page(i) for i in range(n)}
        routes["/robots.txt"] = (200, {"Content-Type": "text/plain"}, "User-agent: *\nDisallow: /private\n")
        server = harness.FakeServer(routes)
        self.addCleanup(server.close)
        # Among the first jobs: a 404, a robots.txt refusal and a refused connection.
        urls = [f"{server.base}/p/{i}" for i in range(n)]
        urls[1] = server.base + "/gone"
        urls[2] = server.base + "/private/x"
        urls[3] = f"http://127.0.0.1:{harness.closed_port()}/p/3"
        cfg = self.home.write_config("exclude_urls = []\n")
        profile = os.path.join(self.home.home, ".zen/p")
        make_places(os.path.join(profile, "places.sqlite"), bookmarks=[(u, f"t{i}") for i, u in enumerate(urls)])
        command = [harness.BIN, "--config", cfg, "import", "bookmarks", "zen", "--db-path", self.db]
        folder = os.path.dirname(self.db)

        def pending_files():
            return sorted(f for f in os.listdir(folder) if f.startswith(os.path.basename(self.db) + ".pending."))

        def done_rowids():
            done = set()
            for name in pending_files():
                with open(os.path.join(folder, name)) as f:
                    for line in f:
                        parts = line.split()
                        if len(parts) == 3 and parts[0] == "-":
                            done.update(range(int(parts[1]), int(parts[2]) + 1))
            return done

        def stored():
            return row_count(self.db, "content IS NOT NULL")

        p = subprocess.Popen(command, env=self.home.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # The jobs before the gate end (17 pages and the 404 stored), and are
            # written down as done; the others wait on the server.
            self.assertTrue(harness.wait_for(lambda: stored() >= gate - 2 and set(range(1, gate + 1)) <= done_rowids(),
                                             timeout=120), (stored(), sorted(done_rowids())))
        finally:
            p.send_signal(signal.SIGKILL)
            p.wait()
        self.assertEqual(stored(), gate - 2)
        self.assertEqual(len(pending_files()), 1)
        release.set()
        gone_requests = [r["path"] for r in server.requests].count("/gone")

        s, out, err = self.run_tw("--config", cfg, "import", "bookmarks", "zen", "--db-path", self.db)
        self.assertEqual(s, 0, err)
        fetched = sorted(line.split("→ ", 1)[1] for line in err.splitlines() if "→ " in line)
        self.assertEqual(fetched, sorted(urls[gate:]), err)
        self.assertEqual([r["path"] for r in server.requests].count("/gone"), gone_requests)
        got = {u: c for _, u, _, c in rows(self.db)}
        for i in range(gate, n):
            self.assertIn(f"Tea page {i}", got[urls[i]] or "")
        self.assertIsNone(got[urls[2]])
        self.assertEqual(pending_files(), [])
        # A third import owes nothing.
        s, out, err = self.run_tw("--config", cfg, "import", "bookmarks", "zen", "--db-path", self.db)
        self.assertEqual(s, 0, err)
        self.assertNotIn("→", err)

    def test_pages_robots_txt_forbids_cost_no_request_and_log_whole_lines(self):
        server = harness.FakeServer({"/robots.txt": (200, {"Content-Type": "text/plain"}, "User-agent: *\nDisallow: /\n")})
        self.addCleanup(server.close)
        cfg = self.home.write_config("exclude_urls = []\n")
        profile = os.path.join(self.home.home, ".zen/p")
        n = 3000
        make_places(os.path.join(profile, "places.sqlite"),
                    history=[(f"{server.base}/p/{i}?q={'x' * (i % 50)}", f"t{i}", 1) for i in range(n)])
        s, out, err = self.run_tw("--config", cfg, "import", "history", "zen", "--db-path", self.db)
        self.assertEqual(s, 0, err[-2000:])
        paths = [r["path"] for r in server.requests]
        self.assertEqual(set(paths), {"/robots.txt"})
        self.assertLessEqual(len(paths), os.cpu_count())
        # Many writers share stderr (a pipe here): no line is mixed with another.
        url = re.escape(server.base) + r"/p/\d+\?q=x*"
        arrow = re.compile(r"\[\d+\] → " + url)
        warning = re.compile(r"\[importer-\d+\] Warning: failed to fetch URL '" + url + "': blocked by robots.txt")
        lines = err.splitlines()
        self.assertEqual([l for l in lines if not arrow.fullmatch(l) and not warning.fullmatch(l)], [])
        self.assertEqual(sum(1 for l in lines if arrow.fullmatch(l)), n)
        self.assertEqual(sum(1 for l in lines if warning.fullmatch(l)), n)
        self.assertEqual([f for f in os.listdir(os.path.dirname(self.db)) if ".pending." in f], [])

    def test_copy_left_by_a_killed_import_is_swept(self):
        """A copy of places.sqlite that a SIGKILL left behind (unlocked, no longer
        changing) is deleted by the next import; a fresh one may be in the making."""
        profile = os.path.join(self.home.home, ".zen/sweep")
        make_places(os.path.join(profile, "places.sqlite"), bookmarks=[("http://127.0.0.1:9/s", "s")])
        stale = [os.path.join(self.home.root, n) for n in (".tmpK1ll3d.places.sqlite", ".tmpK1ll3d.places.sqlite-wal")]
        fresh = os.path.join(self.home.root, ".tmpFr3sh0.places.sqlite")
        for path in stale + [fresh]:
            with open(path, "wb") as f:
                f.write(b"copy")
            os.chmod(path, 0o600)
        for path in stale:
            os.utime(path, (time.time() - 3600, time.time() - 3600))
        s, _, err = self.imp("bookmarks", "zen", "--profile", profile)
        self.assertEqual(s, 0, err)
        left = sorted(f for f in os.listdir(self.home.root) if f.startswith(".tmp"))
        self.assertEqual(left, [".tmpFr3sh0.places.sqlite"])

    def test_real_chromium_history(self):
        chromium = shutil.which("chromium")
        if not chromium:
            self.skipTest("chromium is not installed")
        server = harness.FakeServer({
            "/visited": (200, {"Content-Type": "text/html"}, "<title>Visited page</title><p>hello</p>"),
        })
        self.addCleanup(server.close)
        user_data = os.path.join(self.home.root, "chromium-profile")
        subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        f"--user-data-dir={user_data}", "--dump-dom", server.base + "/visited"],
                       capture_output=True, timeout=60, env=self.home.env())
        history = os.path.join(user_data, "Default", "History")
        if not os.path.exists(history):
            self.skipTest("this Chromium build wrote no History in headless mode")
        cfg = self.home.write_config("exclude_urls = []\n")
        s, out, err = self.run_tw("--config", cfg, "import", "history", "chromium", "--profile",
                                  os.path.join(user_data, "Default"), "--db-path", self.db)
        self.assertEqual(s, 0, err)
        urls = [r[1] for r in rows(self.db)] if os.path.exists(self.db) else []
        self.assertIn(server.base + "/visited", urls)
        titles = {r[1]: r[0] for r in rows(self.db)}
        self.assertEqual(titles[server.base + "/visited"], "Visited page")


if __name__ == "__main__":
    unittest.main()
