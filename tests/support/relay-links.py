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
  relay-links.py crowd HOST PORT SECONDS MODE COUNT ID_HEX@SOURCE[,SOURCE...]...
      Registrants of other agents' PeerIDs: for each ID (40 hex digits),
      COUNT links spread evenly over its SOURCE addresses, opened side by
      side, each sending one REGISTER of the ID. MODE "silent" answers no
      CONNECT; "accept" answers each with ACCEPT and then sends nothing
      more on it (what follows, a TLS handshake, is read and dropped).
      Every link keeps itself up (KEEP_ALIVE_ID), and one the relay closes
      is opened again a second later, as an attacker who wants to keep the
      place would. Prints "ready links <n>" once every link is up and none
      was closed for 2 s, and at the end (after SECONDS, or SIGTERM)
      "crowd links <n> opened <n> lost <n> connects <n> accepted <n>
      closes <n>".
  relay-links.py requesters HOST PORT SECONDS TARGET_HEX LINKS WINDOW GIVE_UP SOURCE...
      From each SOURCE, LINKS links that each REGISTER a random PeerID and
      keep WINDOW CONNECTs to TARGET outstanding, each with a fresh
      connection id: one the relay answers with CLOSE is sent anew at
      once, and one unanswered for GIVE_UP seconds is given up (CLOSE) and
      sent anew, so that every link keeps trying the target's links one after
      another. Every link keeps itself up (KEEP_ALIVE_ID). Prints "ready"
      once every link has sent its first window, "refusals <n>" each time
      another 2^20 CONNECTs were answered with CLOSE, and at the end (after
      SECONDS, or SIGTERM) "links <n> connects <n> gave-up <n>
      closes-received <n> accepts-received <n> closed-by-relay <n>
      send-failed <n>" (links: those still up).
  relay-links.py flood HOST PORT SECONDS SOURCE...
      From each SOURCE, two links that REGISTER random PeerIDs and then
      never read (a 4 KiB receive buffer and a small segment size, so that
      what waits for them waits at the relay), and one requester that REGISTERs its own and sends
      CONNECT and CLOSE pairs towards the two, turn about, as fast as the
      relay takes them, reading all it is sent. Every link keeps itself up
      (KEEP_ALIVE_ID). Prints "ready sources <n>" once every link has
      registered, and at the end (after SECONDS, or SIGTERM) "flood
      sources <n> pairs <n> received <n> lost <n>".
  relay-links.py pair HOST PORT BYTES SOURCE_A SOURCE_B
      A pair from two addresses: each REGISTERs a random PeerID, the first
      CONNECTs to the second, which ACCEPTs, and BYTES of DATA go from the
      first to the second. Prints "met <s> passed <bytes> <s>" (seconds
      from the first REGISTER to the ACCEPT received, and from there until
      the second has read all BYTES); exits 1 after 60 s without that.

The descriptor limit is raised to the hard limit first: one process holds
all the links.
"""
import fcntl
import os
import resource
import selectors
import signal
import socket
import struct
import sys
import termios
import time

REGISTER, CONNECT, ACCEPT, DATA, CLOSE = 1, 2, 3, 4, 5
PER_SOURCE = 64  # the relay port's open links of one address
# The relay drops a link after its time-out without bytes both ways in a
# second: a CONNECT of a link's own PeerID, which the relay refuses with a
# CLOSE at once, moves some, so a hostile link sends one now and then.
KEEP_ALIVE_ID = 0xFFFFFFF0
KEEP_ALIVE_SECONDS = 5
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


def raise_descriptor_limit():
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def stop_on_sigterm():
    def stop(_signal, _frame):
        raise SystemExit(0)
    signal.signal(signal.SIGTERM, stop)


def open_link(host, port, source, first, receive_buffer=None):
    """A connect from source that sends first, or None. Its reads follow
    the selector; a send waits up to 10 s, and a link whose send did not go
    whole is given up (its packets would be cut). A receive buffer set
    before the connect keeps the window the relay sees that small."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    sock.settimeout(10)
    try:
        sock.bind((source, 0))
        sock.connect((host, port))
        sock.sendall(first)
    except OSError:
        sock.close()
        return None
    return sock


