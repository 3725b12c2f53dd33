"""The command line and the endings of the program: every way the binary ends,
with its standard output, standard error and exit status; the styling of help
and errors only on a colour terminal; the traces start-up leaves."""

import os
import subprocess
import sys
import tempfile
import unittest

import harness

HINT = "For more information, try '--help'.\n"
VERSION = "tarnwick 0.7.1\n"


def run_bytes(args, home, env=None, cwd=None, preexec_fn=None):
    e = home.env(**(env or {}))
    p = subprocess.run([harness.BIN] + list(args), env=e, capture_output=True, timeout=60,
                       cwd=cwd or home.home, preexec_fn=preexec_fn)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def run_pty(args, home, env=None):
    """Runs with stdout and stderr on one pseudo-terminal; returns (status, output)."""
    status, out = harness.run_pty(args, home, env=env, stdin_tty=False)
    return status, out.replace("\r\n", "\n")


class Endings(harness.TestCase):
    def test_every_ending(self):
        top_help = run_bytes(["--help"], self.home)[1]
        import_help = run_bytes(["import", "--help"], self.home)[1]
        self.assertTrue(top_help.startswith("Usage: tarnwick [OPTIONS] <COMMAND>\n"), top_help)
        self.assertTrue(import_help.startswith("Import data from a browser\n\nUsage: tarnwick import "), import_help)
        db_dir = os.path.join(self.home.root, "a&b#c%.db")
        os.makedirs(db_dir)
        # (args, status, stdout (exact, or a callable check), stderr (exact, prefix list, or callable))
        rows = [
            # A subcommand that returns normally, also after a failure it reports itself.
            (["retag"], 0, lambda o: o.startswith("Tagging is not available in this build."), ""),
            (["retag", "--all", "--id", "1"], 0, lambda o: o.startswith("Tagging is not available"), ""),
            (["insert", "T", "example.com"], 0, "", "Error: invalid URL 'example.com'\n"),
            # Help and version.
            (["--help"], 0, top_help, ""),
            (["-h"], 0, top_help, ""),
            (["help"], 0, top_help, ""),
            (["help", "import"], 0, import_help, ""),
            (["import", "help"], 0, import_help, ""),
            (["-V"], 0, VERSION, ""),
            (["--version"], 0, VERSION, ""),
            # Help on stderr, status 2.
            ([], 2, "", top_help),
            (["import"], 2, "", import_help),
            (["-c", "x.toml", "import"], 2, "", import_help),
            # Usage errors: first line, usage line, hint.
            (["--config", "a.toml"], 2, "",
             ["error: 'tarnwick' requires a subcommand but one was not provided\n",
              "  [subcommands: serve, insert, list, remove, search, retag, import, init-config, config-schema, self-update, help]\n",
              "\n", "Usage: tarnwick [OPTIONS] <COMMAND>\n", "\n", HINT]),
            (["serv"], 2, "", ["error: unrecognized subcommand 'serv'\n", "\n",
                               "  tip: some similar subcommands exist: 'insert', 'search', 'serve'\n", "\n",
                               "Usage: tarnwick [OPTIONS] <COMMAND>\n", "\n", HINT]),
            (["lsit"], 2, "", ["error: unrecognized subcommand 'lsit'\n", "\n",
                               "  tip: a similar subcommand exists: 'list'\n", "\n",
                               "Usage: tarnwick [OPTIONS] <COMMAND>\n", "\n", HINT]),
            (["list", "--bogus"], 2, "", ["error: unexpected argument '--bogus' found\n", "\n",
                                          "Usage: tarnwick list [OPTIONS]\n", "\n", HINT]),
            (["search", "two", "words"], 2, "", ["error: unexpected argument 'words' found\n", "\n",
                                                 "Usage: tarnwick search [OPTIONS] <QUERY>\n", "\n", HINT]),
            (["serve", "--version"], 2, "", ["error: unexpected argument '--version' found\n", "\n",
                                             "Usage: tarnwick serve [OPTIONS]\n", "\n", HINT]),
            (["insert", "T"], 2, "", ["error: the following required arguments were not provided:\n", "  <URL>\n",
                                      "\n", "Usage: tarnwick insert <TITLE> <URL>\n", "\n", HINT]),
            (["remove"], 2, "", ["error: the following required arguments were not provided:\n", "  --id <ID>\n",
                                 "\n", "Usage: tarnwick remove --id <ID>\n", "\n", HINT]),
            (["import", "all"], 2, "", ["error: the following required arguments were not provided:\n",
                                        "  <SOURCE>\n", "\n", "Usage: tarnwick import all <SOURCE>\n", "\n", HINT]),
            (["serve", "--port"], 2, "", ["error: a value is required for '--port <PORT>' but none was supplied\n",
                                          "\n", HINT]),
            (["serve", "--port", "65536"], 2, "",
             ["error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535\n", "\n", HINT]),
            (["serve", "-p", "http"], 2, "",
             ["error: invalid value 'http' for '--port <PORT>': invalid digit found in string\n", "\n", HINT]),
            (["remove", "--id", "2147483648"], 2, "",
             ["error: invalid value '2147483648' for '--id <ID>': 2147483648 is not in -2147483648..=2147483647\n",
              "\n", HINT]),
            (["retag", "--id", "1,2"], 2, "",
             ["error: invalid value '1,2' for '--id <ID>': invalid digit found in string\n", "\n", HINT]),
            (["self-update", "--dry-run", "--dry-run"], 2, "",
             ["error: the argument '--dry-run' cannot be used multiple times\n", "\n",
              "Usage: tarnwick self-update [OPTIONS]\n", "\n", HINT]),
            ([b"list", b"--db-path", b"caf\xe9.db"], 2, "",
             ["error: invalid UTF-8 was detected in one or more arguments\n", "\n",
              "Usage: tarnwick list [OPTIONS]\n", "\n", HINT]),
            ([b"-c", b"\xff.toml", b"list"], 2, "",
             ["error: invalid UTF-8 was detected in one or more arguments\n", "\n",
              "Usage: tarnwick [OPTIONS] <COMMAND>\n", "\n", HINT]),
            # The import command's own argument errors.
            (["import", "bookmarks", "netscape"], 1, "",
             "Unknown browser source: 'netscape'. Supported: firefox, zen, chrome, chromium\n"),
            # Fatal set-up failure: a database that cannot be opened.
            (["list", "--db-path", db_dir], 1, "", lambda e: e.startswith("Failed to open database: ")),
            (["search", "x", "--db-path", db_dir], 1, "", lambda e: e.startswith("Failed to open database: ")),
        ]
        for args, status, out, err in rows:
            with self.subTest(args=args):
                st, o, e = run_bytes(args, self.home)
                self.assertEqual(st, status, (o, e))
                if callable(out):
                    self.assertTrue(out(o), o)
                else:
                    self.assertEqual(o, out)
                if callable(err):
                    self.assertTrue(err(e), e)
                elif isinstance(err, list):
                    self.assertEqual(e, "".join(err))
                else:
                    self.assertEqual(e, err)

    def test_parse_endings_leave_no_trace(self):
        cfg = self.home.write_config("[web\n")  # broken: would warn if it were read
        for args in (["--help"], ["--version"], ["serv"], [], ["import"], ["list", "--bogus"], ["help", "list"]):
            with self.subTest(args=args):
                st, o, e = run_bytes(args, self.home)
                self.assertIn(st, (0, 2))
                self.assertNotIn("Warning", o + e)
                self.assertFalse(os.path.exists(os.path.join(self.home.home, ".cache")))
                self.assertFalse(os.path.exists(os.path.join(self.home.home, ".local")))
        self.assertTrue(os.path.exists(cfg))

    def test_every_subcommand_creates_the_cache_directory(self):
        cache = os.path.join(self.home.home, ".cache", "tarnwick")
        for args in (["retag"], ["config-schema"]):
            with self.subTest(args=args):
                st, o, e = run_bytes(args, self.home)
                self.assertEqual(st, 0, e)
                self.assertTrue(os.path.isdir(cache))
                self.assertFalse(os.path.exists(os.path.join(cache, "robots_cache.json")))
                os.rmdir(cache)
        # XDG_CACHE_HOME (absolute) moves it; a file in the way is ignored.
        xdg = os.path.join(self.home.root, "xdg-cache")
        st, _, e = run_bytes(["retag"], self.home, env={"XDG_CACHE_HOME": xdg})
        self.assertEqual(st, 0, e)
        self.assertTrue(os.path.isdir(os.path.join(xdg, "tarnwick")))
        blocked = os.path.join(self.home.root, "blocked")
        open(blocked, "w").close()
        st, o, e = run_bytes(["retag"], self.home, env={"XDG_CACHE_HOME": blocked})
        self.assertEqual((st, e), (0, ""))
        self.assertTrue(o.startswith("Tagging is not available"))

    def test_broken_config_warns_first_then_runs(self):
        self.home.write_config("[web\n")
        st, o, e = run_bytes(["retag"], self.home)
        self.assertEqual(st, 0)
        self.assertTrue(e.startswith("Warning: failed to parse config file "), e)
        self.assertTrue(o.startswith("Tagging is not available"))

    def test_list_resolves_the_configured_db_path(self):
        cfg = self.home.write_config('db_path = "~/$USER-db/b.db"\n', os.path.join(self.home.root, "c.toml"))
        os.makedirs(os.path.join(self.home.home, "tester-db"))
        st, o, e = run_bytes(["--config", cfg, "list"], self.home)
        self.assertEqual((st, o, e), (0, "", ""))
        self.assertTrue(os.path.exists(os.path.join(self.home.home, "tester-db", "b.db")))
        self.assertFalse(os.path.exists(os.path.join(self.home.data_dir, "bookmarks.db")))
        # Without any db_path: the default below XDG_DATA_HOME or ~/.local/share.
        st, o, e = run_bytes(["list"], self.home)
        self.assertEqual((st, o, e), (0, "", ""))
        self.assertTrue(os.path.exists(os.path.join(self.home.data_dir, "bookmarks.db")))
        data = os.path.join(self.home.root, "data")
        st, o, e = run_bytes(["list"], self.home, env={"XDG_DATA_HOME": data})
        self.assertEqual(st, 0, e)
        self.assertTrue(os.path.exists(os.path.join(data, "tarnwick", "bookmarks.db")))

    @unittest.skipUnless(hasattr(os, "getuid") and os.getuid() == 0, "needs root to run as a user without a home")
    def test_no_home_directory(self):
        # A user id without an entry in the account database, HOME unset.
        uid = 54321
        os.chmod(self.home.root, 0o777)
        work = os.path.join(self.home.root, "work")
        os.makedirs(work)
        os.chmod(work, 0o777)

        def as_nobody():
            os.setgid(uid)
            os.setuid(uid)

        tmp_cache = "/tmp/.cache"
        tmp_cache_usable = (not os.path.exists(tmp_cache)
                            or os.path.isdir(os.path.join(tmp_cache, "tarnwick"))
                            or os.stat(tmp_cache).st_mode & 0o002)
        cfg = os.path.join(work, "c.toml")
        with open(cfg, "w") as f:
            f.write("")
        os.chmod(cfg, 0o644)
        env = {"HOME": None, "XDG_CACHE_HOME": None, "XDG_DATA_HOME": None}
        st, o, e = run_bytes(["list"], self.home, env=env, cwd=work, preexec_fn=as_nobody)
        self.assertNotEqual(st, 0)
        self.assertEqual(o, "")
        self.assertIn("no valid config directory", e)
        # With --config it goes on: the cache directory falls back to /tmp, the
        # default database has no data directory.
        st, o, e = run_bytes(["--config", cfg, "list"], self.home, env=env, cwd=work, preexec_fn=as_nobody)
        self.assertNotEqual(st, 0)
        self.assertEqual(e, "no valid data directory\n")
        if tmp_cache_usable:
            self.assertTrue(os.path.isdir("/tmp/.cache/tarnwick"))
        # HOME set to the empty text: relative to the working directory.
        env["HOME"] = ""
        st, o, e = run_bytes(["--config", cfg, "retag"], self.home, env=env, cwd=work, preexec_fn=as_nobody)
        self.assertEqual(st, 0, e)
        self.assertTrue(os.path.isdir(os.path.join(work, ".cache", "tarnwick")))
        # --db-path needs no data directory at all.
        st, o, e = run_bytes(["--config", cfg, "list", "--db-path", os.path.join(work, "x.db")], self.home,
                             env=env, cwd=work, preexec_fn=as_nobody)
        self.assertEqual((st, o, e), (0, "", ""))


