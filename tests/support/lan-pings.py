#!/usr/bin/env python3
"""LAN pings of one peer id against an agent's LAN discovery port.

  lan-pings.py HOST PORT SOURCE SHARE_HEX PEER_HEX COUNT SECONDS [same-port]
      Sends COUNT kind-2 LAN pings from SOURCE to HOST:PORT for the share
      (its id in hex) in the name of the peer (its id in hex), each naming
      a new port ("port" 1024, 1025, ... wrapping at 65535), spread evenly
      over SECONDS, as a host of the LAN that wants the agent to take a new
      address per ping would. Prints "sent <n>".
      PEER_HEX "new" names a new random peer id in every ping, as a host
      that wants to fill the folder's table of peers would. SOURCE may name
      several addresses, separated by commas: the pings take them in turn.
      "same-port": every ping names port 1024, as a host that sends new
      ids from an address the agent knows would.
"""
import os
import socket
import sys
import time


def bencode_ping(share, peer, port):
    # Keys in order, as bencoding wants them.
    return (b"d1:m4:ping4:peer20:" + peer + b"4:porti" + str(port).encode() + b"e5:share" +
            str(len(share)).encode() + b":" + share + b"e")


def main():
    host, port, source = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    share = bytes.fromhex(sys.argv[4])
    peer = None if sys.argv[5] == "new" else bytes.fromhex(sys.argv[5])
    count, seconds = int(sys.argv[6]), float(sys.argv[7])
    same_port = len(sys.argv) > 8 and sys.argv[8] == "same-port"
    socks = []
    for address in source.split(","):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((address, 0))
        socks.append(sock)
    start = time.monotonic()
    sent = 0
    while sent < count:
        # Keeps to the schedule: sends in bursts of 100 and waits for the next.
        due = start + seconds * sent / count
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        for _ in range(min(100, count - sent)):
            named = 1024 if same_port else 1024 + sent % (65536 - 1024)
            try:
                ping = bencode_ping(share, peer or os.urandom(20), named)
                socks[sent % len(socks)].sendto(b"TEMRI\x00" + ping, (host, port))
            except OSError:
                pass
            sent += 1
    print("sent %d" % sent)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
