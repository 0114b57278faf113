"""What the tests of the check scripts share: a temporary folder to build a
small tree in, and the comparison of a check's failure lines."""

import os
import shutil
import tempfile
import unittest

CHECKOUT = os.environ.get("QM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def write(root, path, text=""):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as out:
        out.write(text)


class ScriptTestCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    def assertFailures(self, result, failures):
        """The check failed exactly when failures are expected, with one line
        for each, each line holding its failure's text."""
        lines = result.stderr.splitlines()
        self.assertEqual(result.returncode, 1 if failures else 0, result.stderr)
        self.assertEqual(len(lines), len(failures), result.stderr)
        for failure in failures:
            self.assertTrue(any(failure in line for line in lines), result.stderr)
