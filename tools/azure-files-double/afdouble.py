#!/usr/bin/env python3
"""A stand-in for the Azure Files REST service, for tests on loopback.

Usage: afdouble.py FOLDER ACCOUNT KEY [--sas TOKEN] [--tls CERT KEY] [--no-log]

Serves the path form http://127.0.0.1:PORT/<account>/<share>/<path> (https
with --tls) and a control port on 127.0.0.1. Writes FOLDER/port and
FOLDER/control-port once listening, and appends one line per request to
FOLDER/requests.log: "METHOD TARGET" and then "\tname: value" for every
header, names lower-cased. Every request is checked: a Shared Key signature
is rebuilt from what arrived, a configured SAS token is accepted without
Authorization, and an x-ms-date more than 15 minutes off the clock is
refused. Names compare without regard to case and keep their case.

Control (POST JSON to the control port, path names the action):
  /clock {"time": seconds or null}       the clock dates are checked against
  /fail {"method", "contains", "nth", "status" or "drop": true, "count" | "seconds"}
                                         the nth matching request (from 1) and
                                         count-1 after it fail; with "seconds"
                                         every matching one for that long
  /delay {"method", "contains", "ms"}    answers to matching requests wait
  /gate {"method", "contains": [], "count", "ms"}
                                         requests of that method whose target
                                         holds one of the texts wait until
                                         count of them have arrived (at most
                                         ms, 30000 by default), then go on
  /gates {}                              answers {"gates": [{"arrived",
                                         "opened", "timed_out"}]} (requests
                                         that went on unopened), in order set
  /opengates {}                          every gate opens (its waiting
                                         requests go on) and is dropped
  /readonly {"share", "path", "on"}      sets or clears ReadOnly
  /vanish {"share", "path"}              deleted right after the next listing
                                         that names it
  /order {"reverse": bool}               listings in reverse byte order
  /share {"name"}  /mkdir {"share", "path"}  /mkfile {"share", "path", "data"
                   (base64) or "size"}   fixtures
  /mkdirs {"share", "paths": []}         directories, in order, in one call
  /file {"share", "path"}                answers {"data": base64} or 404
  /clearfailures {}  /clearlog {}

Directory listings take the hostile pages of FOLDER/hostile-listings
(tools/hostile_listing.py), the place the directory's path.
"""

import base64
import hashlib
import hmac
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from email.utils import formatdate

# The hostile listings the tests ask for, one scheme for every service of ours.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import hostile_listing  # noqa: E402

MAX_RANGE = 4194304
DATE_SKEW = 15 * 60

STANDARD_HEADERS = ["Content-Encoding", "Content-Language", "Content-Length", "Content-MD5",
                    "Content-Type", "Date", "If-Modified-Since", "If-Match", "If-None-Match",
                    "If-Unmodified-Since", "Range"]

ATTRIBUTE_NAMES = {"ReadOnly": 0x1, "Hidden": 0x2, "System": 0x4, "Directory": 0x10,
                   "Archive": 0x20, "None": 0x80, "Temporary": 0x100, "Offline": 0x1000,
                   "NotContentIndexed": 0x2000, "NoScrubData": 0x20000}
FILE_HEADERS = ["x-ms-file-permission", "x-ms-file-attributes", "x-ms-file-creation-time",
                "x-ms-file-last-write-time"]


class ServiceError(Exception):
    def __init__(self, status, code, message=""):
        super().__init__(code)
        self.status = status
        self.code = code
        self.message = message or code


class Node:
    counter = [1000]

    def __init__(self, name, folder, now):
        Node.counter[0] += 1
        self.id = Node.counter[0]
        self.name = name
        self.folder = folder
        self.children = {}
        self.data = bytearray()
        self.ranges = []
        self.attributes = 0x10 if folder else 0x20
        self.creation = now
        self.last_write = now
        self.changed = now
        self.version = 1
        self.parent_id = 0

    def etag(self):
        return '"0x8D%013X"' % (self.id * 1000 + self.version)

    def touch(self, now):
        self.version += 1
        self.changed = now


