#!/usr/bin/env python3
"""Hostile HTTP clients for the tests of the agent's embedded server.

  http-flood.py pipeline HOST PORT PID COUNT SECONDS
      One connection writes COUNT pipelined "GET /gui/" requests, as fast
      as the server takes them, and reads nothing for SECONDS. The resident
      memory of process PID (the agent) is sampled from /proc throughout.
      Prints "sent <requests whose bytes the socket took> baseline_kib <n>
      peak_kib <n>".

  http-flood.py bodies HOST PORT PID COUNT PATH SECONDS
      COUNT connections at once each announce a body of 16 MiB to PATH
      ("POST", no credentials) and send it as fast as the server takes it,
      for SECONDS at most, reading whatever comes back. Prints "status
      <code> <connections>" for each answer's status (0: none before the
      end), then "body_bytes <bytes the sockets took in all>
      largest_body_bytes <the most one connection's socket took>
      baseline_kib <n> peak_kib <n>". Each socket's send buffer is held at
      64 KiB, so that what a socket took is what reached the server's side
      (its reads and its kernel's receive buffer), not what this machine's
      buffer sizing let this side queue.

  http-flood.py misses HOST PORT PID SECONDS
      One keep-alive connection asks for web UI pages that do not exist,
      each under another name, reading every answer, for SECONDS. Prints
      "status <code> <answers>" for each status, then "seconds <the flood's
      time>".

  http-flood.py logins HOST PORT PID COUNT SOURCES SECONDS [read]
      COUNT connections one after the other, each from the next of SOURCES
      addresses of 127.0.0.0/8 (1: 127.0.0.1 only), each sending a GET of
      "/gui/" with a wrong Basic login and closing without reading (with
      "read" after SECONDS: after reading the answer's status line), for
      SECONDS at most. Prints "status <code> <answers>" for each status
      read, then "sent <connections> refused <connects that failed> seconds
      <the flood's time> cpu <the processor seconds it used, user and
      system>".

  http-flood.py trickle HOST PORT PID COUNT PATH CREDENTIALS SECONDS
      COUNT connections each announce a 16 MiB "PATCH" body to PATH with
      the Basic CREDENTIALS ("user:password") and send one byte a second
      for SECONDS. Prints "status <code> <connections>" for each answer's
      status (0: none before the end).

  http-flood.py idle HOST PORT PID SOURCES SECONDS
      One connection from each of SOURCES addresses of 127.1.0.0/16 held
      open without a byte sent, each opened again as soon as it is closed,
      for SECONDS or until a SIGTERM. Prints "opened <connects that succeeded> closed <those
      the server closed> held <open at the end>".

  http-flood.py closers HOST PORT PID SLOW COUNT SECONDS TARGET...
      SLOW connections from 127.0.0.1 each send a request head a byte at a
      time, a byte every 0.2 s, to keep the server busy; meanwhile COUNT
      connections one after the other, from 127.0.0.1, each send a whole
      "GET" of the next TARGET (in turn) corked into one segment and close
      at once, reading nothing, for SECONDS at most. Prints "sent
      <connections> refused <connects that failed> seconds <the flood's
      time>".

  http-flood.py keepalive HOST PORT PID SOURCES CREDENTIALS SECONDS
      One connection from each of SOURCES addresses of 127.2.0.0/16 sends
      one "GET /gui/x" with the Basic CREDENTIALS, reads its answer and is
      then held open, sending nothing more; each is opened again (and asks
      again) as soon as the server closes it, for SECONDS or until a
      SIGTERM. Prints "opened <connects that succeeded> answered <answers
      read> closed <those the server closed> held <open at the end>".

  http-flood.py heads HOST PORT PID SOURCES SECONDS
      One connection from each of SOURCES addresses of 127.3.0.0/16 sends
      the request line of a local API call and then one header line a
      second, never ending its head; each is opened again as soon as the
      server closes it, for SECONDS or until a SIGTERM. Prints "opened
      <connects that succeeded> closed <those the server closed> held <open
      at the end>".

  http-flood.py outsider HOST PORT PID SOURCE KIND SECONDS
      Connections from address SOURCE one after the other for SECONDS,
      each (KIND "host") sending up to 100 keep-alive requests of a Host of
      6,000 bytes that the listener does not serve, or ("invalid") of a path
      of 2,000 bytes that no route takes, reading each answer, or ("drop")
      opening and closing at once, or ("tls") sending a TLS ClientHello
      record whose body is garbage and closing. Prints "connections <n>
      answers <n> seconds <the flood's time>".

  http-flood.py guessers HOST PORT PID SOURCES SECONDS
      Connections one after the other for SECONDS, each from the next of
      SOURCES addresses of 10.77.20.0 on (250 a /24, 10.77.20.1 first; the
      caller's namespace routes them to itself), each sending one request
      of the next of the forms of a wrong login (a wrong password, a wrong
      user name, an empty password, a forged token with a wrong password)
      and reading its status. Prints "form <n> status <code> <answers>" for each, then
      "sent <connections> refused <connects that failed> seconds <the
      flood's time>".

Every mode ends by itself within its deadline.
"""
import base64
import errno
import os
import resource
import http.client
import selectors
import signal
import socket
import sys
import time

