"""Shared helpers of the end-to-end tests: run the real binary in a temporary
HOME, and fake HTTP servers on loopback that record every request."""

import atexit
import errno
import http.server
import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("TARNWICK_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tarnwick")
SOURCE_DIR = os.environ.get("TW_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))


# The tables of a Firefox or Zen places.sqlite that the importers read.
GECKO_SCHEMA = """
CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR,
  description TEXT, hidden INTEGER DEFAULT 0, last_visit_date INTEGER);
CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER, parent INTEGER,
  title LONGVARCHAR, dateAdded INTEGER);
CREATE TABLE moz_historyvisits (id INTEGER PRIMARY KEY, place_id INTEGER, visit_date INTEGER);
"""


class Home:
    """A temporary HOME with XDG directories under it; removed on close."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tw-e2e-")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.config_dir = os.path.join(self.home, ".config", "tarnwick")
        self.data_dir = os.path.join(self.home, ".local", "share", "tarnwick")
        self.cache_dir = os.path.join(self.home, ".cache", "tarnwick")

    def env(self, **extra):
        env = {
            "HOME": self.home,
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "USER": "tester",
            "LANG": "C.UTF-8",
            "TZ": "UTC",
            "TMPDIR": self.root,
            "NO_COLOR": "1",
        }
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def write_config(self, text, name=None):
        path = name or os.path.join(self.config_dir, "config.toml")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def run(args, home, env=None, input=None, timeout=60, cwd=None):
    """Runs the binary; returns (status, stdout, stderr) as text."""
    e = home.env(**(env or {}))
    p = subprocess.run([BIN] + list(args), env=e, input=input, capture_output=True,
                       timeout=timeout, cwd=cwd or home.home)
    return (p.returncode, p.stdout.decode("utf-8", "replace"),
            p.stderr.decode("utf-8", "replace"))


def run_pty(args, home, env=None, answer=None, prompt=b"or 'all': ", timeout=30, stdin_tty=True):
    """Runs the binary with stdout and stderr (and stdin, unless stdin_tty is
    false) on one pseudo-terminal. When answer is given it is typed, with a line
    end, once prompt has appeared. Returns (status, everything written, as text
    with the terminal's \r\n line ends)."""
    master, slave = pty.openpty()
    e = home.env(**(env or {}))
    p = subprocess.Popen([BIN] + list(args), env=e, stdin=slave if stdin_tty else subprocess.DEVNULL,
                         stdout=slave, stderr=slave, cwd=home.home)
    os.close(slave)
    out = b""
    sent = answer is None
    deadline = time.time() + timeout
    while time.time() < deadline:
        r, _, _ = select.select([master], [], [], 0.1)
        if r:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        elif p.poll() is not None:
            break
        if not sent and prompt in out:
            os.write(master, answer.encode() + b"\n")
            sent = True
    os.close(master)
    status = p.wait(timeout=30)
    return status, out.decode("utf-8", "replace")


def wait_for(pred, timeout=60.0, step=0.02):
    """Polls pred until it gives a true value or the time is up; returns its last value."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    """A port free on host and, for 127.0.0.1, on [::1] too (serve listens on
    both). It is released again: whoever binds it may find it taken by then
    (Serve starts again on another one)."""
    while True:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.bind((host, 0))
            port = s.getsockname()[1]
            if host != "127.0.0.1":
                return port
            try:
                with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as v6:
                    v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                    v6.bind(("::1", port))
                return port
            except OSError as e:
                if e.errno == errno.EADDRINUSE:
                    continue
                return port  # no IPv6 loopback


_reserved = []
atexit.register(lambda: [s.close() for s in _reserved])


def closed_port():
    """A loopback port on which nothing listens, kept bound (without listening)
    until the process ends, so that no other test's server can take it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    _reserved.append(s)
    return s.getsockname()[1]


class FakeServer:
    """A threaded HTTP server on 127.0.0.1. routes maps a path (without the
    query) to a function(request) -> (status, headers dict, body bytes), or to a
    tuple of those three. Every request is appended to .requests as a dict
    with method, path, query, headers."""

    def __init__(self, routes=None, host="127.0.0.1"):
        self.routes = dict(routes or {})
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                path, _, query = self.path.partition("?")
                req = {"method": "GET", "path": path, "query": query,
                       "headers": {k.lower(): v for k, v in self.headers.items()}}
                outer.requests.append(req)
                route = outer.routes.get(path)
                if route is None:
                    status, headers, body = 404, {"Content-Type": "text/plain"}, b"not found"
                elif callable(route):
                    status, headers, body = route(req)
                else:
                    status, headers, body = route
                if isinstance(body, str):
                    body = body.encode("utf-8")
                try:
                    self.send_response(status)
                    for k, v in (headers or {}).items():
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.httpd = Server((host, 0), Handler)
        self.port = self.httpd.server_address[1]
        self.base = f"http://{host}:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Serve:
    """`tarnwick serve` running in the background; output collected."""

    def __init__(self, home, args=(), env=None, port=None, wait=True):
        self.home = home
        self._argv = [BIN] + list(args) + ["serve", "--port"]
        self._env = home.env(**(env or {}))
        self._own_port = port is None  # picked here: another one is tried when it was taken meanwhile
        self._start(port or free_port())
        if wait:
            self.wait_ready()

    def _start(self, port):
        self.port = port
        self.proc = subprocess.Popen(self._argv + [str(port)], env=self._env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=self.home.home)
        self.out = []
        self.err = []
        self._t1 = threading.Thread(target=self._pump, args=(self.proc.stdout, self.out), daemon=True)
        self._t2 = threading.Thread(target=self._pump, args=(self.proc.stderr, self.err), daemon=True)
        self._t1.start()
        self._t2.start()

    @staticmethod
    def _pump(stream, sink):
        for line in iter(stream.readline, b""):
            sink.append(line.decode("utf-8", "replace"))

    def wait_ready(self, timeout=120):
        deadline = time.time() + timeout
        restarts = 0
        while time.time() < deadline:
            if self.proc.poll() is not None:
                self._t1.join(timeout=10)
                self._t2.join(timeout=10)
                output = "".join(self.out + self.err)
                if self._own_port and "Address already in use" in output and restarts < 5:
                    restarts += 1
                    self._start(free_port())
                    continue
                raise RuntimeError("serve exited: " + output)
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("serve did not start: " + "".join(self.out + self.err))

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stdout(self):
        return "".join(self.out)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=60):
        """Waits for the process to end on its own; returns its status once the
        whole output has been read (the last lines may still be in the pipe
        when the process has gone)."""
        self.proc.wait(timeout=timeout)
        self._t1.join(timeout=30)
        self._t2.join(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode

    def stop(self, timeout=35):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return self.wait()


class TestCase(unittest.TestCase):
    """Gives each test a fresh Home in self.home."""

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)

    def run_tw(self, *args, **kw):
        return run(list(args), self.home, **kw)
