#!/usr/bin/env python3
"""Writes a Firefox profile whose places.sqlite holds N history entries, the
pages PREFIX0 .. PREFIX{N-1} titled "Page I", each visited once.

    bench/lib/firefox_history.py PROFILE_DIR N PREFIX
"""
import os
import sqlite3
import sys

profile, n, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.makedirs(profile)
db = sqlite3.connect(os.path.join(profile, "places.sqlite"))
db.executescript("""
CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR,
  description TEXT, hidden INTEGER DEFAULT 0, last_visit_date INTEGER);
CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER, parent INTEGER,
  title LONGVARCHAR, dateAdded INTEGER);
CREATE TABLE moz_historyvisits (id INTEGER PRIMARY KEY, place_id INTEGER, visit_date INTEGER);
""")
db.executemany("INSERT INTO moz_places VALUES (?, ?, ?, NULL, 0, ?)",
               ((i + 1, f"{prefix}{i}", f"Page {i}", i + 1) for i in range(n)))
db.executemany("INSERT INTO moz_historyvisits (place_id, visit_date) VALUES (?, ?)", ((i + 1, i + 1) for i in range(n)))
db.commit()
db.close()
