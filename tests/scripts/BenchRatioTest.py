#!/usr/bin/env python3
"""bench/benchratio.py: a side that could not be measured is reported as
failed, never as a figure that reads as a result."""

import contextlib
import io
import os
import sys
import unittest

from ScriptTestSupport import CHECKOUT

sys.path.insert(0, os.path.join(CHECKOUT, "bench"))
import benchratio  # noqa: E402


def compare(pairs, at_most=False):
    checks = benchratio.Checks()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        checks.compare("(x) figure", pairs, "s", 3.0 if at_most else 0.3, at_most=at_most)
    return checks.failed, out.getvalue()


class BenchRatioTest(unittest.TestCase):
    def test_a_round_without_a_figure_fails_the_check_as_failed(self):
        # (pairs, at_most): a side that gave 0 or nothing, in any round.
        cases = [
            ([(0.0, 2.0)] * 5, True),
            ([(2.0, 0.0)] * 5, False),
            ([(1.0, 2.0)] * 4 + [(0.0, 2.0)], True),
            ([(None, 2.0)] + [(1.0, 2.0)] * 4, False),
            ([], False),
        ]
        for pairs, at_most in cases:
            failed, text = compare(pairs, at_most)
            self.assertTrue(failed, text)
            self.assertIn("failed", text)
            self.assertNotIn("0.00", text)
            self.assertNotIn("met", text)

    def test_measured_rounds_keep_their_figures_and_verdict(self):
        failed, text = compare([(4.0, 2.0)] * 5, at_most=True)
        self.assertIn("ratio   2.00", text)
        self.assertIn("median   2.00", text)
        self.assertIn(" met", text)
        self.assertFalse(failed, text)


if __name__ == "__main__":
    unittest.main()
