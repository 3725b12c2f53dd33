#!/bin/sh
# Start-up to exit of the executable: a subcommand that loads the configuration
# and creates the cache directory (retag), and one that ends in the parser.
# Target: no slower than the sqlite3 shell opening a file and running `select 1`
# (measured in the same run). hyperfine gives each command's median; the
# per-round ratios of alternating runs (bench/pairs.py), on every CPU and on two,
# are what to compare on a shared machine. Run from the project root after a build:
#   bench/startup.sh [path/to/tarnwick] [runs]
set -eu
BIN=${1:-build/tarnwick}
RUNS=${2:-300}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT INT TERM
mkdir -p "$TMP/home"
export HOME="$TMP/home" NO_COLOR=1
unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME
hyperfine -N --warmup 5 --export-json "$TMP/startup.json" "$BIN retag" "$BIN --version" "sqlite3 $TMP/s.db 'select 1'"
python3 - "$TMP/startup.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f"median {r['median'] * 1000:.2f} ms  {r['command']}")
PY
sqlite3 "$TMP/s.db" 'select 1' >/dev/null
for cpus in "" 0,1; do
    echo "== alternating, $RUNS rounds, cpus ${cpus:-all} (load $(cut -d' ' -f1-3 /proc/loadavg))"
    python3 "$(dirname "$0")/pairs.py" --runs "$RUNS" --warmup 10 ${cpus:+--cpus "$cpus"} \
        "sqlite3=sqlite3 $TMP/s.db 'select 1'" "version=$BIN --version" "retag=$BIN retag"
done
