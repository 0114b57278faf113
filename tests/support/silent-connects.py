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

  silent-connects.py --new-addresses BLOCK RATE ASKS HOST PORT SECONDS
      From a new IPv6 /64 of BLOCK (a /48 routed locally, as
      "ip -6 route add local BLOCK dev lo" makes it) RATE times a second,
      opens one silent connection to HOST:PORT, opens it again a second
      after the listener closes it or it fails, ASKS times in all, and then
      leaves that address quiet: one holder of a site's endless addresses,
      each new to the listener. After the last of the block's 65,536 /64s it
      starts again from the first. Every 5 s and at the end (SIGTERM ends
      it too), prints "new-addresses <n> in <s> s (<r> a second)" and the
      counts above.

The descriptor limit is raised to the hard limit first: one process holds
all the connections.
"""
import collections
import errno
import ipaddress
import resource
import selectors
import signal
import socket
import sys
import time

# Binding an address that is routed locally but not assigned.
IP_FREEBIND = getattr(socket, "IP_FREEBIND", 15)


def raise_file_limit():
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def new_addresses(args):
    block = ipaddress.IPv6Network(args[0])
    rate, asks = float(args[1]), int(args[2])
    host, port, seconds = args[3], int(args[4]), float(args[5])
    if block.prefixlen > 64:
        sys.exit("the block holds no /64")
    networks = 1 << (64 - block.prefixlen)
    base = int(block.network_address)
    raise_file_limit()
    selector = selectors.DefaultSelector()
    # Sources waiting to ask again, by when: all wait the same second, so
    # the queue stays in time order.
    again = collections.deque()
    made = opened = closed = failed = 0
    start = time.monotonic()
    end = start + seconds
    report_at = start + 5.0
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(True))

    def report(now):
        print("new-addresses %d in %.1f s (%.0f a second) opened %d failed %d "
              "closed-by-listener %d held-at-end %d"
              % (made, now - start, made / max(now - start, 1e-3), opened, failed, closed,
                 len(selector.get_map())))
        sys.stdout.flush()

    def ask(source, left):
        nonlocal opened, failed
        # Out of descriptors (a listener slower to close than the flood
        # opens) is one more failed asking, not the flood's end.
        sock = None
        try:
            sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)
            sock.bind((source, 0))
            result = sock.connect_ex((host, port))
        except OSError:
            result = -1
        if result not in (0, errno.EINPROGRESS):
            if sock is not None:
                sock.close()
            failed += 1
            if left > 1:
                again.append((time.monotonic() + 1.0, source, left - 1))
            return
        opened += 1
        selector.register(sock, selectors.EVENT_READ, (source, left))

    while True:
        now = time.monotonic()
        if now >= end or stopped:
            break
        if now >= report_at:
            report(now)
            report_at += 5.0
        due = min(int((now - start) * rate), int(seconds * rate))
        while made < due:
            network = made % networks
            made += 1
            ask(str(ipaddress.IPv6Address(base | (network << 64) | 1)), asks)
        while again and again[0][0] <= now:
            _, source, left = again.popleft()
            ask(source, left)
        for key, _ in selector.select(timeout=0.002):
            sock = key.fileobj
            try:
                data = sock.recv(4096)
            except OSError:
                data = b""
            if data:
                continue
            selector.unregister(sock)
            sock.close()
            closed += 1
            source, left = key.data
            if left > 1:
                again.append((time.monotonic() + 1.0, source, left - 1))
    report(time.monotonic())
    for key in list(selector.get_map().values()):
        key.fileobj.close()


def main():
    args = sys.argv[1:]
    if args[0] == "--new-addresses":
        new_addresses(args[1:])
        return
    one_byte = args[0] == "--one-byte"
    if one_byte:
        args = args[1:]
    host, port, seconds = args[0], int(args[1]), float(args[2])
    reopen_after = 0.0 if one_byte else 1.0
    wanted = []
    for given in args[3:]:
        source, count = given.rsplit(":", 1)
        wanted += [source] * int(count)
    raise_file_limit()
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
