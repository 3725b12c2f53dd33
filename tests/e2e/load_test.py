"""Load: wrk against /api/search and /search at 200 connections while `import`
writes 20,000 history entries into the same database. No failed or non-200
reply, and every imported row is there afterwards.

TW_LOAD_SECONDS (default 6) sets the length of the wrk run; bench/load.sh runs
it for 60 seconds. The imported pages point at a loopback port on which nothing
listens, so the fetch pass after the inserts fails at once for every page."""

import os
import subprocess
import sys
import threading
import time
import unittest

import harness
import reliability as R

SECONDS = int(os.environ.get("TW_LOAD_SECONDS", "6"))
ENTRIES = int(os.environ.get("TW_LOAD_ENTRIES", "20000"))


class SearchUnderImport(harness.TestCase):
    def test_no_failed_reply_and_every_row_stored(self):
        db = os.path.join(self.home.root, "a&b#c%.db")
        dead = R.closed_port()
        profile, urls = R.make_firefox_profile(self.home, ENTRIES, dead)
        cfg = R.write_config(self.home, db)
        s, _, err = self.run_tw("--config", cfg, "insert", "Seed tea <b>row</b>",
                                f"http://127.0.0.1:{dead}/seed?a=1&b=2", "--db-path", db)
        self.assertEqual(s, 0, err)

        server = harness.Serve(self.home, args=["--config", cfg])
        self.addCleanup(server.stop)
        self.assertEqual(R.http_get(server.port, "/api/search?q=tea"), 200)
        idle_rss = R.rss_kb(server.proc.pid)

        figures = {}
        wrk = threading.Thread(target=lambda: figures.update(R.run_wrk(server.port, SECONDS)))
        started = time.monotonic()
        wrk.start()
        time.sleep(min(1.0, SECONDS / 4))
        import_start = time.monotonic() - started
        imp = subprocess.run(R.import_command(self.home, cfg, profile, db), env=self.home.env(),
                             capture_output=True, timeout=600)
        import_end = time.monotonic() - started
        wrk.join(SECONDS + 90)
        self.assertEqual(imp.returncode, 0, imp.stderr[-2000:])

        self.assertGreater(figures.get("replies", 0), 0, figures.get("output"))
        self.assertEqual(figures["non200"], 0, figures["output"])
        self.assertEqual(figures["errors"], 0, figures["output"])
        stored = set(R.stored_urls(db))
        missing = [u for u in urls if u not in stored]
        self.assertEqual(missing[:5], [])
        self.assertEqual(len(stored), ENTRIES + 1)
        self.assertEqual(R.integrity(db), [("ok",)])
        # The server still answers once the load is over. It may first finish the
        # searches of wrk's last requests, which is slow under the sanitizers on
        # a busy machine: a stuck server fails here all the same.
        status = R.http_get(server.port, "/api/search?q=tea", timeout=120)
        self.assertEqual(status, 200, "server alive: %s; its last lines:\n%s" % (
            server.proc.poll() is None, "".join((server.out + server.err)[-40:])))
        busy_rss = R.rss_kb(server.proc.pid)
        print(f"\nload: {SECONDS} s, 200 connections: {figures['replies']} replies, {figures['rps']:.0f}/s, "
              f"p50 {figures['p50_ms']:.1f} ms, p99 {figures['p99_ms']:.1f} ms, max {figures['max_ms']:.1f} ms, "
              f"non-200 {figures['non200']}, socket errors {figures['errors']}; import of {ENTRIES} entries "
              f"from {import_start:.1f} s to {import_end:.1f} s; server RSS {idle_rss} kB idle, "
              f"{busy_rss} kB after", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
