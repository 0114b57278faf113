#!/usr/bin/env python3
"""The row checksum of a folder's files database, worked out independently of
the agent, for tests.

Each row of the files table holds an entry image in `data`; the 8 bytes at
offset 8 of the image (little-endian) are CRC-64/XZ (reflected, polynomial
0x42F0E1EBA9EA3693, initial value and final XOR all ones) over the image with
those 8 bytes taken as zero, continued over the components of `path` without
their "/" separators.

  files-row-crc.py crc FILE       prints the CRC-64/XZ of FILE's bytes, 16 hex
                                  digits as `xz --robot --list -vv` shows it
  files-row-crc.py check DB       checks every row of DB's files table; prints
                                  "bad <path>" for each row that fails and then
                                  "rows <n> bad <m>"; exits 1 when m > 0
  files-row-crc.py states DB      prints "<state> <path>" for every row of DB's
                                  files table in path order, the state being
                                  "created", "deleted" or "invalid" (bits 2-5
                                  of the little-endian word at offset 80 of
                                  the image: 1, 2, anything else)
"""

import sqlite3
import sys

POLYNOMIAL = 0xC96C5795D7870F42  # 0x42F0E1EBA9EA3693 reflected
MASK = 0xFFFFFFFFFFFFFFFF


def make_table():
    table = []
    for byte in range(256):
        value = byte
        for _ in range(8):
            value = (value >> 1) ^ POLYNOMIAL if value & 1 else value >> 1
        table.append(value)
    return table


TABLE = make_table()


def update(crc, data):
    """Continues a CRC whose register (before the final XOR) is crc."""
    for byte in data:
        crc = TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc


def crc64(data):
    return update(MASK, data) ^ MASK


def row_crc(path, data):
    register = update(MASK, data[:8] + bytes(8) + data[16:])
    for component in path.split(b"/"):
        register = update(register, component)
    return register ^ MASK


def check(db_path):
    connection = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True)
    rows = 0
    bad = 0
    for path, data in connection.execute("SELECT path, data FROM files"):
        path = bytes(path)
        data = bytes(data)
        rows += 1
        stored = int.from_bytes(data[8:16], "little") if len(data) >= 16 else None
        if stored is None or stored != row_crc(path, data):
            bad += 1
            print("bad %s" % path.decode("utf-8", "backslashreplace"))
    connection.close()
    print("rows %d bad %d" % (rows, bad))
    return 1 if bad else 0


STATE_OFFSET = 80
STATE_NAMES = {1: "created", 2: "deleted"}


def states(db_path):
    connection = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True)
    for path, data in connection.execute("SELECT path, data FROM files ORDER BY path"):
        data = bytes(data)
        word = int.from_bytes(data[STATE_OFFSET:STATE_OFFSET + 4], "little")
        state = (word >> 2) & 0xF if len(data) >= STATE_OFFSET + 4 else 0
        print("%s %s" % (STATE_NAMES.get(state, "invalid"),
                         bytes(path).decode("utf-8", "backslashreplace")))
    connection.close()
    return 0


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "crc":
        with open(arguments[1], "rb") as source:
            print("%016x" % crc64(source.read()))
        return 0
    if len(arguments) == 2 and arguments[0] == "check":
        return check(arguments[1])
    if len(arguments) == 2 and arguments[0] == "states":
        return states(arguments[1])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
