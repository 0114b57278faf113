#!/usr/bin/env python3
"""A management console that the agent's tests drive: a TLS server on
127.0.0.1 (or the namespace it runs in) speaking frames of a 4-byte
big-endian length and one JSON object.

    test-console.py --cert CERT --key KEY --port-file FILE --record FILE
                    [--script FILE] [--inbox DIR]

It writes its port to --port-file once it listens, and appends every frame
it reads or writes to --record, one JSON object a line, a frame it writes
right before it goes (so an answer is always recorded after its request):
{"t": seconds, "c": connection number, "d": "in" | "out", "text": frame}
("d": "stall" and "resume" mark where a rule's "stall" began and ended)
(a frame that is not UTF-8 is recorded with "hex" instead of "text").

The script (JSON) says how to answer: {"rules": [rule, ...]} where a rule is
  {"on": "<m of a received frame>", "nth": N (optional, 1-based count of such
   frames on that connection), "peer": P (optional: only on connections whose
   registration named that "peer"), "send": [frame, ...], "close": true|false,
   "confirm": DATA (optional: a frame carrying "confirmId" is first answered
   with {"m": "confirm", "id": its confirmId, "data": DATA}),
   "stall": S (optional: after its frames, read nothing on that connection
   for S seconds, as a console that stops reading; what the inbox sends
   still goes out),
   "rate": B (optional: from then on read at most B bytes a second on that
   connection, as a console on a slow link)}
Each frame to send is a JSON object, written with its keys sorted and no
spaces, "ts" added when it has none; the console never sends a JSON null
this way. Frames given as {"raw": "text"} or {"raw_hex": "..."} go out as
they stand (framed), for tests of malformed input; {"raw_frame_hex": "..."}
goes out without a length in front. A rule without "on" never fires.

A connection whose first frame is the bencoded relay request
d1:m11:fwdToEvents4:peer..5:token..e is recorded like any frame and then
relayed, byte for byte both ways, to the TCP address (HOST:PORT) that the
file --forward-file holds when the frame arrives; without one it is closed.
Its record line carries "relay": true.

With "witness": true in the script the console backs cluster elections: an
"electClusterLeader" frame {"clid", "clv", "elv"} is answered with the
action "electedClusterLeader" (same "clid", "clv" and "elv") when its term
(clv, elv) is above every term backed so far for that clid, or equals the
last one backed and comes on the same connection (the leader's
re-approval); any other request gets no answer. So the console backs at
most one agent per term. An answer that backs another connection than the
last one backed carries "prev" {"peers": {"0": PEER}, "list": [0]}, PEER
being the "peer" that the last one's "id" named (left out when unknown).

With --socks-file the console also comes in as it does to an agent in the
relay-server role: once that file holds the agent's SOCKS port (HOST:PORT,
then optionally the local address to connect from) it
keeps --socks-tunnels (2) SOCKS5 BIND tunnels open there (greeting 05 01 00,
BIND for 0.0.0.0:0); a tunnel whose second BIND reply arrives is served as an
accepted connection (TLS server side, then frames as above) and another tunnel
is opened in its place. Its record lines carry "socks": true.

Files dropped into --inbox (NAME.json, holding a list of frames as above, or
{"close": true}) are sent on the newest live connection, then removed; what
is dropped once a frame read is in the record goes after the rules' answers
to that frame (a rule's stall lets it go at once). With
several agents on one console, {"to": PEER, "frames": [...]} sends them on
the newest live connection whose registration ("id") named that "peer"; it
waits until there is one. {"rules": [rule, ...]} adds rules after those of
the script, as a console learns about the agents it registered.
"""

import argparse
import json
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time

MAX_FRAME = 64 << 20
RELAY_PREFIX = b"d1:m11:fwdToEvents"


