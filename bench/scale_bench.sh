#!/usr/bin/env bash
# The warm /api/search of `tarnwick serve` against the same count and
# ranked-page statements run warm in one process (bench/search_ref_tool.cpp),
# on a generated database of N bookmarks (default 1,000,000: about 5.5 GB,
# generated once into $TW_BENCH_DIR, default $TMPDIR/tarnwick-bench, and reused;
# check the free space first).
#
#   bench/scale_bench.sh [BUILD_DIR] [N]
#
# The word is the medium word of `gen_db_tool --words` (about 1% of the rows:
# some 11,000 on a million), or $TW_WORD. Each round asks the server for the
# first page $TW_SCALE_REQUESTS times (default 40) in sequence on one keep-alive
# connection from loopback, after $TW_SCALE_WARMUP (10) warm-up requests, and runs the reference
# tool as often; the two alternate which goes first. Printed: each side's p50 per
# round and the median over the rounds ($TW_SCALE_ROUNDS, default 7) of the
# per-round ratio server/reference. Target: at most 1.25x; for a word in most
# rows, where the server ranks in parts, below 1x (at a million rows: the word
# in every row, TW_WORD=the, p50 <= 400 ms; TW_WORD=is, in 937,000, <= 300 ms).
#
# TW_SCALE_CONCURRENT=N sends each request N times at once, on N connections:
# every answer is timed (the p50 is of all of them) and must hold its full
# page (two at once of TW_WORD=is: each <= 800 ms). A word of fewer than 11
# letters has too few spellings for the cache: its requests also cycle
# through page sizes from 20 up (a few more rows of the page cost nothing
# against ranking the matches).
#
# TW_SCALE_CPUS=LIST runs both sides under `taskset -c LIST`. On a shared
# virtual machine the CPUs do not run at one speed (the same loop took 0.62 to
# 1.0 s on the eight CPUs here, and the same statements 16.6 ms on one and
# 26 ms on another): unpinned, a round compares whichever CPUs the server's
# store threads and the reference landed on, so pin both to one CPU
# (TW_SCALE_CPUS=2) for a like-for-like ratio.
#
# Both open the file for writing (the server switches it to write-ahead
# logging): to keep a file as it is, point TW_BENCH_DB at a copy.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
n=${2:-1000000}
tw=$build/tarnwick
gen=$build/gen_db_tool
ref=$build/search_ref_tool
work=${TW_BENCH_DIR:-${TMPDIR:-/tmp}/tarnwick-bench}
db=${TW_BENCH_DB:-$work/bookmarks-$n.db}
rounds=${TW_SCALE_ROUNDS:-7}
requests=${TW_SCALE_REQUESTS:-40}
warmup=${TW_SCALE_WARMUP:-10}
for bin in "$tw" "$gen" "$ref"; do
    [ -x "$bin" ] || { echo "scale_bench: $bin is missing (build it)" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "scale_bench: python3 is not installed" >&2; exit 1; }

mkdir -p "$(dirname "$db")"
if [ ! -s "$db" ]; then
    echo "generating $n bookmarks into $db"
    rm -f "$db.part"
    "$gen" "$db.part" "$n"
    mv "$db.part" "$db"
fi
word=${TW_WORD:-$("$gen" --words | awk '$1=="medium"{print $2}')}

tmp=$(mktemp -d /tmp/tw-scale-bench.XXXXXX)
serve_pid=
cleanup() {
    [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$tmp/home"
printf 'db_path = "%s"\n[web]\nworkers = 2\n' "$db" >"$tmp/serve.toml"
env -i PATH="$PATH" HOME="$tmp/home" NO_COLOR=1 TZ=UTC ${TW_SCALE_CPUS:+taskset -c "$TW_SCALE_CPUS"} \
    "$tw" --config "$tmp/serve.toml" serve --port "$port" >"$tmp/serve.log" 2>&1 &
serve_pid=$!

echo "== /api/search?q=$word on $db: server (${TW_SCALE_CONCURRENT:-1} at once) against the reference (cpus ${TW_SCALE_CPUS:-all}, load $(cut -d' ' -f1-3 /proc/loadavg))"
python3 - "$port" "$word" "$ref" "$db" "$rounds" "$requests" "${TW_SCALE_CPUS:-}" "${TW_SCALE_CONCURRENT:-1}" "$warmup" <<'PY'
import http.client, json, re, statistics, subprocess, sys, threading, time
port, word, ref, db, rounds, requests, cpus = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]), sys.argv[7]
concurrent, warmup = int(sys.argv[8]), int(sys.argv[9])
for _ in range(400):
    try:
        c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
        c.request("GET", "/api/search?q=x")
        c.getresponse().read()
        c.close()
        break
    except OSError:
        time.sleep(0.05)
else:
    sys.exit("scale_bench: the server did not answer")
# The server keeps the results of recent searches until the next commit. Each
# request spells the word in another mix of cases (the index folds case, the
# cache does not), cycling through more spellings than the cache holds, so every
# request is read from the store like the reference's.
spelling = [0]
spellings = 1 << min(len(word), 16)
sizes = 1 if spellings > 1100 else -(-1100 // spellings)

def path():
    n = spelling[0] % spellings
    size = 20 + spelling[0] // spellings % sizes
    spelling[0] += 1
    q = "".join(ch.upper() if n >> i & 1 else ch for i, ch in enumerate(word))
    return f"/api/search?q={q}" + (f"&page_size={size}" if sizes > 1 else "")

def server_p50():
    # New connections each round: the server closes one idle for 5 s.
    conns = [http.client.HTTPConnection("127.0.0.1", int(port), timeout=60) for _ in range(concurrent)]
    times, doc = [], [None]
    def one(c, p, out):
        t0 = time.perf_counter()
        c.request("GET", p)
        r = c.getresponse()
        body = r.read()
        out.append(((time.perf_counter() - t0) * 1000, r.status, body))
    for i in range(warmup + requests):
        out = []
        ps = [path() for _ in conns]
        ts = [threading.Thread(target=one, args=(c, p, out)) for c, p in zip(conns, ps)]
        for t in ts: t.start()
        for t in ts: t.join()
        for ms, status, body in out:
            if status != 200:
                sys.exit(f"scale_bench: {status} from the server")
            doc[0] = json.loads(body)
            if len(doc[0]["results"]) < min(20, doc[0]["total_results"]):
                sys.exit(f"scale_bench: an answer without its page ({len(doc[0]['results'])} rows of "
                         f"{doc[0]['total_results']}: cut by the deadline)")
            if i >= warmup:
                times.append(ms)
    return statistics.median(times), doc[0]["total_results"]

def ref_p50():
    argv = [ref, db, word, "--runs", str(requests), "--warmup", str(warmup)]
    if cpus:
        argv = ["taskset", "-c", cpus] + argv
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    return float(re.search(r"^statements\s+p50_ms ([0-9.]+)", out, re.M).group(1)), out.splitlines()[0]

ratios, sv, rf = [], [], []
for k in range(rounds):
    if k % 2 == 0:
        s, total = server_p50(); r, line = ref_p50()
    else:
        r, line = ref_p50(); s, total = server_p50()
    sv.append(s); rf.append(r); ratios.append(s / r)
    print(f"  round {k + 1}: server {s:7.2f} ms   reference {r:7.2f} ms   ratio {s / r:.2f}x")
print(f"  {line}; the server counts {total}")
print(f"  median p50: server {statistics.median(sv):.2f} ms, reference {statistics.median(rf):.2f} ms;"
      f" median ratio {statistics.median(ratios):.2f}x (target <= 1.25x)")
PY
