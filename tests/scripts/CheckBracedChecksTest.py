#!/usr/bin/env python3
"""scripts/check-braced-checks: passes on the tree, fails on a check that is an if's bare body."""

import os
import subprocess
import unittest

from ScriptTestSupport import CHECKOUT, ScriptTestCase, write

SCRIPT = os.path.join(CHECKOUT, "scripts", "check-braced-checks")


def check(*roots, cwd=CHECKOUT):
    return subprocess.run([SCRIPT, *roots], capture_output=True, text=True, cwd=cwd)


class CheckBracedChecksTest(ScriptTestCase):
    def test_the_tree_passes(self):
        result = check()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")

    def test_bodies(self):
        # (the source of tests/x/ATest.cpp, the lines expected to fail)
        cases = [
            ("if (a) EXPECT_TRUE(b);\n", [1]),
            ("int a;\nif (from < 4000)\n  ASSERT_EQ(a, 1) << a;\n", [2]),
            ("if (f(g(1), 2)) ASSERT_NO_FATAL_FAILURE(h());\n", [1]),
            ("if constexpr (kOn) EXPECT_GT(a, b);\n", [1]),
            ("if (a) EXPECT_TRUE(b);\nelse x();\n", [1]),
            ("if (a) {\n  EXPECT_TRUE(b);\n}\n", []),
            ("for (int i : v) EXPECT_EQ(i, 1);\n", []),
            ("if (a) GTEST_SKIP() << \"why\";\n", []),
            ("if (a) return;\nEXPECT_TRUE(b);\n", []),
            ("if (Check(a)) x = EXPECT_LIKE;\n", []),
        ]
        for number, (source, lines) in enumerate(cases):
            with self.subTest(source=source):
                root = os.path.join(self.work, str(number))
                write(root, "tests/x/ATest.cpp", source)
                self.assertFailures(check("tests", cwd=root),
                                    [f"tests/x/ATest.cpp:{line}:" for line in lines])


if __name__ == "__main__":
    unittest.main()
