#!/usr/bin/env python3
"""Checks qm-peer-wire-host byte by byte, as a remote agent would see it.

usage: wire-check.py PROGRAM WORK_FOLDER

Each check starts the program on a file of its own, connects to the port it
prints, speaks the peer wire and compares what comes back with bytes worked
out here (standard library only, with a bencode reader of its own). Prints
"ok <check>" for each check that passes; the first failure ends the run with
status 1 and what differed.
"""

import hashlib
import os
import select
import socket
import struct
import subprocess
import sys
import time

IDENT_V1 = b"\x13Varomilent protocol"
IDENT_V2 = b"\x13Varomilent proto v2"
PIECE_SIZE = 1024
DEADLINE = 20.0


class CheckFailed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise CheckFailed(what)


def bdecode(data, at=0):
    """One bencoded value at data[at:]: (value, position after it)."""
    kind = data[at:at + 1]
    if kind == b"i":
        end = data.index(b"e", at)
        return int(data[at + 1:end]), end + 1
    if kind == b"l":
        at += 1
        items = []
        while data[at:at + 1] != b"e":
            item, at = bdecode(data, at)
            items.append(item)
        return items, at + 1
    if kind == b"d":
        at += 1
        items = {}
        while data[at:at + 1] != b"e":
            key, at = bdecode(data, at)
            items[key], at = bdecode(data, at)
        return items, at + 1
    colon = data.index(b":", at)
    length = int(data[at:colon])
    return data[colon + 1:colon + 1 + length], colon + 1 + length


