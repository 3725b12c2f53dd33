"""Configuration through the real binary: the load warnings, the default path,
init-config and config-schema (validated with a real JSON Schema validator)."""

import json
import os
import sys
import tomllib
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

FIXTURE = os.path.join(harness.SOURCE_DIR, "tests", "fixtures", "config", "schema.json")

try:
    import jsonschema
except ImportError:  # pragma: no cover
    jsonschema = None


def warning(path, error):
    return f"Warning: failed to parse config file {path}: {error}\n"


class LoadWarnings(harness.TestCase):
    def test_each_warning_form(self):
        # (file bytes, error description with {src} for the shown source)
        cases = [
            (b"web = 5\n",
             'invalid type: found signed int `5`, expected struct WebConfig for key "default.web"'
             " in {src} TOML file"),
            (b"[[engines]]\nname = 'x'\n",
             'missing field `type` for key "default.engines.0" in {src} TOML file'),
            (b'[[engines]]\ntype = "bing"\n',
             "unknown variant: found `bing`, expected `one of `crates_io`, `searxng`, `wikipedia`, `mdn`, "
             '`generic`` for key "default.engines.0.type" in {src} TOML file'),
            (b"[web]\npage_size = -1\n",
             'invalid value signed int `-1`, expected usize for key "default.web.page_size" in {src} TOML file'),
            ("# ü\n[web]\nworkers = 2\n[web]\n".encode(),
             "TOML parse error at line 4, column 2\n  |\n4 | [web]\n  |  ^^^\n"
             "duplicate key `web` in document root\n in {src} TOML file"),
            (b"db_path = \"\xff\"\n", "stream did not contain valid UTF-8\n in {src} TOML file"),
        ]
        for i, (body, error) in enumerate(cases):
            with self.subTest(body=body):
                name = f"c{i}&b#c%.toml"
                with open(os.path.join(self.home.home, name), "wb") as f:
                    f.write(body)
                status, out, err = self.run_tw("--config", name, "config-schema")
                self.assertEqual(status, 0)
                self.assertEqual(err, warning(name, error.format(src=name)))
                self.assertTrue(out.startswith("{\n"))

    def test_hostile_files_give_the_warning_and_the_defaults(self):
        # (file bytes or a path to read, start and end of the error description)
        deep = "x" + ".a" * 200000 + " = 1\n"
        cases = [
            (deep.encode(), "TOML parse error at line 1, column 256\n",
             "keys and values nested more than 128 levels deep\n in {src} TOML file"),
            (b"[t" + b".t" * 200000 + b"]\n", "TOML parse error at line 1, column 257\n",
             "keys and values nested more than 128 levels deep\n in {src} TOML file"),
            (b"a = " + b"{b = " * 300 + b"1" + b"}" * 300 + b"\n", "TOML parse error at line 1, column 643\n",
             "keys and values nested more than 128 levels deep\n in {src} TOML file"),
            (b"a = " + b"[" * 300 + b"]" * 300 + b"\n", "TOML parse error at line 1, column 132\n",
             "keys and values nested more than 128 levels deep\n in {src} TOML file"),
            (b"#" * (1 << 20) + b"\n", "File too large (more than 1 MiB)\n", " in {src} TOML file"),
            ("/proc/self/pagemap", "", "\n in /proc/self/pagemap TOML file"),
        ]
        for i, (body, start, end) in enumerate(cases):
            with self.subTest(case=i):
                name = body if isinstance(body, str) else f"c{i}\x1b[2J&b#c%.toml"
                shown = name.replace("\x1b", "\\u{1b}")
                if not isinstance(body, str):
                    with open(os.path.join(self.home.home, name), "wb") as f:
                        f.write(body)
                status, out, err = self.run_tw("--config", name, "config-schema")
                self.assertEqual(status, 0)
                self.assertTrue(out.startswith("{\n"))
                prefix = f"Warning: failed to parse config file {shown}: {start}"
                self.assertTrue(err.startswith(prefix), err[:200])
                self.assertTrue(err.endswith(end.format(src=shown) + "\n"), err[-200:])
                self.assertEqual(err.count("Warning"), 1)

    def test_default_path_source_and_xdg(self):
        path = self.home.write_config("web = 5\n")
        status, _, err = self.run_tw("config-schema")
        self.assertEqual(status, 0)
        # The source is shown relative to the working directory (the home) when shorter.
        self.assertEqual(err, warning(path, 'invalid type: found signed int `5`, expected struct WebConfig '
                                            'for key "default.web" in .config/tarnwick/config.toml TOML file'))
        # An absolute XDG_CONFIG_HOME moves the file; a relative one is ignored.
        xdg = os.path.join(self.home.root, "xdg")
        _, _, err = self.run_tw("config-schema", env={"XDG_CONFIG_HOME": xdg})
        self.assertEqual(err, "")
        _, _, err = self.run_tw("config-schema", env={"XDG_CONFIG_HOME": "xdg"})
        self.assertIn("for key \"default.web\"", err)

    def test_missing_directory_and_comment_only_files_are_silent(self):
        os.makedirs(os.path.join(self.home.home, "adir"))
        with open(os.path.join(self.home.home, "c.toml"), "w") as f:
            f.write("# nothing\n")
        for args in (["--config", "nope.toml"], ["--config", "adir"], ["--config", "c.toml"], []):
            with self.subTest(args=args):
                status, _, err = self.run_tw(*args, "config-schema")
                self.assertEqual((status, err), (0, ""))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run under a user id without a home")
    def test_no_home_directory_stops(self):
        def no_user():
            os.setgid(54321)
            os.setuid(54321)
        e = self.home.env(HOME=None)
        import subprocess
        p = subprocess.run([harness.BIN, "config-schema"], env=e, capture_output=True, cwd="/",
                           preexec_fn=no_user, timeout=30)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"no valid config directory", p.stderr)
        self.assertEqual(p.stdout, b"")
        # With --config the program needs no home for the configuration.
        p = subprocess.run([harness.BIN, "--config", "/nonexistent.toml", "config-schema"], env=e,
                           capture_output=True, cwd="/", preexec_fn=no_user, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)


