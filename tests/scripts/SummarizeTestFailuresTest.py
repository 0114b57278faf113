#!/usr/bin/env python3
"""scripts/summarize-test-failures: each failed case named once with its first
failure, a case cut short named as such, passed and skipped cases not at all,
whatever shape GoogleTest gives the case's name."""

import os
import subprocess

from ScriptTestSupport import CHECKOUT, ScriptTestCase, write

SCRIPT = os.path.join(CHECKOUT, "scripts", "summarize-test-failures")


def run_log(case_lines, ended=True):
    """CTest's log of one test program that ran the given GoogleTest lines."""
    lines = ["12/40 Test: prog_tests", "Output:", "----"] + case_lines
    if ended:
        lines.append("[==========] done")
    lines.append("<end of output>")
    return "\n".join(lines) + "\n"


class SummarizeTestFailuresTest(ScriptTestCase):
    def summarize(self, log):
        write(self.work, "LastTest.log", log)
        result = subprocess.run([SCRIPT, os.path.join(self.work, "LastTest.log")],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.splitlines()[1:]

    def test_cases(self):
        failure = ["a.cpp:7: Failure", "Expected: 1", "Which is: 2"]
        # (name as [ RUN ] shows it, the suffix GoogleTest puts on its end line)
        names = [
            ("Suite.Plain", ""),
            ("Inst/Suite.Param/Row", ", where GetParam() = 24-byte object <40-C0 03-2F>"),
            ("Suite/0.Typed", ", where TypeParam = int"),
        ]
        for name, suffix in names:
            with self.subTest(name=name):
                self.assertEqual(
                    self.summarize(run_log([f"[ RUN      ] {name}", *failure,
                                            f"[  FAILED  ] {name}{suffix} (60431 ms)"])),
                    [f"  {name}: a.cpp:7: Expected: 1 | Which is: 2"])
                for end in ("[       OK ]", "[  SKIPPED ]"):
                    self.assertEqual(
                        self.summarize(run_log([f"[ RUN      ] {name}",
                                                f"{end} {name}{suffix} (12 ms)"])),
                        ["  (none named in the log: read the output above)"])
                self.assertEqual(self.summarize(run_log([f"[ RUN      ] {name}"], ended=False)),
                                 [f"  {name}: ended in the middle (prog_tests)"])


if __name__ == "__main__":
    import unittest
    unittest.main()
