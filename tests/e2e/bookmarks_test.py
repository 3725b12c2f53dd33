"""The bookmark subcommands end to end: insert (with a page fetched from a fake
server on loopback), list, remove, search and retag, with hostile titles, the
exact texts and streams, colour rules and local-time dates."""

import os
import re
import sqlite3
import subprocess
import unittest

import harness

HOSTILE = 'Caf\u00e9 <b>"bold"</b> & \'q\' a&b#c%'
PAGE = ("<html><head><title>Page</title></head><body><h1>Zebrafish notes</h1>"
        "<p>The <em>zebrafish</em> swims in <a href=\"/x\">warm water</a>.</p></body></html>")


class Bookmarks(harness.TestCase):
    def setUp(self):
        super().setUp()
        self.db = os.path.join(self.home.root, "a&b#c%.db")

    def tw(self, *args, env=None, merged=False):
        """Runs with --db-path; returns (status, stdout, stderr) or (status, merged output)."""
        argv = [harness.BIN] + list(args)
        if args and args[0] in ("insert", "list", "remove", "search", "retag"):
            argv += ["--db-path", self.db]
        e = self.home.env(**(env or {}))
        if merged:
            p = subprocess.run(argv, env=e, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60,
                               cwd=self.home.home)
            return p.returncode, p.stdout.decode("utf-8", "replace")
        p = subprocess.run(argv, env=e, capture_output=True, timeout=60, cwd=self.home.home)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def fetching_config(self, extra=""):
        self.home.write_config("exclude_urls = []\n" + extra)

    def set_tags(self, rowid, tags):
        con = sqlite3.connect(self.db)
        con.execute("UPDATE bookmarks SET tags = ? WHERE rowid = ?", (tags, rowid))
        con.commit()
        con.close()

    def content_of(self, rowid):
        con = sqlite3.connect(self.db)
        row = con.execute("SELECT content FROM bookmarks WHERE rowid = ?", (rowid,)).fetchone()
        con.close()
        return row[0] if row else None

    def test_invalid_url_stores_nothing_but_creates_the_database(self):
        for url in ("example.com", "", "not a url"):
            with self.subTest(url=url):
                st, o, e = self.tw("insert", HOSTILE, url)
                self.assertEqual((st, o), (0, ""))
                self.assertEqual(e, f"Error: invalid URL '{url}'\n")
        self.assertTrue(os.path.exists(self.db))
        self.assertEqual(self.tw("list"), (0, "", ""))

    def test_international_domain_goes_through_uts46(self):
        # The excluded host is the domain's ASCII form: only the UTS #46 mapping
        # (ICU's data, loaded on first use) turns the URL's host into it.
        self.home.write_config('exclude_urls = ["xn--bcher-kva.example"]\n')
        url = "http://B\u00fccher.example/p"
        st, out = self.tw("insert", "T", url, merged=True)
        self.assertEqual((st, out), (0, f" INFO skipping fetch for excluded URL: {url}\nBookmark inserted successfully.\n"))
        # A joiner between two letters breaks the CONTEXTJ rule: not a domain.
        bad = "http://a\u200db.example/"
        self.assertEqual(self.tw("insert", "T", bad), (0, "", f"Error: invalid URL '{bad}'\n"))

    def test_excluded_host_is_not_fetched(self):
        server = harness.FakeServer({"/p": (200, {"Content-Type": "text/html"}, PAGE)})
        self.addCleanup(server.close)
        url = server.base + "/p"
        st, out = self.tw("insert", HOSTILE, url, merged=True)
        self.assertEqual(st, 0)
        self.assertEqual(out, f" INFO skipping fetch for excluded URL: {url}\nBookmark inserted successfully.\n")
        self.assertEqual(server.requests, [])
        self.assertIsNone(self.content_of(1))
        # A password in the URL is hidden in the log line, kept in the store.
        secret = server.base.replace("http://", "http://ann:s3cret@") + "/p"
        st, o, e = self.tw("insert", "T", secret)
        self.assertEqual(st, 0, e)
        self.assertIn("skipping fetch for excluded URL: http://ann:***@127.0.0.1:", o)
        self.assertNotIn("s3cret", o + e)
        self.assertIn(secret, self.tw("list")[1])
        # A long URL is cut in the log line as in every other one, kept whole in the store.
        long_url = server.base + "/" + "q" * 2000
        st, o, e = self.tw("insert", "T", long_url)
        self.assertEqual(st, 0, e)
        line = o.splitlines()[0]
        self.assertTrue(line.startswith(" INFO skipping fetch for excluded URL: " + server.base + "/qqq"), line[:80])
        self.assertTrue(line.endswith("…"), line[-20:])
        self.assertLessEqual(len(line.split(": ", 1)[1].encode()), 512 + len("…".encode()))
        self.assertIn(long_url, self.tw("list")[1])

    def test_insert_fetches_the_page_and_search_finds_its_text(self):
        server = harness.FakeServer({"/page": (200, {"Content-Type": "text/html; charset=utf-8"}, PAGE)})
        self.addCleanup(server.close)
        self.fetching_config()
        st, o, e = self.tw("insert", HOSTILE, server.base + "/page", "-d", "a <i>desc</i>")
        self.assertEqual((st, o, e), (0, "Bookmark inserted successfully.\n", ""))
        paths = [r["path"] for r in server.requests]
        self.assertEqual(paths, ["/robots.txt", "/page"])
        self.assertEqual(server.requests[1]["headers"].get("user-agent"), "tarnwick/0.7.1")
        self.assertIn("zebrafish", self.content_of(1))
        self.assertTrue(os.path.exists(os.path.join(self.home.cache_dir, "robots_cache.json")))

        st, o, e = self.tw("search", "zebrafish")
        self.assertEqual((st, e), (0, ""))
        lines = o.split("\n")
        self.assertEqual(lines[0], '1 result for "zebrafish":')
        self.assertEqual(lines[1], "")
        self.assertEqual(lines[2], f"#1  {HOSTILE}  {server.base}/page")
        self.assertRegex(lines[3], r"^     \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$")
        self.assertEqual(lines[4:], [""])

    def test_fetch_failure_and_tagging_warning_order(self):
        # Nothing listens on this port: the page fetch fails.
        url = f"http://127.0.0.1:{harness.closed_port()}/gone"
        self.fetching_config("[tagging]\nenabled = true\n")
        st, out = self.tw("insert", "T", url, merged=True)
        self.assertEqual(st, 0)
        lines = out.splitlines()
        self.assertEqual(len(lines), 3, out)
        self.assertTrue(lines[0].startswith(f"Warning: failed to fetch URL '{url}': "), out)
        self.assertTrue(lines[1].startswith(
            "Warning: tagging is enabled in config but this build does not support it ("), out)
        self.assertTrue(lines[1].endswith(")"), out)
        self.assertEqual(lines[2], "Bookmark inserted successfully.")
        self.assertIsNone(self.content_of(1))

    def test_list_remove_search_texts(self):
        self.assertEqual(self.tw("list"), (0, "", ""))  # empty database: nothing at all
        titles = [HOSTILE, "second \x1b[2J\x1b]0;pwned\x07 title", "third rustacean"]
        for i, t in enumerate(titles):
            st, o, e = self.tw("insert", t, f"http://localhost/{i}?q=<x>&y=\"z\"")
            self.assertEqual(st, 0, e)
        self.set_tags(1, "a, b")
        self.set_tags(2, "a,b")
        self.set_tags(3, ", ")
        st, o, e = self.tw("list", env={"TZ": "UTC"})
        self.assertEqual((st, e), (0, ""))
        date = r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}"
        expected = [
            re.escape(f"#1  {HOSTILE}  http://localhost/0?q=<x>&y=\"z\""), f"     {date}  \\[a\\] \\[b\\]",
            re.escape("#2  second \\u{1b}[2J\\u{1b}]0;pwned\\u{7} title  http://localhost/1?q=<x>&y=\"z\""),
            f"     {date}  \\[a,b\\]",
            re.escape("#3  third rustacean  http://localhost/2?q=<x>&y=\"z\""), f"     {date}",
        ]
        lines = o.splitlines()
        self.assertEqual(len(lines), 6, o)
        for line, pattern in zip(lines, expected):
            self.assertRegex(line, "^" + pattern + "$")
        self.assertNotIn("\x1b", o)

        # The local time zone of the process decides the date.
        utc = re.search(date, lines[1]).group(0)
        tokyo = re.search(date, self.tw("list", env={"TZ": "Asia/Tokyo"})[1].splitlines()[1]).group(0)
        self.assertNotEqual(utc, tokyo)
        self.assertEqual((int(utc[11:13]) + 9) % 24, int(tokyo[11:13]))

        st, o, e = self.tw("search", "title")
        self.assertTrue(o.startswith('1 result for "title":\n\n#2  second \\u{1b}'), o)
        st, o, e = self.tw("search", "localhost")
        self.assertTrue(o.startswith('3 results for "localhost":\n\n#'), o)
        self.assertEqual(self.tw("search", "nothingmatches"), (0, 'No results for "nothingmatches"\n', ""))

        self.assertEqual(self.tw("remove", "--id", "2"), (0, "Bookmark removed successfully.\n", ""))
        self.assertEqual(self.tw("remove", "--id", "99"), (0, "Bookmark removed successfully.\n", ""))
        ids = re.findall(r"^#(\d+)  ", self.tw("list")[1], re.M)
        self.assertEqual(ids, ["1", "3"])

    def test_list_with_an_unreadable_row_prints_only_the_error(self):
        self.assertEqual(self.tw("insert", HOSTILE, "http://localhost/")[0], 0)
        con = sqlite3.connect(self.db)
        con.execute("INSERT INTO bookmarks (title, url, created_at) VALUES ('bad', 'u', 'yesterday')")
        con.commit()
        con.close()
        st, o, e = self.tw("list")
        self.assertNotEqual(st, 0)
        self.assertEqual((o, e), ("", "Failed to list bookmarks: invalid created_at value: yesterday\n"))

    def test_typed_and_stored_controls_are_escaped(self):
        self.assertEqual(self.tw("insert", "tab\there", "http://localhost/")[0], 0)
        self.assertTrue(self.tw("list")[1].startswith("#1  tab\\u{9}here  http://localhost/\n"))
        st, o, e = self.tw("search", '"here\x07"')
        self.assertTrue(o.startswith('1 result for ""here\\u{7}"":\n\n#1  tab\\u{9}here'), o)
        self.assertEqual(self.tw("search", '"none\r\x1b[2J"'), (0, 'No results for ""none\\u{d}\\u{1b}[2J""\n', ""))

    def test_empty_database_path_is_refused(self):
        # SQLite takes an empty name for a temporary database: the rows would be lost.
        commands = [["insert", "T", "http://localhost/"], ["list"], ["remove", "--id", "1"], ["search", "x"],
                    ["import", "bookmarks", "firefox"], ["serve", "--port", str(harness.free_port())]]
        cfg = self.home.write_config('db_path = "$USER"\n')
        for argv in commands:
            for how, args, env in (("option", argv + ["--db-path", ""], {}),
                                   ("config", argv, {"USER": None})):
                with self.subTest(argv=argv, how=how):
                    st, o, e = harness.run(args, self.home, env=env, timeout=30)
                    self.assertNotEqual(st, 0)
                    self.assertEqual((o, e), ("", "Failed to open database: the database path is empty\n"))
        os.remove(cfg)
        self.assertEqual(os.listdir(self.home.root), ["home"])

    def test_search_syntax_error_is_fatal(self):
        self.tw("insert", "T", "http://localhost/")
        st, o, e = self.tw("search", '"unbalanced')
        self.assertNotEqual(st, 0)
        self.assertEqual(o, "")
        self.assertTrue(e.startswith("Failed to search: "), e)

    def test_colour_rules(self):
        self.tw("insert", "T", "http://localhost/")
        self.set_tags(1, "x")
        plain = {"NO_COLOR": None, "CLICOLOR": None, "CLICOLOR_FORCE": None}
        st, o, e = self.tw("list", env=plain)  # a pipe: no colour
        self.assertNotIn("\x1b", o)
        st, o, e = self.tw("list", env=dict(plain, CLICOLOR_FORCE="1", NO_COLOR="1"))
        self.assertTrue(o.startswith("\x1b[1;36m#1\x1b[0m  \x1b[1mT\x1b[0m  \x1b[2mhttp://localhost/\x1b[0m\n     \x1b[2m"), o)
        self.assertIn("\x1b[0m  \x1b[33m[x]\x1b[0m\n", o)
        st, o, e = self.tw("list", env=dict(plain, CLICOLOR_FORCE="0"))
        self.assertNotIn("\x1b", o)

    def test_colour_on_a_terminal(self):
        self.tw("insert", "T", "http://localhost/")

        def on_pty(env):
            return harness.run_pty(["list", "--db-path", self.db], self.home, env=env, stdin_tty=False)[1]

        base = {"NO_COLOR": None, "CLICOLOR": None, "CLICOLOR_FORCE": None, "TERM": "dumb"}
        self.assertIn("\x1b[1;36m#1", on_pty(base))
        self.assertNotIn("\x1b", on_pty(dict(base, NO_COLOR="")))
        self.assertNotIn("\x1b", on_pty(dict(base, CLICOLOR="0")))

    def test_retag_never_opens_the_database(self):
        st, o, e = self.tw("retag", "--all", "--id", "3")
        self.assertEqual(st, 0)
        self.assertEqual(e, "")
        self.assertTrue(o.startswith("Tagging is not available in this build. "), o)
        self.assertEqual(o.count("\n"), 1)
        self.assertFalse(os.path.exists(self.db))

    def test_closed_stdout_ends_quietly(self):
        for i in range(3):
            self.tw("insert", f"T{i}", "http://localhost/")
        r, w = os.pipe()
        os.close(r)
        p = subprocess.run([harness.BIN, "list", "--db-path", self.db], env=self.home.env(), stdout=w,
                           stderr=subprocess.PIPE, timeout=60)
        os.close(w)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr, b"")


if __name__ == "__main__":
    unittest.main()
