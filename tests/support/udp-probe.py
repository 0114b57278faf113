#!/usr/bin/env python3
"""UDP datagrams for the tests of the test networks' links.

  udp-probe.py echo PORT                  answers every datagram to its sender
  udp-probe.py count PORT IDLE_SECONDS    counts datagrams until none came for
                                          IDLE_SECONDS after the first
                                          ("received <n> distinct <m>")
  udp-probe.py send HOST PORT N GAP_MS    sends N numbered datagrams, each
                                          GAP_MS after the one before
                                          ("sent <n> in <seconds>")
  udp-probe.py ping HOST PORT N           N round trips through an echo, one
                                          at a time ("rtt min <ms> median <ms>
                                          max <ms> answered <n>")

Servers print "ready" once bound. Every mode ends by itself within a minute.
"""
import socket
import struct
import sys
import time

DEADLINE_SECONDS = 60


def bound(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind(("0.0.0.0", port))
    print("ready", flush=True)
    return sock


def echo(port):
    sock = bound(port)
    sock.settimeout(1)
    end = time.monotonic() + DEADLINE_SECONDS
    while time.monotonic() < end:
        try:
            data, sender = sock.recvfrom(65536)
        except socket.timeout:
            continue
        sock.sendto(data, sender)


def count(port, idle):
    sock = bound(port)
    seen = set()
    received = 0
    end = time.monotonic() + DEADLINE_SECONDS
    sock.settimeout(1)
    while time.monotonic() < end:
        if received:
            sock.settimeout(idle)
        try:
            data, _ = sock.recvfrom(65536)
        except socket.timeout:
            if received:
                break
            continue
        received += 1
        if len(data) >= 4:
            seen.add(struct.unpack("!I", data[:4])[0])
    print("received %d distinct %d" % (received, len(seen)), flush=True)


def send(host, port, n, gap_ms):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    start = time.monotonic()
    for i in range(n):
        # Paced by the schedule, not by the time each send took.
        due = start + i * gap_ms / 1000.0
        while time.monotonic() < due:
            pass
        sock.sendto(struct.pack("!I", i) + b"x" * 60, (host, port))
    print("sent %d in %.2f" % (n, time.monotonic() - start), flush=True)


def ping(host, port, n):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(1)
    times = []
    for i in range(n):
        payload = struct.pack("!I", i)
        sent = time.monotonic()
        sock.sendto(payload, (host, port))
        try:
            while True:
                data, _ = sock.recvfrom(65536)
                if data == payload:
                    times.append((time.monotonic() - sent) * 1000.0)
                    break
        except socket.timeout:
            pass
    if not times:
        print("rtt none answered 0", flush=True)
        return
    times.sort()
    print("rtt min %.2f median %.2f max %.2f answered %d"
          % (times[0], times[len(times) // 2], times[-1], len(times)), flush=True)


def main(args):
    if len(args) == 2 and args[0] == "echo":
        echo(int(args[1]))
    elif len(args) == 3 and args[0] == "count":
        count(int(args[1]), float(args[2]))
    elif len(args) == 5 and args[0] == "send":
        send(args[1], int(args[2]), int(args[3]), float(args[4]))
    elif len(args) == 4 and args[0] == "ping":
        ping(args[1], int(args[2]), int(args[3]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
