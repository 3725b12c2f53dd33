#!/bin/bash
# Web server benchmarks, all in one run on this machine:
#   1. requests/s of a "!" redirect and of a local-only search (100,000 bookmarks),
#      2 workers, 64 connections, side by side with nginx answering a fixed 302
#      with 2 worker processes;
#   2. resident memory of `serve` idle and with 1,000 idle keep-alive connections;
#   3. time to the first byte of the "bookmarks" event against the whole
#      /api/search time (no engines);
#   4. 1,000 concurrent event streams with one slow engine each: peak RSS, and
#      every stream ends with "done".
#
#   bench/web_bench.sh [BUILD_DIR] [SECONDS]
set -euo pipefail

BUILD=${1:-build}
SECS=${2:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/lib/nginx.sh"
BUILD=$(cd "$ROOT" && cd "$BUILD" && pwd)
TW=$BUILD/tarnwick
GEN=$BUILD/gen_db_tool
for bin in "$TW" "$GEN" wrk nginx python3; do
  command -v "$bin" >/dev/null || { echo "missing: $bin" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/tw-web-bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  nginx_stop "$WORK/nginx"
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
ulimit -n 20000 2>/dev/null || true

rss_kb() { awk '/^VmRSS/{print $2}' /proc/$1/status; }

DB=${TW_BENCH_DB:-/tmp/tw-web-bench-100k.db}
if [ ! -s "$DB" ]; then
  echo "generating $DB (100,000 bookmarks)..."
  "$GEN" "$DB" 100000 >/dev/null
fi
WORD=$("$GEN" --words | awk '$1=="medium"{print $2}')

export HOME=$WORK/home NO_COLOR=1
mkdir -p "$HOME/.config/tarnwick"

start_serve() {  # config-file port -> pid in SERVE_PID
  "$TW" --config "$1" serve --port "$2" >"$WORK/serve-$2.log" 2>&1 &
  SERVE_PID=$!
  PIDS+=("$SERVE_PID")
  wait_port "$2" "$SERVE_PID"
}

rps() { wrk -t2 -c64 -d"${SECS}s" "$1" 2>&1 | awk '/Requests\/sec/{print $2}'; }

# ---- 1. throughput against nginx ----
CFG=$WORK/serve.toml
cat >"$CFG" <<TOML
db_path = "$DB"
[web]
workers = 2
[[bangs]]
trigger = "w"
url = "https://en.wikipedia.org/w/index.php?search={}"
TOML
PORT=$(free_port)
start_serve "$CFG" "$PORT"
PID=$SERVE_PID
IDLE_RSS=$(rss_kb "$PID")

NPORT=$(free_port)
nginx_start "$WORK/nginx" 2 4096 "  server {
    listen 127.0.0.1:$NPORT;
    location / { return 302 https://en.wikipedia.org/w/index.php?search=tea; }
  }"

echo "== requests/s (wrk -t2 -c64 -d${SECS}s; 2 workers each)"
NG=$(rps "http://127.0.0.1:$NPORT/search?q=!w+tea")
RD=$(rps "http://127.0.0.1:$PORT/search?q=!w+tea")
LS=$(rps "http://127.0.0.1:$PORT/search?q=$WORD&js=true")
printf '  nginx fixed 302            %10s\n' "$NG"
printf '  serve "!" redirect         %10s   (%.2fx nginx)\n' "$RD" "$(echo "$RD / $NG" | bc -l)"
printf '  serve local search (%s) %10s\n' "$WORD" "$LS"

# ---- 2. memory ----
echo "== resident memory of serve"
printf '  idle                         %6d KB\n' "$IDLE_RSS"
python3 - "$PORT" "$PID" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
socks = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /opensearch.xml HTTP/1.1\r\nHost: localhost\r\n\r\n")
    socks.append(s)
for s in socks:
    s.recv(65536)
time.sleep(0.3)  # well inside the 5 s keep-alive
rss = [l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")][0]
print(f"  1,000 idle keep-alive        {int(rss):6d} KB")
for s in socks:
    s.close()
PY

# ---- 3. first bookmarks byte against the whole API answer ----
echo "== /api/search/stream first bookmarks byte vs /api/search (no engines, q=$WORD)"
python3 - "$PORT" "$WORD" <<'PY'
import socket, statistics, sys, time
port, word = int(sys.argv[1]), sys.argv[2]
def timed(path, marker):
    s = socket.create_connection(("127.0.0.1", port))
    t0 = time.perf_counter()
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
    data, first = b"", None
    while True:
        b = s.recv(65536)
        if not b:
            break
        data += b
        if first is None and marker in data:
            first = time.perf_counter() - t0
    total = time.perf_counter() - t0
    s.close()
    return first, total
ttfb, api = [], []
for _ in range(30):
    ttfb.append(timed(f"/api/search/stream?q={word}", b"event: bookmarks")[0])
    api.append(timed(f"/api/search?q={word}", b"{")[1])
a, b = statistics.median(ttfb) * 1000, statistics.median(api) * 1000
print(f"  bookmarks event TTFB (median) {a:8.2f} ms")
print(f"  /api/search total (median)    {b:8.2f} ms   ratio {a / b:.2f}")
PY
kill "$PID"; wait "$PID" 2>/dev/null || true

# ---- 4. 1,000 streams, one slow engine each ----
echo "== 1,000 concurrent streams, one slow engine (1 s) each"
python3 - "$TW" "$DB" "$WORK" <<'PY'
import asyncio, os, socket, subprocess, sys, time
tw, db, work = sys.argv[1:4]

async def engine(reader, writer):
    try:
        await reader.readuntil(b"\r\n\r\n")
        await asyncio.sleep(1.0)
        body = b'<ul id="r"><li><a href="https://slow.test/1">Slow result</a></li></ul>'
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        await writer.drain()
    except Exception:
        pass
    writer.close()

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

async def main():
    srv = await asyncio.start_server(engine, "127.0.0.1", 0, backlog=4096)
    eport = srv.sockets[0].getsockname()[1]
    cfg = os.path.join(work, "streams.toml")
    with open(cfg, "w") as f:
        f.write(f'db_path = "{db}"\n[web]\nworkers = 2\n[[engines]]\ntype = "generic"\nname = "Slow"\n'
                f'url = "http://127.0.0.1:{eport}/s?q={{}}"\nselector = "#r"\ntimeout_secs = 10\n')
    port = free_port()
    proc = subprocess.Popen([tw, "--config", cfg, "serve", "--port", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port)).close(); break
        except OSError:
            await asyncio.sleep(0.05)
    peak = 0
    stop = False
    async def sample():
        nonlocal peak
        while not stop:
            for l in open(f"/proc/{proc.pid}/status"):
                if l.startswith("VmRSS"):
                    peak = max(peak, int(l.split()[1]))
            await asyncio.sleep(0.05)
    async def one(i):
        r, w = await asyncio.open_connection("127.0.0.1", port)
        w.write(f"GET /api/search/stream?q=network+{i} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
        data = await r.read()
        w.close()
        return data.decode("utf-8", "replace")
    sampler = asyncio.ensure_future(sample())
    t0 = time.perf_counter()
    bodies = await asyncio.gather(*(one(i) for i in range(1000)))
    took = time.perf_counter() - t0
    stop = True
    await sampler
    done = sum(1 for b in bodies if b.rstrip("\r\n0").endswith("event: done\r\ndata: {}") or
               "event: done\ndata: {}\n\n" in b and b.count("event: done") == 1)
    proc.terminate(); proc.wait()
    srv.close()
    print(f"  streams ended with done      {done} / 1000 in {took:.2f} s")
    print(f"  peak RSS                     {peak:6d} KB")

asyncio.run(main())
PY
