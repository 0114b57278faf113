#!/usr/bin/env python3
"""LAN pings of one peer id against an agent's LAN discovery port.

  lan-pings.py HOST PORT SOURCE SHARE_HEX PEER_HEX COUNT SECONDS
      Sends COUNT kind-2 LAN pings from SOURCE to HOST:PORT for the share
      (its id in hex) in the name of the peer (its id in hex), each naming
      a new port ("port" 1024, 1025, ... wrapping at 65535), spread evenly
      over SECONDS, as a host of the LAN that wants the agent to take a new
      address per ping would. Prints "sent <n>".
"""
import socket
import sys
import time


def bencode_ping(share, peer, port):
    # Keys in order, as bencoding wants them.
    return (b"d1:m4:ping4:peer20:" + peer + b"4:porti" + str(port).encode() + b"e5:share" +
            str(len(share)).encode() + b":" + share + b"e")


def main():
    host, port, source = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    share, peer = bytes.fromhex(sys.argv[4]), bytes.fromhex(sys.argv[5])
    count, seconds = int(sys.argv[6]), float(sys.argv[7])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((source, 0))
    start = time.monotonic()
    sent = 0
    while sent < count:
        # Keeps to the schedule: sends in bursts of 100 and waits for the next.
        due = start + seconds * sent / count
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        for _ in range(min(100, count - sent)):
            named = 1024 + sent % (65536 - 1024)
            try:
                sock.sendto(b"TEMRI\x00" + bencode_ping(share, peer, named), (host, port))
            except OSError:
                pass
            sent += 1
    print("sent %d" % sent)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