class Console:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.record = open(args.record, "a", encoding="utf-8")
        self.rules = []
        self.witness = False
        if args.script:
            with open(args.script, encoding="utf-8") as script:
                loaded = json.load(script)
                self.rules = loaded.get("rules", [])
                self.witness = loaded.get("witness", False) is True
        # clid -> (clv, elv, connection number) last backed.
        self.backed = {}
        self.answers = 0
        self.connections = []
        # A restarted console numbers on after the record's connections, so
        # that a number names one connection in the whole record.
        self.next_number = 1 + last_connection(args.record)
        # The "peer" of each connection's registration.
        self.peers = {}
        # Connections that came in through an agent's SOCKS tunnel.
        self.socks_numbers = set()

    def log(self, number, direction, payload, relay=False):
        entry = {"t": time.time(), "c": number, "d": direction}
        if relay:
            entry["relay"] = True
        if number in self.socks_numbers:
            entry["socks"] = True
        try:
            entry["text"] = payload.decode("utf-8")
        except UnicodeDecodeError:
            entry["hex"] = payload.hex()
        with self.lock:
            self.record.write(json.dumps(entry) + "\n")
            self.record.flush()

    @staticmethod
    def encode(frame):
        if "raw_frame_hex" in frame:
            return bytes.fromhex(frame["raw_frame_hex"]), None
        if "raw" in frame:
            payload = frame["raw"].encode("utf-8")
        elif "raw_hex" in frame:
            payload = bytes.fromhex(frame["raw_hex"])
        else:
            message = dict(frame)
            message.setdefault("ts", int(time.time()))
            payload = json.dumps(message, sort_keys=True, separators=(",", ":"),
                                 ensure_ascii=False, allow_nan=False).encode("utf-8")
        return struct.pack(">I", len(payload)) + payload, payload

    def send(self, connection, frames):
        number, stream, send_lock = connection[:3]
        for frame in frames:
            if frame.get("close"):
                try:
                    stream.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                stream.close()
                return
            data, payload = self.encode(frame)
            # Recorded before it goes: an answer read on the serving thread
            # must never be recorded ahead of the frame it answers, or a
            # reader of the record waits for an answer it has already got.
            with send_lock:
                self.log(number, "out", payload if payload is not None else data)
                stream.sendall(data)

    def serve(self, stream, number):
        # Its send lock, and its answering lock: held from the record of a
        # frame read until the rules' answers to it are sent, so that what a
        # test drops into the inbox once it sees that frame in the record goes
        # after them (an agent drops a policy that comes before its approval).
        connection = (number, stream, threading.Lock(), threading.Lock())
        with self.lock:
            self.connections.append(connection)
        counts = {}
        pace = Pace()
        try:
            while True:
                header = read_exactly(stream, 4, pace)
                if header is None:
                    return
                length = struct.unpack(">I", header)[0]
                if length > MAX_FRAME:
                    return
                payload = read_exactly(stream, length, pace)
                if payload is None:
                    return
                if not counts and payload.startswith(RELAY_PREFIX):
                    self.log(number, "in", payload, relay=True)
                    # Not a console link: the inbox never sends on it.
                    with self.lock:
                        self.connections.remove(connection)
                    self.relay(stream)
                    return
                with connection[3]:
                    if not self.answer(connection, payload, counts, pace):
                        return
        except (OSError, ssl.SSLError):
            return
        finally:
            with self.lock:
                if connection in self.connections:
                    self.connections.remove(connection)
            try:
                stream.close()
            except OSError:
                pass

    def answer(self, connection, payload, counts, pace):
        """Records a frame read and sends the rules' answers to it, with the
        connection's answering lock held (released while a rule stalls).
        False when a rule closed the connection."""
        number = connection[0]
        self.log(number, "in", payload)
        try:
            message = json.loads(payload)
        except ValueError:
            return True
        kind = message.get("m") if isinstance(message, dict) else None
        if kind == "id" and isinstance(message.get("peer"), str):
            with self.lock:
                self.peers[number] = message["peer"]
        counts[kind] = counts.get(kind, 0) + 1
        with self.lock:
            rules = list(self.rules)
            peer = self.peers.get(number)
        if self.witness and kind == "electClusterLeader":
            self.elect(connection, message)
        for rule in rules:
            if rule.get("on") != kind:
                continue
            if "nth" in rule and rule["nth"] != counts[kind]:
                continue
            if "peer" in rule and rule["peer"] != peer:
                continue
            if "confirm" in rule and isinstance(message.get("confirmId"), str):
                self.send(connection, [{"m": "confirm", "id": message["confirmId"],
                                        "data": rule["confirm"]}])
            self.send(connection, rule.get("send", []))
            if isinstance(rule.get("rate"), (int, float)) and rule["rate"] > 0:
                pace.rate = rule["rate"]
            if isinstance(rule.get("stall"), (int, float)):
                self.log(number, "stall", str(rule["stall"]).encode())
                # What the inbox sends still goes out meanwhile.
                connection[3].release()
                try:
                    time.sleep(rule["stall"])
                finally:
                    connection[3].acquire()
                self.log(number, "resume", b"")
            if rule.get("close"):
                self.send(connection, [{"close": True}])
                return False
        return True

    def relay(self, stream):
        try:
            with open(self.args.forward_file, encoding="utf-8") as target:
                host, _, port = target.read().strip().rpartition(":")
            upstream = socket.create_connection((host, int(port)), timeout=30)
        except (OSError, ValueError, TypeError):
            return
        upstream.settimeout(None)
        try:
            while True:
                # Bytes the TLS layer already decrypted are not seen by select.
                if stream.pending() == 0:
                    ready, _, _ = select.select([stream, upstream], [], [], 60)
                    if not ready:
                        return
                else:
                    ready = [stream]
                if stream in ready:
                    data = stream.recv(65536)
                    if not data:
                        return
                    upstream.sendall(data)
                if upstream in ready:
                    data = upstream.recv(65536)
                    if not data:
                        return
                    stream.sendall(data)
        finally:
            upstream.close()

    def elect(self, connection, message):
        clid = message.get("clid")
        clv = message.get("clv")
        elv = message.get("elv")
        if not isinstance(clid, str) or not isinstance(clv, int) or not isinstance(elv, int):
            return
        with self.lock:
            last = self.backed.get(clid)
            if last is not None:
                newer = (clv, elv) > (last[0], last[1])
                again = (clv, elv) == (last[0], last[1]) and last[2] == connection[0]
                if not newer and not again:
                    return
            # Backing another agent than the last one names that one as the
            # previous leader, whose approval the new one should seek too.
            previous = None
            if last is not None and last[2] != connection[0]:
                previous = self.peers.get(last[2])
            self.backed[clid] = (clv, elv, connection[0])
            self.answers += 1
            token = "w%d" % self.answers
        answer = {"m": "action", "action": "electedClusterLeader", "token": token,
                  "clid": clid, "clv": clv, "elv": elv}
        if previous is not None:
            answer["prev"] = {"peers": {"0": previous}, "list": [0]}
        self.send(connection, [answer])

    def watch_inbox(self):
        inbox = self.args.inbox
        while True:
            time.sleep(0.05)
            try:
                names = sorted(name for name in os.listdir(inbox) if name.endswith(".json"))
            except OSError:
                continue
            for name in names:
                path = os.path.join(inbox, name)
                try:
                    with open(path, encoding="utf-8") as dropped:
                        frames = json.load(dropped)
                except (OSError, ValueError):
                    continue
                if isinstance(frames, dict) and "rules" in frames:
                    with self.lock:
                        self.rules.extend(frames["rules"])
                    os.remove(path)
                    continue
                target = None
                if isinstance(frames, dict) and "to" in frames:
                    target = frames["to"]
                    frames = frames.get("frames", [])
                # The latest accepted, whichever finished its handshake last.
                with self.lock:
                    candidates = [each for each in self.connections
                                  if target is None or self.peers.get(each[0]) == target]
                    live = max(candidates, key=lambda each: each[0], default=None)
                if live is None:
                    continue
                os.remove(path)
                if isinstance(frames, dict):
                    frames = [frames]
                try:
                    with live[3]:
                        self.send(live, frames)
                except (OSError, ssl.SSLError):
                    pass


