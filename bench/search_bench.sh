#!/usr/bin/env bash
# `tarnwick search WORD` over a generated database of N bookmarks (default
# 100000), side by side with the same FTS5 statement run by the sqlite3 shell on
# the same file, and with buku searching the same bookmarks (titles, URLs,
# descriptions and tags written into a buku database; buku runs with a
# temporary HOME and XDG_DATA_HOME and needs no network for a search).
#
#   bench/search_bench.sh [BUILD_DIR] [N]
#
# BUILD_DIR (default build/) holds tarnwick and gen_db_tool. The generated files
# are kept in $TW_BENCH_DIR (default $TMPDIR/tarnwick-search-bench) and reused.
# The words come from `gen_db_tool --words`: a common word (about half of the
# rows), a medium one (about 1%) and a rare one (a few dozen rows at most).
# Targets: tarnwick at most 1.3x the shell's time; buku at least 10x slower.
# Also `list` against the shell's first 10000 rows, and per-round ratios of
# both warm and cold (bench/pairs.py). The 1,000,000-row case (about 5.5 GB, generated
# once; check the free space first), without buku there unless TW_BENCH_BUKU=1
# (a buku search of a million rows takes many seconds):
#   TW_BENCH_DIR=/tmp/tarnwick-bench bench/search_bench.sh build 1000000
# tarnwick switches the file to write-ahead logging when it opens it: keep a
# file that must stay as it is out of TW_BENCH_DIR.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
n=${2:-100000}
tw=$build/tarnwick
gen=$build/gen_db_tool
work=${TW_BENCH_DIR:-${TMPDIR:-/tmp}/tarnwick-search-bench}
runs=${TW_BENCH_RUNS:-10}
buku=${TW_BENCH_BUKU:-1}
[ "$n" -gt 100000 ] && buku=${TW_BENCH_BUKU:-0}

for tool in hyperfine sqlite3 buku python3; do
    command -v "$tool" >/dev/null || { echo "search_bench: $tool is not installed" >&2; exit 1; }
done
[ -x "$gen" ] || { echo "search_bench: $gen is missing (build the gen_db_tool target)" >&2; exit 1; }
if ! "$tw" search --help >/dev/null 2>&1; then
    echo "search_bench: $tw does not run the search subcommand yet; nothing measured" >&2
    exit 1
fi

mkdir -p "$work"
db=$work/bookmarks-$n.db
home=$work/home
buku_data=$work/buku-home/data
buku_db=$buku_data/buku/bookmarks.db
mkdir -p "$home" "$buku_data/buku"

if [ ! -s "$db" ]; then
    echo "generating $n bookmarks into $db"
    rm -f "$db.part"
    "$gen" "$db.part" "$n"
    mv "$db.part" "$db"
fi
if [ "$buku" = 1 ] && [ ! -s "$buku_db" ]; then
    echo "writing the same bookmarks into $buku_db"
    rm -f "$buku_db.part"
    "$gen" "$buku_db.part" "$n" --format buku
    mv "$buku_db.part" "$buku_db"
fi

read -r _ common < <("$gen" --words | sed -n 1p)
read -r _ medium < <("$gen" --words | sed -n 2p)
read -r _ rare < <("$gen" --words | sed -n 3p)

# tarnwick with a home of its own: no user configuration, no colour. The timing
# tools themselves run in it, so that neither side pays an extra exec of env(1)
# (about 1 ms, a tenth of a rare-word search) and both see the same environment.
tw_env=(env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
        XDG_DATA_HOME="$home/.local/share" NO_COLOR=1 TZ=UTC)
buku_env=(env -i PATH="$PATH" HOME="$work/buku-home" XDG_DATA_HOME="$buku_data" TZ=UTC
          http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 no_proxy=)
statement() {
    printf "SELECT rowid, title, url, description, source, content, tags, created_at, rank FROM bookmarks WHERE bookmarks MATCH '%s' ORDER BY rank LIMIT 10000 OFFSET 0" "$1"
}
q() { printf '%q ' "$@"; }
list_statement="SELECT rowid, title, url, description, source, content, tags, created_at FROM bookmarks ORDER BY rowid LIMIT 10000"

