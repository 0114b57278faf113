#!/usr/bin/env python3
"""Hostile relay links against a relay port, for the flood tests.

  relay-links.py register HOST PORT SECONDS SOURCE COUNT
      Keeps COUNT links from SOURCE open to HOST:PORT for SECONDS, each of
      which sends one REGISTER of a random PeerID once it is up; a link the
      relay closes or refuses is opened again a second later. Then closes them all
      and prints "opened <n> closed-by-relay <n> held-at-end <n>".
  relay-links.py connects HOST PORT SECONDS LINKS SOURCE...
      From each SOURCE, LINKS links that each REGISTER a random PeerID and
      send 1,024 CONNECTs to random PeerIDs nobody registers, so that their
      requests wait; prints "ready" once all are sent, keeps the links open
      for SECONDS, then prints "links <n> connects <n> closes-received <n>".
"""
import os
import selectors
import socket
import struct
import sys
import time

REGISTER, CONNECT, CLOSE = 1, 2, 5
CONNECTS_PER_LINK = 1024


def packet(kind, ident, peer):
    return struct.pack(">IIBB", 30, ident, 2, kind) + peer


def random_peer():
    # The agent kind byte, then random bytes.
    return b"\x20" + os.urandom(19)


def register(host, port, seconds, source, count):
    selector = selectors.DefaultSelector()
    slots = [None] * count
    retry_at = [0.0] * count
    opened = closed = 0
    end = time.monotonic() + seconds

    def open_slot(index):
        nonlocal opened
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.bind((source, 0))
            sock.connect_ex((host, port))
        except OSError:
            sock.close()
            return
        slots[index] = sock
        opened += 1
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE, index)

    while time.monotonic() < end:
        now = time.monotonic()
        for index in range(count):
            if slots[index] is None and retry_at[index] <= now:
                open_slot(index)
        for key, events in selector.select(timeout=0.1):
            index = key.data
            sock = slots[index]
            if events & selectors.EVENT_WRITE:
                try:
                    sock.send(packet(REGISTER, 0xFFFFFFFF, random_peer()))
                except OSError:
                    pass
                selector.modify(sock, selectors.EVENT_READ, index)
                continue
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if data:
                continue
            selector.unregister(sock)
            sock.close()
            slots[index] = None
            retry_at[index] = time.monotonic() + 1.0
            closed += 1
    held = sum(1 for sock in slots if sock is not None)
    for sock in slots:
        if sock is not None:
            sock.close()
    print("opened %d closed-by-relay %d held-at-end %d" % (opened, closed, held), flush=True)


def connects(host, port, seconds, links, sources):
    socks = []
    sent = 0
    for source in sources:
        for _ in range(links):
            sock = socket.create_connection((host, port), timeout=10, source_address=(source, 0))
            burst = packet(REGISTER, 0xFFFFFFFF, random_peer())
            for ident in range(1, CONNECTS_PER_LINK + 1):
                burst += packet(CONNECT, ident, random_peer())
            sock.sendall(burst)
            sent += CONNECTS_PER_LINK
            sock.setblocking(False)
            socks.append(sock)
    print("ready", flush=True)
    closes = 0
    selector = selectors.DefaultSelector()
    for sock in socks:
        selector.register(sock, selectors.EVENT_READ)
    buffers = {}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, _ in selector.select(timeout=0.1):
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if not data:
                selector.unregister(key.fileobj)
                continue
            buffer = buffers.get(key.fileobj, b"") + data
            while len(buffer) >= 30:
                length = struct.unpack(">I", buffer[:4])[0]
                if len(buffer) < length:
                    break
                if buffer[9] == CLOSE:
                    closes += 1
                buffer = buffer[length:]
            buffers[key.fileobj] = buffer
    for sock in socks:
        sock.close()
    print("links %d connects %d closes-received %d" % (len(socks), sent, closes), flush=True)


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "register":
        register(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], int(sys.argv[6]))
    elif len(sys.argv) >= 7 and sys.argv[1] == "connects":
        connects(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), sys.argv[6:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
