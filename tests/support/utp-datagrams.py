#!/usr/bin/env python3
"""Hostile datagrams for the reliable-UDP stacks, from outside the agent.

  utp-datagrams.py flood HOST PORT STOP_FILE
      sends a round of every malformed kind of the older stacks (and one
      packet of no connection per stack) every 10 ms until STOP_FILE
      exists, then reads answers for 1 s: "rounds <n> sent <m> answers
      gen1-resets <a> utp2-resets <b> other <c>"
  utp-datagrams.py utp3-flood HOST PORT STOP_FILE
      the same for uTP3: every 10 ms a round of every kind uTP3 must hand
      to the older stacks, which take none of them (1 to 15 bytes, lengths
      and maps past the end, unknown types, first bytes 0x41 and 0x44),
      and one data packet of a connection id no socket has, from each of
      two sockets in turn (a burst of strays from one address draws one
      reset); then "rounds <n> sent <m> foreign <f> answers utp3-resets
      <r> other <o>" (foreign: the kinds sent)
  utp-datagrams.py syns HOST PORT VERSION N [FIRST [BIND]]
      sends N connect requests with distinct connection ids, from the
      FIRST-th (0 unless given) of the 16,384 this mode makes (VERSION 2:
      generation 1, 3: UTP2, utp3: uTP3), 500 at a time 20 ms apart, from
      address BIND when given, then reads answers for 1 s: "sent <n>
      accepted <a> reset <r> other <o>" (accepted: acknowledgements or
      SYN-ACKs, reset: resets)

  utp-datagrams.py syn-retried HOST PORT VERSION SECONDS [FIRST]
      a client's connect under load: one connect request every 500 ms,
      each with the next connection id from the FIRST-th, until one is
      accepted or SECONDS pass; then the same line as "syns"

  utp-datagrams.py handshakes HOST PORT N GIVEUP_MS [FIRST [BIND]]
      completes uTP3 handshakes with N distinct connection ids (from the
      FIRST-th, 0 unless given), at most 30 outstanding, from one socket
      (bound to BIND when given): a SYN each, and to each SYN-ACK the third
      packet; an id without an answer for GIVEUP_MS is given up; then reads
      answers for 1 s: "sent <n> completed <c> given-up <g> reset <r>
      other <o>"

  utp-datagrams.py syn-hold HOST PORT VERSION SECONDS BIND...
      holds half-open connections from a socket bound to each BIND address
      (one address repeated: many sockets of it; VERSION as for "syns"):
      every 500 ms each sends 64 connect requests of fresh
      connection ids (and nothing more on them), for SECONDS; then "sent
      <n> accepted <a> reset <r> other <o>"

  utp-datagrams.py port-zero HOST PORT N
      sends N uTP3 connect requests of distinct connection ids from source
      port 0 (a raw socket, IPv4 only, as root), which no reply can reach:
      "sent <n>"

HOST may be an IPv6 address. Every mode ends by itself within two minutes.
"""
import os
import resource
import socket
import struct
import sys
import time

DEADLINE_SECONDS = 120


def header(version, kind, ident, seq, payload=0):
    """A generation-1 header (version 2, 20 bytes) or a UTP2 one (version 3,
    12 bytes), big-endian, with payload zero bytes after it."""
    first = kind << 4 | version
    if version == 2:
        head = struct.pack(">BBHHH", first, 0, ident, seq, 0) + bytes(12)
    else:
        head = struct.pack(">BBHII", first, 0, ident, seq, 0)
    return bytearray(head + bytes(payload))


def malformed_kinds():
    kinds = [
        bytearray(5),                      # shorter than any header
        bytearray([0x03]) + bytes(10),     # 11 bytes of UTP2 data
        header(2, 0, 0x7001, 1)[:19],      # 19 bytes of generation-1 data
        header(2, 0, 0x7002, 1),           # first byte 0x52
        header(3, 0, 0x7003, 1),           # first byte 0xF3
        header(2, 0, 0x7004, 1),           # version 1
        header(2, 0, 0x7005, 1),           # version 4
        header(2, 0, 0x7006, 1),           # extension byte 3
        header(2, 2, 0x7007, 1, 6),        # selective ack past the end
        header(3, 2, 0x7009, 1, 8),        # hole list past the end
    ]
    kinds[3][0] = 0x52
    kinds[4][0] = 0xF3
    kinds[5][0] = 0x01
    kinds[6][0] = 0x04
    kinds[7][1] = 3
    kinds[8][1] = 1
    kinds[8][21] = 40
    kinds[9][1] = 4
    struct.pack_into(">H", kinds[9], 16, 200)
    return kinds


