#!/usr/bin/env python3
"""Hostile datagrams for the older reliable-UDP stacks, from outside the agent.

  older-utp-datagrams.py flood HOST PORT STOP_FILE
      sends a round of every malformed kind (and one packet of no
      connection per stack) every 10 ms until STOP_FILE exists, then reads
      answers for 1 s: "rounds <n> sent <m> answers gen1-resets <a>
      utp2-resets <b> other <c>"
  older-utp-datagrams.py syns HOST PORT VERSION N [FIRST]
      sends N connect requests with distinct connection ids, from the
      FIRST-th (0 unless given) of the 16,384 this mode makes (VERSION 2:
      generation 1, 3: UTP2), 500 at a time 20 ms apart, then reads answers
      for 1 s: "sent <n> accepted <a> reset <r> other <o>" (accepted:
      acknowledgements, reset: resets)

Every mode ends by itself within two minutes.
"""
import os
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


def count_answer(answer, counts):
    if len(answer) == 20 and answer[0] == 0x32:
        counts[0] += 1
    elif len(answer) == 12 and answer[0] == 0x33:
        counts[1] += 1
    else:
        counts[2] += 1


def flood(host, port, stop_file):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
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


def syns(host, port, version, count, first):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setblocking(False)
    sent = 0
    counts = {0x20 | version: 0, 0x30 | version: 0, None: 0}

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
            sock.sendto(bytes(header(version, 4, ident, 1)), (host, port))
            sent += 1
        drain(0.02)
    drain(1)
    print("sent %d accepted %d reset %d other %d"
          % (sent, counts[0x20 | version], counts[0x30 | version], counts[None]), flush=True)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "flood":
        flood(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) in (6, 7) and sys.argv[1] == "syns":
        first = int(sys.argv[6]) if len(sys.argv) == 7 else 0
        syns(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), first)
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
