#!/usr/bin/env bash
# The cost of a fetch phase in which robots.txt forbids every page: an import of
# N new history entries (default 1,000,000) on one loopback host (nginx) whose
# robots.txt disallows everything. Prints the whole command's time, the time
# until the first job's log line (collection and insert pass) and the rest (the
# fetch phase: N refusals and their 2 N log lines), and the peak RSS. RUNS
# (default 3) imports into an empty database, medians shown.
#
#   bench/blocked_fetch_bench.sh [BUILD_DIR] [N] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib/nginx.sh"
build=$(cd "${1:-$root/build}" && pwd)
n=${2:-1000000}
runs=${3:-3}
for bin in "$build/tarnwick" nginx python3; do
    command -v "$bin" >/dev/null || { echo "blocked_fetch_bench: $bin is missing" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-blocked-bench.XXXXXX")
chmod 755 "$work"
port=$(free_port)
cleanup() {
    nginx_stop "$work/nginx"
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www"
printf 'User-agent: *\nDisallow: /\n' >"$work/www/robots.txt"
nginx_start "$work/nginx" 1 256 "  server { listen 127.0.0.1:$port; root $work/www; }"
printf 'exclude_urls = []\n' >"$work/config.toml"
python3 "$root/bench/lib/firefox_history.py" "$work/profile" "$n" "http://127.0.0.1:$port/p/"

python3 - "$build/tarnwick" "$work" "$n" "$runs" <<'PY'
import os, shutil, statistics, subprocess, sys, time
tw, work, n, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
profile = os.path.join(work, "profile")
arrow = "→".encode()
totals, befores, fetches, rss = [], [], [], []
for _ in range(runs):
    home = os.path.join(work, "home")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    for f in os.listdir(work):
        if f.startswith("db.sqlite"):
            os.remove(os.path.join(work, f))
    env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"))
    t0 = time.perf_counter()
    p = subprocess.Popen(["/usr/bin/time", "-f", "RSS %M", tw, "--config", os.path.join(work, "config.toml"), "import",
                          "history", "firefox", "--profile", profile, "--db-path", os.path.join(work, "db.sqlite")],
                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    first, tail = None, b""
    while chunk := p.stderr.read1(1 << 20):
        if first is None and arrow in chunk:
            first = time.perf_counter()
        tail = (tail + chunk)[-200:]
    p.wait()
    t1 = time.perf_counter()
    if p.returncode != 0 or first is None:
        sys.exit(f"blocked_fetch_bench: the import failed ({p.returncode})")
    totals.append(t1 - t0)
    befores.append(first - t0)
    fetches.append(t1 - first)
    rss.append(int(tail.decode(errors="replace").rsplit("RSS ", 1)[1].split()[0]))
med = statistics.median
print(f"{n} entries, every page forbidden by robots.txt, median of {runs}:")
print(f"  whole import {med(totals):.2f} s; collection and insert pass {med(befores):.2f} s; "
      f"fetch phase {med(fetches):.2f} s ({med(fetches) / n * 1e6:.2f} µs a job); peak RSS {med(rss) / 1024:.0f} MB")
PY
