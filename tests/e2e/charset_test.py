"""Pages in every charset, end to end: `tarnwick insert` of a page served on
loopback, decoded as a browser decodes it (BOM, header charset, <meta> charset),
then found by a word that only the right decoding gives. A body that is not text
stores no text. ICU's data is loaded for a legacy charset only, never for UTF-8."""

import os
import sqlite3
import subprocess
import unittest

import harness


def page(word, meta=""):
    return f"<!doctype html><html><head>{meta}<title>t</title></head><body><p>Stadt {word} am Fluss</p></body></html>"


# (name, Content-Type, body bytes, word to search, text to find in the stored Markdown)
CASES = [
    ("header windows-1252", "text/html; charset=windows-1252",
     page("Caf\u00e9na\u00efve").encode("cp1252"), "cafénaïve", "Caf\u00e9na\u00efve"),
    ("meta charset windows-1252", "text/html",
     b'<meta charset="windows-1252"><p>caf\xe9 cr\xe8me</p>', "crème", "caf\u00e9 cr\u00e8me"),
    ("latin1 label", "text/html; charset=ISO-8859-1",
     page("Stra\u00dfe 5\u20ac").encode("cp1252"), "straße", "Stra\u00dfe 5\u20ac"),
    ("UTF-16LE with BOM", "text/html",
     "\ufeff<html><body><h1>\u00c4</h1><p>Gr\u00fc\u00dfe aus K\u00f6ln</p></body></html>".encode("utf-16-le"),
     "köln", "Gr\u00fc\u00dfe aus K\u00f6ln"),
    ("UTF-16BE with BOM", "text/html; charset=windows-1252",
     "\ufeff<p>M\u00fcnchen leuchtet</p>".encode("utf-16-be"), "münchen", "M\u00fcnchen leuchtet"),
    ("GBK by header", "text/html; charset=GBK",
     page("\u4e2d\u6587\u7f51\u9875").encode("gbk"), "中文网页", "\u4e2d\u6587\u7f51\u9875"),
    ("Shift_JIS by http-equiv", "text/html",
     page("\u65e5\u672c\u8a9e", '<meta http-equiv="Content-Type" content="text/html; charset=Shift_JIS">')
     .encode("shift_jis"), "日本語", "\u65e5\u672c\u8a9e"),
    ("EUC-KR by meta", "text/html",
     page("\ud55c\uad6d\uc5b4", "<meta charset=euc-kr>").encode("euc-kr"), "한국어", "\ud55c\uad6d\uc5b4"),
    ("KOI8-R by header", "text/html; charset=koi8-r",
     page("\u041c\u043e\u0441\u043a\u0432\u0430").encode("koi8-r"), "москва", "\u041c\u043e\u0441\u043a\u0432\u0430"),
    ("UTF-8 undeclared", "text/html", page("Z\u00fcrich").encode("utf-8"), "zürich", "Z\u00fcrich"),
]

PNG = (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x10\x00\x00\x00\x10\x08\x06\x00\x00\x00\x1f\xf3\xffa"
       + bytes(range(256)) * 4)


class Charsets(harness.TestCase):
    def setUp(self):
        super().setUp()
        self.db = os.path.join(self.home.root, "pages & \"charsets\".db")
        self.home.write_config("exclude_urls = []\n")

    def tw(self, *args, env=None):
        p = subprocess.run([harness.BIN] + list(args) + ["--db-path", self.db], env=self.home.env(**(env or {})),
                           capture_output=True, timeout=60, cwd=self.home.home)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def contents(self):
        con = sqlite3.connect(self.db)
        rows = con.execute("SELECT rowid, content FROM bookmarks ORDER BY rowid").fetchall()
        con.close()
        return dict(rows)

    def test_each_charset_is_decoded_and_searchable(self):
        routes = {f"/p{i}": (200, {"Content-Type": c[1]}, c[2]) for i, c in enumerate(CASES)}
        server = harness.FakeServer(routes)
        self.addCleanup(server.close)
        for i, (name, _, _, _, _) in enumerate(CASES):
            self.assertEqual(self.tw("insert", f"page {i}", f"{server.base}/p{i}"),
                             (0, "Bookmark inserted successfully.\n", ""), name)
        contents = self.contents()
        for i, (name, _, _, word, text) in enumerate(CASES):
            content = contents[i + 1]
            self.assertIn(text, content, name)
            self.assertNotIn("\ufffd", content, name)
            st, out, err = self.tw("search", word)
            self.assertEqual((st, err), (0, ""), name)
            self.assertIn(f"{server.base}/p{i}\n", out, f"{name}: {word!r} not found")

    def test_a_binary_body_stores_no_text(self):
        server = harness.FakeServer({
            "/png": (200, {"Content-Type": "text/html"}, PNG),
            "/png-latin1": (200, {"Content-Type": "text/html; charset=iso-8859-1"}, PNG),
            "/kr": (200, {"Content-Type": "text/html; charset=iso-2022-kr"}, b"<p>x</p>"),
        })
        self.addCleanup(server.close)
        for path in ("/png", "/png-latin1", "/kr"):
            url = server.base + path
            st, out, err = self.tw("insert", "T", url)
            self.assertEqual((st, out), (0, "Bookmark inserted successfully.\n"), path)
            self.assertTrue(err.startswith(f"Warning: failed to fetch URL '{url}': failed to fetch {url}: the body "),
                            err)
            self.assertEqual(err.count("\n"), 1, err)
        self.assertEqual(list(self.contents().values()), [None, None, None])

    def test_icu_data_is_loaded_for_a_legacy_charset_only(self):
        # The executable carries an empty ICU data package and loads the real one
        # on first need: a UTF-8 page never maps it, a windows-1252 page does (and
        # without it, the page would not decode).
        server = harness.FakeServer({
            "/utf8": (200, {"Content-Type": "text/html; charset=utf-8"}, page("Bern").encode()),
            "/cp1252": (200, {"Content-Type": "text/html; charset=windows-1252"}, page("Gen\xe8ve").encode("cp1252")),
        })
        self.addCleanup(server.close)
        # A build linked against the shared ICU (the sanitized one) maps the data at start-up.
        p = subprocess.run([harness.BIN, "--version"], env=self.home.env(LD_DEBUG="libs"), capture_output=True,
                           timeout=60)
        at_start = "libicudata.so" in p.stderr.decode("utf-8", "replace")
        loads = {}
        for path in ("/utf8", "/cp1252"):
            st, out, err = self.tw("insert", "T", server.base + path, env={"LD_DEBUG": "libs"})
            self.assertEqual((st, out), (0, "Bookmark inserted successfully.\n"), err[-2000:])
            loads[path] = "libicudata.so" in err
        self.assertEqual(loads, {"/utf8": at_start, "/cp1252": True})
        self.assertIn("Gen\u00e8ve", self.contents()[2])


if __name__ == "__main__":
    unittest.main()