UTP3_DATA, UTP3_RESET, UTP3_ACK, UTP3_SYN, UTP3_SYNACK, UTP3_SACK_LAST = (
    0xBF, 0xC1, 0xC2, 0xC3, 0xC4, 0xC8)


def utp3_header(kind, ident, seq, word8=0, word10=0, word12=0):
    """A uTP3 header (16 bytes, little-endian)."""
    return struct.pack("<BBHIHHI", kind, 0, ident, seq, word8, word10, word12)


def utp3_foreign_kinds():
    """Datagrams that are not uTP3 by their type or length, and that neither
    older stack takes (first byte above 0x4F, or a version of neither)."""
    kinds = [bytes([UTP3_DATA]) + bytes(n - 1) for n in range(1, 16)]  # 1 to 15 bytes
    kinds += [
        utp3_header(UTP3_DATA, 0x7101, 1, 100) + bytes(10),           # payload past the end
        utp3_header(UTP3_SYN, 0x7102, 1, 1400, 8),                    # port list past the end
        utp3_header(0xC6, 0x7103, 1, 4, 12) + bytes(8),               # run lengths past the end
        utp3_header(UTP3_ACK, 0x7104, 1, 40, 0x30, 2) + bytes(48),    # map past the end
        utp3_header(UTP3_SACK_LAST, 0x7105, 1, 10, 0, 2) + bytes(2),  # map past the end
        utp3_header(0xBE, 0x7106, 1),                                 # unknown types
        utp3_header(0xC9, 0x7107, 1),
        utp3_header(0xFF, 0x7108, 1),
        bytes([0x41]) + bytes(19),  # a connect request of version 1
        bytes([0x44]) + bytes(19),  # and of version 4
    ]
    return kinds


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def utp3_flood(host, port, stop_file):
    family = family_of(host)
    sockets = [socket.socket(family, socket.SOCK_DGRAM) for _ in range(2)]
    for sock in sockets:
        sock.setblocking(False)
    kinds = utp3_foreign_kinds()
    resets = other = 0
    rounds = sent = foreign = 0

    def drain():
        nonlocal resets, other
        for sock in sockets:
            while True:
                try:
                    answer = sock.recv(65536)
                except BlockingIOError:
                    break
                ident = struct.unpack_from("<H", answer, 2)[0] if len(answer) >= 4 else -1
                if 0x7000 <= ident < 0x7100 and answer == utp3_header(UTP3_RESET, ident, 0):
                    resets += 1
                else:
                    other += 1

    start = time.monotonic()
    while not os.path.exists(stop_file) and time.monotonic() - start < DEADLINE_SECONDS:
        for datagram in kinds:
            try:
                sockets[0].sendto(datagram, (host, port))
                sent += 1
                foreign += 1
            except BlockingIOError:
                pass
        # A new connection id each round, from the other socket than the
        # round before.
        stray = utp3_header(UTP3_DATA, 0x7000 + rounds % 0x100, 1, 100) + bytes(100)
        try:
            sockets[rounds % 2].sendto(stray, (host, port))
            sent += 1
        except BlockingIOError:
            pass
        rounds += 1
        drain_until = time.monotonic() + 0.01
        while time.monotonic() < drain_until:
            drain()
            time.sleep(0.001)
    end = time.monotonic() + 1
    while time.monotonic() < end:
        drain()
        time.sleep(0.005)
    print("rounds %d sent %d foreign %d answers utp3-resets %d other %d"
          % (rounds, sent, foreign, resets, other), flush=True)


def count_answer(answer, counts):
    if len(answer) == 20 and answer[0] == 0x32:
        counts[0] += 1
    elif len(answer) == 12 and answer[0] == 0x33:
        counts[1] += 1
    else:
        counts[2] += 1


