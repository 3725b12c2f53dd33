#!/usr/bin/env python3
"""Costly query shapes against one or more builds of the server, side by side:
for each case a fresh server (pinned to the same CPUs) answers one
/api/search request; printed are its status, wall time and the server's peak
RSS (VmHWM). Then, per build, the time from SIGINT to the end of the process
while the NEAR case is still being answered.

    bench/costly_query_bench.py [--cpus 2,3] [--rounds N] DB NAME=BINARY [NAME=BINARY ...]

The cases: the NEAR group of 4000 `a` (8 KB), the AND of 15,000 `a` (30 KB),
400 prefix terms `a*`, and, for the ordinary cost of a search, the word `a`
(median of N alternating rounds, each on a page not asked before, so that
the result cache does not answer; with its ratio to the first build).
Every request goes to 127.0.0.1.
"""
import argparse
import os
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

CASES = {
    "NEAR of 4000 a": "NEAR(" + " ".join(["a"] * 4000) + ", 999999)",
    "AND of 15000 a": " ".join(["a"] * 15000),
    "400 prefix terms": " OR ".join(["a*"] * 400),
}
ORDINARY = "a"


class Server:
    def __init__(self, binary, db, cpus):
        self.home = tempfile.mkdtemp(prefix="tw-bench-")
        cfg = os.path.join(self.home, "config.toml")
        with open(cfg, "w") as f:
            f.write(f'db_path = "{db}"\n')
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=self.home, XDG_DATA_HOME=self.home)
        self.proc = subprocess.Popen(["taskset", "-c", cpus, binary, "--config", cfg, "serve", "--port",
                                      str(self.port)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(400):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not start")

    def peak_mb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def search(self, text, page=1, timeout=600):
        t = time.monotonic()
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/search?q={urllib.parse.quote_plus(text)}"
                                        f"&page={page}", timeout=timeout) as r:
                status = r.status
                r.read()
        except urllib.error.HTTPError as e:
            status = e.code
        except OSError as e:
            status = type(e).__name__
        return status, time.monotonic() - t

    def stop(self):
        t = time.monotonic()
        self.proc.send_signal(2)
        self.proc.wait()
        return time.monotonic() - t


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cpus", default="2,3")
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("db")
    p.add_argument("builds", nargs="+")
    a = p.parse_args()
    builds = [b.split("=", 1) for b in a.builds]

    for case, text in CASES.items():
        for name, binary in builds:
            s = Server(binary, a.db, a.cpus)
            status, took = s.search(text)
            print(f"{case:18} {name:8} status {status}  {took:7.2f} s  peak RSS {s.peak_mb():6.0f} MB", flush=True)
            s.stop()

    servers = [(name, Server(binary, a.db, a.cpus)) for name, binary in builds]
    times = {name: [] for name, _ in builds}
    for _, s in servers:
        s.search(ORDINARY)  # warm
    for i in range(a.rounds):
        for name, s in servers:
            times[name].append(s.search(ORDINARY, page=i + 2)[1])  # a page of its own: never from the cache
    first = builds[0][0]
    for name, s in servers:
        ratio = statistics.median(t / f for t, f in zip(times[name], times[first]))
        print(f"word `a`, ranked   {name:8} median {statistics.median(times[name]) * 1000:7.1f} ms  "
              f"ratio to {first} {ratio:.2f}  peak RSS {s.peak_mb():6.0f} MB", flush=True)
        s.stop()

    for name, binary in builds:
        s = Server(binary, a.db, a.cpus)
        t = threading.Thread(target=s.search, args=(CASES["NEAR of 4000 a"],), daemon=True)
        t.start()
        time.sleep(1.0)  # the request is being answered (or was refused at once)
        print(f"SIGINT during the NEAR case {name:8} exit after {s.stop():6.2f} s", flush=True)


if __name__ == "__main__":
    main()