class InitConfig(harness.TestCase):
    def test_default_path_written_file_loads_silently(self):
        status, out, err = self.run_tw("init-config")
        path = os.path.join(self.home.config_dir, "config.toml")
        self.assertEqual((status, out, err), (0, f"Default config created at {path}\n", ""))
        with open(path, encoding="utf-8") as f:
            text = f.read()
        lines = text.split("\n")
        self.assertEqual(len(lines), 61)  # 60 lines, each ended by a line break
        self.assertEqual(lines[4], '# db_path = "~/.local/share/tarnwick/bookmarks.db"')
        self.assertTrue(os.path.isdir(self.home.data_dir))
        # Loading it gives no warning, and the same data as no file at all.
        status, out, err = self.run_tw("config-schema")
        self.assertEqual((status, err), (0, ""))
        doc = tomllib.loads(text)
        self.assertEqual(set(doc), {"$schema", "tagging", "web"})
        self.assertEqual((doc["tagging"], doc["web"]), ({}, {}))

    def test_xdg_data_home_path_is_shown_in_full(self):
        data = os.path.join(self.home.root, "d&ata")
        target = os.path.join(self.home.root, "x", "y", "a&b#c%.toml")
        status, out, _ = self.run_tw("--config", target, "init-config", env={"XDG_DATA_HOME": data})
        self.assertEqual((status, out), (0, f"Default config created at {target}\n"))
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read().split("\n")[4], f'# db_path = "{data}/tarnwick/bookmarks.db"')

    def test_existing_targets_are_left_alone(self):
        file = os.path.join(self.home.home, "exists.toml")
        with open(file, "w") as f:
            f.write("keep = 1\n")
        os.makedirs(os.path.join(self.home.home, "adir"))
        os.symlink(os.path.join(self.home.root, "elsewhere", "t.toml"), os.path.join(self.home.home, "dangling"))
        for target in ("exists.toml", "adir", "dangling", file):
            with self.subTest(target=target):
                status, out, err = self.run_tw("--config", target, "init-config")
                self.assertEqual((status, out), (0, ""))
                self.assertEqual(err, f"Config file already exists at {target}\n")
        with open(file) as f:
            self.assertEqual(f.read(), "keep = 1\n")
        self.assertFalse(os.path.exists(os.path.join(self.home.root, "elsewhere")))

    def test_uncreatable_directory_is_fatal(self):
        with open(os.path.join(self.home.home, "plain"), "w") as f:
            f.write("x")
        status, out, err = self.run_tw("--config", "plain/sub/config.toml", "init-config")
        self.assertNotEqual(status, 0)
        self.assertTrue(err.startswith("Failed to create config directory: "), err)
        self.assertFalse(out.startswith("Default config created"))


class ConfigSchema(harness.TestCase):
    def test_printed_document(self):
        with open(FIXTURE, encoding="utf-8") as f:
            want = f.read()
        status, out, err = self.run_tw("config-schema")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, want.rstrip("\n") + "\n")
        # A configuration file plays no part.
        self.home.write_config("[[engines]]\ntype = \"mdn\"\n")
        self.assertEqual(self.run_tw("config-schema")[1], out)

    @unittest.skipIf(jsonschema is None, "python3-jsonschema is not installed")
    def test_schema_validates_configs(self):
        schema = json.loads(self.run_tw("config-schema")[1])
        validator = jsonschema.Draft7Validator(schema)
        validator.check_schema(schema)
        self.assertEqual(self.run_tw("init-config")[0], 0)
        with open(os.path.join(self.home.config_dir, "config.toml"), "rb") as f:
            default = tomllib.load(f)
        self.assertEqual(list(validator.iter_errors(default)), [])
        good = tomllib.loads("""
exclude_urls = []
[tagging]
threshold = 0.5
[[tagging.tags]]
name = "t"
examples = ["e"]
[web]
page_size = 0
[[engines]]
type = "searxng"
instance = "https://s"
[[engines]]
type = "generic"
name = "n"
url = "u"
selector = "s"
timeout_secs = 2.5
[[bangs]]
trigger = "w"
enabled = false
""")
        self.assertEqual(list(validator.iter_errors(good)), [])
        broken = [
            {"web": {"page_size": -1}},
            {"web": {"workers": 1.5}},
            {"tagging": {"threshold": "high"}},
            {"tagging": {"tags": [{"name": "x"}]}},
            {"engines": [{"type": "searxng"}]},
            {"engines": [{"type": "bing"}]},
            {"engines": [{"type": "generic", "name": "n", "url": "u"}]},
            {"bangs": [{"url": "u"}]},
            {"exclude_urls": "localhost"},
        ]
        for doc in broken:
            with self.subTest(doc=doc):
                self.assertFalse(validator.is_valid(doc))


if __name__ == "__main__":
    unittest.main()