def socks_tunnels(console, context):
    """Keeps the wanted number of BIND tunnels waiting at the agent's SOCKS
    port; each that gets its second reply is served like an accepted
    connection."""
    waiting = [0]
    guard = threading.Lock()

    def target():
        try:
            with open(console.args.socks_file, encoding="utf-8") as named:
                words = named.read().split()
            host, _, port = words[0].rpartition(":")
            source = (words[1], 0) if len(words) > 1 else None
            return (host, int(port)), source
        except (OSError, ValueError, IndexError):
            return None

    def tunnel(raw):
        number = None
        counted = [True]

        def leave():
            if counted[0]:
                counted[0] = False
                with guard:
                    waiting[0] -= 1

        try:
            reply = read_exactly(raw, 4)
            if reply is None or reply[:2] != b"\x05\x00":
                return
            rest = read_exactly(raw, 6 if reply[3] == 1 else 18)
            if rest is None:
                return
            leave()
            raw.settimeout(30)
            stream = context.wrap_socket(raw, server_side=True)
            stream.settimeout(None)
            with console.lock:
                number = console.next_number
                console.next_number += 1
                console.socks_numbers.add(number)
            console.serve(stream, number)
        except (OSError, ssl.SSLError):
            pass
        finally:
            leave()
            try:
                raw.close()
            except OSError:
                pass

    while True:
        named = target()
        with guard:
            enough = waiting[0] >= console.args.socks_tunnels
        if named is None or enough:
            time.sleep(0.1)
            continue
        try:
            raw = socket.create_connection(named[0], timeout=10, source_address=named[1])
            raw.sendall(b"\x05\x01\x00")
            if read_exactly(raw, 2) != b"\x05\x00":
                raise OSError("no SOCKS method")
            raw.sendall(b"\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00")
            first = read_exactly(raw, 10)
            if first is None or first[:2] != b"\x05\x00":
                raise OSError("BIND refused")
            raw.settimeout(None)
        except OSError:
            time.sleep(0.2)
            continue
        with guard:
            waiting[0] += 1
        threading.Thread(target=tunnel, args=(raw,), daemon=True).start()


