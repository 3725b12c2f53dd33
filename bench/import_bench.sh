#!/usr/bin/env bash
# An import of a generated Chrome History of N entries (default 100000): the insert
# pass into an empty database and into one that already holds the rows, side by
# side with the sqlite3 shell inserting the same rows into the same FTS5 table in
# one transaction (target: at most 3x). Also the peak memory of a whole
# `tarnwick import` run that finds every row present (target: under 300 MB).
#
#   bench/import_bench.sh [BUILD_DIR] [N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
n=${2:-100000}
tool=$build/import_bench_tool
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-import-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
profile=$work/profile

"$tool" gen "$profile" "$n"
"$tool" sql "$profile" "$work/rows.sql"

echo "== insert pass (tarnwick), empty database then full database"
"$tool" run "$profile" "$work/a.db"
"$tool" run "$profile" "$work/a.db"
echo "== sqlite3 shell, the same rows in one transaction"
start=$(date +%s.%N)
sqlite3 "$work/shell.db" < "$work/rows.sql"
end=$(date +%s.%N)
echo "sqlite3 shell: $(echo "($end - $start) * 1000" | bc -l | xargs printf '%.1f') ms"

echo "== whole import command, every row already present (no fetch phase)"
printf 'exclude_urls = []\n' > "$work/config.toml"
HOME=$work /usr/bin/time -f "tarnwick import: %e s, peak RSS %M KB" \
    "$build/tarnwick" --config "$work/config.toml" import history chromium \
    --profile "$profile" --db-path "$work/a.db" > /dev/null
