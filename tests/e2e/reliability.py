"""Fixtures of the load and fault tests: a Firefox profile with many history
entries, a server over one database, wrk runs, raw sockets and process memory.
Everything talks to 127.0.0.1 only."""

import os
import re
import socket
import sqlite3
import subprocess
import tempfile
import time
import urllib.parse

import harness

def closed_port():
    """A loopback port on which nothing listens: page fetches to it fail at once."""
    return harness.closed_port()


def history_urls(n, port):
    return [f"http://127.0.0.1:{port}/p/{i}" for i in range(n)]


def make_firefox_profile(home, n, port):
    """A Firefox profile under HOME with n history entries on 127.0.0.1:port;
    returns (profile directory, the URLs)."""
    profile = os.path.join(home.home, ".mozilla", "firefox", "ld.default")
    os.makedirs(profile, exist_ok=True)
    urls = history_urls(n, port)
    db = sqlite3.connect(os.path.join(profile, "places.sqlite"))
    db.executescript(harness.GECKO_SCHEMA)
    db.executemany("INSERT INTO moz_places VALUES (?, ?, ?, NULL, 0, ?)",
                   ((i + 1, u, f'Loop tea page {i} <b>"&', (i + 1) * 1000000) for i, u in enumerate(urls)))
    db.executemany("INSERT INTO moz_historyvisits (place_id, visit_date) VALUES (?, ?)",
                   ((i + 1, (i + 1) * 1000000) for i in range(n)))
    db.commit()
    db.close()
    return profile, urls


def write_config(home, db_path, engines="", web=""):
    text = f'db_path = "{db_path}"\nexclude_urls = []\n\n[web]\n{web}\n\n{engines}\n'
    return home.write_config(text)


def read_only(db_path):
    return sqlite3.connect(f"file:{urllib.parse.quote(db_path)}?mode=ro", uri=True)


def stored_urls(db_path):
    con = read_only(db_path)
    try:
        return [r[0] for r in con.execute("SELECT url FROM bookmarks")]
    finally:
        con.close()


def integrity(db_path):
    con = read_only(db_path)
    try:
        return con.execute("PRAGMA integrity_check").fetchall()
    finally:
        con.close()


def import_command(home, cfg, profile, db_path):
    return [harness.BIN, "--config", cfg, "import", "history", "firefox", "--profile", profile,
            "--db-path", db_path]


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def http_get(port, path, timeout=10):
    """One GET on a fresh connection; returns the status (0 when no reply came)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return 0
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", data)
    return int(m.group(1)) if m else 0


WRK_SCRIPT = r"""
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0; seen = 0; n = 0 end
local paths = {"/api/search?q=tea&page=2", "/search?q=loop+tea"}
function request()
  n = n + 1
  return wrk.format("GET", paths[n % 2 + 1])
end
function response(status, headers, body)
  seen = seen + 1
  if status ~= 200 then bad = bad + 1 end
end
function done(summary, latency, requests)
  local b, s = 0, 0
  for _, t in ipairs(threads) do b = b + t:get("bad"); s = s + t:get("seen") end
  io.write(string.format("TW replies %d non200 %d\n", s, b))
  io.write(string.format("TW errors connect %d read %d write %d status %d timeout %d\n",
    summary.errors.connect, summary.errors.read, summary.errors.write, summary.errors.status,
    summary.errors.timeout))
  io.write(string.format("TW latency p50 %.1f p99 %.1f max %.1f ms\n", latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000))
end
"""


def run_wrk(port, seconds, connections=200, threads=4):
    """wrk against /api/search and /search (alternately); returns a dict of figures."""
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(WRK_SCRIPT)
        script = f.name
    try:
        p = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                            "--timeout", "10s", "-s", script, f"http://127.0.0.1:{port}/"],
                           capture_output=True, timeout=seconds + 60)
    finally:
        os.unlink(script)
    out = p.stdout.decode("utf-8", "replace")
    figures = {"output": out}
    m = re.search(r"TW replies (\d+) non200 (\d+)", out)
    figures["replies"], figures["non200"] = (int(m.group(1)), int(m.group(2))) if m else (0, -1)
    m = re.search(r"TW errors connect (\d+) read (\d+) write (\d+) status (\d+) timeout (\d+)", out)
    figures["errors"] = sum(int(x) for x in m.groups()) if m else -1
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    figures["rps"] = float(m.group(1)) if m else 0.0
    m = re.search(r"TW latency p50 ([\d.]+) p99 ([\d.]+) max ([\d.]+) ms", out)
    figures["p50_ms"], figures["p99_ms"], figures["max_ms"] = (
        tuple(float(x) for x in m.groups()) if m else (0.0, 0.0, 0.0))
    return figures


def wait_until(pred, timeout, step=0.05):
    return harness.wait_for(pred, timeout, step)
