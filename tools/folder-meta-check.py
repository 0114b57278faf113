#!/usr/bin/env python3
"""The piece hashes of a folder's files against the meta rows of its
database, worked out with `split` and `sha1sum`, for tests.

Each meta row's value is the bencoded dictionary {"info": {"length": size,
"piece length": bytes, "pieces": the 20-byte SHA-1 digests of the pieces one
after the other, ...}} and its key the SHA-1 of those digests.

  folder-meta-check.py DB FOLDER   for every non-empty regular file of FOLDER
                                   (its ".sync" folder left out), cuts the file
                                   with `split -b <piece length>` of a row of
                                   the file's size, hashes the pieces with
                                   `sha1sum` and looks for the row whose pieces
                                   and key match; prints "missing <path>" for
                                   each file without one and then
                                   "files <n> missing <m>"; exits 1 when m > 0
  folder-meta-check.py hash DB FOLDER PATH
                                   prints the key (40 hex digits) of the row
                                   that matches FOLDER/PATH, or "none"
"""

import hashlib
import os
import sqlite3
import subprocess
import sys
import tempfile


def decode(data, at=0):
    """One bencoded value of data at offset at: (value, next offset)."""
    lead = data[at:at + 1]
    if lead == b"i":
        end = data.index(b"e", at)
        return int(data[at + 1:end]), end + 1
    if lead == b"l":
        at += 1
        items = []
        while data[at:at + 1] != b"e":
            item, at = decode(data, at)
            items.append(item)
        return items, at + 1
    if lead == b"d":
        at += 1
        items = {}
        while data[at:at + 1] != b"e":
            key, at = decode(data, at)
            items[key], at = decode(data, at)
        return items, at + 1
    colon = data.index(b":", at)
    length = int(data[at:colon])
    return data[colon + 1:colon + 1 + length], colon + 1 + length


def meta_rows(db):
    """(key, size, piece length, pieces) of every row of db's meta table."""
    connection = sqlite3.connect(f"file:{db}?mode=ro&immutable=1", uri=True)
    rows = []
    for key, value in connection.execute("SELECT key, value FROM meta"):
        info = decode(bytes(value))[0].get(b"info", {})
        rows.append((bytes(key), info.get(b"length"), info.get(b"piece length"),
                     info.get(b"pieces", b"")))
    connection.close()
    return rows


def split_digests(path, piece_length):
    """The SHA-1 digests of the pieces `split -b piece_length` cuts path into,
    as `sha1sum` prints them, joined as bytes."""
    with tempfile.TemporaryDirectory() as pieces:
        subprocess.run(["split", "-a", "6", "-b", str(piece_length), path,
                        os.path.join(pieces, "p")], check=True)
        names = sorted(os.listdir(pieces))
        if not names:
            return b""
        listing = subprocess.run(["sha1sum"] + names, cwd=pieces, check=True,
                                 capture_output=True, text=True).stdout
    return b"".join(bytes.fromhex(line.split()[0]) for line in listing.splitlines())


def matching_key(rows, path):
    size = os.path.getsize(path)
    for piece_length in sorted({row[2] for row in rows if row[1] == size and row[2]}):
        digests = split_digests(path, piece_length)
        for key, row_size, row_piece_length, pieces in rows:
            if (row_size == size and row_piece_length == piece_length and pieces == digests
                    and key == hashlib.sha1(digests).digest()):
                return key
    return None


def files_of(folder):
    for root, dirs, files in os.walk(folder):
        if root == folder and ".sync" in dirs:
            dirs.remove(".sync")
        for name in files:
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path) and os.path.getsize(path) > 0:
                yield path


def main(argv):
    if len(argv) == 5 and argv[1] == "hash":
        key = matching_key(meta_rows(argv[2]), os.path.join(argv[3], argv[4]))
        print(key.hex().upper() if key is not None else "none")
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    rows = meta_rows(argv[1])
    count = 0
    missing = 0
    for path in sorted(files_of(argv[2])):
        count += 1
        if matching_key(rows, path) is None:
            missing += 1
            print(f"missing {os.path.relpath(path, argv[2])}")
    print(f"files {count} missing {missing}")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