class Styling(harness.TestCase):
    def test_help_and_errors_styled_only_on_a_colour_terminal(self):
        base = {"NO_COLOR": None, "CLICOLOR": None, "CLICOLOR_FORCE": None, "TERM": "xterm-256color"}
        st, out = run_pty(["serv"], self.home, env=base)
        self.assertEqual(st, 2)
        self.assertTrue(out.startswith("\x1b[1m\x1b[31merror:\x1b[0m unrecognized subcommand '\x1b[33mserv\x1b[0m'"),
                        repr(out))
        st, out = run_pty(["--help"], self.home, env=base)
        self.assertEqual(st, 0)
        self.assertIn("\x1b[1m\x1b[4mUsage:\x1b[0m", out)
        for extra in ({"NO_COLOR": "1"}, {"TERM": "dumb"}, {"TERM": None}, {"CLICOLOR": "0"}):
            with self.subTest(env=extra):
                st, out = run_pty(["serv"], self.home, env=dict(base, **extra))
                self.assertEqual(st, 2)
                self.assertNotIn("\x1b", out)
                self.assertTrue(out.startswith("error: unrecognized subcommand 'serv'"), repr(out))
        # Redirected: plain, unless CLICOLOR_FORCE asks for colour.
        st, o, e = run_bytes(["serv"], self.home, env=base)
        self.assertNotIn("\x1b", e)
        st, o, e = run_bytes(["serv"], self.home, env=dict(base, CLICOLOR_FORCE="1"))
        self.assertIn("\x1b[1m\x1b[31merror:", e)
        # The version line is never styled.
        st, out = run_pty(["--version"], self.home, env=base)
        self.assertEqual(out, VERSION)

    def test_log_colour_follows_no_color_only(self):
        # Log lines are coloured unless NO_COLOR is non-empty, also on a pipe.
        args = ["insert", "T", "http://localhost/x", "--db-path", os.path.join(self.home.root, "l.db")]
        st, o, e = run_bytes(args, self.home, env={"NO_COLOR": None})
        self.assertEqual(st, 0, e)
        self.assertIn("\x1b[32m INFO\x1b[0m skipping fetch for excluded URL: http://localhost/x\n", o)
        st, o, e = run_bytes(args, self.home, env={"NO_COLOR": ""})
        self.assertIn("\x1b[32m INFO\x1b[0m", o)
        st, o, e = run_bytes(args, self.home, env={"NO_COLOR": "1"})
        self.assertIn(" INFO skipping fetch for excluded URL: http://localhost/x\n", o)
        self.assertNotIn("\x1b", o)


if __name__ == "__main__":
    unittest.main()
