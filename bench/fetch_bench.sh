#!/usr/bin/env bash
# The fetch phase of an import: N new history entries (default 2000) whose small
# HTML pages are served by nginx on loopback, imported into an empty database
# with the default workers, side by side with curl fetching the same URLs at
# the same parallelism (`curl --parallel --parallel-max W`). Both sides run on
# the same CPUs (CLIENT_CPUS, default 0-2: W = 3 workers, the number of CPUs the
# import sees); nginx runs on others (SERVER_CPUS, default 6,7). Rounds
# alternate (bench/pairs.py); the figures are medians and per-round ratios.
# Also: the same import when robots.txt forbids every page (no page is fetched).
# PARAGRAPHS (default 6) sets the page size: about 150 bytes each. BASE_BUILD, a
# second build directory (an older version), adds its import to the same rounds.
#
#   bench/fetch_bench.sh [BUILD_DIR] [N] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib/nginx.sh"
build=$(cd "${1:-$root/build}" && pwd)
n=${2:-2000}
runs=${3:-7}
client_cpus=${CLIENT_CPUS:-0-2}
server_cpus=${SERVER_CPUS:-6,7}
tw=$build/tarnwick
for bin in "$tw" nginx curl python3 taskset; do
    command -v "$bin" >/dev/null || { echo "fetch_bench: $bin is missing" >&2; exit 1; }
done
workers=$(taskset -c "$client_cpus" nproc)
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-fetch-bench.XXXXXX")
chmod 755 "$work"  # nginx's workers read the pages as another user
port=$(free_port)
cleanup() {
    nginx_stop "$work/nginx"
    rm -rf "$work"
}
trap cleanup EXIT

# Pages of about 1 KB: a title, a heading, paragraphs with links, a list.
mkdir -p "$work/www/p" "$work/www-blocked/p"
python3 - "$work" "$n" "${PARAGRAPHS:-6}" <<'PY'
import os, sys
work, n, paragraphs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    body = (f"<html><head><title>Page {i}</title></head><body><h1>Tea page {i}</h1>"
            + "".join(f"<p>Paragraph {j} of page {i} with <b>bold</b> and <a href='/p/{(i + j) % n}'>a link</a>.</p>"
                      for j in range(paragraphs))
            + "<ul><li>green</li><li>black</li><li>oolong</li></ul></body></html>")
    for d in ("www", "www-blocked"):
        with open(os.path.join(work, d, "p", str(i)), "w") as f:
            f.write(body)
with open(os.path.join(work, "www", "robots.txt"), "w") as f:
    f.write("User-agent: *\nDisallow: /private\n")
with open(os.path.join(work, "www-blocked", "robots.txt"), "w") as f:
    f.write("User-agent: *\nDisallow: /\n")
PY

nginx_start "$work/nginx" 2 1024 "  keepalive_requests 100000;
  default_type text/html;
  server { listen 127.0.0.1:$port; root $work/www; }
  server { listen 127.0.0.1:$((port + 1)); root $work/www-blocked; }" "$server_cpus"

# One Firefox profile per server: N history entries of its pages.
for side in open blocked; do
    p=$port
    [[ $side == blocked ]] && p=$((port + 1))
    python3 "$root/bench/lib/firefox_history.py" "$work/$side/profile" "$n" "http://127.0.0.1:$p/p/"
    printf 'exclude_urls = []\n' >"$work/$side/config.toml"
    for build_tw in "$tw" ${BASE_BUILD:+"$BASE_BUILD/tarnwick"}; do
        script=$work/$side/run.sh
        [[ $build_tw == "$tw" ]] || script=$work/$side/run-base.sh
        cat >"$script" <<SH
#!/bin/sh
rm -rf "$work/$side/home" "$work/$side/db".*
mkdir -p "$work/$side/home"
HOME="$work/$side/home" XDG_CACHE_HOME="$work/$side/home/.cache" exec "$build_tw" --config "$work/$side/config.toml" \
    import history firefox --profile "$work/$side/profile" --db-path "$work/$side/db.sqlite"
SH
        chmod +x "$script"
    done
done

# curl: the same URLs, the same parallelism, bodies thrown away.
for ((i = 0; i < n; i++)); do printf 'url = "http://127.0.0.1:%s/p/%s"\noutput = "/dev/null"\n' "$port" "$i"; done \
    >"$work/curl.cfg"
cat >"$work/curl.sh" <<SH
#!/bin/sh
exec curl --parallel --parallel-max $workers -s -K "$work/curl.cfg"
SH
chmod +x "$work/curl.sh"

# One run to check the import stores every page.
"$work/open/run.sh" 2>/dev/null >/dev/null
stored=$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute(
    \"SELECT count(*) FROM bookmarks WHERE content LIKE '%Tea page%'\").fetchone()[0])" "$work/open/db.sqlite")
echo "== $n pages, $workers workers on CPUs $client_cpus (nginx on $server_cpus); one run stored $stored pages"
[[ $stored == "$n" ]] || { echo "fetch_bench: the import stored $stored of $n pages" >&2; exit 1; }

python3 "$root/bench/pairs.py" --runs "$runs" --warmup 1 --cpus "$client_cpus" --json "$work/times.json" \
    "curl=$work/curl.sh" "import=$work/open/run.sh" "all-blocked=$work/blocked/run.sh" \
    ${BASE_BUILD:+"import-base=$work/open/run-base.sh" "blocked-base=$work/blocked/run-base.sh"}
python3 - "$work/times.json" "$n" <<'PY'
import json, sys
t, n = json.load(open(sys.argv[1])), int(sys.argv[2])
for name in t:
    print(f"{name:<12} {n / (t[name]['median_ms'] / 1000):>9.0f} pages/s")
for name in ("import", "import-base"):
    if name in t:
        print(f"{name} / curl, per-round ratio: {t[name]['ratio']:.2f}x")
PY
