#!/usr/bin/env python3
"""Relay clients and relay-byte checks for the tests of the proxy role.

  relay-clients.py push HOST PORT PID TOTAL
      Client A registers, opens a connection to client B, which accepts it,
      and pushes TOTAL payload bytes at B in DATA packets while B reads
      nothing; once A's sends have stood still for 3 s (or all went), B
      reads everything. The resident memory of process PID (the relay) is
      sampled from /proc throughout. Prints "result" with baseline_kib,
      peak_kib, stalled_at (bytes A had sent when its sends stopped, -1 when
      they never did), received and digest_equal (1 when B got A's bytes in
      order).

  relay-clients.py tls-only PCAP RELAY_PORT
      Reassembles each TCP stream to and from RELAY_PORT in the capture,
      splits it into relay packets and checks that the payloads of each
      virtual connection, per direction, are TLS records and nothing else.
      A stream is checked up to its first gap (tcpdump on a loaded machine
      can drop packets), which no record boundary crosses knowingly.
      Prints "relay <packets> data <bytes> records <n> streams <n> gaps <n>",
      then "bad <reason>" for each payload that is no TLS record stream.

  relay-clients.py squat HOST PORT SECONDS ID_HEX...
      A silent squatter of PeerIDs: every 2 s, for SECONDS, a fresh link
      REGISTERs each ID (40 hex digits), the earlier ones staying open; what
      arrives on a link (CONNECTs meant for the IDs' agents) is read, counted
      and never answered. Prints "squatted links <n> connects <n>".

Packets are a 30-byte header (big-endian length of the whole packet, the
connection id, a fixed byte, the type, a 20-byte PeerID) and length - 30
payload bytes. Every mode ends by itself within its deadline.
"""
import hashlib
import os
import socket
import struct
import sys
import threading
import time

REGISTER, CONNECT, ACCEPT, DATA, CLOSE = 1, 2, 3, 4, 5
HEADER = struct.Struct(">IIBB20s")
PIECE = 1 << 20


