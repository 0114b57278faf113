#!/usr/bin/env python3
"""Reads a `tcpdump -w` capture of the two-agent tests and prints, as JSON,
what each direction of each TCP connection to one of the given ports
carried: its TLS records (types before and after the switch to the negotiated cipher;
the Finished record right after it is the handshake's), where the bytes stop
being TLS records ("plain_from", null when they never do) and the version-2
tunnel packets from there: their count by type and, per virtual connection
id, the data bytes, their SHA-1 and the SHA-1 of the data after its first 9
bytes (the two-agent program's header). A capture that lost a segment ends
the direction's bytes there. "opened" tells whether the capture holds the
direction's SYN: a connection opened before the capture began shows only
its later bytes.

  capture-check.py <capture> <port>...
"""

import hashlib
import json
import struct
import sys

TLS_TYPES = (20, 21, 22, 23)
TLS_CHANGE_CIPHER = 20
TUNNEL_DATA = 3
TWO_AGENT_HEADER = 9


def packets(path):
    """(source, destination, seq, flags, payload) of each IPv4 TCP segment."""
    with open(path, "rb") as capture:
        data = capture.read()
    magic = struct.unpack("<I", data[:4])[0]
    order = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    link = struct.unpack(order + "I", data[20:24])[0]
    at = 24
    while at + 16 <= len(data):
        _, _, captured, _ = struct.unpack(order + "IIII", data[at:at + 16])
        frame = data[at + 16:at + 16 + captured]
        at += 16 + captured
        if link == 1:  # Ethernet
            if frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
        elif link == 113:  # Linux cooked
            ip = frame[16:]
        elif link == 276:  # Linux cooked v2
            ip = frame[20:]
        elif link in (0, 108):  # BSD loopback
            ip = frame[4:]
        else:
            ip = frame
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        header = (ip[0] & 15) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        tcp = ip[header:total]
        if len(tcp) < 20:
            continue
        source_port, destination_port, seq = struct.unpack(">HHI", tcp[:8])
        offset = (tcp[12] >> 4) * 4
        source = "%d.%d.%d.%d:%d" % (*ip[12:16], source_port)
        destination = "%d.%d.%d.%d:%d" % (*ip[16:20], destination_port)
        yield source, destination, seq, tcp[13], tcp[offset:]


def streams(path, ports):
    """The bytes of each direction, in order, of the connections to ports."""
    segments = {}
    starts = {}
    for source, destination, seq, flags, payload in packets(path):
        if int(source.rsplit(":", 1)[1]) not in ports and \
                int(destination.rsplit(":", 1)[1]) not in ports:
            continue
        key = (source, destination)
        if flags & 0x02:  # SYN
            starts[key] = (seq + 1) & 0xFFFFFFFF
        if payload:
            segments.setdefault(key, []).append((seq, payload))
    result = {}
    for key, pieces in segments.items():
        start = starts.get(key, min(seq for seq, _ in pieces))
        ordered = sorted(((seq - start) & 0xFFFFFFFF, payload) for seq, payload in pieces)
        stream = bytearray()
        for offset, payload in ordered:
            if offset + len(payload) <= len(stream):
                continue
            if offset > len(stream):
                break  # a gap: the capture lost a segment
            stream += payload[len(stream) - offset:]
        result[key] = (bytes(stream), key in starts)
    return result


def tls_records(stream):
    """The record types before and after the switch to the negotiated cipher, and the
    offset where the bytes stop being TLS records (None at the end)."""
    before, after = [], []
    changed = False
    at = 0
    while at + 5 <= len(stream):
        kind, major, _, length = struct.unpack(">BBBH", stream[at:at + 5])
        if kind not in TLS_TYPES or major != 3 or length > 16384 + 2048:
            return before, after, at
        if at + 5 + length > len(stream):
            break
        (after if changed else before).append(kind)
        if kind == TLS_CHANGE_CIPHER:
            changed = True
        at += 5 + length
    # Parsed to the end, or to a record the capture cut.
    return before, after, None


def tunnel_packets(stream):
    """Version-2 tunnel packets: counts by type, data per id, and whether the
    bytes parsed to their end."""
    types, data = {}, {}
    at = 0
    while at + 10 <= len(stream):
        version, length, kind, ident = struct.unpack(">BIBI", stream[at:at + 10])
        if version != 2 or length < 10:
            return types, data, False
        if at + length > len(stream):
            break
        types[kind] = types.get(kind, 0) + 1
        if kind == TUNNEL_DATA:
            data.setdefault(ident, bytearray()).extend(stream[at + 10:at + length])
        at += length
    return types, data, True


def describe(stream):
    before, after, plain_from = tls_records(stream)
    report = {"bytes": len(stream), "tls_before": before,
              "tls_after": after, "plain_from": plain_from}
    if plain_from is not None:
        types, data, parsed = tunnel_packets(stream[plain_from:])
        report["tunnel_types"] = {str(kind): count for kind, count in sorted(types.items())}
        report["tunnel_parsed"] = parsed
        report["sockets"] = {
            str(ident): {"bytes": len(payload),
                         "sha1": hashlib.sha1(payload).hexdigest(),
                         "sha1_after_header":
                             hashlib.sha1(payload[TWO_AGENT_HEADER:]).hexdigest()}
            for ident, payload in data.items()}
    return report


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ports = {int(port) for port in sys.argv[2:]}
    found = streams(sys.argv[1], ports)
    print(json.dumps([dict(describe(stream), source=source, destination=destination,
                           opened=opened)
                      for (source, destination), (stream, opened) in sorted(found.items())]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
