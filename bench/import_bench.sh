#!/usr/bin/env bash
# The import of N generated history entries (default 100000 and 1000000) from a
# Chrome History and a Firefox places.sqlite, side by side with the fastest way to
# put the same rows into the same table: the sqlite3 shell attaching the browser's
# file and running one INSERT ... SELECT of the browser's query into the store's
# FTS5 table, in one transaction. Both sides run on the same CPUs, in alternating
# rounds (bench/pairs.py); the ratios are per round.
#
#   import  the whole `tarnwick import history` command into an empty database;
#           the entries' pages are on a loopback server whose robots.txt forbids
#           every page, so the fetch phase fetches nothing but robots.txt
#   insert  the insert pass alone (import_bench_tool run): read, normalise, store
#   shell   the sqlite3 shell (bench/import_bench_tool shell-sql writes its script)
#           into a fresh file, which it creates in rollback-journal mode: the
#           fastest reference, and the one the ratios are to
#   shellwal the same script into an empty store as tarnwick creates it
#           (write-ahead logging, which the file keeps): the shell then writes
#           every page to the log and again at the checkpoint when it closes
#
# Then the peak resident memory and the CPU time of one run of each side
# (/usr/bin/time -v).
#
# IMPORT_BENCH_BEFORE=OTHER_TARNWICK adds a side "before": that executable's whole
# command, for a before/after comparison in the same rounds.
#
#   bench/import_bench.sh [BUILD_DIR] [N ...]
#   IMPORT_BENCH_CPUS=2,3 IMPORT_BENCH_RUNS=5 bench/import_bench.sh build 100000
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)
cpus=${IMPORT_BENCH_CPUS:-2,3}
runs=${IMPORT_BENCH_RUNS:-3}
tool=$build/import_bench_tool
for t in sqlite3 taskset /usr/bin/time python3; do
    command -v "$t" >/dev/null || { echo "import_bench: $t is not installed" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-import-bench.XXXXXX")
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A loopback server whose robots.txt forbids everything; every other path is 404.
python3 - "$work/port" <<'EOF' &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"User-agent: *\nDisallow: /\n" if self.path == "/robots.txt" else b""
        self.send_response(200 if body else 404)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(sys.argv[1] + ".tmp", "w").write(str(s.server_address[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
s.serve_forever()
EOF
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(cat "$work/port")"
"$tool" store "$work/empty-store.db"
printf 'exclude_urls = []\n' > "$work/config.toml"
export HOME=$work

for n in "${sizes[@]}"; do
    for browser in chrome firefox; do
        profile=$work/$browser-$n
        source=$([ "$browser" = chrome ] && echo chromium || echo firefox)
        "$tool" gen "$browser" "$profile" "$n" "$base"
        "$tool" shell-sql "$browser" "$profile" "$work/shell.sql"
        fresh="rm -f $work/t.db $work/t.db-wal $work/t.db-shm $work/t.db-journal"
        tw="$build/tarnwick --config $work/config.toml import history $source --profile $profile --db-path $work/t.db"
        shell="sqlite3 $work/t.db '.read $work/shell.sql'"
        to_store="cp $work/empty-store.db $work/t.db"
        ins="$tool run $browser $profile $work/t.db"
        echo "== $n $browser entries, taskset -c $cpus, $runs rounds"
        sides=(shell shellwal import insert)
        before=
        if [ -n "${IMPORT_BENCH_BEFORE:-}" ]; then
            sides+=(before)
            before=${tw/#$build\/tarnwick/$IMPORT_BENCH_BEFORE}
        fi
        pairs=("shell=bash -c \"$fresh; exec $shell\"" "shellwal=bash -c \"$fresh; $to_store; exec $shell\""
               "import=bash -c \"$fresh; exec $tw\""
               "insert=bash -c \"$fresh; exec $ins\"")
        [ -n "$before" ] && pairs+=("before=bash -c \"$fresh; exec $before\"")
        python3 "$root/bench/pairs.py" --runs "$runs" --warmup 0 --cpus "$cpus" --json "$work/times.json" "${pairs[@]}"
        # The same rounds against the shell writing into a store as tarnwick makes it.
        python3 - "$work/times.json" <<'PY'
import json, statistics, sys
t = json.load(open(sys.argv[1]))
ref = t["shellwal"]["times_ms"]
for side in [s for s in t if s not in ("shell", "shellwal")]:
    r = statistics.median(a / b for a, b in zip(t[side]["times_ms"], ref))
    print(f"{side:<14}ratio to shellwal: {r:.2f}x")
PY
        for side in "${sides[@]}"; do
            eval "$fresh"
            case $side in
                shell) cmd=$shell ;;
                shellwal) eval "$to_store"; cmd=$shell ;;
                import) cmd=$tw ;;
                insert) cmd=$ins ;;
                before) cmd=$before ;;
            esac
            # On a shared disk the wall time also holds waits for other writers:
            # the CPU time shows the work itself.
            bash -c "/usr/bin/time -v taskset -c $cpus $cmd" 2>"$work/time.txt" >/dev/null
            awk -F': ' -v side="$side" '
                /User time/ { u = $2 } /System time/ { s = $2 } /Elapsed/ { e = $2 }
                /Maximum resident/ { m = $2 }
                END { printf "%-8s peak RSS %d MB, CPU %.2f s (user %.2f, system %.2f), wall %s\n",
                      side, m / 1024, u + s, u, s, e }' "$work/time.txt"
        done
        rows=$(sqlite3 "$work/t.db" 'SELECT count(*) FROM bookmarks')
        echo "rows stored: $rows"
        rm -rf "$profile"
    done
done
