#!/usr/bin/env bash
# The full load run: wrk for 60 s at 200 connections against /api/search and
# /search while `import` writes 20,000 history entries into the same database
# (tests/e2e/load_test.py with a longer run). Loopback only.
#
#   bench/load.sh [SECONDS] [ENTRIES]      BIN=build/tarnwick by default
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${BIN:-build/tarnwick}
[[ -x $BIN ]] || { echo "no executable at $BIN (build first, or set BIN)" >&2; exit 1; }
TARNWICK_BIN=$(realpath "$BIN") TW_SOURCE_DIR=$PWD TW_LOAD_SECONDS=${1:-60} TW_LOAD_ENTRIES=${2:-20000} \
  /usr/bin/python3 tests/e2e/load_test.py
