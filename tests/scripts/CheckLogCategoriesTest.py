#!/usr/bin/env python3
"""scripts/check-log-categories: passes on the tree, fails on masks that name no category."""

import os
import subprocess
import unittest

from ScriptTestSupport import CHECKOUT, ScriptTestCase, write

SCRIPT = os.path.join(CHECKOUT, "scripts", "check-log-categories")
LOG_H = ("void LogMessage(uint32_t mask, const char* format, ...);\n"
         "void LogDebug(uint32_t mask, const char* format, ...);\n"
         "void LogDebugProducer(uint32_t mask, LogLineProducer& producer);\n"
         "void LogAlways(const char* format, ...);\n")


def check(src):
    return subprocess.run([SCRIPT, "--src", src], capture_output=True, text=True)


class CheckLogCategoriesTest(ScriptTestCase):
    def test_the_tree_passes(self):
        result = check(os.path.join(CHECKOUT, "src"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")

    def test_masks(self):
        # (the source of fs/Caller.cpp, failures expected: "line: text")
        cases = [
            ('LogDebug(LogCategory::kFiles, "x");\n', []),
            ('LogMessage(LogCategory::kCore | LogCategory::kDetail29, "x %d",\n  1);\n', []),
            ('LogDebug((LogCategory::kNetwork | LogCategory::kDetail29), "x");\n', []),
            ('LogDebugProducer(LogCategory::kFiles, producer);\n', []),
            ('LogAlways("x %d", 2);\n', []),
            ('LogDebug(2, "x");\n', ["1: LogDebug with the mask '2'"]),
            ('LogMessage(0x20008000u, "x");\n', ["1: LogMessage with the mask '0x20008000u'"]),
            ('LogDebugProducer(8, producer);\n', ["1: LogDebugProducer with the mask '8'"]),
            ('int a;\nLogDebug(\n    2,\n    "x");\n', ["2: LogDebug with the mask '2'"]),
            ('LogDebug(LogCategory::kFiles | 0x10000000, "x");\n',
             ["1: LogDebug with the mask 'LogCategory::kFiles | 0x10000000'"]),
            ('constexpr uint32_t kLogMask = LogCategory::kFiles;\nLogDebug(kLogMask, "x");\n',
             ["1: a log mask of its own (kLogMask)", "2: LogDebug with the mask 'kLogMask'"]),
            ('static const uint32_t kRuleLogMask = 0x20008000;\n', ["1: a log mask of its own (kRuleLogMask)"]),
            ('#define FC_LOG_MASK 2\n', ["1: a log mask of its own (FC_LOG_MASK)"]),
            # Comments and texts are not calls.
            ('// LogDebug(2, "x");\n/* LogDebug(2,\n "x"); */\nPrint("LogDebug(2, x)");\n', []),
            ('Print(R"(LogDebug(2, "x"))");\n', []),
        ]
        for number, (source, failures) in enumerate(cases):
            with self.subTest(source=source):
                src = os.path.join(self.work, str(number))
                write(src, "logging/Log.h", LOG_H)
                write(src, "logging/Log.cpp", 'void LogDebug(uint32_t mask, const char* f, ...) { LogDebugV(mask, f); }\n')
                write(src, "fs/Caller.cpp", source)
                self.assertFailures(check(src), ["src/fs/Caller.cpp:" + failure for failure in failures])

    def test_a_log_h_without_masked_calls_fails(self):
        write(self.work, "logging/Log.h", "void LogAlways(const char* format, ...);\n")
        result = check(self.work)
        self.assertEqual(result.returncode, 1)
        self.assertIn("declares no masked log call", result.stderr)


if __name__ == "__main__":
    unittest.main()