def receive(sock):
    """What a readable link brought; b"" when it closed or failed."""
    try:
        return sock.recv(1 << 16)
    except OSError:
        return b""


def packets(buffer):
    """The whole packets at the front of buffer (kind, ident, peer), and
    what is left."""
    found = []
    at = 0
    while len(buffer) - at >= 30:
        length = struct.unpack_from(">I", buffer, at)[0]
        if length < 30 or len(buffer) - at < length:
            break
        found.append((buffer[at + 9], struct.unpack_from(">I", buffer, at + 4)[0],
                      bytes(buffer[at + 10:at + 30])))
        at += length
    return found, buffer[at:]


def crowd(host, port, seconds, mode, count, registrants):
    raise_descriptor_limit()
    stop_on_sigterm()
    wanted = []  # (peer, source) of each slot
    for registrant in registrants:
        hex_id, sources = registrant.split("@")
        sources = sources.split(",")
        if count > PER_SOURCE * len(sources):
            sys.exit("more links than the relay lets %d addresses keep" % len(sources))
        peer = bytes.fromhex(hex_id)
        wanted += [(peer, sources[index % len(sources)]) for index in range(count)]
    selector = selectors.DefaultSelector()
    slots = [None] * len(wanted)
    buffers = [b""] * len(wanted)
    retry_at = [0.0] * len(wanted)
    counts = {"opened": 0, "lost": 0, "connects": 0, "accepted": 0, "closes": 0}
    end = time.monotonic() + seconds
    ready_at = None
    last_loss = time.monotonic()
    next_keep_alive = time.monotonic() + KEEP_ALIVE_SECONDS

    def reopen_due():
        now = time.monotonic()
        for index, (peer, source) in enumerate(wanted):
            if slots[index] is not None or retry_at[index] > now:
                continue
            sock = open_link(host, port, source, packet(REGISTER, 0xFFFFFFFF, peer))
            if sock is None:
                retry_at[index] = now + 1.0
                continue
            slots[index] = sock
            buffers[index] = b""
            counts["opened"] += 1
            selector.register(sock, selectors.EVENT_READ, index)

    try:
        while time.monotonic() < end:
            reopen_due()
            for key, _ in selector.select(timeout=0.1):
                index = key.data
                sock = slots[index]
                data = receive(sock)
                if not data:
                    selector.unregister(sock)
                    sock.close()
                    slots[index] = None
                    retry_at[index] = time.monotonic() + 1.0
                    counts["lost"] += 1
                    last_loss = time.monotonic()
                    continue
                found, buffers[index] = packets(buffers[index] + data)
                answers = b""
                for kind, ident, peer in found:
                    if kind == CONNECT:
                        counts["connects"] += 1
                        if mode == "accept":
                            answers += packet(ACCEPT, ident, peer)
                            counts["accepted"] += 1
                    elif kind == CLOSE and ident != KEEP_ALIVE_ID:
                        counts["closes"] += 1
                if answers:
                    try:
                        sock.sendall(answers)
                    except OSError:
                        pass
            if time.monotonic() >= next_keep_alive:
                next_keep_alive = time.monotonic() + KEEP_ALIVE_SECONDS
                for index, slot in enumerate(slots):
                    if slot is not None:
                        try:
                            slot.sendall(packet(CONNECT, KEEP_ALIVE_ID, wanted[index][0]))
                        except OSError:
                            pass
            if (ready_at is None and all(slot is not None for slot in slots) and
                    time.monotonic() - last_loss >= 2):
                ready_at = time.monotonic()
                print("ready links %d" % len(slots), flush=True)
    finally:
        held = sum(1 for slot in slots if slot is not None)
        for slot in slots:
            if slot is not None:
                slot.close()
        print("crowd links %d opened %d lost %d connects %d accepted %d closes %d" %
              (held, counts["opened"], counts["lost"], counts["connects"], counts["accepted"],
               counts["closes"]), flush=True)