def iso(seconds):
    whole = int(seconds)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(whole)) + ".%07dZ" % int(
        round((seconds - whole) * 1e7) % 10000000)


def parse_time(text, now, keep):
    if text in (None, "", "preserve"):
        return keep
    if text == "now":
        return now
    value = text.rstrip("Z")
    fraction = 0.0
    if "." in value:
        value, digits = value.split(".", 1)
        fraction = float("0." + digits) if digits.isdigit() else 0.0
    try:
        import calendar
        return calendar.timegm(time.strptime(value, "%Y-%m-%dT%H:%M:%S")) + fraction
    except ValueError:
        raise ServiceError(400, "InvalidHeaderValue", "bad time " + text)


def parse_attributes(text, folder, keep):
    if text in (None, "", "preserve"):
        return keep
    names = [piece.strip() for piece in text.split("|")]
    bits = 0
    for name in names:
        if name not in ATTRIBUTE_NAMES:
            raise ServiceError(400, "InvalidHeaderValue", "unknown attribute " + name)
        bits |= ATTRIBUTE_NAMES[name]
    if "None" in names and len(names) > 1:
        raise ServiceError(400, "InvalidHeaderValue", "None with another attribute")
    # "None" stands for no attribute; the folder bit follows the kind.
    if bits & 0x80:
        bits = 0
    return (bits | 0x10) if folder else (bits & ~0x10)


def add_range(node, start, end):
    merged = []
    for s, e in sorted(node.ranges + [(start, end)]):
        if merged and s <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], e))
        else:
            merged.append((s, e))
    node.ranges = merged


def truncate_ranges(node, length):
    node.ranges = [(s, min(e, length - 1)) for s, e in node.ranges if s < length]


class State:
    def __init__(self, folder, account, key, sas, log=True):
        self.lock = threading.RLock()
        self.folder = folder
        self.account = account
        self.key = base64.b64decode(key)
        self.sas = sas
        self.clock = None
        self.shares = {}
        self.failures = []
        self.delays = []
        self.gates = []
        self.gate_arrivals = threading.Condition()
        self.vanish = []
        self.reverse = False
        self.log = open(os.path.join(folder, "requests.log") if log else os.devnull, "a",
                        buffering=1)

    def now(self):
        return time.time() if self.clock is None else float(self.clock)

    def share(self, name):
        share = self.shares.get(name.lower())
        if share is None:
            raise ServiceError(404, "ShareNotFound")
        return share

    def lookup(self, share_name, path):
        node = self.share(share_name)
        for part in [p for p in path.split("/") if p]:
            if not node.folder:
                return None, None
            parent = node
            node = node.children.get(part.lower())
            if node is None:
                return parent, None
        return None, node

    def parent_of(self, share_name, path):
        parts = [p for p in path.split("/") if p]
        _, parent = self.lookup(share_name, "/".join(parts[:-1]))
        if parent is None or not parent.folder:
            raise ServiceError(404, "ParentNotFound")
        return parent, parts[-1]


