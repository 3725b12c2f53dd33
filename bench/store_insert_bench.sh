#!/usr/bin/env bash
# The store's side of an import's insert pass: N generated bookmarks without page
# text (default 100000), each checked with Storage::url_exists and inserted when
# new, committed every 2000 rows (and, for comparison, every 20000 rows); into
# an empty database and into one that already holds them. Side by side: the sqlite3 shell inserting the same rows
# into the same FTS5 table in one transaction (target: at most 3x its time).
#
#   bench/store_insert_bench.sh [BUILD_DIR] [N]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
n=${2:-100000}
gen=$build/gen_db_tool
work=${TW_BENCH_DIR:-${TMPDIR:-/tmp}/tarnwick-insert-bench}
runs=${TW_BENCH_RUNS:-5}

for tool in hyperfine sqlite3; do
    command -v "$tool" >/dev/null || { echo "store_insert_bench: $tool is not installed" >&2; exit 1; }
done
[ -x "$gen" ] || { echo "store_insert_bench: $gen is missing (build the gen_db_tool target)" >&2; exit 1; }
mkdir -p "$work"
sql=$work/rows-$n.sql
[ -s "$sql" ] || "$gen" "$sql" "$n" --format sql --no-content 2>/dev/null
full=$work/full.db
rm -f "$full"
"$gen" "$full" "$n" --no-content --import-pass 2>/dev/null

hyperfine --warmup 1 --runs "$runs" \
    --prepare "rm -f '$work/empty.db' '$work/empty.db-journal'" \
    --prepare "rm -f '$work/empty.db' '$work/empty.db-journal'" \
    --prepare "true" \
    --prepare "rm -f '$work/shell.db' '$work/shell.db-journal'" \
    -n "store insert pass, empty database" "'$gen' '$work/empty.db' $n --no-content --import-pass" \
    -n "store insert pass, empty database, 20000-row batches" \
    "'$gen' '$work/empty.db' $n --no-content --import-pass --batch 20000" \
    -n "store insert pass, rows already there" "'$gen' '$full' $n --no-content --import-pass" \
    -n "sqlite3 shell, one transaction" "sqlite3 '$work/shell.db' < '$sql'"