class Host:
    """The program on one file, for peers of one version."""

    def __init__(self, program, folder, version, size=1000000):
        self.path = os.path.join(folder, "file-%x.bin" % version)
        content = bytes((i * 31 + i // 251) & 0xFF for i in range(size))
        with open(self.path, "wb") as out:
            out.write(content)
        self.name = os.path.basename(self.path)
        self.version = version
        pieces = b"".join(hashlib.sha1(content[i:i + PIECE_SIZE]).digest()
                          for i in range(0, size, PIECE_SIZE))
        self.info = (b"d6:lengthi%de12:piece lengthi%de6:pieces%d:" % (size, PIECE_SIZE, len(pieces))
                     + pieces + b"e")
        self.process = subprocess.Popen([program, self.path, str(PIECE_SIZE), "%x" % version],
                                        stdout=subprocess.PIPE)
        line = self.line()
        expect(line.startswith("port "), "no port line: %r" % line)
        self.port = int(line.split()[1])

    def line(self):
        ready, _, _ = select.select([self.process.stdout], [], [], DEADLINE)
        expect(ready, "the program printed nothing")
        return self.process.stdout.readline().decode().strip()

    def closed(self):
        line = self.line()
        expect(line.startswith("closed "), "not a close: %r" % line)
        return line[len("closed "):]

    def resident(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise CheckFailed("no VmRSS")

    def stop(self):
        self.process.kill()
        self.process.wait()


class Peer:
    def __init__(self, host):
        self.sock = socket.create_connection(("127.0.0.1", host.port), timeout=DEADLINE)
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data)

    def frame(self, ident, payload=b""):
        self.send(struct.pack(">IB", len(payload) + 1, ident) + payload)

    def login(self, path):
        body = b"d1:f%d:%se" % (len(path), path.encode())
        self.send(IDENT_V2 + struct.pack(">I", len(body)) + body)

    def read(self, count):
        while len(self.pending) < count:
            chunk = self.sock.recv(65536)
            expect(chunk, "closed after %d of %d bytes: %r" % (len(self.pending), count,
                                                              self.pending[:80]))
            self.pending += chunk
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    def read_login(self):
        expect(self.read(20) == IDENT_V2, "no version 2 ident")
        (length,) = struct.unpack(">I", self.read(4))
        login, end = bdecode(self.read(length))
        expect(end == length, "bytes after the login")
        return login

    def next_frame(self):
        (n,) = struct.unpack(">I", self.read(4))
        expect(n >= 1, "empty frame")
        body = self.read(n)
        return body[0], body[1:]

    def frame_of(self, ident):
        """The next frame of id ident; frames of other ids before it are skipped."""
        while True:
            got, payload = self.next_frame()
            if got == ident:
                return payload

    def expect_close(self):
        self.sock.settimeout(DEADLINE)
        data = self.pending
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return data
            data += chunk


def check_login_and_extension_handshake(host, peer):
    peer.login(host.name)
    login = peer.read_login()
    expect(login[b"f"] == host.name.encode(), "login names %r" % login.get(b"f"))
    newer = host.version > 0x0208FFFF
    expect((b"p" in login and b"s" in login) != newer, "p and s are for peers up to 2.8 only")
    payload = peer.frame_of(20)
    text = (b"d1:md11:ut_metadatai2ee13:metadata_sizei%de4:reqqi1024e7:max_reqi134217728ee"
            % len(host.info))
    expect(payload == b"\x00" + text, "extension handshake %r" % payload)


def check_metadata_pieces(host, peer):
    check_login_and_extension_handshake(host, peer)
    peer.frame(20, b"\x00d1:md11:ut_metadatai3eee")
    for piece in (0, 1):
        peer.frame(20, b"\x02d8:msg_typei0e5:piecei%dee" % piece)
        payload = peer.frame_of(20)
        expect(payload[0] == 3, "sent to extended id %d" % payload[0])
        message, end = bdecode(payload, 1)
        expect(message == {b"msg_type": 1, b"piece": piece, b"total_size": len(host.info)},
               "data message %r" % message)
        expect(payload[end:] == host.info[piece * 16384:(piece + 1) * 16384],
               "metadata piece %d differs" % piece)
    peer.frame(20, b"\x02d8:msg_typei0e5:piecei99ee")
    message, _ = bdecode(peer.frame_of(20), 1)
    expect(message == {b"msg_type": 2, b"piece": 99, b"total_size": len(host.info)},
           "reject %r" % message)


def check_error_message(host, peer):
    check_login_and_extension_handshake(host, peer)
    peer.frame(24, b"d5:error7:SE_NOPEe")
    peer.expect_close()
    reason = host.closed()
    expect(reason == "got error from remote SE_NOPE", reason)


def check_malformed_extension(host, peer):
    check_login_and_extension_handshake(host, peer)
    # A peer list is taken; an extended id 4 is not.
    peer.frame(22, b"d5:peersl20:" + b"q" * 20 + b"ee")
    peer.frame(20, b"\x04de")
    peer.expect_close()
    reason = host.closed()
    expect(reason == "Invalid VR_EXTENSION", reason)


def check_unknown_path(host, peer):
    peer.login("no-such-file")
    expected = IDENT_V2 + b"\x00\x00\x00\x21" + b"d5:error21:SE_TORRENT_INIT_ERRORe"
    got = peer.expect_close()
    expect(got == expected, "error login %s" % got.hex())
    expect(len(got) == 57, "error login of %d bytes" % len(got))
    reason = host.closed()
    expect(reason == "No such torrent", reason)


def check_unknown_path_old_peer(host, peer):
    peer.login("no-such-file")
    got = peer.expect_close()
    expect(got == b"", "sent %s to a peer that reads no error login" % got.hex())
    reason = host.closed()
    expect(reason == "No such torrent", reason)


def check_wrong_ident(host, peer):
    peer.send(b"\x13Varomilent proto v3" + b"\x00\x00\x00\x02de")
    got = peer.expect_close()
    expect(got == b"", "answered a wrong ident with %s" % got.hex())
    reason = host.closed()
    expect(reason == "closed virtual socket", reason)


def check_sizes_a_peer_chooses(host, peer):
    check_login_and_extension_handshake(host, peer)
    before = host.resident()
    # Piece data of 4 GiB, then (on a new connection) a bitfield of 2 GiB.
    peer.send(struct.pack(">IB", 0xFFFFFFFF, 7))
    peer.expect_close()
    expect(host.closed() == "closed virtual socket", "piece bound")
    second = Peer(host)
    check_login_and_extension_handshake(host, second)
    second.send(struct.pack(">IB", 0x80000000, 5))
    second.expect_close()
    expect(host.closed() == "closed virtual socket", "bitfield bound")
    grown = host.resident() - before
    expect(grown < 8 << 20, "resident memory grew by %d bytes" % grown)


def frames_until_metadata_reject(peer):
    """The ids of the frames before the answer to a metadata request."""
    peer.frame(20, b"\x00d1:md11:ut_metadatai3eee")
    peer.frame(20, b"\x02d8:msg_typei0e5:piecei99ee")
    ids = []
    while True:
        ident, payload = peer.next_frame()
        if ident == 20 and payload[:1] == b"\x03":
            return ids
        ids.append(ident)


def check_peer_exchange(host, peer):
    check_login_and_extension_handshake(host, peer)
    expect(22 not in frames_until_metadata_reject(peer), "a list naming nobody")
    second = Peer(host)
    check_login_and_extension_handshake(host, second)
    third = Peer(host)
    check_login_and_extension_handshake(host, third)
    # The program's peers are 0x70, 18 zero bytes and a count from 1.
    ids = [b"\x70" + bytes(18) + bytes([tag]) for tag in (1, 2)]
    payload = third.frame_of(22)
    expect(payload == b"d5:peersl20:" + ids[0] + b"20:" + ids[1] + b"ee", "list %r" % payload)


def check_no_peer_exchange_for_old_peers(host, peer):
    check_login_and_extension_handshake(host, peer)
    second = Peer(host)
    check_login_and_extension_handshake(host, second)
    expect(22 not in frames_until_metadata_reject(second), "a list sent to an old peer")


CHECKS = [
    ("login-and-extension-handshake", 0x03000000, check_login_and_extension_handshake),
    ("metadata-pieces", 0x03000000, check_metadata_pieces),
    ("error-message", 0x03000000, check_error_message),
    ("malformed-extension", 0x03000000, check_malformed_extension),
    ("unknown-path", 0x03000000, check_unknown_path),
    ("unknown-path-old-peer", 0x0200FFFF, check_unknown_path_old_peer),
    ("wrong-ident", 0x03000000, check_wrong_ident),
    ("sizes-a-peer-chooses", 0x03000000, check_sizes_a_peer_chooses),
    ("peer-exchange", 0x03000000, check_peer_exchange),
    ("no-peer-exchange-for-old-peers", 0x0201FFFF, check_no_peer_exchange_for_old_peers),
]


def main():
    program, folder = sys.argv[1], sys.argv[2]
    wanted = set(sys.argv[3:])
    for name, version, check in CHECKS:
        if wanted and name not in wanted:
            continue
        host = Host(program, folder, version)
        try:
            check(host, Peer(host))
        except (CheckFailed, OSError, ValueError, KeyError) as failure:
            print("FAILED %s: %s" % (name, failure), flush=True)
            return 1
        finally:
            host.stop()
        print("ok %s" % name, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
