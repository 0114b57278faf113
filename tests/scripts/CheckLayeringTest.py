#!/usr/bin/env python3
"""scripts/check-layering: passes on the tree, fails on includes that reach up."""

import os
import shutil
import subprocess
import unittest

from ScriptTestSupport import CHECKOUT, ScriptTestCase, write

SCRIPT = os.path.join(CHECKOUT, "scripts", "check-layering")
EXCEPTIONS = os.path.join(CHECKOUT, "scripts", "layering-exceptions")


def check(src, exceptions):
    return subprocess.run([SCRIPT, "--src", src, "--exceptions", exceptions], capture_output=True, text=True)


class CheckLayeringTest(ScriptTestCase):
    def test_the_tree_passes_with_its_exceptions(self):
        result = check(os.path.join(CHECKOUT, "src"), EXCEPTIONS)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")

    def test_a_new_upward_include_in_the_tree_fails(self):
        src = os.path.join(self.work, "src")
        shutil.copytree(os.path.join(CHECKOUT, "src"), src)
        write(src, "util/Upward.cpp", '#include "util/ByteVector.h"\n#include "core/SyncManager.h"\n')
        result = check(src, EXCEPTIONS)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.strip(), "src/util/Upward.cpp includes core/SyncManager.h, a header of a higher folder")

    def test_includes_by_level(self):
        # (including file, included header, exceptions, failures expected)
        cases = [
            ("util/Low.cpp", "core/High.h", "", ["src/util/Low.cpp includes core/High.h"]),
            ("util/posix/Low.cpp", "logging/Log.h", "", ["src/util/posix/Low.cpp includes logging/Log.h"]),
            ("fs/util/Low.cpp", "net/util/High.h", "", ["src/fs/util/Low.cpp includes net/util/High.h"]),
            ("crypto/Low.h", "fs/util/High.h", "", ["src/crypto/Low.h includes fs/util/High.h"]),
            ("logging/High.cpp", "util/Low.h", "", []),
            ("net/util/High.cpp", "fs/util/Low.h", "", []),
            ("core/Rest.cpp", "transfer/Rest.h", "", []),
            ("fs/Rest.cpp", "net/Rest.h", "", []),
            ("util/Low.cpp", "logging/Log.h", "util/ logging/Log.h the log\n",
             [":3: util/ is a folder: name the files that include logging/Log.h",
              "src/util/Low.cpp includes logging/Log.h"]),
            ("util/Low.cpp", "logging/Log.h", "util/Low logging/Log.h the log\n", []),
            # The network below the torrents, both below the transfers.
            ("net/Pipe.cpp", "torrent/TorrentFile.h", "", ["src/net/Pipe.cpp includes torrent/TorrentFile.h"]),
            ("net/utp3/Socket.cpp", "transfer/BaseTransfer.h", "",
             ["src/net/utp3/Socket.cpp includes transfer/BaseTransfer.h"]),
            ("net/http/Client.cpp", "transfer/SyncFolder.h", "", ["src/net/http/Client.cpp includes transfer/SyncFolder.h"]),
            ("net/Discovery.cpp", "core/SyncPeer.h", "", ["src/net/Discovery.cpp includes core/SyncPeer.h"]),
            ("net/Tunnel.cpp", "core/PeerMessageConnection.h", "",
             ["src/net/Tunnel.cpp includes core/PeerMessageConnection.h"]),
            ("net/Tunnel.h", "core/AvailabilityInfo.h", "", ["src/net/Tunnel.h includes core/AvailabilityInfo.h"]),
            ("net/Tunnel.cpp", "core/DownloadQueueSortingByFilename.h", "",
             ["src/net/Tunnel.cpp includes core/DownloadQueueSortingByFilename.h"]),
            ("torrent/TorrentFile.cpp", "transfer/BaseTransfer.h", "",
             ["src/torrent/TorrentFile.cpp includes transfer/BaseTransfer.h"]),
            ("net/Discovery.cpp", "transfer/BaseTransfer.h", "net/Discovery.cpp transfer/BaseTransfer.h it asks\n", []),
            ("net/Tunnel.cpp", "core/PeerID.h", "", []),
            ("net/Tunnel.cpp", "core/SyncManager.h", "", []),
            ("net/Tunnel.cpp", "fs/Worker.h", "", []),
            ("torrent/TorrentFile.cpp", "net/Pipe.h", "", []),
            ("torrent/TorrentFile.cpp", "core/SyncPeer.h", "", []),
            ("transfer/BaseTransfer.cpp", "torrent/TorrentFile.h", "", []),
            ("transfer/BaseTransfer.cpp", "net/Pipe.h", "", []),
            ("core/SyncPeer.cpp", "torrent/TorrentFile.h", "", []),
            ("util/Low.cpp", "logging/Log.h", "util/Low.cpp logging/ the log\n", []),
            ("util/Low.cpp", "core/High.h", "util/Other.cpp core/High.h another file\n",
             ["src/util/Low.cpp includes core/High.h", ":3: no longer needed (util/Other.cpp core/High.h)"]),
            ("util/Low.cpp", "logging/Log.h", "util/ logging/Log.h\n",
             [":3: want <files> <header> <reason>", "src/util/Low.cpp includes logging/Log.h"]),
        ]
        for number, (file, header, exceptions, failures) in enumerate(cases):
            with self.subTest(file=file, header=header, exceptions=exceptions):
                src = os.path.join(self.work, str(number))
                write(src, file, f'#include <vector>\n#include "{header}"\n')
                write(src, header)
                write(src, "util/Low.h")
                listed = os.path.join(self.work, f"exceptions{number}")
                write(self.work, listed, "# a comment\n\n" + exceptions)
                self.assertFailures(check(src, listed), failures)

    def test_every_form_of_include_is_resolved(self):
        # (including file, its include line, failures expected); src holds
        # core/High.h, util/Low.h, util/posix/Local.h and posix/Local.h.
        cases = [
            ("util/Low.cpp", '#include "../core/High.h"', ["src/util/Low.cpp includes core/High.h"]),
            ("util/posix/Low.cpp", '#include "../../core/High.h"', ["src/util/posix/Low.cpp includes core/High.h"]),
            ("util/posix/Low.cpp", '#include "../posix/../../core/High.h"',
             ["src/util/posix/Low.cpp includes core/High.h"]),
            ("util/Low.cpp", "#include <core/High.h>", ["src/util/Low.cpp includes core/High.h"]),
            ("util/Low.cpp", "#  include  <core/High.h>  // why", ["src/util/Low.cpp includes core/High.h"]),
            ("util/Low.cpp", '#include "core/High.h"', ["src/util/Low.cpp includes core/High.h"]),
            # The unity batches make the checkout an include folder too.
            ("util/Low.cpp", '#include "src/core/High.h"', ["src/util/Low.cpp includes core/High.h"]),
            ("util/Low.cpp", "#include <src/core/High.h>", ["src/util/Low.cpp includes core/High.h"]),
            ("core/Other.cpp", '#include "../util/Low.h"', []),
            ("util/Low.cpp", "#include <util/Low.h>", []),
            # Not headers of src: a system header, one outside src, a missing one.
            ("util/Low.cpp", "#include <vector>", []),
            ("util/Low.cpp", '#include "../../outside/core/High.h"', []),
            ("util/Low.cpp", "#include <core/Missing.h>", []),
            # "posix/Local.h" beside util/Low.cpp is util/posix/Local.h, found first.
            ("util/Low.cpp", '#include "posix/Local.h"', []),
        ]
        for number, (file, include, failures) in enumerate(cases):
            with self.subTest(file=file, include=include):
                src = os.path.join(self.work, str(number), "src")
                write(src, file, include + "\n")
                for header in ("core/High.h", "util/Low.h", "util/posix/Local.h", "posix/Local.h"):
                    write(src, header)
                write(self.work, os.path.join(str(number), "outside", "core", "High.h"))
                listed = os.path.join(self.work, f"exceptions{number}")
                write(self.work, listed, "")
                self.assertFailures(check(src, listed), failures)

    def test_a_header_beside_the_file_is_of_its_folder(self):
        # "Local.h" names util/Local.h, not core/Local.h; a header of neither
        # place (generated, or a system one in quotes) is not checked.
        write(self.work, "src/util/Low.cpp", '#include "Local.h"\n#include "Generated.h"\n')
        write(self.work, "src/util/Local.h")
        write(self.work, "src/core/Local.h")
        write(self.work, "exceptions", "")
        result = check(os.path.join(self.work, "src"), os.path.join(self.work, "exceptions"))
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
