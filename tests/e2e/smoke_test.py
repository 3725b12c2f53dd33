import sys
import unittest

import harness


class Smoke(harness.TestCase):
    def test_binary_runs(self):
        status, out, err = self.run_tw("--version")
        self.assertEqual(status, 0, err)
        self.assertIn("0.7.1", out)


if __name__ == "__main__":
    unittest.main()