def last_connection(path):
    last = 0
    try:
        with open(path, encoding="utf-8") as record:
            for line in record:
                try:
                    last = max(last, int(json.loads(line).get("c", 0)))
                except (ValueError, AttributeError):
                    continue
    except OSError:
        pass
    return last


class Pace:
    """Reads of one connection at most rate bytes a second (0: no bound)."""

    def __init__(self):
        self.rate = 0
        self.start = None
        self.taken = 0

    def allow(self, wanted):
        if self.rate <= 0:
            return wanted
        now = time.monotonic()
        if self.start is None:
            self.start = now
        # Sleeps until what was read so far is due, then reads at most a
        # tenth of a second's bytes.
        due = self.start + self.taken / self.rate
        if due > now:
            time.sleep(due - now)
        piece = min(wanted, max(1, int(self.rate / 10)))
        self.taken += piece
        return piece


def read_exactly(stream, count, pace=None):
    data = b""
    while len(data) < count:
        wanted = count - len(data)
        if pace is not None:
            wanted = pace.allow(wanted)
        chunk = stream.recv(wanted)
        if not chunk:
            return None
        if pace is not None and len(chunk) < wanted:
            pace.taken -= wanted - len(chunk)
        data += chunk
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--script")
    parser.add_argument("--inbox")
    parser.add_argument("--forward-file")
    parser.add_argument("--socks-file")
    parser.add_argument("--socks-tunnels", type=int, default=2)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.address, args.port))
    listener.listen(16)
    console = Console(args)
    if args.inbox:
        os.makedirs(args.inbox, exist_ok=True)
        threading.Thread(target=console.watch_inbox, daemon=True).start()
    if args.socks_file:
        threading.Thread(target=socks_tunnels, args=(console, context), daemon=True).start()
    with open(args.port_file + ".new", "w", encoding="utf-8") as port:
        port.write("%d\n" % listener.getsockname()[1])
    os.replace(args.port_file + ".new", args.port_file)
    while True:
        client, _ = listener.accept()
        number = console.next_number
        console.next_number += 1

        def handshake_and_serve(raw=client, number=number):
            raw.settimeout(30)
            try:
                stream = context.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()
                return
            stream.settimeout(None)
            console.serve(stream, number)

        threading.Thread(target=handshake_and_serve, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
