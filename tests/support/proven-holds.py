#!/usr/bin/env python3
"""Holds --count connections to an agent's peer port from one address, each
past its handshake: through `openssl s_client -bind ADDRESS:0 -psk` (TLS-PSK
with the share's key material, the share id in Base32 as the identity) it
writes a tunnel-check request of its own peer id and keeps the tunnel open,
silent, once the agent accepted. A connection the agent closes or refuses is
opened again a tenth of a second later, until --seconds have passed. Every
second it prints a line "held H closed C": the connections the agent accepted
that are open now, and how many it closed after accepting them.

  proven-holds.py --port P --key-hex K --identity I --bind ADDRESS --count N
                  [--seconds S] [--v TEXT]
"""

import argparse
import importlib.util
import os
import select
import subprocess
import sys
import time

# The frames of scripted-peer.py.
_SPEC = importlib.util.spec_from_file_location(
    "scripted_peer",
    os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                 "tools", "two-agent", "scripted-peer.py"))
_PEER = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(_PEER)


class Slot:
    def __init__(self, arguments, index):
        self.arguments = arguments
        self.index = index
        self.client = None
        self.received = b""
        self.held = False
        self.again_at = 0.0
        self.closed = 0

    def open(self):
        arguments = self.arguments
        self.client = subprocess.Popen(
            ["openssl", "s_client", "-quiet", "-tls1_2", "-bind", arguments.bind + ":0",
             "-connect", "127.0.0.1:%d" % arguments.port, "-psk", arguments.key_hex,
             "-psk_identity", arguments.identity,
             "-cipher", "DHE-PSK-AES128-GCM-SHA256:DHE-PSK-AES256-GCM-SHA384"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # A peer id of its own each: one peer's second tunnel would replace
        # its first.
        peer = bytes([0x20]) + self.index.to_bytes(4, "big") + b"\xcd" * 15
        self.client.stdin.write(_PEER.frame(_PEER.tunnel_connect(peer, arguments.v)))
        self.client.stdin.flush()
        self.received = b""
        self.held = False

    def close(self, now):
        if self.held:
            self.closed += 1
        if self.client is not None:
            if self.client.poll() is None:
                self.client.kill()
            self.client.wait()
        self.client = None
        self.held = False
        self.again_at = now + 0.1

    def read(self, now):
        chunk = os.read(self.client.stdout.fileno(), 65536)
        if not chunk:
            self.close(now)
            return
        if self.held:
            return  # the agent's keep-alives: read and dropped
        self.received += chunk
        if len(self.received) >= 4:
            length = int.from_bytes(self.received[:4], "big")
            if len(self.received) >= 4 + length:
                reply, _ = _PEER.bdecode(self.received[4:4 + length])
                if reply.get(b"m") == b"tunnel_accept":
                    self.held = True
                else:
                    self.close(now)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--key-hex", required=True)
    parser.add_argument("--identity", required=True)
    parser.add_argument("--bind", required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--v", default="4.1.0")
    arguments = parser.parse_args()
    slots = [Slot(arguments, index) for index in range(arguments.count)]
    end = time.monotonic() + arguments.seconds
    next_line = 0.0
    try:
        while True:
            now = time.monotonic()
            if now >= end:
                break
            for slot in slots:
                if slot.client is None and now >= slot.again_at:
                    slot.open()
                elif slot.client is not None and slot.client.poll() is not None:
                    slot.close(now)
            if now >= next_line:
                print("held %d closed %d" % (sum(slot.held for slot in slots),
                                             sum(slot.closed for slot in slots)), flush=True)
                next_line = now + 1
            readers = {slot.client.stdout.fileno(): slot for slot in slots
                       if slot.client is not None}
            ready, _, _ = select.select(list(readers), [], [], 0.05)
            for descriptor in ready:
                readers[descriptor].read(now)
    finally:
        for slot in slots:
            slot.held = False
            slot.close(time.monotonic())
    return 0


if __name__ == "__main__":
    sys.exit(main())
