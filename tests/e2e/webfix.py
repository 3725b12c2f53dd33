"""Fixtures shared by the web and API end-to-end tests: a bookmark database
written directly, fake engine servers (Generic HTML pages and SearXNG JSON) and
small HTTP helpers that show raw replies."""

import http.client
import json
import os
import re
import socket
import sqlite3
import time

import harness

SCHEMA = ("CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, "
          "source, content, tags, created_at UNINDEXED)")


def make_db(path, rows):
    """rows: (title, url, description, source, content, tags, created_at)."""
    con = sqlite3.connect(path)
    con.execute(SCHEMA)
    con.executemany("INSERT INTO bookmarks(title, url, description, source, content, tags, created_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
    con.commit()
    con.close()


HOSTILE_ROWS = [
    ("Green <b>tea</b> & \"friends\"", "https://tea.test/?a=1&b=2", "all about 'tea'", "bookmark",
     "# Tea\nmarkdown", "drinks, tea", "2025-03-01 09:05:00+00:00"),
    ("Black tea notes", "https://black.test/", None, "history", None, None,
     "2025-03-01 09:05:00.250+00:00"),
    ("Coffee beans", "https://coffee.test/", "roasts", "bookmark", None, "drinks", "2024-01-02 03:04:05+00:00"),
    ("Oolong tea", "https://oolong.test/", None, "bookmark", None, None, "2024-01-02 03:04:05.000001+00:00"),
]


def generic_page(links):
    items = "".join(f'<li><a href="{u}">{t}</a></li>' for t, u in links)
    return f'<html><body><ul id="r">{items}</ul></body></html>'


def html_route(links, delay=0.0, status=200, gate=None):
    """A Generic engine page, sent after delay seconds; with a gate (a
    threading.Event), only once the gate is set (or after two minutes)."""
    def route(req):
        if gate is not None:
            gate.wait(120)
        if delay:
            time.sleep(delay)
        return status, {"Content-Type": "text/html"}, generic_page(links)
    return route


def generic_engine(name, base, path, timeout=None, shortcode=None):
    lines = ["[[engines]]", 'type = "generic"', f'name = "{name}"',
             f'url = "{base}{path}?q={{}}"', 'selector = "#r"']
    if timeout is not None:
        lines.append(f"timeout_secs = {timeout}")
    if shortcode is not None:
        lines.append(f'shortcode = "{shortcode}"')
    return "\n".join(lines) + "\n"


def config_text(db_path, engines="", web="", bangs=""):
    head = f'db_path = "{db_path}"\n\n[web]\n{web}\n'
    return head + "\n" + engines + "\n" + bangs


class Raw:
    """A reply read by http.client: status, headers (lower-case names), body."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body


def request(port, path, method="GET", headers=None, host="127.0.0.1", timeout=20):
    family_host = host
    conn = http.client.HTTPConnection(family_host, port, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        body = r.read()
        return Raw(r.status, {k.lower(): v for k, v in r.getheaders()}, body)
    finally:
        conn.close()


def get_json(port, path, **kw):
    r = request(port, path, **kw)
    assert r.status == 200, (r.status, r.body)
    return json.loads(r.body.decode("utf-8"), object_pairs_hook=list)


def parse_frames(text):
    """'event: x\\ndata: y\\n\\n' pieces as (event, data-text)."""
    frames = []
    assert text.endswith("\n\n") or text == "", repr(text[-40:])
    for block in text.split("\n\n")[:-1]:
        lines = block.split("\n")
        assert len(lines) == 2 and lines[0].startswith("event: ") and lines[1].startswith("data: "), block
        frames.append((lines[0][7:], lines[1][6:]))
    return frames


def stream(port, path, headers=None, timeout=30):
    r = request(port, path, headers=headers, timeout=timeout)
    assert r.status == 200, (r.status, r.body)
    assert r.headers["content-type"] == "text/event-stream"
    return parse_frames(r.body.decode("utf-8"))


LOG_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (.{5}) (.*)$")


def log_messages(serve):
    """(level, message) of every log line written so far."""
    out = []
    for line in serve.stdout().splitlines():
        m = LOG_RE.match(line)
        if m:
            out.append((m.group(1).strip(), m.group(2)))
        else:
            out.append(("", line))
    return out


def messages(serve):
    return [m for _, m in log_messages(serve)]


wait_for = harness.wait_for


def wait_log(serve, pattern, timeout=60.0):
    rx = re.compile(pattern)
    return wait_for(lambda: [m for m in messages(serve) if rx.search(m)], timeout)


def raw_exchange(port, data, host="127.0.0.1", read_timeout=10.0, family=socket.AF_INET):
    """Sends bytes, reads until the server closes (or the timeout); gives the bytes."""
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(read_timeout)
    s.connect((host, port))
    if data:
        s.sendall(data)
    chunks = []
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            chunks.append(b)
    except socket.timeout:
        chunks.append(b"<timeout>")
    finally:
        s.close()
    return b"".join(chunks)


class ServeCase(harness.TestCase):
    """A Home with a bookmark database; `start` runs serve with a config."""

    def setUp(self):
        super().setUp()
        self.db = os.path.join(self.home.root, "a&b#c%.db")
        make_db(self.db, HOSTILE_ROWS)
        self.fakes = []

    def fake(self, routes):
        f = harness.FakeServer(routes)
        self.fakes.append(f)
        self.addCleanup(f.close)
        return f

    def start(self, engines="", web="", bangs="", args=(), wait=True, config_path=None):
        text = config_text(self.db, engines, web, bangs)
        self.config_path = self.home.write_config(text, config_path)
        extra = ["--config", self.config_path] if config_path else []
        s = harness.Serve(self.home, args=list(args) + extra, wait=wait)
        self.addCleanup(s.stop)
        return s
