"""The bookmark database as the real binary opens it: tables of other programs
left byte for byte as they were, older layouts brought up with every value, a
user's own backup table kept, reading during another process's write, reading
on a read-only mount (search, list and serve), a damaged full-text index, and
an init-config stopped part-way."""

import os
import resource
import shutil
import signal
import sqlite3
import subprocess
import unittest

import harness
from webfix import config_text, get_json

MALFORMED = "database disk image is malformed"
REPAIR = "INSERT INTO bookmarks(bookmarks) VALUES('rebuild')"
EIGHT = ("CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, source, content, "
         "tags, created_at UNINDEXED)")


def make_db(path, script, rows=()):
    con = sqlite3.connect(path)
    con.executescript(script)
    for sql, args in rows:
        con.execute(sql, args)
    con.commit()
    con.close()


def files_of(directory):
    out = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            out[name] = f.read()
    return out


# The script of a shell run in a mount namespace of its own: the directory $1
# becomes a read-only bind mount, then the rest of the arguments run.
READ_ONLY_MOUNT = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" && shift && exec "$@"'


def read_only_prefix(directory):
    """A command prefix that runs its command with `directory` mounted read-only,
    or None when this machine allows no mount namespace."""
    if shutil.which("unshare") is None:
        return None
    ns = ["unshare", "-m", "--propagation", "private"] if os.geteuid() == 0 else ["unshare", "-r", "-m"]
    prefix = ns + ["sh", "-c", READ_ONLY_MOUNT, "sh", directory]
    probe = subprocess.run(prefix + ["sh", "-c", 'touch "$0/probe"', directory], capture_output=True)
    if probe.returncode == 0 or os.path.exists(os.path.join(directory, "probe")):
        return None
    check = subprocess.run(prefix + ["true"], capture_output=True)
    return prefix if check.returncode == 0 else None


class ReadOnlyServe(harness.Serve):
    """`serve` started through a command prefix (a read-only mount)."""

    def __init__(self, home, prefix, args):
        self.home = home
        self._argv = list(prefix) + [harness.BIN] + list(args) + ["serve", "--port"]
        self._env = home.env()
        self._own_port = True
        self._start(harness.free_port())
        self.wait_ready()


