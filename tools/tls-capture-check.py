#!/usr/bin/env python3
"""Checks a loopback capture of agents' tunnels: every TCP payload to or from
the given ports parses as TLS records (content types 20 to 23), application
data comes only after a change of cipher spec in its direction, and none of
the forbidden byte strings occurs anywhere in the capture.

Usage: tls-capture-check.py <capture.pcap> <port,port,...> <forbidden-file>
The forbidden file holds one hexadecimal byte string a line. Prints what it
found wrong and exits 1, or prints the counts and exits 0.
"""
import struct
import sys


def packets(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    at = 24
    while at + 16 <= len(data):
        _, _, caplen, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        at += 16
        yield linktype, data[at:at + caplen]
        at += caplen


def tcp_segment(linktype, frame):
    if linktype == 1:  # Ethernet (loopback shows zero addresses)
        ethertype = struct.unpack("!H", frame[12:14])[0]
        ip = frame[14:]
    elif linktype == 113:  # Linux cooked capture
        ethertype = struct.unpack("!H", frame[14:16])[0]
        ip = frame[16:]
    else:
        return None
    if ethertype == 0x0800:
        header = (ip[0] & 15) * 4
        if ip[9] != 6:
            return None
        total = struct.unpack("!H", ip[2:4])[0]
        tcp = ip[header:total]
    elif ethertype == 0x86DD:
        if ip[6] != 6:
            return None
        tcp = ip[40:40 + struct.unpack("!H", ip[4:6])[0]]
    else:
        return None
    sport, dport, seq = struct.unpack("!HHI", tcp[:8])
    offset = (tcp[12] >> 4) * 4
    flags = tcp[13]
    return sport, dport, seq, flags, tcp[offset:]


def main():
    capture, ports_text, forbidden_path = sys.argv[1:4]
    ports = {int(p) for p in ports_text.split(",") if p}
    forbidden = []
    with open(forbidden_path) as f:
        for line in f:
            line = line.strip()
            if line:
                forbidden.append(bytes.fromhex(line))

    raw = bytearray()
    streams = {}  # (sport, dport) -> {seq: payload}
    first_seq = {}
    for linktype, frame in packets(capture):
        raw += frame
        segment = tcp_segment(linktype, frame)
        if segment is None:
            continue
        sport, dport, seq, flags, payload = segment
        if sport not in ports and dport not in ports:
            continue
        key = (sport, dport)
        if flags & 0x02:  # SYN: the stream starts after it
            first_seq[key] = (seq + 1) & 0xFFFFFFFF
            streams.setdefault(key, {})
        if payload:
            streams.setdefault(key, {})[seq] = payload

    problems = []
    records = 0
    for key, segments in streams.items():
        if not segments:
            continue
        start = first_seq.get(key, min(segments))
        data = bytearray()
        expected = start
        for seq in sorted(segments, key=lambda s: (s - start) & 0xFFFFFFFF):
            payload = segments[seq]
            skip = (expected - seq) & 0xFFFFFFFF
            if skip >= len(payload) and skip < 0x80000000:
                continue  # a repeat
            if skip >= 0x80000000:
                problems.append("%s: a gap in the stream" % (key,))
                break
            data += payload[skip:]
            expected = (seq + len(payload)) & 0xFFFFFFFF
        at = 0
        ciphered = False
        while at + 5 <= len(data):
            kind, major, minor, length = struct.unpack("!BBBH", data[at:at + 5])
            if kind not in (20, 21, 22, 23) or major != 3:
                problems.append("%s: not a TLS record at byte %d" % (key, at))
                break
            if kind == 20:
                ciphered = True
            if kind == 23 and not ciphered:
                problems.append("%s: application data before the handshake" % (key,))
            at += 5 + length
            records += 1
        if at < len(data) and not problems:
            # A capture stopped mid-record ends with part of one.
            pass
    for needle in forbidden:
        if bytes(raw).find(needle) >= 0:
            problems.append("found in the capture: %s" % needle.hex())
    if problems:
        print("\n".join(problems))
        return 1
    print("%d streams, %d records, %d forbidden strings absent" %
          (len(streams), records, len(forbidden)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