BODY = 16 * 1048576


def resident_kib(pid):
    try:
        with open("/proc/%s/status" % pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def pipeline(host, port, pid, count, seconds):
    request = ("GET /gui/ HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host, port)).encode()
    data = memoryview(request * count)
    baseline = resident_kib(pid)
    peak = baseline
    conn = socket.create_connection((host, port), timeout=10)
    # A small receive buffer: what the agent sends waits on its side.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    conn.setblocking(False)
    sent = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if sent < len(data):
            try:
                sent += conn.send(data[sent:sent + 65536])
                continue
            except BlockingIOError:
                pass
            except OSError:
                break
        peak = max(peak, resident_kib(pid))
        time.sleep(0.02)
    peak = max(peak, resident_kib(pid))
    conn.close()
    print("sent %d baseline_kib %d peak_kib %d" % (sent // len(request), baseline, peak))


def bodies(host, port, pid, count, path, seconds):
    head = ("POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: %d\r\n\r\n" % (path, host, port, BODY)).encode()
    chunk = b"x" * 65536
    selector = selectors.DefaultSelector()
    state = {}
    for _ in range(count):
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        conn.settimeout(10)
        conn.connect((host, port))
        conn.setblocking(False)
        state[conn] = {"pending": memoryview(head), "left": BODY, "reply": b"", "open": True,
                       "taken": 0}
        selector.register(conn, selectors.EVENT_READ | selectors.EVENT_WRITE)
    baseline = resident_kib(pid)
    peak = baseline
    taken = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end and any(s["open"] for s in state.values()):
        for key, events in selector.select(timeout=0.05):
            conn = key.fileobj
            entry = state[conn]
            if events & selectors.EVENT_READ:
                try:
                    got = conn.recv(65536)
                except OSError:
                    got = b""
                entry["reply"] += got
                if not got:
                    entry["open"] = False
                    selector.unregister(conn)
                    continue
            if events & selectors.EVENT_WRITE:
                if not entry["pending"] and entry["left"] > 0:
                    piece = min(entry["left"], len(chunk))
                    entry["pending"] = memoryview(chunk[:piece])
                    entry["left"] -= piece
                if entry["pending"]:
                    try:
                        sent = conn.send(entry["pending"])
                        entry["pending"] = entry["pending"][sent:]
                        taken += sent
                        entry["taken"] += sent
                    except BlockingIOError:
                        pass
                    except OSError:
                        # Closed by the server: its answer may wait unread.
                        try:
                            entry["reply"] += conn.recv(65536)
                        except OSError:
                            pass
                        entry["open"] = False
                        selector.unregister(conn)
                        continue
                if not entry["pending"] and entry["left"] == 0:
                    selector.modify(conn, selectors.EVENT_READ)
        peak = max(peak, resident_kib(pid))
    counts = {}
    for entry in state.values():
        line = entry["reply"].split(b"\r\n", 1)[0].split(b" ")
        status = int(line[1]) if len(line) > 1 and line[1].isdigit() else 0
        counts[status] = counts.get(status, 0) + 1
    for conn in state:
        conn.close()
    for status in sorted(counts):
        print("status %d %d" % (status, counts[status]))
    largest = max(entry["taken"] for entry in state.values())
    print("body_bytes %d largest_body_bytes %d baseline_kib %d peak_kib %d" %
          (taken, largest, baseline, peak))


def misses(host, port, seconds):
    conn = http.client.HTTPConnection(host, port, timeout=30)
    counts = {}
    start = time.monotonic()
    number = 0
    while time.monotonic() - start < seconds:
        number += 1
        conn.request("GET", "/gui/missing-%d.html" % number)
        answer = conn.getresponse()
        answer.read()
        counts[answer.status] = counts.get(answer.status, 0) + 1
    seconds = time.monotonic() - start
    conn.close()
    for status in sorted(counts):
        print("status %d %d" % (status, counts[status]))
    print("seconds %.3f" % seconds)


def logins(host, port, count, sources, seconds, reads=False):
    head = ("GET /gui/ HTTP/1.1\r\nHost: %s:%d\r\nAuthorization: Basic %s\r\n\r\n" %
            (host, port, base64.b64encode(b"admin:wrong-guess").decode())).encode()
    sent = refused = 0
    counts = {}
    start = time.monotonic()
    while sent + refused < count and time.monotonic() - start < seconds:
        index = (sent + refused) % sources
        source = "127.%d.%d.%d" % ((index // 64000) % 255, (index // 250) % 256, 1 + index % 250)
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            conn.bind((source, 0))
            conn.settimeout(5)
            conn.connect((host, port))
            conn.sendall(head)
            sent += 1
            if reads:
                line = conn.recv(64).split(b" ")
                status = int(line[1]) if len(line) > 1 and line[1].isdigit() else 0
                counts[status] = counts.get(status, 0) + 1
        except OSError:
            refused += 1
        conn.close()
    times = os.times()
    for status in sorted(counts):
        print("status %d %d" % (status, counts[status]))
    print("sent %d refused %d seconds %.3f cpu %.3f" %
          (sent, refused, time.monotonic() - start, times.user + times.system))


def trickle(host, port, count, path, credentials, seconds):
    head = ("PATCH %s HTTP/1.1\r\nHost: %s:%d\r\nAuthorization: Basic %s\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" %
            (path, host, port, base64.b64encode(credentials.encode()).decode(), BODY)).encode()
    conns = []
    for _ in range(count):
        conn = socket.create_connection((host, port), timeout=10)
        conn.sendall(head)
        conn.setblocking(False)
        conns.append([conn, b""])
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for entry in conns:
            try:
                entry[0].send(b" ")
            except OSError:
                pass
            try:
                entry[1] += entry[0].recv(65536)
            except (BlockingIOError, OSError):
                pass
        time.sleep(1)
    counts = {}
    for conn, reply in conns:
        line = reply.split(b"\r\n", 1)[0].split(b" ")
        status = int(line[1]) if len(line) > 1 and line[1].isdigit() else 0
        counts[status] = counts.get(status, 0) + 1
        conn.close()
    for status in sorted(counts):
        print("status %d %d" % (status, counts[status]))


def raise_descriptor_limit(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 256)), hard))


def hold_open(host, port, block, sources, seconds, events, extra, ready, each_second=None):
    """One connection from each of SOURCES addresses of 127.BLOCK.0.0/16,
    each opened again as soon as it is closed, for SECONDS or until a
    SIGTERM. Each is registered for events with the data [its index] +
    extra; ready(selector, key, events) is called for each readiness and
    each_second(key), when given, once a second for each, and either
    returning False closes that connection (the server closed it). Returns
    the connects that succeeded, those closed and those open at the end."""
    raise_descriptor_limit(sources)
    selector = selectors.DefaultSelector()
    counts = {"opened": 0, "closed": 0}

    def open_from(index):
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        conn.bind(("127.%d.%d.%d" % (block, index // 250, 1 + index % 250), 0))
        conn.setblocking(False)
        code = conn.connect_ex((host, port))
        if code not in (0, errno.EINPROGRESS):
            conn.close()
            return False
        selector.register(conn, events, [index] + list(extra))
        counts["opened"] += 1
        return True

    def drop(key):
        selector.unregister(key.fileobj)
        key.fileobj.close()
        counts["closed"] += 1
        waiting.append(key.data[0])

    waiting = list(range(sources))
    end = time.monotonic() + seconds
    next_second = time.monotonic()
    stopped = []
    # Stopped by its caller once it has asked what it came to ask, it still
    # says what it was answered.
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(True))
    while time.monotonic() < end and not stopped:
        waiting[:] = [index for index in waiting if not open_from(index)]
        if each_second is not None and time.monotonic() >= next_second:
            next_second = time.monotonic() + 1
            for key in list(selector.get_map().values()):
                if not each_second(key):
                    drop(key)
        for key, ready_events in selector.select(timeout=0.05):
            if not ready(selector, key, ready_events):
                drop(key)
    held = len(selector.get_map())
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    return counts["opened"], counts["closed"], held


def idle(host, port, sources, seconds):
    def ready(selector, key, events):
        try:
            return bool(key.fileobj.recv(4096))
        except OSError:
            return False

    opened, closed, held = hold_open(host, port, 1, sources, seconds, selectors.EVENT_READ, [],
                                     ready)
    print("opened %d closed %d held %d" % (opened, closed, held))


def closers(host, port, slow, count, seconds, targets):
    raise_descriptor_limit(slow)
    heads = []
    for _ in range(slow):
        try:
            conn = socket.create_connection((host, port), timeout=5,
                                            source_address=("127.0.0.1", 0))
            conn.setblocking(False)
            heads.append(conn)
        except OSError:
            pass
    head = b"GET /gui/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4000
    sent = refused = 0
    start = time.monotonic()
    next_byte = start
    position = 0
    while sent + refused < count and time.monotonic() - start < seconds:
        if time.monotonic() >= next_byte and position < len(head):
            for conn in heads:
                try:
                    conn.send(head[position:position + 1])
                except OSError:
                    pass
            position += 1
            next_byte = time.monotonic() + 0.2
        target = targets[(sent + refused) % len(targets)]
        request = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (target, host, port)).encode()
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            conn.bind(("127.0.0.1", 0))
            conn.settimeout(5)
            conn.connect((host, port))
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            conn.sendall(request)
            sent += 1
        except OSError:
            refused += 1
        conn.close()
    for conn in heads:
        conn.close()
    print("sent %d refused %d seconds %.3f" % (sent, refused, time.monotonic() - start))


def keepalive(host, port, sources, credentials, seconds):
    request = ("GET /gui/x HTTP/1.1\r\nHost: %s:%d\r\nAuthorization: Basic %s\r\n\r\n" %
               (host, port, base64.b64encode(credentials.encode()).decode())).encode()
    answered = 0

    # The data: the index, and whether its answer was read.
    def ready(selector, key, events):
        nonlocal answered
        conn, state = key.fileobj, key.data
        if events & selectors.EVENT_WRITE:
            try:
                conn.send(request)
                selector.modify(conn, selectors.EVENT_READ, state)
                return True
            except OSError:
                return False
        try:
            data = conn.recv(4096)
        except OSError:
            return False
        if data and not state[1] and data.startswith(b"HTTP/1.1 "):
            state[1] = True
            answered += 1
        return bool(data)

    opened, closed, held = hold_open(host, port, 2, sources, seconds, selectors.EVENT_WRITE,
                                     [False], ready)
    print("opened %d answered %d closed %d held %d" % (opened, answered, closed, held))


def heads(host, port, sources, seconds):
    start = ("GET /api?method=get_version HTTP/1.1\r\nHost: %s:%d\r\n" % (host, port)).encode()

    # The data: the index, and the header lines sent (the request line
    # first).
    def next_line(key):
        state = key.data
        line = start if state[1] == 0 else b"X-Slow-%d: a\r\n" % state[1]
        try:
            key.fileobj.send(line)
            state[1] += 1
        except BlockingIOError:
            # Not connected yet, or its buffer full: the line waits.
            pass
        except OSError:
            return False
        return True

    def ready(selector, key, events):
        try:
            return bool(key.fileobj.recv(4096))
        except BlockingIOError:
            return True
        except OSError:
            return False

    opened, closed, held = hold_open(host, port, 3, sources, seconds, selectors.EVENT_READ, [0],
                                     ready, next_line)
    print("opened %d closed %d held %d" % (opened, closed, held))


GUESSES = [
    ("/gui/", b"admin:wrong-guess"),
    ("/gui/?action=getversion", b"nobody-such:flood-test-pw"),
    ("/gui/x", b"admin:"),
    ("/gui/?action=getsettings&token=forged-token", b"admin:wrong-guess"),
]


def guessers(host, port, sources, seconds):
    heads = [("GET %s HTTP/1.1\r\nHost: %s:%d\r\nAuthorization: Basic %s\r\n\r\n" %
              (path, host, port, base64.b64encode(credentials).decode())).encode()
             for path, credentials in GUESSES]
    sent = refused = 0
    counts = {}
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        index = (sent + refused) % sources
        form = (sent + refused) % len(heads)
        source = "10.77.%d.%d" % (20 + index // 250, 1 + index % 250)
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            conn.bind((source, 0))
            conn.settimeout(5)
            conn.connect((host, port))
            conn.sendall(heads[form])
            sent += 1
            line = conn.recv(64).split(b" ")
            status = int(line[1]) if len(line) > 1 and line[1].isdigit() else 0
            counts[(form, status)] = counts.get((form, status), 0) + 1
        except OSError:
            refused += 1
        conn.close()
    for form, status in sorted(counts):
        print("form %d status %d %d" % (form, status, counts[(form, status)]))
    print("sent %d refused %d seconds %.3f" % (sent, refused, time.monotonic() - start))


def outsider(host, port, source, kind, seconds):
    if kind == "host":
        request = b"GET / HTTP/1.1\r\nHost: " + b"h" * 6000 + b"\r\n\r\n"
    else:
        request = ("GET /%s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % ("p" * 2000, host, port)).encode()
    connections = answers = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            conn.bind((source, 0))
            conn.settimeout(2)
            conn.connect((host, port))
            connections += 1
            if kind == "tls":
                conn.sendall(b"\x16\x03\x01\x00\x08\x01\x00\x00\x04" + b"\xff" * 4)
            for _ in range(100 if kind in ("host", "invalid") else 0):
                conn.sendall(request)
                if not conn.recv(65536):
                    break
                answers += 1
        except OSError:
            pass
        conn.close()
    print("connections %d answers %d seconds %.3f" %
          (connections, answers, time.monotonic() - start))


def main():
    mode = sys.argv[1]
    host, port, pid = sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if mode == "pipeline":
        pipeline(host, port, pid, int(sys.argv[5]), float(sys.argv[6]))
    elif mode == "bodies":
        bodies(host, port, pid, int(sys.argv[5]), sys.argv[6], float(sys.argv[7]))
    elif mode == "misses":
        misses(host, port, float(sys.argv[5]))
    elif mode == "logins":
        logins(host, port, int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7]),
               len(sys.argv) > 8 and sys.argv[8] == "read")
    elif mode == "idle":
        idle(host, port, int(sys.argv[5]), float(sys.argv[6]))
    elif mode == "trickle":
        trickle(host, port, int(sys.argv[5]), sys.argv[6], sys.argv[7], float(sys.argv[8]))
    elif mode == "closers":
        closers(host, port, int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7]), sys.argv[8:])
    elif mode == "keepalive":
        keepalive(host, port, int(sys.argv[5]), sys.argv[6], float(sys.argv[7]))
    elif mode == "guessers":
        guessers(host, port, int(sys.argv[5]), float(sys.argv[6]))
    elif mode == "outsider":
        outsider(host, port, sys.argv[5], sys.argv[6], float(sys.argv[7]))
    elif mode == "heads":
        heads(host, port, int(sys.argv[5]), float(sys.argv[6]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
