#!/usr/bin/env python3
"""An HTTP/1.1 responder for the client's tests, on 127.0.0.1.

    http-responder.py FOLDER MODE [ANSWER_FILE]

Writes its port to FOLDER/port once it listens. Every request it reads (the
head up to the empty line, then Content-Length bytes of body) is appended to
FOLDER/requests as "=== connection N request M LENGTH\\n" and the raw bytes,
and FOLDER/accepted holds the number of connections accepted so far.

Modes:
  answer  each request gets the bytes of ANSWER_FILE; the connection closes
          after the answer when the request or the answer says
          "Connection: close", else it waits for the next request
  raw     the bytes of ANSWER_FILE once, then the connection closes (a
          malformed or cut reply)
  steady  the head of ANSWER_FILE at once, then its body at 100,000 bytes a
          second (a slow answer that is never idle)
  trickle the first line of ANSWER_FILE at once, then its other bytes one
          every 0.2 s, then the connection closes (a head or a body that
          never ends in time, though the connection is never idle)
  close   the connection closes as soon as the request is read
  stall   the head of ANSWER_FILE but its closing empty line at once, then
          nothing while the connection stays open (a head that never ends,
          whatever the request's method)
  silent  the request is read and never answered
  hold    answers (as "answer") only once FOLDER/release exists; FOLDER/held
          holds the number of requests waiting
  sequence  ANSWER_FILE holds answers separated by lines "=== next\n"; the
          n-th request (over all connections) gets the n-th answer, the last
          one every request after it; otherwise as "answer". An answer that
          is exactly "DROP" closes the connection unanswered
  methods ANSWER_FILE holds answers separated by lines "=== next\n", each
          opening with a line that names the request method it answers
          ("HEAD\n"), or "*\n" for every other, or a method and a path
          ("HEAD /bucket/key\n", the request's path without its query),
          which goes before the method alone; otherwise as "answer". A
          HEAD's answer goes without its body, as a server sends it
  s3, s3v2, azure  a store of objects that holds nothing: every HEAD and
          PUT is answered 200, every DELETE 204, every listing (S3's, or
          Azure Blob's "comp=list") a last page without keys, unless
          FOLDER/hostile-listings names its prefix (tools/hostile_listing.py);
          every other GET 404. s3 pages in version 1 (NextMarker, the token
          below the prefix as a key); s3v2
          answers a delimited version 1 listing truncated without NextMarker,
          which sends a client to version 2 (NextContinuationToken)
  proxy   ANSWER_FILE's first line is the port of a service on 127.0.0.1;
          each connection gets one of its own to it and the bytes of both go
          through unchanged (the client's signatures stay good), but for
          the requests whose target (its path, before any "?") contains the
          text of FOLDER/refuse, read at each request: those get the rest of
          ANSWER_FILE (a HEAD without its body) and are not sent on, and
          their record's line ends in " refused". The client sends a
          request only once it has the answer to its last, so the answers
          of the service and of the responder never interleave. While
          FOLDER/read-rate holds a number, a request's body is read at that
          many bytes a second (a service that reads slowly); while FOLDER/rate
          does, the service's answers go at that many a second (its
          connections take segments of 1448 bytes, as between hosts). The
          requests whose target contains the text of FOLDER/stall get no
          answer while it does: their connection ends once it no longer
          does or the client closes it. A request whose method FOLDER/pass
          names goes on to the service though its target is refused (the
          service's own answer to every HEAD)
"""

import os
import socket
import sys
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape

# The hostile listings the tests ask for, one scheme for every service of ours.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hostile_listing  # noqa: E402

folder, mode = sys.argv[1], sys.argv[2]
answer = open(sys.argv[3], "rb").read() if len(sys.argv) > 3 else b""
lock = threading.Lock()
counts = {"accepted": 0, "held": 0, "answered": 0}
answers = answer.split(b"=== next\n")
by_method = dict(item.split(b"\n", 1) for item in answers if b"\n" in item)
if mode == "proxy":
    upstream_port, _, answer = answer.partition(b"\n")
    upstream_port = int(upstream_port)


def write_count(name):
    path = os.path.join(folder, name)
    with open(path + ".tmp", "w") as out:
        out.write(str(counts[name]))
    os.replace(path + ".tmp", path)