def flood(host, port, stop_file):
    sock = socket.socket(family_of(host), socket.SOCK_DGRAM)
    sock.setblocking(False)
    kinds = malformed_kinds()
    counts = [0, 0, 0]
    rounds = sent = 0
    start = time.monotonic()
    while not os.path.exists(stop_file) and time.monotonic() - start < DEADLINE_SECONDS:
        # Packets of no connection, each a new sequence number (a new reset
        # record for generation 1): the stacks answer them with resets.
        nobody = [header(2, 0, 0x7008, rounds % 60000 + 1, 100),
                  header(3, 0, 0x700A, rounds + 1, 100)]
        for datagram in kinds + nobody:
            try:
                sock.sendto(bytes(datagram), (host, port))
                sent += 1
            except BlockingIOError:
                pass
        rounds += 1
        drain_until = time.monotonic() + 0.01
        while time.monotonic() < drain_until:
            try:
                count_answer(sock.recv(65536), counts)
            except BlockingIOError:
                time.sleep(0.001)
    end = time.monotonic() + 1
    while time.monotonic() < end:
        try:
            count_answer(sock.recv(65536), counts)
        except BlockingIOError:
            time.sleep(0.005)
    print("rounds %d sent %d answers gen1-resets %d utp2-resets %d other %d"
          % (rounds, sent, counts[0], counts[1], counts[2]), flush=True)


def syns(host, port, version, count, first, bind=None):
    sock = socket.socket(family_of(host), socket.SOCK_DGRAM)
    if bind:
        sock.bind((bind, 0))
    sock.setblocking(False)
    sent = 0
    if version == "utp3":
        accepted, reset = UTP3_SYNACK, UTP3_RESET
    else:
        accepted, reset = 0x20 | int(version), 0x30 | int(version)
    counts = {accepted: 0, reset: 0, None: 0}

    def drain(seconds):
        end = time.monotonic() + seconds
        while True:
            try:
                answer = sock.recv(65536)
                key = answer[0] if answer and answer[0] in counts else None
                counts[key] += 1
            except BlockingIOError:
                if time.monotonic() >= end:
                    return
                time.sleep(0.002)

    start = time.monotonic()
    while sent < count and time.monotonic() - start < DEADLINE_SECONDS:
        for _ in range(min(500, count - sent)):
            ident = 0x8000 + 2 * (first + sent) & 0xFFFF
            if version == "utp3":
                datagram = utp3_header(UTP3_SYN, ident, first + sent, 1400)
            else:
                datagram = bytes(header(int(version), 4, ident, 1))
            try:
                sock.sendto(datagram, (host, port))
            except BlockingIOError:
                # The socket's buffer is full: the datagram counts as sent
                # and lost, like one a lossy wire drops.
                pass
            sent += 1
        drain(0.02)
    drain(1)
    print("sent %d accepted %d reset %d other %d"
          % (sent, counts[accepted], counts[reset], counts[None]), flush=True)


def syn_hold(host, port, version, seconds, binds):
    # Thousands of sockets of one address need more than the usual 1,024.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < len(binds) + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, len(binds) + 64), hard))
    socks = []
    for bind in binds:
        sock = socket.socket(family_of(host), socket.SOCK_DGRAM)
        sock.bind((bind, 0))
        sock.setblocking(False)
        socks.append(sock)
    if version == "utp3":
        accepted, reset = UTP3_SYNACK, UTP3_RESET
    else:
        accepted, reset = 0x20 | int(version), 0x30 | int(version)
    counts = {accepted: 0, reset: 0, None: 0}
    sent = 0

    def drain():
        for sock in socks:
            while True:
                try:
                    answer = sock.recv(65536)
                except (BlockingIOError, ConnectionRefusedError):
                    break
                key = answer[0] if answer and answer[0] in counts else None
                counts[key] += 1

    end = time.monotonic() + min(seconds, DEADLINE_SECONDS)
    round_ = 0
    while time.monotonic() < end:
        for sock in socks:
            for i in range(64):
                ident = 0x8000 + 2 * (round_ * 64 + i) & 0xFFFF
                if version == "utp3":
                    datagram = utp3_header(UTP3_SYN, ident, round_ * 64 + i, 1400)
                else:
                    datagram = bytes(header(int(version), 4, ident, 1))
                try:
                    sock.sendto(datagram, (host, port))
                except BlockingIOError:
                    pass
                sent += 1
        round_ += 1
        stop = time.monotonic() + 0.5
        while time.monotonic() < stop:
            drain()
            time.sleep(0.01)
    print("sent %d accepted %d reset %d other %d"
          % (sent, counts[accepted], counts[reset], counts[None]), flush=True)