class Store(harness.TestCase):
    def setUp(self):
        super().setUp()
        self.dir = os.path.join(self.home.root, "store a&b#c%")
        os.makedirs(self.dir)
        self.db = os.path.join(self.dir, "b&c#.db")

    def tw(self, *args, prefix=()):
        argv = list(prefix) + [harness.BIN] + list(args)
        if args[0] in ("list", "remove", "search") and "--db-path" not in args:
            argv += ["--db-path", self.db]
        p = subprocess.run(argv, env=self.home.env(), capture_output=True, timeout=60, cwd=self.home.home)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def test_foreign_layouts_are_refused_and_left_byte_for_byte(self):
        cases = [
            ("CREATE VIRTUAL TABLE bookmarks USING fts5(name, link, body);"
             "INSERT INTO bookmarks VALUES('Tea 1', 'http://x/1', 'my text 1');", "name, link, body"),
            ("CREATE VIRTUAL TABLE bookmarks USING fts5(id, title, url, description, created_at, notes);"
             "INSERT INTO bookmarks VALUES(1, 'Tea', 'http://x/', 'd', '2024-01-01', 'my notes');",
             "id, title, url, description, created_at, notes"),
            ("CREATE VIRTUAL TABLE bookmarks USING fts5(id, Title, URL, Description, created_at);",
             "id, Title, URL, Description, created_at"),
            ("CREATE TABLE bookmarks (id INTEGER PRIMARY KEY, title, created_at);"
             "INSERT INTO bookmarks VALUES (1, 'Tea', '2024-01-01');", "id, title, created_at"),
        ]
        for script, columns in cases:
            with self.subTest(columns=columns):
                for name in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, name))
                make_db(self.db, script)
                before = files_of(self.dir)
                for command in (["search", "tea"], ["list"], ["remove", "--id", "1"]):
                    self.assertEqual(self.tw(*command), (
                        1, "", f"Failed to open database: unknown layout of table bookmarks (columns: {columns})\n"))
                self.assertEqual(files_of(self.dir), before)

    def test_oldest_layout_is_migrated_with_every_value(self):
        make_db(self.db, "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, "
                         "created_at UNINDEXED)",
                [("INSERT INTO bookmarks (rowid, id, title, url, description, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                  (7, 70, 'Tea <b>"q"</b> & a', "https://t/7", "my text", "2023-01-02 03:04:05+00:00"))])
        st, out, err = self.tw("search", "tea")
        self.assertEqual((st, err), (0, ""))
        self.assertIn('#7  Tea <b>"q"</b> & a  https://t/7', out)
        con = sqlite3.connect(self.db)
        self.assertEqual(con.execute("SELECT rowid, id, title, url, description, source, content, tags, created_at "
                                     "FROM bookmarks").fetchall(),
                         [(7, 70, 'Tea <b>"q"</b> & a', "https://t/7", "my text", None, None, None,
                           "2023-01-02 03:04:05+00:00")])
        con.close()

    def test_users_backup_is_kept_and_a_writer_does_not_stop_a_search(self):
        make_db(self.db, "PRAGMA journal_mode=WAL;" + EIGHT + ";"
                "INSERT INTO bookmarks (title, url, source, created_at) VALUES "
                "('tea one', 'https://1/', 'bookmark', '2024-01-01 00:00:00+00:00');"
                "CREATE TABLE bookmarks_backup AS SELECT * FROM bookmarks;"
                "CREATE TABLE notes AS SELECT 1 AS x;")
        # This process holds a write transaction all along: the binary's open
        # must take no write lock (it would wait 5 s and fail as locked).
        writer = sqlite3.connect(self.db, isolation_level=None)
        writer.execute("BEGIN IMMEDIATE")
        writer.execute("INSERT INTO bookmarks (title, url, created_at) VALUES ('tea two', 'https://2/', '2024-01-01')")
        st, out, err = self.tw("search", "tea")
        self.assertEqual((st, err), (0, ""))
        self.assertTrue(out.startswith('1 result for "tea":'), out)
        writer.execute("ROLLBACK")
        writer.close()
        con = sqlite3.connect(self.db)
        self.assertEqual(con.execute("SELECT title FROM bookmarks_backup").fetchall(), [("tea one",)])
        con.close()

    def test_reading_commands_work_on_a_read_only_mount(self):
        make_db(self.db, EIGHT, [("INSERT INTO bookmarks (title, url, source, created_at) VALUES (?, ?, ?, ?)",
                                  ("tea " + t, "https://t/" + t, "bookmark", "2024-01-01 00:00:00+00:00"))
                                 for t in ("one", "two")])
        self.assertEqual(self.tw("list")[0], 0)  # now in write-ahead mode, as every store
        con = sqlite3.connect(self.db)
        self.assertEqual(con.execute("PRAGMA journal_mode").fetchone(), ("wal",))
        con.close()
        prefix = read_only_prefix(self.dir)
        if prefix is None:
            if os.environ.get("CI") == "true":
                self.fail("no read-only mount can be made here")
            self.skipTest("no read-only mount can be made here (needs unshare and mount namespaces)")
        before = files_of(self.dir)
        st, out, err = self.tw("search", "tea", prefix=prefix)
        self.assertEqual((st, err), (0, ""))
        self.assertTrue(out.startswith('2 results for "tea":'), out)
        st, out, err = self.tw("list", prefix=prefix)
        self.assertEqual((st, err), (0, ""))
        self.assertIn("tea two", out)
        st, out, err = self.tw("remove", "--id", "1", prefix=prefix)
        self.assertEqual((st, out), (1, ""))
        self.assertIn("readonly", err)
        # Where the file is missing, the cause is named.
        missing = os.path.join(self.dir, "none.db")
        st, _, err = self.tw("search", "tea", "--db-path", missing, prefix=prefix)
        self.assertEqual(st, 1)
        self.assertEqual(err, "Failed to open database: unable to open database file (the file does not exist and "
                              f"cannot be created in {self.dir}: Read-only file system)\n")
        # The server searches there too.
        config = self.home.write_config(config_text(self.db))
        s = ReadOnlyServe(self.home, prefix, ["--config", config])
        try:
            doc = dict(get_json(s.port, "/api/search?q=tea"))
            self.assertEqual(doc["total_results"], 2)
            self.assertEqual(sorted(dict(r)["title"] for r in doc["results"]), ["tea one", "tea two"])
        finally:
            s.stop()
        self.assertEqual(files_of(self.dir), before)

    def test_damaged_index_is_reported(self):
        make_db(self.db, EIGHT, [("INSERT INTO bookmarks (title, url, source, created_at) VALUES (?, ?, ?, ?)",
                                  (f"Tea {i}", f"http://x/{i}", "bookmark", "2024-01-01 00:00:00+00:00"))
                                 for i in range(1, 151)])
        healthy = self.tw("search", "tea")
        self.assertEqual((healthy[0], healthy[2]), (0, ""))
        con = sqlite3.connect(self.db)
        con.execute("DELETE FROM bookmarks_content WHERE id IN (3, 50, 120)")
        con.commit()
        con.close()
        hint = (f"{MALFORMED} (the full-text index of table bookmarks is damaged; rebuild it with {REPAIR})\n")
        self.assertEqual(self.tw("search", "tea"), (1, "", "Failed to search: " + hint))
        self.assertEqual(self.tw("remove", "--id", "50"), (1, "", "Failed to delete bookmark: " + hint))
        # The repair the README gives.
        con = sqlite3.connect(self.db)
        con.execute(REPAIR)
        con.commit()
        con.close()
        st, out, err = self.tw("search", "tea")
        self.assertEqual((st, err), (0, ""))
        self.assertTrue(out.startswith('147 results for "tea":'), out)

    def test_init_config_stopped_mid_write_leaves_no_config(self):
        target = os.path.join(self.home.root, "cfg a&b", "config.toml")

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)

        p = subprocess.run([harness.BIN, "--config", target, "init-config"], env=self.home.env(),
                           capture_output=True, timeout=60, preexec_fn=small_files)
        self.assertEqual(p.returncode, -signal.SIGXFSZ, p.stderr)
        self.assertFalse(os.path.lexists(target))
        st, out, err = self.tw("--config", target, "init-config")
        self.assertEqual((st, out, err), (0, f"Default config created at {target}\n", ""))
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read().count("\n"), 60)


if __name__ == "__main__":
    unittest.main()
