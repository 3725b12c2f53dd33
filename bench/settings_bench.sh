#!/usr/bin/env bash
# The store's settings side by side, each against the one in use: memory map
# (0 or 256 MiB) and page cache (SQLite's default 2 MiB or 64 MiB), for
#   terminal  `tarnwick search WORD` (bench/pairs.py: per-round ratios)
#   server    /api/search?q=WORD: the first request of a server just started,
#             and the p50 of 20 warm requests after it
# warm and with a cold page cache (dropped before every run: needs root), on
# every CPU and under `taskset -c 0,1`.
#
#   bench/settings_bench.sh TARNWICK DB [WORD...]
#
# TARNWICK must link SQLite as a shared library (configure with
# -DTARNWICK_STATIC_DEPS=OFF): each setting is applied by
# bench/sqlite_pragma_preload.c on the same binary. The words default to the
# medium and common words of gen_db_tool. The file is opened for writing (it
# may switch to write-ahead logging): use a copy of a file that must stay as it
# is. TW_SETTINGS_PARTS (default "terminal server") picks the parts.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tw=$(realpath "$1")
db=$(realpath "$2")
shift 2
words=("$@")
[ ${#words[@]} -gt 0 ] || words=(zelvomizel network)
runs=${TW_PAIR_RUNS:-7}
parts=${TW_SETTINGS_PARTS:-terminal server}
ldd "$tw" | grep -q libsqlite3 || { echo "settings_bench: $tw does not link SQLite as a shared library" >&2; exit 1; }
[ -w /proc/sys/vm/drop_caches ] || { echo "settings_bench: cannot drop the page cache (run as root)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/tw-settings-bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cc -shared -fPIC -O2 -o "$tmp/pragma.so" "$root/bench/sqlite_pragma_preload.c" -ldl
mkdir -p "$tmp/home"
# name=pragmas, the setting in use first (the terminal opens without a map).
terminal_variants=("in-use=" "mmap-256M=PRAGMA mmap_size=268435456" "cache-64M=PRAGMA cache_size=-65536")
server_variants=("in-use=" "mmap-0=PRAGMA mmap_size=0" "cache-64M=PRAGMA cache_size=-65536"
                 "mmap-0,cache-64M=PRAGMA mmap_size=0; PRAGMA cache_size=-65536")
run_env=(env -i PATH="$PATH" HOME="$tmp/home" NO_COLOR=1 TZ=UTC LD_PRELOAD="$tmp/pragma.so")
q() { printf '%q ' "$@"; }
echo "settings on $db, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"

if [[ " $parts " == *" terminal "* ]]; then
    for word in "${words[@]}"; do
        for mode in warm cold; do
            for cpus in "" 0,1; do
                flags=(--runs "$runs")
                [ $mode = cold ] && flags+=(--cold)
                [ -n "$cpus" ] && flags+=(--cpus "$cpus")
                cmds=()
                for v in "${terminal_variants[@]}"; do
                    cmds+=("${v%%=*}=$(q "${run_env[@]}" TW_BENCH_PRAGMAS="${v#*=}" "$tw" search "$word" --db-path "$db")")
                done
                echo "== terminal search $word, $mode, cpus ${cpus:-all}"
                python3 "$root/bench/pairs.py" "${flags[@]}" "${cmds[@]}"
            done
        done
    done
fi

if [[ " $parts " == *" server "* ]]; then
    printf 'db_path = "%s"\n[web]\nworkers = 2\n' "$db" >"$tmp/serve.toml"
    for word in "${words[@]}"; do
        for cpus in "" 0,1; do
            echo "== server /api/search?q=$word, cpus ${cpus:-all}: a fresh server on a cold cache, then warm"
            python3 - "$tw" "$tmp/serve.toml" "$word" "$runs" "$cpus" "$tmp/pragma.so" "$tmp/home" \
                "${server_variants[@]}" <<'PY'
import http.client, os, socket, statistics, subprocess, sys, time
tw, cfg, word, runs, cpus, preload, home = sys.argv[1:8]
variants = [v.split("=", 1) for v in sys.argv[8:]]
path = f"/api/search?q={word}"

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def one(c):
    t0 = time.perf_counter()
    c.request("GET", path)
    r = c.getresponse(); r.read()
    if r.status != 200:
        sys.exit(f"settings_bench: {r.status} from the server")
    return (time.perf_counter() - t0) * 1000

def measure(pragmas):
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")
    port = free_port()
    env = {"PATH": os.environ["PATH"], "HOME": home, "NO_COLOR": "1", "TZ": "UTC",
           "LD_PRELOAD": preload, "TW_BENCH_PRAGMAS": pragmas}
    argv = ([ "taskset", "-c", cpus] if cpus else []) + [tw, "--config", cfg, "serve", "--port", str(port)]
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(600):
            try:
                socket.create_connection(("127.0.0.1", port)).close(); break
            except OSError:
                time.sleep(0.02)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        cold = one(c)
        for _ in range(5):
            one(c)
        warm = statistics.median(one(c) for _ in range(20))
        c.close()
        return cold, warm
    finally:
        p.terminate(); p.wait()

res = {name: [] for name, _ in variants}
for k in range(int(runs)):
    order = variants if k % 2 == 0 else variants[::-1]
    for name, pragmas in order:
        res[name].append(measure(pragmas))
base = variants[0][0]
for name, _ in variants:
    cold = statistics.median(c for c, _ in res[name])
    warm = statistics.median(w for _, w in res[name])
    rc = statistics.median(a[0] / b[0] for a, b in zip(res[name], res[base]))
    rw = statistics.median(a[1] / b[1] for a, b in zip(res[name], res[base]))
    print(f"{name:<18} cold first {cold:8.1f} ms ({rc:.2f}x)   warm p50 {warm:7.2f} ms ({rw:.2f}x)")
PY
        done
    done
fi
