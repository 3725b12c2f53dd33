"""Ranking in parts through the real binary: /api/search pages from a server
that ranks every search in parts (the test seam lowers the threshold) against a
server that ranks with the one statement, on one store; and `tarnwick search`
over enough matches to rank in parts against the ranked statement itself."""

import random
import re
import sqlite3

import harness
from webfix import SCHEMA, ServeCase, get_json

WORDS = ["tea", "teapot", "green", "black", "oolong", "kettle", "leaf", "cup", "water", "steep", "brew", "mug"]
QUERIES = ["tea", "tea+kettle", "%22green+tea%22", "te*", "title:leaf", "tea+NOT+cup", "mug+OR+brew",
           "NEAR(tea+water,+3)", "(black+OR+green)+AND+leaf", "zzzz"]


def make_store(path, rows, seed, tags=True):
    rnd = random.Random(seed)
    con = sqlite3.connect(path)
    con.execute(SCHEMA)
    out, last = [], None
    for i in range(rows):
        # Every fifth row repeats the one before but for its URL: rows of equal rank.
        if i % 5 or last is None:
            last = (" ".join(rnd.choices(WORDS, k=rnd.randint(1, 5))), " ".join(rnd.choices(WORDS, k=rnd.randint(0, 30))),
                    rnd.choice(WORDS) if tags and i % 3 == 0 else None)
        title, content, tag = last
        out.append((f'{title} <b>"&', f"https://t.test/{i}?a&b", None, "history", content, tag,
                    "2025-01-01 00:00:00+00:00"))
    con.executemany("INSERT INTO bookmarks(title, url, description, source, content, tags, created_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)", out)
    con.commit()
    con.close()


class RankingInPartsTest(ServeCase):
    def setUp(self):
        super().setUp()
        self.db = f"{self.home.root}/ranked a&b#c%.db"
        make_store(self.db, 3000, 22)

    def serve(self, env):
        cfg = self.home.write_config(f'db_path = "{self.db}"\n[web]\nworkers = 2\n',
                                     f"{self.home.root}/serve-{len(env)}.toml")
        s = harness.Serve(self.home, args=["--config", cfg], env=env)
        self.addCleanup(s.stop)
        return s

    def test_server_pages_match_the_one_statement(self):
        parts = self.serve({"TARNWICK_TEST_PARTS_MATCHES": "1"})
        one = self.serve({})
        compared = 0
        for q in QUERIES:
            for page, size in [(1, 20), (2, 20), (3, 7), (40, 7), (1, 100)]:
                path = f"/api/search?q={q}&page={page}&page_size={size}"
                a, b = dict(get_json(parts.port, path)), dict(get_json(one.port, path))
                self.assertEqual(a["total_results"], b["total_results"], path)
                self.assertEqual(a["results"], b["results"], path)
                compared += len(a["results"])
        self.assertGreater(compared, 1000)

    def test_cli_ranks_many_matches_like_the_statement(self):
        # Enough matches for the command to rank its 10,000 rows in parts; no
        # tags, so that the printed order is the ranked order.
        db = f"{self.home.root}/many.db"
        make_store(db, 24000, 7, tags=False)
        con = sqlite3.connect(db)
        want = [u for (u,) in con.execute("SELECT url FROM bookmarks WHERE bookmarks MATCH 'tea OR leaf' "
                                          "ORDER BY rank LIMIT 10000")]
        con.close()
        code, out, err = self.run_tw("search", "tea OR leaf", "--db-path", db)
        self.assertEqual(code, 0, err)
        urls = re.findall(r"https://t\.test/\d+\?a&b", out)
        self.assertEqual(len(urls), 10000)
        self.assertEqual(urls, want)


if __name__ == "__main__":
    import unittest
    unittest.main()
