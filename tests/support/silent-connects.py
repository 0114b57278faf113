#!/usr/bin/env python3
"""Silent TCP connections against one listener, for the flood tests.

  silent-connects.py [--one-byte] HOST PORT SECONDS SOURCE:COUNT...
      Keeps COUNT connections from each SOURCE address open to HOST:PORT
      for SECONDS, sending nothing on any; a connection the listener closes
      or refuses is opened again (at most once a second each), as an
      attacker who wants to hold the listener's descriptors would. Then
      closes them all and prints "opened <n> closed-by-listener <n>
      held-at-end <n>".
      With --one-byte, each connection sends one byte ("T", the first of a
      LAN packet's magic, which leaves the agent waiting for the rest) once
      it is up, and one the listener closes is opened again at once: an
      attacker who wants to hold the slots of connections awaiting their
      handshake.

The descriptor limit is raised to the hard limit first: one process holds
all the connections.
"""
import errno
import resource
import selectors
import socket
import sys
import time


def main():
    args = sys.argv[1:]
    one_byte = args[0] == "--one-byte"
    if one_byte:
        args = args[1:]
    host, port, seconds = args[0], int(args[1]), float(args[2])
    reopen_after = 0.0 if one_byte else 1.0
    wanted = []
    for given in args[3:]:
        source, count = given.rsplit(":", 1)
        wanted += [source] * int(count)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    selector = selectors.DefaultSelector()
    slots = [None] * len(wanted)
    retry_at = [0.0] * len(wanted)
    opened = closed = 0
    end = time.monotonic() + seconds

    def open_slot(index):
        nonlocal opened
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.bind((wanted[index], 0))
            result = sock.connect_ex((host, port))
        except OSError:
            sock.close()
            retry_at[index] = time.monotonic() + 0.1
            return
        if result not in (0, errno.EINPROGRESS):
            sock.close()
            retry_at[index] = time.monotonic() + 0.1
            return
        slots[index] = sock
        opened += 1
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if one_byte else 0)
        selector.register(sock, events, index)

    while time.monotonic() < end:
        now = time.monotonic()
        for index in range(len(slots)):
            if slots[index] is None and retry_at[index] <= now:
                open_slot(index)
        for key, events in selector.select(timeout=0.1):
            index = key.data
            sock = slots[index]
            if events & selectors.EVENT_WRITE:
                try:
                    sock.send(b"T")
                except OSError:
                    pass
                selector.modify(sock, selectors.EVENT_READ, index)
                continue
            try:
                data = sock.recv(4096)
            except OSError:
                data = b""
            if data:
                continue
            selector.unregister(sock)
            sock.close()
            slots[index] = None
            retry_at[index] = time.monotonic() + reopen_after
            closed += 1
    held = sum(1 for sock in slots if sock is not None)
    for sock in slots:
        if sock is not None:
            sock.close()
    print("opened %d closed-by-listener %d held-at-end %d" % (opened, closed, held))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
