"""self-update against a local HTTPS release host with a test certificate authority."""

import hashlib
import os
import shutil
import ssl
import subprocess
import unittest

import harness


def make_ca(dirpath):
    """A test CA and a server certificate for 127.0.0.1, made with openssl."""
    def ossl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=dirpath)
    ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
         "-days", "2", "-subj", "/CN=tarnwick test CA")
    ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr",
         "-subj", "/CN=127.0.0.1")
    with open(os.path.join(dirpath, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    ossl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf")
    return os.path.join(dirpath, "ca.pem"), os.path.join(dirpath, "srv.pem"), os.path.join(dirpath, "srv.key")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def feed(*titles):
    entries = "".join(f"<entry><title>{t}</title><id>x</id></entry>" for t in titles)
    return ("<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\">"
            f"<title>tarnwick releases</title>{entries}</feed>")


class SelfUpdate(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certdir = harness.tempfile.mkdtemp(prefix="tw-ca-")
        cls.ca, cert, key = make_ca(cls.certdir)
        cls.server = harness.FakeServer()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        cls.server.httpd.socket = ctx.wrap_socket(cls.server.httpd.socket, server_side=True)
        cls.base = f"https://127.0.0.1:{cls.server.port}/tarnwick/"

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.certdir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.server.routes.clear()
        self.server.requests.clear()
        # A copy of the binary that may be replaced.
        self.bindir = os.path.join(self.home.root, "a&b#c% bin")
        os.makedirs(self.bindir)
        self.exe = os.path.join(self.bindir, "tarnwick")
        shutil.copy2(harness.BIN, self.exe)

    def update(self, *args, ca=True):
        env = self.home.env(TARNWICK_TEST_RELEASE_BASE_URL=self.base,
                            TARNWICK_TEST_CA_FILE=self.ca if ca else None)
        p = subprocess.run([self.exe, "self-update"] + list(args), env=env, capture_output=True,
                           timeout=60, cwd=self.home.home)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def serve_feed(self, *titles, status=200):
        self.server.routes["/tarnwick/releases.atom"] = (status, {"Content-Type": "application/atom+xml"},
                                                         feed(*titles))

    def asset_path(self, version):
        return f"/tarnwick/{version}/dist/tarnwick-{version}-x86_64-unknown-linux-gnu-release"

    def serve_asset(self, version, body, digest=None):
        path = self.asset_path(version)
        self.server.routes[path] = (200, {"Content-Type": "application/octet-stream"}, body)
        if digest is not False:
            d = digest or hashlib.sha256(body).hexdigest()
            self.server.routes[path + ".sha256"] = (200, {}, f"{d}  tarnwick\n")

    def downloads(self):
        return [r["path"] for r in self.server.requests if "/dist/" in r["path"]]

    def assert_unchanged(self):
        with open(self.exe, "rb") as a, open(harness.BIN, "rb") as b:
            self.assertEqual(hashlib.sha256(a.read()).digest(), hashlib.sha256(b.read()).digest())
        self.assertEqual([f for f in os.listdir(self.bindir) if f != "tarnwick"], [])

    def test_outcomes_without_download(self):
        cases = [
            (("v0.6.0", "v0.7.1"), [], "Already up to date (current: 0.7.1, latest: 0.7.1)"),
            (("v0.7.0",), [], "Already up to date (current: 0.7.1, latest: 0.7.0)"),
            (("Release 1.0", "nightly"), [], "No valid releases found in feed."),
            ((), [], "No releases found in feed."),
            (("v0.6.0", "v0.9.0", "0.8.5"), ["--dry-run"], "Would download: " + self.base +
             "0.9.0/dist/tarnwick-0.9.0-x86_64-unknown-linux-gnu-release"),
        ]
        for titles, args, last in cases:
            with self.subTest(titles=titles):
                self.server.requests.clear()
                self.serve_feed(*titles)
                status, out, err = self.update(*args)
                self.assertEqual(status, 0, err)
                self.assertTrue(out.startswith(f"Checking for updates at {self.base}releases.atom...\n"), out)
                self.assertEqual(out.splitlines()[-1], last)
                self.assertEqual(self.downloads(), [])
                self.assert_unchanged()
        self.assertIn("Latest release: v0.9.0\nUpdate available: 0.7.1 -> 0.9.0\n", out)

    def test_feed_with_bytes_that_are_not_utf8_is_read(self):
        body = feed("caf\u00e9 build", "v0.9.0").encode().replace(b"\xc3\xa9", b"\xe9").replace(
            b"tarnwick releases", b"tarnwick \xff releases")
        self.server.routes["/tarnwick/releases.atom"] = (200, {"Content-Type": "application/atom+xml"}, body)
        status, out, err = self.update("--dry-run")
        self.assertEqual(status, 0, err)
        self.assertIn("Latest release: v0.9.0\n", out)
        self.assertEqual(out.splitlines()[-1], "Would download: " + self.base +
                         "0.9.0/dist/tarnwick-0.9.0-x86_64-unknown-linux-gnu-release")

    def test_failures_write_nothing(self):
        elf = read_bytes("/bin/echo")
        cases = [
            ("404", lambda: None, "Download failed (HTTP 404 Not Found) - no binary available for target "
             "'x86_64-unknown-linux-gnu'"),
            ("html", lambda: self.serve_asset("1.0.0", b"<html>oops</html>"),
             "Downloaded file is not a valid ELF binary"),
            ("short", lambda: self.serve_asset("1.0.0", b"\x7fEL"), "Downloaded file is not a valid ELF binary"),
            ("wrong digest", lambda: self.serve_asset("1.0.0", elf, digest="0" * 64), "Checksum mismatch"),
            ("no digest", lambda: self.serve_asset("1.0.0", elf, digest=False), "No checksum"),
            ("redirect to http", lambda: self.server.routes.__setitem__(
                self.asset_path("1.0.0"), (302, {"Location": "http://127.0.0.1:9/plain"}, b"")),
             "Failed to download update"),
        ]
        for name, prepare, message in cases:
            with self.subTest(name):
                self.server.routes.clear()
                self.serve_feed("v1.0.0")
                prepare()
                status, out, err = self.update()
                self.assertEqual(status, 0, err)
                self.assertIn("Self-update failed: " + message, out)
                self.assert_unchanged()

    def test_untrusted_certificate_fails(self):
        self.serve_feed("v1.0.0")
        status, out, _ = self.update(ca=False)
        self.assertEqual(status, 0)
        self.assertIn("Self-update failed: Failed to fetch release feed", out)
        self.assert_unchanged()

    def test_replaces_the_executable(self):
        # The "release" is /bin/echo: after the update the file answers by echoing.
        elf = read_bytes("/bin/echo")
        self.serve_feed("v0.6.0", "v1.2.0")
        self.serve_asset("1.2.0", elf)
        status, out, err = self.update("--target", "x86_64-unknown-linux-gnu")
        self.assertEqual(status, 0, err)
        self.assertIn("Downloading " + self.base + "1.2.0/dist/", out)
        self.assertTrue(out.endswith("Successfully updated to v1.2.0!\n"
                                     "Restart any running tarnwick processes to use the new version.\n"), out)
        self.assertEqual(os.stat(self.exe).st_mode & 0o777, 0o755)
        self.assertEqual(subprocess.run([self.exe, "hello"], capture_output=True).stdout, b"hello\n")
        self.assertEqual(os.listdir(self.bindir), ["tarnwick"])

    def test_target_changes_asset_and_message(self):
        self.serve_feed("v1.0.0")
        status, out, _ = self.update("--target", "riscv64gc-unknown-linux-gnu")
        self.assertIn("tarnwick-1.0.0-riscv64gc-unknown-linux-gnu-release", out)
        self.assertIn("no binary available for target 'riscv64gc-unknown-linux-gnu'", out)


if __name__ == "__main__":
    unittest.main()
