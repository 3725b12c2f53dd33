#!/usr/bin/env python3
"""An ordinary search while costly ones are queued: six requests at once, each
an OR of 400 two-letter prefix terms (seconds of full-text work, cut by the
2 s deadline), then 0.2 s later one ordinary uncached search; per trial the
time of the ordinary one and of each costly one, with the rows each got.

    bench/fair_bench.py BIN DB [WORD] [TRIALS]

BIN is a tarnwick executable (run two builds one after the other to compare
them), DB a generated store (gen_db_tool; the server switches it to write-ahead
logging), WORD the ordinary search (default: the medium word of
`gen_db_tool --words`, "zelvomizel"). The server runs with 2 workers on a
loopback port; TW_FAIR_CPUS=LIST pins it with taskset. Target: the ordinary
search answered within about the deadline whatever is queued (it was 6.1 s
behind six costly ones when queue time did not count)."""

import http.client
import json
import os
import socket
import string
import subprocess
import sys
import tempfile
import threading
import time

binary, db = sys.argv[1], sys.argv[2]
word = sys.argv[3] if len(sys.argv) > 3 else "zelvomizel"
trials = int(sys.argv[4]) if len(sys.argv) > 4 else 3
s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
work = tempfile.mkdtemp(prefix="tw-fair-bench.")
os.makedirs(f"{work}/home")
with open(f"{work}/serve.toml", "w") as f:
    f.write(f'db_path = "{db}"\n[web]\nworkers = 2\n')
pin = ["taskset", "-c", os.environ["TW_FAIR_CPUS"]] if os.environ.get("TW_FAIR_CPUS") else []
server = subprocess.Popen(pin + ["env", "-i", "PATH=/usr/bin:/bin", f"HOME={work}/home", "NO_COLOR=1", binary,
                                 "--config", f"{work}/serve.toml", "serve", "--port", str(port)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def get(path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    t0 = time.perf_counter()
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    return time.perf_counter() - t0, json.loads(body)


try:
    for _ in range(200):
        try:
            get("/api/search?q=x")
            break
        except OSError:
            time.sleep(0.05)
    prefixes = [a + b + "*" for a in string.ascii_lowercase for b in string.ascii_lowercase]
    costly = "+OR+".join(prefixes[:400])
    print(f"== {binary}: six costly searches, then {word} (load {open('/proc/loadavg').read().split()[0]})")
    for trial in range(trials):
        got = []
        # Each request differs (a term of its own), so none is answered from the cache.
        threads = [threading.Thread(target=lambda i=i: got.append(get(f"/api/search?q={costly}+OR+zz{trial}x{i}")))
                   for i in range(6)]
        for t in threads:
            t.start()
        time.sleep(0.2)
        ms, doc = get(f"/api/search?q={word}&page_size={21 + trial}")
        for t in threads:
            t.join()
        print(f"  ordinary: {ms * 1000:.0f} ms, {len(doc['results'])} rows of {doc['total_results']}; costly: " +
              ", ".join(f"{d * 1000:.0f} ms ({len(x['results'])} rows)" for d, x in sorted(got, key=lambda g: g[0])))
finally:
    server.terminate()
    server.wait()
    subprocess.run(["rm", "-rf", work])
