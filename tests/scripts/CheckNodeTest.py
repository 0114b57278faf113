#!/usr/bin/env python3
"""scripts/check-node: names the Node.js found, refuses one too old or none."""

import os
import stat
import subprocess
import unittest

from ScriptTestSupport import CHECKOUT, ScriptTestCase, write

SCRIPT = os.path.join(CHECKOUT, "scripts", "check-node")


class CheckNodeTest(ScriptTestCase):
    def run_with_node(self, printed):
        """The check with a node on PATH that prints printed as its version
        (None: no node at all)."""
        folder = os.path.join(self.work, "bin")
        os.makedirs(folder)
        if printed is not None:
            write(folder, "node", "#!/bin/sh\necho '%s'\n" % printed)
            os.chmod(os.path.join(folder, "node"), stat.S_IRWXU)
        # bash itself and the commands the script uses stay reachable; a
        # node of the machine's own does not.
        env = dict(os.environ, PATH=folder + ":/usr/bin:/bin")
        if printed is None and any(os.access(os.path.join(d, "node"), os.X_OK) for d in ("/usr/bin", "/bin")):
            env["PATH"] = folder
        return subprocess.run(["/bin/bash", SCRIPT], capture_output=True, text=True, env=env)

    def test_versions(self):
        # (what node prints, accepted, a text of the output or the refusal)
        cases = [
            ("v18.20.4", True, "Node.js v18.20.4 ("),
            ("v20.20.2", True, "Node.js v20.20.2 ("),
            ("v22.1.0", True, "Node.js v22.1.0 ("),
            ("v16.20.2", False, "Node.js v16.20.2 at "),
            ("v12.22.12", False, "is too old: the tests' tools need 18 or later"),
            ("not a version", False, "gave no version of Node.js ('not a version')"),
            (None, False, "no node on PATH"),
        ]
        for printed, accepted, text in cases:
            with self.subTest(printed=printed):
                self.setUp()
                result = self.run_with_node(printed)
                self.assertEqual(result.returncode, 0 if accepted else 1, result.stderr)
                self.assertIn(text, result.stdout if accepted else result.stderr)


if __name__ == "__main__":
    unittest.main()