def packet(kind, ident, peer, payload=b""):
    return HEADER.pack(HEADER.size + len(payload), ident, 2, kind, peer) + payload


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = bytearray()

    def exactly(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("the relay closed the link")
            self.buffer += chunk
        taken = bytes(self.buffer[:count])
        del self.buffer[:count]
        return taken

    def packet(self):
        length, ident, _, kind, peer = HEADER.unpack(self.exactly(HEADER.size))
        return kind, ident, peer, self.exactly(length - HEADER.size)


def push(host, port, pid, total):
    deadline = time.monotonic() + 900
    peer_a = bytes([0x2A] * 20)
    peer_b = bytes([0x2B] * 20)
    baseline = resident_kib(pid)
    peak = baseline
    a = socket.create_connection((host, port), timeout=60)
    b = socket.create_connection((host, port), timeout=60)
    a.sendall(packet(REGISTER, 0xFFFFFFFF, peer_a))
    b.sendall(packet(REGISTER, 0xFFFFFFFF, peer_b))
    at_a, at_b = Reader(a), Reader(b)
    # B may register after A's request reached the relay: the request
    # waits for it.
    a.sendall(packet(CONNECT, 7, peer_b))
    kind, ident, peer, _ = at_b.packet()
    assert (kind, ident, peer) == (CONNECT, 7, peer_a), (kind, ident, peer)
    b.sendall(packet(ACCEPT, 7, peer_a))
    kind, ident, peer, _ = at_a.packet()
    assert (kind, ident, peer) == (ACCEPT, 7, peer_b), (kind, ident, peer)

    source = os.urandom(PIECE + 256)
    sent = [0]
    digest = hashlib.sha1()
    failure = []

    def sender():
        try:
            number = 0
            while sent[0] < total:
                size = min(PIECE, total - sent[0])
                payload = source[number % 256:number % 256 + size]
                digest.update(payload)
                a.sendall(packet(DATA, 7, peer_b, payload))
                sent[0] += size
                number += 1
        except OSError as error:
            failure.append(str(error))

    a.settimeout(None)
    thread = threading.Thread(target=sender, daemon=True)
    thread.start()
    stalled_at = -1
    last, still_since = -1, time.monotonic()
    while time.monotonic() < deadline:
        peak = max(peak, resident_kib(pid))
        if sent[0] >= total or failure:
            break
        if sent[0] != last:
            last, still_since = sent[0], time.monotonic()
        elif time.monotonic() - still_since >= 3:
            stalled_at = sent[0]
            break
        time.sleep(0.2)
    # Held a little longer while nothing is read.
    for _ in range(10):
        peak = max(peak, resident_kib(pid))
        time.sleep(0.2)

    sampling = [True]

    def sample():
        nonlocal peak
        while sampling[0]:
            peak = max(peak, resident_kib(pid))
            time.sleep(0.1)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    received = 0
    got = hashlib.sha1()
    b.settimeout(60)
    try:
        while received < total and time.monotonic() < deadline:
            kind, ident, peer, payload = at_b.packet()
            if (kind, ident, peer) != (DATA, 7, peer_a):
                failure.append("unexpected packet %d %d" % (kind, ident))
                break
            got.update(payload)
            received += len(payload)
    except (OSError, EOFError) as error:
        failure.append(str(error))
    thread.join(60)
    sampling[0] = False
    sampler.join()
    for text in failure:
        print("failure", text)
    print("result baseline_kib=%d peak_kib=%d stalled_at=%d sent=%d received=%d digest_equal=%d"
          % (baseline, peak, stalled_at, sent[0], received,
             int(got.digest() == digest.digest() and received == total)), flush=True)
    return 0 if not failure else 1


def tcp_streams(path, relay_port):
    """The payload of each TCP stream touching relay_port, by (src, dst),
    in sequence order, each up to its first gap; and the count of streams
    cut at a gap."""
    with open(path, "rb") as capture:
        data = capture.read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    link = struct.unpack(endian + "I", data[20:24])[0]
    at = 24
    segments = {}
    while at + 16 <= len(data):
        _, _, length, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        frame = data[at + 16:at + 16 + length]
        at += 16 + length
        if link == 1:  # Ethernet
            if len(frame) < 14 or struct.unpack(">H", frame[12:14])[0] != 0x0800:
                continue
            ip = frame[14:]
        elif link == 113:  # Linux cooked
            if len(frame) < 16 or struct.unpack(">H", frame[14:16])[0] != 0x0800:
                continue
            ip = frame[16:]
        elif link in (101, 12):  # raw IP
            ip = frame
        else:
            raise SystemExit("link type %d" % link)
        if len(ip) < 20 or ip[9] != 6:
            continue
        header = (ip[0] & 0x0F) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        tcp = ip[header:total]
        source_port, destination_port, sequence = struct.unpack(">HHI", tcp[:8])
        if relay_port not in (source_port, destination_port):
            continue
        offset = (tcp[12] >> 4) * 4
        payload = tcp[offset:]
        if not payload:
            continue
        key = (ip[12:16], source_port, ip[16:20], destination_port)
        segments.setdefault(key, {})[sequence] = payload
    streams = {}
    gaps = 0
    for key, pieces in segments.items():
        ordered = sorted(pieces.items())
        start = ordered[0][0]
        stream = bytearray()
        for sequence, payload in ordered:
            position = (sequence - start) & 0xFFFFFFFF
            if position > len(stream):
                gaps += 1
                break
            stream[position:position + len(payload)] = payload
        streams[key] = bytes(stream)
    return streams, gaps


def tls_only(path, relay_port):
    packets = data_bytes = records = 0
    bad = []
    streams, gaps = tcp_streams(path, relay_port)
    for key, stream in streams.items():
        at = 0
        payloads = {}
        while at + HEADER.size <= len(stream):
            length, ident, _, kind, peer = HEADER.unpack(stream[at:at + HEADER.size])
            if length < HEADER.size:
                bad.append("header length %d" % length)
                break
            if at + length > len(stream):
                break  # the capture ended inside it, or a gap did
            packets += 1
            if kind == DATA:
                payloads.setdefault((ident, peer), bytearray()).extend(
                    stream[at + HEADER.size:at + length])
            elif length != HEADER.size:
                bad.append("type %d with payload" % kind)
            elif kind not in (REGISTER, CONNECT, ACCEPT, CLOSE):
                bad.append("type %d" % kind)
            at += length
        for connection, payload in payloads.items():
            data_bytes += len(payload)
            position = 0
            while position + 5 <= len(payload):
                content, major, _, size = struct.unpack(">BBBH", payload[position:position + 5])
                if content not in (20, 21, 22, 23) or major != 3 or size > 16384 + 2048:
                    bad.append("no TLS record at %d of connection %d: %s" %
                               (position, connection[0], payload[position:position + 5].hex()))
                    break
                records += 1
                position += 5 + size
    print("relay %d data %d records %d streams %d gaps %d" %
          (packets, data_bytes, records, len(streams), gaps))
    for reason in bad:
        print("bad", reason)
    return 0 if not bad else 1


def squat(host, port, seconds, ids):
    peers = [bytes.fromhex(text) for text in ids]
    end = time.monotonic() + seconds
    links = []
    counts = {"links": 0, "connects": 0}
    lock = threading.Lock()

    def drain(sock):
        reader = Reader(sock)
        try:
            while True:
                kind, _, _, _ = reader.packet()
                if kind == CONNECT:
                    with lock:
                        counts["connects"] += 1
        except (OSError, EOFError, struct.error):
            pass

    while time.monotonic() < end:
        for peer in peers:
            try:
                sock = socket.create_connection((host, port), timeout=10)
                sock.settimeout(None)
                sock.sendall(packet(REGISTER, 0xFFFFFFFF, peer))
            except OSError:
                continue
            threading.Thread(target=drain, args=(sock,), daemon=True).start()
            links.append(sock)
            counts["links"] += 1
        time.sleep(2)
    for sock in links:
        sock.close()
    with lock:
        print("squatted links %d connects %d" % (counts["links"], counts["connects"]), flush=True)
    return 0


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "push":
        return push(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    if len(sys.argv) >= 6 and sys.argv[1] == "squat":
        return squat(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5:])
    if len(sys.argv) == 4 and sys.argv[1] == "tls-only":
        return tls_only(sys.argv[2], int(sys.argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