results=$work/results
mkdir -p "$results"
for word in "$common" "$medium" "$rare"; do
    matches=$(sqlite3 "$db" "SELECT COUNT(*) FROM bookmarks WHERE bookmarks MATCH '$word'")
    buku_hits=none
    buku_cmd=()
    if [ "$buku" = 1 ]; then
        buku_hits=$("${buku_env[@]}" buku --nostdin --np --nc -s "$word" 2>/dev/null | grep -c '^[0-9]\+\. ' || true)
        buku_cmd=(-n buku "$(q "${buku_env[@]}" buku --nostdin --np --nc -s "$word")")
    fi
    echo
    echo "== $word: $matches rows match in tarnwick's index, buku lists $buku_hits =="
    "${tw_env[@]}" hyperfine -N --warmup 2 --runs "$runs" --export-json "$results/$word.json" \
        -n tarnwick "$(q "$tw" search "$word" --db-path "$db")" \
        -n sqlite3 "$(q sqlite3 "$db" "$(statement "$word")")" "${buku_cmd[@]}"
done

# `list` against the shell's first page of rows in rowid order.
echo
echo "== list: the first 10000 rows =="
"${tw_env[@]}" hyperfine -N --warmup 2 --runs "$runs" --export-json "$results/list.json" \
    -n tarnwick "$(q "$tw" list --db-path "$db")" \
    -n sqlite3 "$(q sqlite3 "$db" "$list_statement")"

# Per-round ratios (the two run in turn), warm and with a cold page cache (as
# root: the cache is dropped before every run), on every CPU and on two.
pairs=$root/bench/pairs.py
cold=()
[ -w /proc/sys/vm/drop_caches ] && cold=(--cold)
for mode in warm "${cold[@]}"; do
    for cpus in "" 0,1; do
        flags=(--runs "${TW_PAIR_RUNS:-11}")
        [ "$mode" = --cold ] && flags+=(--cold)
        [ -n "$cpus" ] && flags+=(--cpus "$cpus")
        for word in "$common" "$medium" "$rare"; do
            echo "== $word, ${mode#--}, cpus ${cpus:-all}: per-round ratio to the shell =="
            "${tw_env[@]}" python3 "$pairs" "${flags[@]}" "sqlite3=$(q sqlite3 "$db" "$(statement "$word")")" \
                "tarnwick=$(q "$tw" search "$word" --db-path "$db")"
        done
        echo "== list, ${mode#--}, cpus ${cpus:-all}: per-round ratio to the shell =="
        "${tw_env[@]}" python3 "$pairs" "${flags[@]}" "sqlite3=$(q sqlite3 "$db" "$list_statement")" \
            "tarnwick=$(q "$tw" list --db-path "$db")"
    done
done

python3 - "$results" "$common" "$medium" "$rare" <<'EOF'
import json, sys
d = sys.argv[1]
print()
print(f"{'word':<16}{'tarnwick ms':>12}{'sqlite3 ms':>12}{'tw/sqlite3':>12}{'buku ms':>10}{'buku/tw':>10}")
for word in sys.argv[2:]:
    r = {x["command"]: x["mean"] * 1000 for x in json.load(open(f"{d}/{word}.json"))["results"]}
    tw, sh, bk = r["tarnwick"], r["sqlite3"], r.get("buku")
    tail = f"{bk:>10.1f}{bk / tw:>9.1f}x" if bk else f"{'-':>10}{'-':>10}"
    print(f"{word:<16}{tw:>12.1f}{sh:>12.1f}{tw / sh:>11.2f}x{tail}")
r = {x["command"]: x["mean"] * 1000 for x in json.load(open(f"{d}/list.json"))["results"]}
print(f"{'list':<16}{r['tarnwick']:>12.1f}{r['sqlite3']:>12.1f}{r['tarnwick'] / r['sqlite3']:>11.2f}x")
print("targets: tw/sqlite3 <= 1.3x, buku/tw >= 10x")
EOF
