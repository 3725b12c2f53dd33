"""self-update against a local HTTPS release host with a test certificate authority."""

import hashlib
import os
import shutil
import socketserver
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


class RawServer:
    """HTTPS on 127.0.0.1 whose routes write their replies themselves:
    routes maps a path to a function(socket) that sends whatever it likes."""

    def __init__(self, ctx):
        self.routes = {}
        outer = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = self.request.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                route = outer.routes.get(data.split(b" ")[1].decode())
                try:
                    if route:
                        route(self.request)
                    else:
                        self.request.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                except OSError:  # the client gave up
                    pass

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.base = f"https://127.0.0.1:{self.server.server_address[1]}/tarnwick/"
        harness.threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def head(length=None):
    size = f"Content-Length: {length}\r\n" if length is not None else "Connection: close\r\n"
    return f"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n{size}\r\n".encode()


def fixed(body):
    return lambda sock: sock.sendall(head(len(body)) + body)


def endless(sock):
    sock.sendall(head())
    piece = b"<entry>" * 9362
    while True:
        sock.sendall(piece)


def stalled(length):
    """Announces `length` bytes, sends 6 and then nothing until the client goes."""
    def route(sock):
        sock.sendall(head(length) + b"<feed>")
        sock.recv(1)
    return route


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
        cls.raw = RawServer(ctx)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.raw.close()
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

    def update(self, *args, ca=True, base=None, **env):
        env = self.home.env(TARNWICK_TEST_RELEASE_BASE_URL=base or self.base,
                            TARNWICK_TEST_CA_FILE=self.ca if ca else None, **env)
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

    def test_the_installed_file_keeps_the_old_mode(self):
        elf = read_bytes("/bin/echo")
        self.serve_feed("v1.2.0")
        self.serve_asset("1.2.0", elf)
        os.chmod(self.exe, 0o750)
        status, out, err = self.update()
        self.assertEqual(status, 0, err)
        self.assertIn("Successfully updated to v1.2.0!", out)
        self.assertEqual(os.stat(self.exe).st_mode & 0o7777, 0o750)
        self.assertEqual(read_bytes(self.exe), elf)

    def test_bounded_transfers(self):
        """An endless feed, a stalled one, and assets larger than the limit, announced
        or not: each ends with its own error and leaves the executable as it was."""
        elf = read_bytes("/bin/echo")
        asset = self.asset_path("1.0.0")
        too_big = elf + b"\0" * (1 << 20)
        cases = [
            ("endless feed", {"/tarnwick/releases.atom": endless}, {},
             "Failed to read release feed: larger than 4 MiB"),
            ("stalled feed", {"/tarnwick/releases.atom": stalled(1000)}, {"TARNWICK_TEST_STALL_SECONDS": "1"},
             "Failed to read release feed: the transfer stalled: less than 1024 bytes a second for 1 s"),
            ("stalled asset", {asset: stalled(len(elf))}, {"TARNWICK_TEST_STALL_SECONDS": "1"},
             "Failed to download update: the transfer stalled: less than 1024 bytes a second for 1 s"),
            ("asset announced as 6 GiB", {asset: stalled(6 << 30)}, {},
             "Failed to download update: larger than 512 MiB"),
            ("asset over the limit, unannounced", {asset: lambda sock: sock.sendall(head() + too_big),
                                             asset + ".sha256": fixed(hashlib.sha256(too_big).hexdigest().encode())},
             {"TARNWICK_TEST_ASSET_LIMIT_BYTES": str(1 << 20)},
             "Failed to download update: larger than 1 MiB"),
            ("endless digest", {asset: fixed(elf), asset + ".sha256": endless}, {},
             f"Failed to download the checksum {self.raw.base}1.0.0/dist/tarnwick-1.0.0-x86_64-unknown-linux-gnu-"
             "release.sha256: larger than 4 MiB"),
        ]
        for name, routes, env, message in cases:
            with self.subTest(name):
                self.raw.routes = {"/tarnwick/releases.atom": fixed(feed("v1.0.0").encode()), **routes}
                status, out, err = self.update(base=self.raw.base, **env)
                self.assertEqual(status, 0, err)
                self.assertTrue(out.endswith("Self-update failed: " + message + "\n"), out)
                self.assert_unchanged()

    def test_target_changes_asset_and_message(self):
        self.serve_feed("v1.0.0")
        status, out, _ = self.update("--target", "riscv64gc-unknown-linux-gnu")
        self.assertIn("tarnwick-1.0.0-riscv64gc-unknown-linux-gnu-release", out)
        self.assertIn("no binary available for target 'riscv64gc-unknown-linux-gnu'", out)


if __name__ == "__main__":
    unittest.main()