def matches(rule, method, target):
    return ((not rule.get("method") or rule["method"] == method) and
            rule.get("contains", "") in target)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Answers go out whole and at once: no client waits on a delayed
        # acknowledgement between an answer's head and its body.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_GET(self):
        self.serve()

    def do_HEAD(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def do_DELETE(self):
        self.serve()

    def headers_lower(self):
        return {name.lower(): value for name, value in self.headers.items()}

    def serve(self):
        state = self.state
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = self.headers_lower()
        with state.lock:
            state.log.write(self.command + " " + self.path + "".join(
                "\t%s: %s" % (name, value) for name, value in sorted(headers.items())) + "\n")
            for rule in state.failures:
                if matches(rule, self.command, self.path):
                    rule["seen"] = rule.get("seen", 0) + 1
                    if "until" in rule:
                        if time.monotonic() < rule["until"]:
                            failure = dict(rule)
                            break
                    elif rule["nth"] <= rule["seen"] < rule["nth"] + rule.get("count", 1):
                        failure = dict(rule)
                        break
            else:
                failure = None
            delay = sum(rule["ms"] for rule in state.delays
                        if matches(rule, self.command, self.path))
            gate = next((rule for rule in state.gates if rule["method"] == self.command and
                         any(text in self.path for text in rule["contains"])), None)
        if gate is not None:
            with state.gate_arrivals:
                gate["arrived"] += 1
                if gate["arrived"] >= gate["count"]:
                    gate["opened"] = True
                    state.gate_arrivals.notify_all()
                if not state.gate_arrivals.wait_for(lambda: gate["opened"],
                                                    gate.get("ms", 30000) / 1000.0):
                    gate["timed_out"] += 1
        if delay:
            time.sleep(delay / 1000.0)
        if failure is not None:
            if failure.get("drop"):
                self.close_connection = True
                self.connection.shutdown(2)
                return
            self.answer_error(ServiceError(failure["status"], "InternalError", "injected"))
            return
        try:
            with state.lock:
                self.authenticate(headers)
                status, extra, payload = self.dispatch(headers, body)
        except ServiceError as error:
            self.answer_error(error)
            return
        self.answer(status, extra, payload)

    def answer(self, status, extra, payload):
        self.send_response(status)
        self.send_header("x-ms-version", "2019-07-07")
        self.send_header("Date", formatdate(usegmt=True))
        for name, value in extra:
            self.send_header(name, value)
        if not any(name.lower() == "content-length" for name, _ in extra):
            self.send_header("Content-Length", str(len(payload)))
        # The head and the body in one write.
        self._headers_buffer.append(b"\r\n")
        if self.command != "HEAD" and payload:
            self._headers_buffer.append(payload)
        self.flush_headers()

    def answer_error(self, error):
        payload = ('<?xml version="1.0" encoding="utf-8"?><Error><Code>%s</Code>'
                   '<Message>%s</Message></Error>' % (error.code, error.message)).encode()
        self.answer(error.status, [("x-ms-error-code", error.code),
                                   ("Content-Type", "application/xml")],
                    b"" if self.command == "HEAD" else payload)

    # Authorization ---------------------------------------------------------

    def string_to_sign(self, headers):
        raw_path, _, raw_query = self.path.partition("?")
        lines = [self.command]
        for name in STANDARD_HEADERS:
            value = headers.get(name.lower(), "")
            if name == "Content-Length" and value == "0":
                value = ""
            lines.append(value)
        canonical = sorted("%s:%s\n" % (name, value) for name, value in headers.items()
                           if name.startswith("x-ms-"))
        resource = "/" + self.state.account + raw_path
        pairs = {}
        for pair in raw_query.split("&") if raw_query else []:
            name, _, value = pair.partition("=")
            pairs[urllib.parse.unquote(name.lower())] = urllib.parse.unquote(value)
        for name in sorted(pairs):
            resource += "\n%s:%s" % (name, pairs[name])
        return "\n".join(lines) + "\n" + "".join(canonical) + resource

    def authenticate(self, headers):
        state = self.state
        date = headers.get("x-ms-date")
        if date is not None:
            import email.utils
            try:
                sent = email.utils.parsedate_to_datetime(date).timestamp()
            except (TypeError, ValueError):
                raise ServiceError(403, "AuthenticationFailed", "unreadable x-ms-date")
            if abs(sent - state.now()) > DATE_SKEW:
                raise ServiceError(403, "AuthenticationFailed", "x-ms-date out of range")
        authorization = headers.get("authorization")
        if authorization is None:
            query = urllib.parse.urlsplit(self.path).query
            if state.sas and all(pair in query.split("&") for pair in state.sas.lstrip("?").split("&")):
                return
            raise ServiceError(403, "AuthenticationFailed", "no authorization")
        scheme, _, credential = authorization.partition(" ")
        account, _, signature = credential.partition(":")
        expected = base64.b64encode(hmac.new(state.key, self.string_to_sign(headers).encode(),
                                             hashlib.sha256).digest()).decode()
        if scheme != "SharedKey" or account != state.account or not hmac.compare_digest(
                signature, expected):
            raise ServiceError(403, "AuthenticationFailed", "signature mismatch")

    # Operations ------------------------------------------------------------

    def dispatch(self, headers, body):
        state = self.state
        split = urllib.parse.urlsplit(self.path)
        query = {}
        for name, value in urllib.parse.parse_qsl(split.query, keep_blank_values=True):
            query[name.lower()] = value
        segments = split.path.split("/")
        if len(segments) < 2 or segments[1] != state.account:
            raise ServiceError(400, "InvalidUri", "unknown account")
        share_name = urllib.parse.unquote(segments[2]) if len(segments) > 2 else ""
        path = urllib.parse.unquote("/".join(segments[3:])).strip("/")
        now = state.now()
        directory = query.get("restype") == "directory"
        comp = query.get("comp")
        if not share_name:
            if self.command == "GET" and comp == "list":
                return self.list_shares(query)
            raise ServiceError(400, "UnsupportedHttpVerb")
        if query.get("restype") == "share":
            return self.share_operation(share_name, now)
        if directory and comp == "list" and self.command == "GET":
            return self.list_directory(share_name, path, query)
        if directory:
            return self.directory_operation(share_name, path, headers, comp, now)
        return self.file_operation(share_name, path, headers, comp, body, now)

    def share_operation(self, name, now):
        state = self.state
        if self.command == "PUT":
            if name.lower() in state.shares:
                raise ServiceError(409, "ShareAlreadyExists")
            state.shares[name.lower()] = Node(name, True, now)
            return 201, [], b""
        if self.command == "DELETE":
            state.share(name)
            del state.shares[name.lower()]
            return 202, [], b""
        raise ServiceError(400, "UnsupportedHttpVerb")

    def properties(self, node):
        return [("x-ms-file-id", str(node.id)), ("x-ms-file-parent-id", str(node.parent_id)),
                ("x-ms-file-attributes", attribute_text(node.attributes)),
                ("x-ms-file-creation-time", iso(node.creation)),
                ("x-ms-file-last-write-time", iso(node.last_write)),
                ("x-ms-file-change-time", iso(node.changed)),
                ("x-ms-file-permission-key", "1234567890"),
                ("ETag", node.etag()),
                ("Last-Modified", formatdate(node.changed, usegmt=True))]

    def require_file_headers(self, headers):
        # The listed headers are required at this service version; later
        # clients may leave them out and take the defaults.
        if headers.get("x-ms-version", "") > "2019-07-07":
            return
        for name in FILE_HEADERS:
            if name not in headers:
                raise ServiceError(400, "MissingRequiredHeader", name)

    def set_times(self, node, headers, now):
        node.creation = parse_time(headers.get("x-ms-file-creation-time"), now, node.creation)
        node.last_write = parse_time(headers.get("x-ms-file-last-write-time"), now,
                                     node.last_write)

    def directory_operation(self, share_name, path, headers, comp, now):
        state = self.state
        _, node = state.lookup(share_name, path)
        if self.command == "PUT" and comp == "rename":
            return self.rename(share_name, path, headers, True, now)
        if self.command == "PUT" and comp is None:
            if not path:
                raise ServiceError(409, "ResourceAlreadyExists")
            self.require_file_headers(headers)
            parent, name = state.parent_of(share_name, path)
            if name.lower() in parent.children:
                raise ServiceError(409, "ResourceAlreadyExists")
            node = Node(name, True, now)
            node.parent_id = parent.id
            node.attributes = parse_attributes(headers.get("x-ms-file-attributes"), True, 0x10)
            self.set_times(node, headers, now)
            parent.children[name.lower()] = node
            return 201, self.properties(node), b""
        if node is None or not node.folder:
            raise ServiceError(404, "ResourceNotFound")
        if self.command == "PUT" and comp == "properties":
            node.attributes = parse_attributes(headers.get("x-ms-file-attributes"), True,
                                               node.attributes)
            self.set_times(node, headers, now)
            node.touch(now)
            return 200, self.properties(node), b""
        if self.command in ("HEAD", "GET") and comp is None:
            return 200, self.properties(node) + [("Content-Length", "0")], b""
        if self.command == "DELETE" and comp is None:
            if not path:
                raise ServiceError(400, "InvalidUri", "the root directory")
            if node.children:
                raise ServiceError(409, "DirectoryNotEmpty")
            if node.attributes & 0x1:
                raise ServiceError(409, "ReadOnlyAttribute")
            parent, name = state.parent_of(share_name, path)
            del parent.children[name.lower()]
            return 202, [], b""
        raise ServiceError(400, "UnsupportedHttpVerb")

    def file_operation(self, share_name, path, headers, comp, body, now):
        state = self.state
        if not path:
            raise ServiceError(400, "InvalidUri")
        _, node = state.lookup(share_name, path)
        if self.command == "PUT" and comp == "rename":
            return self.rename(share_name, path, headers, False, now)
        if self.command == "PUT" and comp is None and "x-ms-copy-source" in headers:
            return self.copy(share_name, path, headers, now)
        if self.command == "PUT" and comp is None:
            if headers.get("x-ms-type", "").lower() != "file":
                raise ServiceError(400, "MissingRequiredHeader", "x-ms-type")
            self.require_file_headers(headers)
            parent, name = state.parent_of(share_name, path)
            if node is not None and node.folder:
                raise ServiceError(409, "ResourceAlreadyExists")
            if node is not None and node.attributes & 0x1:
                raise ServiceError(409, "ReadOnlyAttribute")
            length = int(headers.get("x-ms-content-length", "0"))
            fresh = Node(name if node is None else node.name, False, now)
            fresh.parent_id = parent.id
            fresh.data = bytearray(length)
            fresh.attributes = parse_attributes(headers.get("x-ms-file-attributes"), False, 0x20)
            self.set_times(fresh, headers, now)
            parent.children[name.lower()] = fresh
            return 201, self.properties(fresh), b""
        if node is None or node.folder:
            raise ServiceError(404, "ResourceNotFound")
        if self.command == "HEAD":
            return 200, self.properties(node) + [("Content-Length", str(len(node.data))),
                                                 ("x-ms-type", "File"),
                                                 ("Content-Type", "application/octet-stream")], b""
        if self.command == "GET" and comp == "rangelist":
            first, last = self.requested_range(headers, len(node.data))
            text = "".join("<Range><Start>%d</Start><End>%d</End></Range>" % (max(s, first),
                                                                             min(e, last))
                           for s, e in node.ranges if e >= first and s <= last)
            payload = ('<?xml version="1.0" encoding="utf-8"?><Ranges>%s</Ranges>' %
                       text).encode()
            return 200, self.properties(node) + [("Content-Type", "application/xml"),
                                                 ("x-ms-content-length",
                                                  str(len(node.data)))], payload
        if self.command == "GET" and comp is None:
            range_text = headers.get("x-ms-range") or headers.get("range")
            props = self.properties(node) + [("Content-Type", "application/octet-stream")]
            if not range_text:
                return 200, props, bytes(node.data)
            first, last = self.requested_range(headers, len(node.data))
            if first >= len(node.data):
                raise ServiceError(416, "InvalidRange")
            last = min(last, len(node.data) - 1)
            return 206, props + [("Content-Range", "bytes %d-%d/%d" % (first, last,
                                                                        len(node.data)))], \
                bytes(node.data[first:last + 1])
        if self.command == "PUT" and comp == "range":
            if node.attributes & 0x1:
                raise ServiceError(409, "ReadOnlyAttribute")
            first, last = self.requested_range(headers, None)
            if headers.get("x-ms-write", "") != "update":
                raise ServiceError(400, "InvalidHeaderValue", "x-ms-write")
            if last - first + 1 > MAX_RANGE:
                raise ServiceError(413, "RequestBodyTooLarge")
            if len(body) != last - first + 1:
                raise ServiceError(400, "InvalidHeaderValue", "body and range differ")
            if last >= len(node.data):
                raise ServiceError(416, "InvalidRange")
            node.data[first:last + 1] = body
            add_range(node, first, last)
            node.touch(now)
            node.last_write = now
            return 201, [("ETag", node.etag()),
                         ("Last-Modified", formatdate(node.changed, usegmt=True))], b""
        if self.command == "PUT" and comp == "properties":
            attributes = parse_attributes(headers.get("x-ms-file-attributes"), False,
                                          node.attributes)
            if "x-ms-content-length" in headers:
                length = int(headers["x-ms-content-length"])
                if length < len(node.data):
                    del node.data[length:]
                    truncate_ranges(node, length)
                else:
                    node.data.extend(bytearray(length - len(node.data)))
            node.attributes = attributes
            self.set_times(node, headers, now)
            node.touch(now)
            return 200, self.properties(node), b""
        if self.command == "DELETE" and comp is None:
            if node.attributes & 0x1:
                raise ServiceError(409, "ReadOnlyAttribute")
            parent, name = state.parent_of(share_name, path)
            del parent.children[name.lower()]
            return 202, [], b""
        raise ServiceError(400, "UnsupportedHttpVerb")

    def requested_range(self, headers, length):
        range_text = headers.get("x-ms-range") or headers.get("range")
        if not range_text:
            if length is None:
                raise ServiceError(400, "MissingRequiredHeader", "range")
            return 0, max(length - 1, 0)
        try:
            first, _, last = range_text.split("=", 1)[1].partition("-")
            first = int(first)
            last = int(last) if last else (length - 1 if length else first)
        except (IndexError, ValueError):
            raise ServiceError(400, "InvalidHeaderValue", "range")
        if last < first:
            raise ServiceError(416, "InvalidRange")
        return first, last

    def rename(self, share_name, path, headers, folder, now):
        """The file or directory x-ms-file-rename-source names, in the same
        share, moved to path with what it holds and its times."""
        state = self.state
        source = urllib.parse.urlsplit(headers.get("x-ms-file-rename-source", ""))
        segments = source.path.split("/")
        if (len(segments) < 4 or segments[1] != state.account or
                urllib.parse.unquote(segments[2]).lower() != share_name.lower()):
            raise ServiceError(400, "InvalidHeaderValue", "x-ms-file-rename-source")
        source_path = urllib.parse.unquote("/".join(segments[3:])).strip("/")
        _, node = state.lookup(share_name, source_path)
        if node is None or node.folder != folder or not source_path:
            raise ServiceError(404, "ResourceNotFound")
        if folder and (path.lower() + "/").startswith(source_path.lower() + "/"):
            raise ServiceError(400, "InvalidInput", "a directory into itself")
        parent, name = state.parent_of(share_name, path)
        _, existing = state.lookup(share_name, path)
        if existing is not None and (
                existing.folder or
                headers.get("x-ms-file-rename-replace-if-exists", "").lower() != "true"):
            raise ServiceError(409, "ResourceAlreadyExists")
        old_parent, old_name = state.parent_of(share_name, source_path)
        del old_parent.children[old_name.lower()]
        node.name = name
        node.parent_id = parent.id
        parent.children[name.lower()] = node
        node.touch(now)
        return 200, self.properties(node), b""

    def copy(self, share_name, path, headers, now):
        state = self.state
        source = urllib.parse.urlsplit(headers["x-ms-copy-source"])
        segments = source.path.split("/")
        if len(segments) < 4 or segments[1] != state.account:
            raise ServiceError(400, "CannotVerifyCopySource")
        source_share = urllib.parse.unquote(segments[2])
        source_path = urllib.parse.unquote("/".join(segments[3:]))
        _, original = state.lookup(source_share, source_path)
        if original is None or original.folder:
            raise ServiceError(404, "CannotVerifyCopySource")
        parent, name = state.parent_of(share_name, path)
        _, existing = state.lookup(share_name, path)
        if existing is not None and existing.folder:
            raise ServiceError(409, "ResourceAlreadyExists")
        fresh = Node(name if existing is None else existing.name, False, now)
        fresh.parent_id = parent.id
        fresh.data = bytearray(original.data)
        fresh.ranges = list(original.ranges)
        parent.children[name.lower()] = fresh
        return 202, [("ETag", fresh.etag()),
                     ("Last-Modified", formatdate(fresh.changed, usegmt=True)),
                     ("x-ms-copy-id", "copy-%d" % fresh.id), ("x-ms-copy-status", "success")], b""

    def page(self, names, query):
        """The slice of names (sorted) a page holds and its next marker."""
        names = sorted(names, reverse=self.state.reverse)
        prefix = query.get("prefix", "").lower()
        names = [n for n in names if n.lower().startswith(prefix)]
        marker = query.get("marker", "")
        if marker:
            try:
                after = base64.urlsafe_b64decode(marker.encode()).decode()
            except ValueError:
                raise ServiceError(400, "OutOfRangeInput", "marker")
            names = names[names.index(after):] if after in names else [
                n for n in names if (n > after) != self.state.reverse]
        limit = int(query.get("maxresults", "5000") or "5000")
        if limit < 1 or limit > 5000:
            raise ServiceError(400, "OutOfRangeQueryParameterValue", "maxresults")
        next_marker = ""
        if len(names) > limit:
            next_marker = base64.urlsafe_b64encode(names[limit].encode()).decode()
        return names[:limit], next_marker

    def list_shares(self, query):
        state = self.state
        names, next_marker = self.page([s.name for s in state.shares.values()], query)
        shares = "".join("<Share><Name>%s</Name><Properties><Last-Modified>%s</Last-Modified>"
                         "<Etag>%s</Etag><Quota>5120</Quota></Properties></Share>" %
                         (xml_text(name), formatdate(state.shares[name.lower()].changed,
                                                     usegmt=True),
                          state.shares[name.lower()].etag()) for name in names)
        payload = ('<?xml version="1.0" encoding="utf-8"?><EnumerationResults '
                   'ServiceEndpoint="http://127.0.0.1/%s/"><Shares>%s</Shares>'
                   '<NextMarker>%s</NextMarker></EnumerationResults>' %
                   (state.account, shares, next_marker)).encode()
        return 200, [("Content-Type", "application/xml")], payload

    def list_directory(self, share_name, path, query):
        state = self.state
        _, node = state.lookup(share_name, path)
        if node is None or not node.folder:
            raise ServiceError(404, "ResourceNotFound")
        hostile = hostile_listing.page(state.folder, path, query.get("marker", ""))
        if hostile is not None:
            names, next_marker = hostile
        else:
            names, next_marker = self.page([c.name for c in node.children.values()], query)
        entries = ""
        listed = []
        for name in names:
            if hostile is not None:
                entries += "<File><Name>%s</Name><Properties><Content-Length>1</Content-Length>" \
                           "</Properties></File>" % xml_text(name)
                continue
            child = node.children[name.lower()]
            listed.append(child)
            if child.folder:
                entries += "<Directory><FileId>%d</FileId><Name>%s</Name><Properties />" \
                           "</Directory>" % (child.id, xml_text(child.name))
            else:
                entries += "<File><FileId>%d</FileId><Name>%s</Name><Properties>" \
                           "<Content-Length>%d</Content-Length></Properties></File>" % (
                               child.id, xml_text(child.name), len(child.data))
        payload = ('<?xml version="1.0" encoding="utf-8"?><EnumerationResults '
                   'ServiceEndpoint="http://127.0.0.1/%s/" ShareName="%s" DirectoryPath="%s">'
                   '<Marker>%s</Marker><Prefix>%s</Prefix><MaxResults>%s</MaxResults>'
                   '<DirectoryId>%d</DirectoryId><Entries>%s</Entries>'
                   '<NextMarker>%s</NextMarker></EnumerationResults>' %
                   (state.account, xml_text(share_name), xml_text(path),
                    xml_text(query.get("marker", "")), xml_text(query.get("prefix", "")),
                    query.get("maxresults", ""), node.id, entries, next_marker)).encode()
        for child in listed:
            for rule in list(state.vanish):
                _, target = state.lookup(rule["share"], rule["path"])
                if target is child:
                    del node.children[child.name.lower()]
                    state.vanish.remove(rule)
        return 200, [("Content-Type", "application/xml")], payload


def attribute_text(bits):
    names = [name for name, bit in ATTRIBUTE_NAMES.items() if bits & bit and name != "None"]
    return " | ".join(names) if names else "None"


def xml_text(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace(
        '"', "&quot;")


class Control(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        request = json.loads(self.rfile.read(length) or b"{}")
        state = self.state
        status, reply = 200, {}
        with state.lock:
            action = self.path.strip("/")
            now = state.now()
            try:
                if action == "clock":
                    state.clock = request.get("time")
                elif action == "fail":
                    request.setdefault("nth", 1)
                    if "seconds" in request:
                        request["until"] = time.monotonic() + float(request["seconds"])
                    state.failures.append(request)
                elif action == "clearfailures":
                    state.failures = []
                elif action == "delay":
                    state.delays.append(request)
                elif action == "gate":
                    with state.gate_arrivals:
                        state.gates.append(dict(request, arrived=0, opened=False, timed_out=0))
                elif action == "opengates":
                    with state.gate_arrivals:
                        for gate in state.gates:
                            gate["opened"] = True
                        state.gates = []
                        state.gate_arrivals.notify_all()
                elif action == "gates":
                    with state.gate_arrivals:
                        reply = {"gates": [{"arrived": gate["arrived"], "opened": gate["opened"],
                                            "timed_out": gate["timed_out"]}
                                           for gate in state.gates]}
                elif action == "readonly":
                    _, node = state.lookup(request["share"], request["path"])
                    if node is None:
                        raise ServiceError(404, "ResourceNotFound")
                    node.attributes = (node.attributes | 1) if request.get("on", True) else (
                        node.attributes & ~1)
                elif action == "vanish":
                    state.vanish.append(request)
                elif action == "order":
                    state.reverse = bool(request.get("reverse"))
                elif action == "share":
                    state.shares.setdefault(request["name"].lower(),
                                            Node(request["name"], True, now))
                elif action == "mkdirs":
                    for path in request["paths"]:
                        parent, name = state.parent_of(request["share"], path)
                        node = Node(name, True, now)
                        node.parent_id = parent.id
                        parent.children[name.lower()] = node
                elif action in ("mkdir", "mkfile"):
                    parent, name = state.parent_of(request["share"], request["path"])
                    node = Node(name, action == "mkdir", now)
                    node.parent_id = parent.id
                    if action == "mkfile":
                        node.data = bytearray(base64.b64decode(request["data"])) if \
                            "data" in request else bytearray(request.get("size", 0))
                        if node.data:
                            add_range(node, 0, len(node.data) - 1)
                    parent.children[name.lower()] = node
                elif action == "file":
                    _, node = state.lookup(request["share"], request["path"])
                    if node is None or node.folder:
                        raise ServiceError(404, "ResourceNotFound")
                    reply = {"data": base64.b64encode(bytes(node.data)).decode(),
                             "name": node.name, "attributes": node.attributes}
                elif action == "clearlog":
                    state.log.truncate(0)
                else:
                    status = 404
            except ServiceError as error:
                status, reply = error.status, {"code": error.code}
        payload = json.dumps(reply).encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    arguments = sys.argv[1:]
    sas = None
    tls = None
    if "--sas" in arguments:
        index = arguments.index("--sas")
        sas = arguments[index + 1]
        del arguments[index:index + 2]
    if "--tls" in arguments:
        index = arguments.index("--tls")
        tls = arguments[index + 1:index + 3]
        del arguments[index:index + 3]
    log = "--no-log" not in arguments
    if not log:
        arguments.remove("--no-log")
    folder, account, key = arguments[:3]
    state = State(folder, account, key, sas, log)
    Handler.state = state
    Control.state = state
    server = Server(("127.0.0.1", 0), Handler)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls[0], tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    control = Server(("127.0.0.1", 0), Control)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    for name, port in (("control-port", control.server_address[1]),
                       ("port", server.server_address[1])):
        temporary = os.path.join(folder, name + ".tmp")
        with open(temporary, "w") as out:
            out.write(str(port))
        os.rename(temporary, os.path.join(folder, name))
    server.serve_forever()


if __name__ == "__main__":
    main()
