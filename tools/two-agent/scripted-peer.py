#!/usr/bin/env python3
"""A scripted peer for the two-agent tests: it reaches an agent's peer port
through `openssl s_client -quiet -tls1_2 -psk <key hex> -psk_identity <id>`
(TLS-PSK with the share's key material, the share id in Base32 as the
identity), writes tunnel-check frames (a 4-byte big-endian length and a
bencoded dictionary) through it and prints, as one JSON object, the first
frame that comes back, decoded ({"reply": {...}}, byte strings as
{"hex": "..."} unless they are printable ASCII), or {"closed": true, "after":
<bytes received>} when the link closed first, or {"silent": true} when nothing
came within the deadline. --size pads the dictionary (with a key "zz" that
the agent ignores) to exactly that many bytes.

With --hold N the peer goes on once the agent accepted: it opens N virtual
sockets of tunnel command 8 (version 2 tunnel packets, so --v must name 4.0
or later) and on each begins a frame of the peer message connection (a
4-byte length, then only the part of the body --partial says) whose length
--frames lists, one per socket; it then reads the tunnel until --deadline
(or two seconds after the first close) and prints {"accepted": [ids],
"closed": [ids]}: the sockets the agent accepted, and those it closed.

  scripted-peer.py --port P --key-hex K --identity I [--p HEX] [--v TEXT] [--size N]
                   [--hold N --frames F1,F2,... --partial BYTES]
"""

import argparse
import importlib.util
import json
import os
import select
import subprocess
import sys
import time

# The bencode reader of tools/folder-meta-check.py.
_SPEC = importlib.util.spec_from_file_location(
    "folder_meta_check",
    os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                 "folder-meta-check.py"))
_META = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(_META)
bdecode = _META.decode


def bencode(value):
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(item) for item in value) + b"e"
    if isinstance(value, dict):
        items = sorted((key.encode() if isinstance(key, str) else key, item)
                       for key, item in value.items())
        return b"d" + b"".join(bencode(key) + bencode(item) for key, item in items) + b"e"
    raise TypeError(type(value))


def printable(value):
    """value with byte strings made JSON text."""
    if isinstance(value, bytes):
        if all(32 <= byte < 127 for byte in value):
            return value.decode()
        return {"hex": value.hex()}
    if isinstance(value, list):
        return [printable(item) for item in value]
    if isinstance(value, dict):
        return {printable(key) if isinstance(key, bytes) else key: printable(item)
                for key, item in value.items()}
    return value


def frame(dictionary, size=None):
    body = bencode(dictionary)
    if size is not None:
        # The filler's length prefix grows with it: try lengths until it fits.
        for filler in range(max(0, size - len(body) - 12), size):
            padded = bencode(dict(dictionary, zz=b"x" * filler))
            if len(padded) == size:
                body = padded
                break
        else:
            raise ValueError("no padding gives %d bytes" % size)
    return len(body).to_bytes(4, "big") + body


def tunnel_connect(peer, version):
    request = {"m": "tunnel_connect", "p": peer, "a": bytes([127, 0, 0, 1, 0x9C, 0x40]),
               "encryption_required": 1, "ifp": 100}
    if version:
        request["v"] = version
    return request


def tunnel_packet(kind, ident, payload=b""):
    """A version 2 tunnel packet: version, length, type, connection id."""
    return (bytes([2]) + (10 + len(payload)).to_bytes(4, "big") + bytes([kind]) +
            ident.to_bytes(4, "big") + payload)


def hold_frames(arguments, client, received, deadline):
    """Opens the sockets, begins their frames and notes the agent's answers."""
    frames = [int(size) for size in arguments.frames.split(",")]
    out = b""
    for ident in range(1, arguments.hold + 1):
        length = frames[ident - 1]
        body = length.to_bytes(4, "big") + b"x" * min(arguments.partial, length - 1)
        out += tunnel_packet(8, ident) + tunnel_packet(3, ident, body)
    client.stdin.write(out)
    client.stdin.flush()
    accepted, closed = [], []
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        while len(received) >= 10:
            length = int.from_bytes(received[1:5], "big")
            if len(received) < length:
                break
            kind, ident = received[5], int.from_bytes(received[6:10], "big")
            received = received[length:]
            if kind == 2 and ident <= arguments.hold:
                accepted.append(ident)
            elif kind == 4 and ident <= arguments.hold:
                closed.append(ident)
                # Two seconds more show whether other sockets close too.
                end = min(end, time.monotonic() + 2)
        ready, _, _ = select.select([client.stdout], [], [], 0.1)
        if not ready:
            continue
        chunk = os.read(client.stdout.fileno(), 65536)
        if not chunk:
            break
        received += chunk
    return {"accepted": accepted, "closed": closed}


def exchange(arguments, payload, deadline):
    """Sends payload through s_client and reads the first frame back."""
    client = subprocess.Popen(
        ["openssl", "s_client", "-quiet", "-tls1_2", "-connect",
         "127.0.0.1:%d" % arguments.port, "-psk", arguments.key_hex,
         "-psk_identity", arguments.identity,
         # The tunnels' suites, which a machine's OpenSSL policy may leave
         # out of its defaults.
         "-cipher", "DHE-PSK-AES128-GCM-SHA256:DHE-PSK-AES256-GCM-SHA384"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        client.stdin.write(payload)
        client.stdin.flush()
        received = b""
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            ready, _, _ = select.select([client.stdout], [], [], 0.1)
            if not ready:
                continue
            chunk = os.read(client.stdout.fileno(), 65536)
            if not chunk:
                return {"closed": True, "after": len(received)}
            received += chunk
            if len(received) >= 4:
                length = int.from_bytes(received[:4], "big")
                if len(received) >= 4 + length:
                    reply, _ = bdecode(received[4:4 + length])
                    if arguments.hold and reply.get(b"m") == b"tunnel_accept":
                        return hold_frames(arguments, client, received[4 + length:],
                                           end - time.monotonic())
                    return {"reply": printable(reply)}
        return {"silent": True, "after": len(received)}
    finally:
        if client.poll() is None:
            client.kill()
        client.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--key-hex", required=True)
    parser.add_argument("--identity", required=True)
    parser.add_argument("--deadline", type=float, default=20.0)
    parser.add_argument("--p", default="20" + "ab" * 19, help="the PeerID sent, 40 hex digits")
    parser.add_argument("--v", default="2.0.9", help="the version sent; empty: none")
    parser.add_argument("--size", type=int, help="the dictionary's length in bytes")
    parser.add_argument("--hold", type=int, default=0, help="sockets that begin a frame")
    parser.add_argument("--frames", default="", help="each socket's frame length")
    parser.add_argument("--partial", type=int, default=0, help="body bytes sent of each frame")
    arguments = parser.parse_args()
    payload = frame(tunnel_connect(bytes.fromhex(arguments.p), arguments.v), arguments.size)
    print(json.dumps(exchange(arguments, payload, arguments.deadline)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