def registered_links(host, port, sources):
    """A link from each source that registered a random PeerID, and the
    PeerIDs: a link counts once the relay refused its keep-alive CONNECT,
    which it read after the REGISTER; one the relay closed first (an
    address with too many links awaiting their handshake) is opened again
    a second later."""
    selector = selectors.DefaultSelector()
    slots = [None] * len(sources)
    peers = [random_peer() for _ in sources]
    confirmed = [False] * len(sources)
    buffers = [b""] * len(sources)
    retry_at = [0.0] * len(sources)
    deadline = time.monotonic() + 120
    while not all(confirmed):
        if time.monotonic() > deadline:
            sys.exit("only %d of %d links registered" % (sum(confirmed), len(sources)))
        now = time.monotonic()
        for index, source in enumerate(sources):
            if slots[index] is not None or retry_at[index] > now:
                continue
            first = (packet(REGISTER, 0xFFFFFFFF, peers[index]) +
                     packet(CONNECT, KEEP_ALIVE_ID, peers[index]))
            sock = open_link(host, port, source, first)
            if sock is None:
                retry_at[index] = now + 1.0
                continue
            slots[index] = sock
            buffers[index] = b""
            selector.register(sock, selectors.EVENT_READ, index)
        for key, _ in selector.select(timeout=0.1):
            index = key.data
            data = receive(slots[index])
            if not data:
                selector.unregister(slots[index])
                slots[index].close()
                slots[index] = None
                retry_at[index] = time.monotonic() + 1.0
                continue
            found, buffers[index] = packets(buffers[index] + data)
            if any(kind == CLOSE and ident == KEEP_ALIVE_ID for kind, ident, _ in found):
                confirmed[index] = True
                selector.unregister(slots[index])
    return slots, peers


def requesters(host, port, seconds, target, links, window, give_up, sources):
    raise_descriptor_limit()
    stop_on_sigterm()
    selector = selectors.DefaultSelector()
    socks = []
    # Per link: connection id -> when its CONNECT went, and the next id.
    outstanding = []
    next_ident = []
    buffers = []
    dead = set()
    counts = {"connects": 0, "gave-up": 0, "closes": 0, "accepts": 0, "closed-by-relay": 0,
              "send-failed": 0}
    try:
        socks, own = registered_links(host, port, [source for source in sources
                                                   for _ in range(links)])
        for index, sock in enumerate(socks):
            selector.register(sock, selectors.EVENT_READ, index)
            outstanding.append({})
            next_ident.append(1)
            buffers.append(b"")

        def send(index, burst):
            try:
                socks[index].sendall(burst)
            except OSError:
                selector.unregister(socks[index])
                dead.add(index)
                counts["send-failed"] += 1
                outstanding[index].clear()

        def send_new(index, number):
            burst = b""
            now = time.monotonic()
            for _ in range(number):
                ident = next_ident[index]
                next_ident[index] = ident % (KEEP_ALIVE_ID - 1) + 1
                outstanding[index][ident] = now
                burst += packet(CONNECT, ident, target)
            counts["connects"] += number
            send(index, burst)

        for index in range(len(socks)):
            send_new(index, window)
        print("ready", flush=True)
        end = time.monotonic() + seconds
        next_sweep = time.monotonic() + min(give_up, 1.0)
        next_keep_alive = time.monotonic() + KEEP_ALIVE_SECONDS
        next_report = 1 << 20
        while time.monotonic() < end:
            if counts["closes"] >= next_report:
                print("refusals %d" % counts["closes"], flush=True)
                next_report += 1 << 20
            for key, _ in selector.select(timeout=0.1):
                index = key.data
                data = receive(socks[index])
                if not data:
                    selector.unregister(socks[index])
                    dead.add(index)
                    counts["closed-by-relay"] += 1
                    outstanding[index].clear()
                    continue
                found, buffers[index] = packets(buffers[index] + data)
                answered = 0
                for kind, ident, _ in found:
                    if kind == CLOSE and outstanding[index].pop(ident, None) is not None:
                        counts["closes"] += 1
                        answered += 1
                    elif kind == ACCEPT:
                        counts["accepts"] += 1
                if answered and index not in dead:
                    send_new(index, answered)
            now = time.monotonic()
            if now >= next_keep_alive:
                next_keep_alive = now + KEEP_ALIVE_SECONDS
                for index in range(len(socks)):
                    if index not in dead:
                        send(index, packet(CONNECT, KEEP_ALIVE_ID, own[index]))
            if now < next_sweep:
                continue
            next_sweep = now + min(give_up, 1.0)
            for index, waiting in enumerate(outstanding):
                if index in dead:
                    continue
                old = [ident for ident, sent in waiting.items() if now - sent >= give_up]
                if not old:
                    continue
                burst = b"".join(packet(CLOSE, ident, target) for ident in old)
                for ident in old:
                    del waiting[ident]
                counts["gave-up"] += len(old)
                send(index, burst)
                if index not in dead:
                    send_new(index, len(old))
    finally:
        for sock in socks:
            sock.close()
        print("links %d connects %d gave-up %d closes-received %d accepts-received %d "
              "closed-by-relay %d send-failed %d" %
              (len(socks) - len(dead), counts["connects"], counts["gave-up"], counts["closes"],
               counts["accepts"], counts["closed-by-relay"], counts["send-failed"]), flush=True)