def syn_retried(host, port, version, seconds, first):
    sock = socket.socket(family_of(host), socket.SOCK_DGRAM)
    sock.setblocking(False)
    if version == "utp3":
        accepted, reset = UTP3_SYNACK, UTP3_RESET
    else:
        accepted, reset = 0x20 | int(version), 0x30 | int(version)
    counts = {accepted: 0, reset: 0, None: 0}
    sent = 0
    end = time.monotonic() + min(seconds, DEADLINE_SECONDS)
    next_send = time.monotonic()
    while counts[accepted] == 0 and time.monotonic() < end:
        if time.monotonic() >= next_send:
            ident = 0x8000 + 2 * (first + sent) & 0xFFFF
            if version == "utp3":
                datagram = utp3_header(UTP3_SYN, ident, first + sent, 1400)
            else:
                datagram = bytes(header(int(version), 4, ident, 1))
            try:
                sock.sendto(datagram, (host, port))
            except BlockingIOError:
                pass
            sent += 1
            next_send += 0.5
        try:
            answer = sock.recv(65536)
            key = answer[0] if answer and answer[0] in counts else None
            counts[key] += 1
        except BlockingIOError:
            time.sleep(0.005)
    print("sent %d accepted %d reset %d other %d"
          % (sent, counts[accepted], counts[reset], counts[None]), flush=True)


def handshakes(host, port, count, give_up_ms, first, bind=None):
    sock = socket.socket(family_of(host), socket.SOCK_DGRAM)
    if bind:
        sock.bind((bind, 0))
    sock.setblocking(False)
    outstanding = {}  # id -> when its SYN went out
    sent = completed = given_up = resets = other = 0
    done = set()

    def answer(datagram):
        nonlocal completed, resets, other
        if len(datagram) < 16:
            other += 1
            return
        kind, ident = datagram[0], struct.unpack_from("<H", datagram, 2)[0]
        if kind == UTP3_SYNACK:
            if ident in outstanding:
                del outstanding[ident]
                size = struct.unpack_from("<H", datagram, 8)[0]
                try:
                    sock.sendto(utp3_header(UTP3_SYNACK, ident, 101, size), (host, port))
                except BlockingIOError:
                    pass
                done.add(ident)
                completed += 1
            elif ident not in done:
                other += 1
        elif kind == UTP3_RESET:
            resets += 1
        elif kind not in (UTP3_DATA, 0xC0, UTP3_ACK, 0xC6, UTP3_SACK_LAST):
            other += 1

    def drain():
        while True:
            try:
                answer(sock.recv(65536))
            except BlockingIOError:
                return

    start = time.monotonic()
    while (sent < count or outstanding) and time.monotonic() - start < DEADLINE_SECONDS:
        now = time.monotonic()
        for ident, when in list(outstanding.items()):
            if now - when > give_up_ms / 1000:
                del outstanding[ident]
                given_up += 1
        while sent < count and len(outstanding) < 30:
            ident = 0x8000 + 2 * (first + sent) & 0xFFFF
            try:
                sock.sendto(utp3_header(UTP3_SYN, ident, 100, 1400), (host, port))
            except BlockingIOError:
                pass
            outstanding[ident] = time.monotonic()
            sent += 1
        drain()
        time.sleep(0.001)
    end = time.monotonic() + 1
    while time.monotonic() < end:
        drain()
        time.sleep(0.005)
    print("sent %d completed %d given-up %d reset %d other %d"
          % (sent, completed, given_up + len(outstanding), resets, other), flush=True)


def port_zero(host, port, count):
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
    for i in range(count):
        payload = utp3_header(UTP3_SYN, 0x5A00 + i, 1, 1400)
        # A checksum of 0 is "none" in IPv4: the kernel takes the datagram.
        raw.sendto(struct.pack(">HHHH", 0, port, 8 + len(payload), 0) + payload, (host, 0))
        time.sleep(0.01)
    print("sent %d" % count)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "flood":
        flood(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) == 5 and sys.argv[1] == "utp3-flood":
        utp3_flood(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) in (6, 7, 8) and sys.argv[1] == "syns":
        first = int(sys.argv[6]) if len(sys.argv) >= 7 else 0
        bind = sys.argv[7] if len(sys.argv) == 8 else None
        syns(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), first, bind)
    elif len(sys.argv) >= 7 and sys.argv[1] == "syn-hold":
        syn_hold(sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5]), sys.argv[6:])
    elif len(sys.argv) in (6, 7) and sys.argv[1] == "syn-retried":
        first = int(sys.argv[6]) if len(sys.argv) == 7 else 0
        syn_retried(sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5]), first)
    elif len(sys.argv) in (6, 7, 8) and sys.argv[1] == "handshakes":
        first = int(sys.argv[6]) if len(sys.argv) >= 7 else 0
        bind = sys.argv[7] if len(sys.argv) == 8 else None
        handshakes(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), first, bind)
    elif len(sys.argv) == 5 and sys.argv[1] == "port-zero":
        port_zero(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