def proxy_rate(name):
    """The proxy's bytes a second of FOLDER/name; 0: no bound."""
    if mode != "proxy":
        return 0
    try:
        with open(os.path.join(folder, name)) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def paced_recv(sock, most, name):
    """One recv, at most a tenth of a second's bytes at the rate of FOLDER/name."""
    rate = proxy_rate(name)
    if rate <= 0:
        return sock.recv(most)
    time.sleep(0.1)
    return sock.recv(max(1, min(most, rate // 10)))


def read_request(conn, pending, link=None):
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            return None, pending
        pending += data
    head, _, rest = pending.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if link is not None:
        with link["lock"]:
            link["sending"] = len(rest) < length
    while len(rest) < length:
        data = paced_recv(conn, min(1 << 20, length - len(rest)), "read-rate")
        if not data:
            break
        rest += data
    if link is not None:
        with link["lock"]:
            link["sending"] = False
    return head + b"\r\n\r\n" + rest[:length], rest[length:]


def http_answer(status, body=b"", head=False):
    answer = b"HTTP/1.1 %s\r\nContent-Type: application/xml\r\nContent-Length: %d\r\n\r\n" % (
        status, len(body))
    return answer if head else answer + body


def listing_page(request):
    """The answer of the s3, s3v2 and azure modes to one request."""
    line = request.split(b"\r\n", 1)[0].decode("latin-1")
    method, target = line.split(" ")[0], line.split(" ")[1]
    if method in ("HEAD", "PUT"):
        return http_answer(b"200 OK", head=True)
    if method == "DELETE":
        return http_answer(b"204 No Content", head=True)
    query = dict(urllib.parse.parse_qsl(target.partition("?")[2], keep_blank_values=True))
    if method != "GET" or "prefix" not in query or (mode == "azure") != ("comp" in query):
        return http_answer(b"404 Not Found")
    prefix = query["prefix"]
    if mode == "azure":
        hostile = hostile_listing.page(folder, prefix, query.get("marker", ""))
        names, next_token = hostile if hostile is not None else ([], "")
        blobs = "".join(
            "<Blob><Name>%s</Name><Properties><Last-Modified>Sat, 14 Nov 2026 22:13:20 GMT"
            "</Last-Modified><Etag>0x8D0000000000001</Etag><Content-Length>1</Content-Length>"
            "</Properties></Blob>" % escape(prefix + name) for name in names)
        return http_answer(b"200 OK", (
            '<?xml version="1.0" encoding="utf-8"?><EnumerationResults><Prefix>%s</Prefix>'
            "<Blobs>%s</Blobs><NextMarker>%s</NextMarker></EnumerationResults>" % (
                escape(prefix), blobs, escape(next_token))).encode())
    version2 = query.get("list-type") == "2"
    if mode == "s3v2" and not version2 and "delimiter" in query:
        return http_answer(b"200 OK", (
            "<ListBucketResult><Prefix>%s</Prefix><IsTruncated>true</IsTruncated>"
            "</ListBucketResult>" % escape(prefix)).encode())
    token = query.get("continuation-token" if version2 else "marker", "")
    hostile = hostile_listing.page(folder, prefix, token)
    names, next_token = hostile if hostile is not None else ([], "")
    keys = "".join(
        "<Contents><Key>%s</Key><LastModified>2026-11-14T22:13:20.000Z</LastModified>"
        "<ETag>&quot;5d41402abc4b2a76b9719d911017c592&quot;</ETag><Size>1</Size></Contents>" %
        escape(prefix + name) for name in names)
    marker = "NextContinuationToken" if version2 else "NextMarker"
    if next_token and not version2:
        # A version 1 marker is a key: where the listing goes on.
        next_token = prefix + next_token
    return http_answer(b"200 OK", (
        "<ListBucketResult><Prefix>%s</Prefix><IsTruncated>%s</IsTruncated>%s%s"
        "</ListBucketResult>" % (
            escape(prefix), "true" if next_token else "false",
            "<%s>%s</%s>" % (marker, escape(next_token), marker) if next_token else "",
            keys)).encode())
def target_holds(request, name):
    """The request's target (its path, before any "?") contains the text of
    FOLDER/name, which is there and not empty."""
    try:
        with open(os.path.join(folder, name), "rb") as f:
            text = f.read().strip()
    except OSError:
        return False
    target = request.split(b"\r\n", 1)[0].split(b" ")
    return bool(text) and len(target) > 1 and text in target[1].split(b"?", 1)[0]


def refused(request):
    if not target_holds(request, "refuse"):
        return False
    try:
        with open(os.path.join(folder, "pass"), "rb") as f:
            passed = f.read().split()
    except OSError:
        passed = []
    return request.split(b" ", 1)[0] not in passed


def stalled(request):
    return target_holds(request, "stall")


def stall(conn, request):
    """Holds the request unanswered while it stays stalled or the client
    keeps the connection; then the connection ends."""
    conn.settimeout(0.2)
    while stalled(request):
        try:
            if not conn.recv(65536):
                return
        except socket.timeout:
            pass


def relay(upstream, conn, send_lock, link):
    try:
        while True:
            data = paced_recv(upstream, 1 << 20, "rate")
            if not data:
                break
            with send_lock:
                conn.sendall(data)
    except OSError:
        pass
    # The service closing its idle connection while the client sends a body
    # ends nothing of the client's: that request goes on a new one.
    with link["lock"]:
        if link["sending"]:
            link["upstream"] = None
            upstream.close()
            return
    try:
        conn.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    conn.close()


def serve(conn, number):
    pending = b""
    index = 0
    # The connection to the service, and whether the client is sending a
    # request's body (the relay leaves the client's connection open then).
    link = {"upstream": None, "sending": False, "lock": threading.Lock()}
    send_lock = threading.Lock()
    try:
        while True:
            request, pending = read_request(conn, pending, link)
            if request is None:
                return
            index += 1
            refusing = mode == "proxy" and refused(request)
            with lock:
                with open(os.path.join(folder, "requests"), "ab") as out:
                    out.write(b"=== connection %d request %d %d%s\n" %
                              (number, index, len(request), b" refused" if refusing else b""))
                    out.write(request)
            if mode == "proxy":
                if stalled(request):
                    stall(conn, request)
                    return
                if refusing:
                    reply = answer
                    if request.startswith(b"HEAD "):
                        reply = reply[: reply.find(b"\r\n\r\n") + 4]
                    with send_lock:
                        conn.sendall(reply)
                    continue
                if link["upstream"] is None:
                    link["upstream"] = socket.create_connection(("127.0.0.1", upstream_port))
                    threading.Thread(target=relay, args=(link["upstream"], conn, send_lock, link),
                                     daemon=True).start()
                link["upstream"].sendall(request)
                continue
            if mode == "close":
                return
            if mode == "silent":
                while conn.recv(65536):
                    pass
                return
            if mode == "raw":
                conn.sendall(answer)
                return
            if mode == "steady":
                body = answer.find(b"\r\n\r\n") + 4
                conn.sendall(answer[:body])
                for at in range(body, len(answer), 10000):
                    time.sleep(0.1)
                    conn.sendall(answer[at:at + 10000])
                return
            if mode == "stall":
                conn.sendall(answer[:answer.find(b"\r\n\r\n") + 2])
                while conn.recv(65536):
                    pass
                return
            if mode == "trickle":
                first = answer.find(b"\r\n") + 2
                conn.sendall(answer[:first])
                for byte in answer[first:]:
                    time.sleep(0.2)
                    conn.sendall(bytes([byte]))
                return
            if mode == "hold":
                with lock:
                    counts["held"] += 1
                    write_count("held")
                while not os.path.exists(os.path.join(folder, "release")):
                    time.sleep(0.01)
            reply = answer
            if mode in ("s3", "s3v2", "azure"):
                reply = listing_page(request)
            if mode == "sequence":
                with lock:
                    reply = answers[min(counts["answered"], len(answers) - 1)]
                    counts["answered"] += 1
                if reply == b"DROP":
                    return
            if mode == "methods":
                method, target = (request.split(b"\r\n", 1)[0].split(b" ") + [b""])[:2]
                path = target.split(b"?", 1)[0]
                reply = by_method.get(method + b" " + path,
                                      by_method.get(method, by_method.get(b"*", b"")))
                if method == b"HEAD":
                    reply = reply[: reply.find(b"\r\n\r\n") + 4]
            conn.sendall(reply)
            closing = b"connection: close" in request.lower() or b"connection: close" in reply.lower()
            if closing:
                return
    except OSError:
        pass
    finally:
        upstream = link["upstream"]
        if upstream is not None:
            # The service's last answer still reaches the client, which
            # closes once it has it.
            try:
                upstream.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        else:
            conn.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if mode == "proxy":
        # A small window of segments of an Ethernet's size, as between hosts,
        # from the connection's start: the client's bytes wait on its side
        # (a cut request arrives short) rather than all in this end's
        # buffer, and a slow reader's window opens a few segments at a time,
        # so that its client sees its bytes taken every second or two, not
        # once in a 64 KiB segment of loopback's.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1448)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(os.path.join(folder, "port.tmp"), "w") as out:
        out.write(str(listener.getsockname()[1]))
    os.replace(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    number = 0
    while True:
        conn, _ = listener.accept()
        number += 1
        with lock:
            counts["accepted"] = number
            write_count("accepted")
        threading.Thread(target=serve, args=(conn, number), daemon=True).start()


main()