def flood(host, port, seconds, sources):
    raise_descriptor_limit()
    stop_on_sigterm()
    # Per source: its two silent registrants, and the requester with the
    # pairs it sends, a block of them sent round and round (an id is free
    # again once its CLOSE went).
    silent = []
    requester_links = []
    blocks = []
    offsets = []
    own = []
    counts = {"pairs": 0, "received": 0, "lost": 0}
    pairs_per_block = 8192
    try:
        for source in sources:
            targets = [random_peer(), random_peer()]
            for target in targets:
                # A relay that turned a link away (too many of an address
                # awaiting their first bytes) is asked again a second later.
                deadline = time.monotonic() + 60
                sock = None
                while sock is None and time.monotonic() < deadline:
                    sock = open_link(host, port, source, packet(REGISTER, 0xFFFFFFFF, target),
                                     receive_buffer=4096)
                    if sock is None:
                        time.sleep(1)
                if sock is None:
                    sys.exit("a registrant from %s did not connect" % source)
                silent.append((sock, target))
            links, peers = registered_links(host, port, [source])
            sock = links[0]
            sock.setblocking(False)
            requester_links.append(sock)
            own.append(peers[0])
            block = bytearray()
            for index in range(pairs_per_block):
                target = targets[index % 2]
                block += packet(CONNECT, index + 1, target) + packet(CLOSE, index + 1, target)
            blocks.append(bytes(block))
            offsets.append(0)
        print("ready sources %d" % len(sources), flush=True)
        selector = selectors.DefaultSelector()
        for index, sock in enumerate(requester_links):
            selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE, index)
        pair_bytes = 60
        end = time.monotonic() + seconds
        next_keep_alive = time.monotonic() + KEEP_ALIVE_SECONDS
        dead = set()
        while time.monotonic() < end:
            for key, events in selector.select(timeout=0.1):
                index = key.data
                sock = requester_links[index]
                if events & selectors.EVENT_READ:
                    data = receive(sock)
                    if not data:
                        selector.unregister(sock)
                        dead.add(index)
                        counts["lost"] += 1
                        continue
                    counts["received"] += len(data)
                if events & selectors.EVENT_WRITE:
                    block = blocks[index]
                    at = offsets[index]
                    try:
                        sent = sock.send(memoryview(block)[at:])
                    except BlockingIOError:
                        sent = 0
                    except OSError:
                        selector.unregister(sock)
                        dead.add(index)
                        counts["lost"] += 1
                        continue
                    counts["pairs"] += (at + sent) // pair_bytes - at // pair_bytes
                    offsets[index] = (at + sent) % len(block)
            if time.monotonic() >= next_keep_alive:
                next_keep_alive = time.monotonic() + KEEP_ALIVE_SECONDS
                for sock, target in silent:
                    try:
                        sock.setblocking(False)
                        sock.send(packet(CONNECT, KEEP_ALIVE_ID, target))
                    except OSError:
                        pass
    finally:
        waiting = 0
        for sock, _ in silent:
            try:
                waiting += struct.unpack("i", fcntl.ioctl(sock, termios.FIONREAD, b"\0" * 4))[0]
            except OSError:
                pass
        for sock, _ in silent:
            sock.close()
        for sock in requester_links:
            sock.close()
        print("flood sources %d pairs %d received %d lost %d unread-at-registrants %d" %
              (len(sources), counts["pairs"], counts["received"], counts["lost"], waiting),
              flush=True)


def pair(host, port, size, source_a, source_b):
    start = time.monotonic()
    deadline = start + 60
    a_peer, b_peer = random_peer(), random_peer()
    b = open_link(host, port, source_b, packet(REGISTER, 0xFFFFFFFF, b_peer))
    # The first CONNECT's answer says the target is there: CLOSE while the
    # relay has not yet read its REGISTER, sent again then.
    a = open_link(host, port, source_a, packet(REGISTER, 0xFFFFFFFF, a_peer))
    if a is None or b is None:
        sys.exit("the pair did not connect")
    ident = 1
    a.sendall(packet(CONNECT, ident, b_peer))
    a_buffer = b_buffer = b""
    met = None
    received = 0
    chunk = os.urandom(65536)
    a.settimeout(0.2)
    b.settimeout(0.2)
    while time.monotonic() < deadline:
        if met is None:
            try:
                data = b.recv(1 << 16)
            except socket.timeout:
                data = None
            if data == b"":
                sys.exit("the relay closed the target")
            if data:
                found, b_buffer = packets(b_buffer + data)
                for kind, got, peer in found:
                    if kind == CONNECT and peer == a_peer:
                        b.sendall(packet(ACCEPT, got, a_peer))
            try:
                data = a.recv(1 << 16)
            except socket.timeout:
                continue
            if data == b"":
                sys.exit("the relay closed the requester")
            found, a_buffer = packets(a_buffer + data)
            for kind, got, peer in found:
                if kind == ACCEPT and got == ident:
                    met = time.monotonic()
                elif kind == CLOSE and got == ident:
                    ident += 1
                    a.sendall(packet(CONNECT, ident, b_peer))
            if met is None:
                continue
            sent = 0
            a.settimeout(60)
            while sent < size:
                piece = chunk[:min(len(chunk), size - sent)]
                a.sendall(struct.pack(">IIBB", 30 + len(piece), ident, 2, DATA) + b_peer + piece)
                sent += len(piece)
            continue
        try:
            data = b.recv(1 << 16)
        except socket.timeout:
            continue
        if data == b"":
            sys.exit("the relay closed the target")
        b_buffer += data
        while len(b_buffer) >= 30:
            length = struct.unpack_from(">I", b_buffer, 0)[0]
            if len(b_buffer) < length:
                break
            if b_buffer[9] == DATA:
                received += length - 30
            b_buffer = b_buffer[length:]
        if received >= size:
            done = time.monotonic()
            print("met %.3f passed %d %.3f" % (met - start, received, done - met), flush=True)
            return
    sys.exit("the pair did not meet and pass %d bytes within 60 s (received %d)" % (size, received))


def main():
    if len(sys.argv) >= 8 and sys.argv[1] == "crowd":
        crowd(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], int(sys.argv[6]),
              sys.argv[7:])
    elif len(sys.argv) >= 10 and sys.argv[1] == "requesters":
        requesters(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), bytes.fromhex(sys.argv[5]),
                   int(sys.argv[6]), int(sys.argv[7]), float(sys.argv[8]), sys.argv[9:])
    elif len(sys.argv) == 7 and sys.argv[1] == "register":
        register(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], int(sys.argv[6]))
    elif len(sys.argv) >= 7 and sys.argv[1] == "connects":
        connects(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), sys.argv[6:])
    elif len(sys.argv) >= 6 and sys.argv[1] == "flood":
        flood(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5:])
    elif len(sys.argv) == 7 and sys.argv[1] == "pair":
        pair(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
