#!/usr/bin/env python3
"""A Cloud Storage XML interface of our own for the agent's tests.

    gcs-double.py FOLDER [--endpoint gs.test] [--tls CERT KEY]

Serves the XML interface on 127.0.0.1 with AWS Signature Version 4 checks
(HMAC key pairs, region "nowhere-1", service "s3"), buckets addressed as a
sub-domain of the endpoint ("bkt.gs.test:PORT"), the service root on the
endpoint itself. Writes FOLDER/port and FOLDER/control-port once it listens.

The control port takes JSON POSTs:
  /credentials {"id", "secret"}      a key pair the service accepts
  /bucket {"name"}                   a bucket
  /object {"bucket", "key", "data" (latin-1 text), "metadata": {}, "content_type", "size"}
                                     an object ("size" fakes the size a HEAD reports)
  /objects {"bucket", "keys": []}    empty objects of those keys, in one call
  /clock {"now"}                     the service's clock (seconds), for the date check
  /fault {"route", "status" | "reset" | "delay", "count" | "seconds"}
                                     the next count requests of route ("GET object",
                                     "PUT part", ...; "*" every route) fail that way,
                                     or with "seconds" every one for that long;
                                     replaces the route's earlier script
  /variant {"name", "on"}            reply variants: "bom", "no-namespace",
                                     "unquoted-etag", "truncated-False",
                                     "no-next-token", "complete-error",
                                     "ignore-range" (whole objects, 200)
  /page-size {"size"}                page size of the part and upload listings
and GET /log: the requests served, one JSON object a line. Bucket listings
take the hostile pages of FOLDER/hostile-listings (tools/hostile_listing.py).
"""

import hashlib
import hmac
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The hostile listings the tests ask for, one scheme for every service of ours.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import hostile_listing  # noqa: E402

NS = "http://doc.s3.amazonaws.com/2006-03-01"
MIN_PART = 5242880


class State:
    def __init__(self, folder, endpoint):
        self.lock = threading.Lock()
        self.folder = folder
        self.endpoint = endpoint
        self.keys = {}
        self.buckets = {}  # name -> {key: object}
        self.uploads = {}  # upload id -> {"bucket", "key", "parts": {n: (etag, data)}, "metadata", "initiated"}
        self.clock = None
        self.faults = []
        self.variants = set()
        self.page_size = 1000
        self.log = []
        self.next_id = 1

    def now(self):
        return self.clock if self.clock is not None else time.time()


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def quote(text):
    return urllib.parse.quote(text, safe="-_.~")


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(seconds))


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def hmac256(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def make_object(data, metadata=None, content_type="application/octet-stream", mtime=None,
                fake_size=None):
    return {"data": data, "etag": hashlib.md5(data).hexdigest(), "metadata": dict(metadata or {}),
            "content_type": content_type, "mtime": mtime if mtime is not None else time.time(),
            "size": fake_size}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "gcs-double"
    # A reply's headers and body go out as two writes: with Nagle's
    # algorithm the body waits for the client's delayed ACK of the headers,
    # 40 ms on every request of a keep-alive connection.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    # -- plumbing
    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def reply(self, status, body=b"", headers=None, head=False):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head and body:
            self.wfile.write(body)

    def xml(self, root, inner, status=200):
        state = self.server.state
        ns = "" if "no-namespace" in state.variants else ' xmlns="%s"' % NS
        text = '<?xml version="1.0" encoding="UTF-8"?>\n<%s%s>%s</%s>' % (root, ns, inner, root)
        data = text.encode()
        if "bom" in state.variants:
            data = b"\xef\xbb\xbf" + data
        self.reply(status, data, {"Content-Type": "application/xml"})

    def error(self, status, code, message, extra=""):
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>%s'
                "</Error>" % (code, xml_escape(message), extra))
        self.reply(status, body, {"Content-Type": "application/xml"}, head=self.command == "HEAD")

    # -- signature
    def check_signature(self, body, raw_path, raw_query):
        state = self.server.state
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return self.error(403, "AccessDenied", "no signature")
        fields = {}
        for part in auth[len("AWS4-HMAC-SHA256 "):].split(","):
            name, _, value = part.strip().partition("=")
            fields[name] = value
        scope = fields.get("Credential", "").split("/")
        if len(scope) != 5 or scope[2] != "nowhere-1" or scope[3] != "s3" or scope[4] != "aws4_request":
            return self.error(403, "AuthorizationHeaderMalformed", "bad credential scope")
        secret = state.keys.get(scope[0])
        if secret is None:
            return self.error(403, "InvalidAccessKeyId", "unknown access id")
        stamp = self.headers.get("x-goog-date") or self.headers.get("x-amz-date") or ""
        try:
            sent = time.mktime(time.strptime(stamp, "%Y%m%dT%H%M%SZ")) - time.timezone
        except ValueError:
            return self.error(403, "AccessDenied", "no request date")
        if abs(sent - state.now()) > 15 * 60:
            return self.error(403, "RequestTimeTooSkewed", "request time too far from the clock")
        if scope[1] != stamp[:8]:
            return self.error(403, "SignatureDoesNotMatch", "scope date differs from the date")
        payload = (self.headers.get("x-goog-content-sha256") or
                   self.headers.get("x-amz-content-sha256") or "")
        if payload != "UNSIGNED-PAYLOAD" and payload != sha256(body):
            return self.error(400, "XAmzContentSHA256Mismatch", "payload hash differs")
        signed = fields.get("SignedHeaders", "").split(";")
        if "host" not in signed:
            return self.error(403, "AccessDenied", "host is not signed")
        pairs = []
        for piece in raw_query.split("&") if raw_query else []:
            name, _, value = piece.partition("=")
            pairs.append((quote(urllib.parse.unquote(name)), quote(urllib.parse.unquote(value))))
        pairs.sort()
        query = "&".join("%s=%s" % pair for pair in pairs)
        lines = []
        for name in signed:
            values = self.headers.get_all(name) or []
            lines.append("%s:%s\n" % (name, ",".join(v.strip() for v in values)))
        canonical = "\n".join([self.command, raw_path, query, "".join(lines), ";".join(signed),
                               payload])
        to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, "/".join(scope[1:]),
                             hashlib.sha256(canonical.encode()).hexdigest()])
        key = ("AWS4" + secret).encode()
        for piece in (scope[1], "nowhere-1", "s3", "aws4_request"):
            key = hmac256(key, piece)
        expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, fields.get("Signature", "")):
            return self.error(403, "SignatureDoesNotMatch", "signature differs",
                              "<StringToSign>%s</StringToSign>" % xml_escape(to_sign))
        return None

    # -- dispatch
    def handle_any(self):
        state = self.server.state
        body = self.read_body()
        raw_path, _, raw_query = self.path.partition("?")
        query = dict(urllib.parse.parse_qsl(raw_query, keep_blank_values=True))
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0]
        bucket = None
        if host != state.endpoint and host.endswith("." + state.endpoint):
            bucket = host[: -len(state.endpoint) - 1]
        key = urllib.parse.unquote(raw_path[1:])
        route = self.route_name(bucket, key, query)
        with state.lock:
            state.log.append({"method": self.command, "path": raw_path, "query": raw_query,
                              "host": self.headers.get("Host"), "route": route,
                              "headers": {k.lower(): v for k, v in self.headers.items()},
                              "length": len(body), "body": body.decode("latin-1") if len(body) < 4096 else ""})
            fault = None
            for entry in state.faults:
                if entry["route"] not in (route, "*"):
                    continue
                if "until" in entry:
                    if time.monotonic() < entry["until"]:
                        fault = entry
                        break
                elif entry["count"] > 0:
                    entry["count"] -= 1
                    fault = entry
                    break
        if fault is not None:
            if "delay" in fault:
                time.sleep(fault["delay"])
            elif "reset" in fault:
                self.send_response(200)
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.write(b"x" * 10)
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
                return
            else:
                return self.error(fault["status"], "Scripted", "scripted failure")
        failed = self.check_signature(body, raw_path, raw_query)
        if failed is not None:
            return
        with state.lock:
            return self.serve(route, bucket, key, query, body)

    def route_name(self, bucket, key, query):
        method = self.command
        if bucket is None:
            return method + " service"
        if not key:
            if "uploads" in query:
                return method + " uploads"
            return method + " bucket"
        if "uploads" in query:
            return method + " initiate"
        if "partNumber" in query:
            return method + " part"
        if "uploadId" in query:
            return {"POST": "POST complete", "DELETE": "DELETE upload", "GET": "GET parts"}.get(
                method, method + " upload")
        if "compose" in query:
            return method + " compose"
        if method == "PUT" and self.headers.get("x-amz-copy-source"):
            return "PUT copy"
        return method + " object"

    def serve(self, route, bucket, key, query, body):
        state = self.server.state
        if route == "GET service":
            inner = "<Owner><ID>owner</ID></Owner><Buckets>" + "".join(
                "<Bucket><Name>%s</Name><CreationDate>%s</CreationDate></Bucket>" % (name, iso(0))
                for name in sorted(state.buckets)) + "</Buckets>"
            return self.xml("ListAllMyBucketsResult", inner)
        objects = state.buckets.get(bucket)
        if route == "PUT bucket":
            if not self.headers.get("x-goog-project-id"):
                return self.error(400, "InvalidArgument", "no project")
            if objects is not None:
                return self.error(409, "BucketAlreadyOwnedByYou", "exists")
            state.buckets[bucket] = {}
            return self.reply(200)
        if objects is None:
            return self.error(404, "NoSuchBucket", "The specified bucket does not exist.")
        if route == "HEAD bucket":
            return self.reply(200, head=True)
        if route == "DELETE bucket":
            if objects:
                return self.error(409, "BucketNotEmpty", "The bucket you tried to delete is not empty.")
            del state.buckets[bucket]
            return self.reply(204)
        if route == "GET bucket":
            return self.list_objects(objects, query)
        if route == "GET uploads":
            return self.list_uploads(bucket, query)
        if route == "HEAD object" or route == "GET object":
            return self.get_object(objects.get(key), route == "HEAD object")
        if route == "PUT object":
            objects[key] = make_object(body, self.metadata(), self.headers.get("Content-Type") or
                                       "application/octet-stream", state.now())
            return self.reply(200, headers={"ETag": self.etag(objects[key]["etag"])})
        if route == "DELETE object":
            objects.pop(key, None)
            return self.reply(204)
        if route == "PUT copy":
            return self.copy(bucket, objects, key)
        if route == "PUT compose":
            return self.compose(objects, key, body)
        if route == "POST initiate":
            upload = "upload-%d" % state.next_id
            state.next_id += 1
            state.uploads[upload] = {"bucket": bucket, "key": key, "parts": {},
                                     "metadata": self.metadata(), "initiated": state.now()}
            inner = "<Bucket>%s</Bucket><Key>%s</Key><UploadId>%s</UploadId>" % (
                bucket, xml_escape(key), upload)
            return self.xml("InitiateMultipartUploadResult", inner)
        upload = state.uploads.get(query.get("uploadId", ""))
        if upload is None or upload["bucket"] != bucket or upload["key"] != key:
            return self.error(404, "NoSuchUpload", "The specified upload does not exist.")
        if route == "PUT part":
            number = int(query.get("partNumber", "0")) if query.get("partNumber", "").isdigit() else 0
            if not 1 <= number <= 10000:
                return self.error(400, "InvalidArgument", "part number out of range")
            etag = hashlib.md5(body).hexdigest()
            upload["parts"][number] = (etag, body)
            return self.reply(200, headers={"ETag": self.etag(etag)})
        if route == "DELETE upload":
            del state.uploads[query["uploadId"]]
            return self.reply(204)
        if route == "GET parts":
            return self.list_parts(upload, query)
        if route == "POST complete":
            return self.complete(objects, query["uploadId"], upload, body)
        return self.error(405, "MethodNotAllowed", "not served here")

    def etag(self, text):
        return text if "unquoted-etag" in self.server.state.variants else '"%s"' % text

    def metadata(self):
        out = {}
        for name, value in self.headers.items():
            lower = name.lower()
            for prefix in ("x-goog-meta-", "x-amz-meta-"):
                if lower.startswith(prefix) and len(lower) > len(prefix):
                    out[lower[len(prefix):]] = value
        return out

    def get_object(self, item, head):
        if item is None:
            return self.error(404, "NoSuchKey", "The specified key does not exist.")
        data = item["data"]
        headers = {"ETag": self.etag(item["etag"]), "Content-Type": item["content_type"],
                   "Last-Modified": formatdate(item["mtime"], usegmt=True)}
        # Answered in the family the request was signed in.
        family = "x-amz-meta-" if self.headers.get("x-amz-date") else "x-goog-meta-"
        for name, value in item["metadata"].items():
            headers[family + name] = value
        size = item["size"] if item["size"] is not None else len(data)
        if head:
            self.send_response(200)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            return None
        status = 200
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes=") and "ignore-range" not in self.server.state.variants:
            first, _, last = ranged[6:].partition("-")
            first = int(first)
            last = min(int(last) if last else len(data) - 1, len(data) - 1)
            if first >= len(data):
                return self.error(416, "InvalidRange", "The requested range cannot be satisfied.")
            headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, len(data))
            data = data[first:last + 1]
            status = 206
        return self.reply(status, data, headers)

    def copy(self, bucket, objects, key):
        source = urllib.parse.unquote(self.headers["x-amz-copy-source"]).lstrip("/")
        prefix = bucket + "/"
        if not source.startswith(prefix):
            return self.error(400, "InvalidArgument", "copy source outside the bucket")
        item = objects.get(source[len(prefix):])
        if item is None:
            return self.error(404, "NoSuchKey", "The specified key does not exist.")
        since = self.headers.get("x-amz-copy-source-if-unmodified-since")
        if since:
            limit = time.mktime(time.strptime(since, "%a, %d %b %Y %H:%M:%S GMT")) - time.timezone
            if int(item["mtime"]) > limit:
                return self.error(412, "PreconditionFailed", "source modified")
        metadata = (self.metadata() if self.headers.get("x-amz-metadata-directive") == "REPLACE"
                    else item["metadata"])
        objects[key] = make_object(item["data"], metadata, item["content_type"],
                                   self.server.state.now())
        inner = "<LastModified>%s</LastModified><ETag>&quot;%s&quot;</ETag>" % (
            iso(objects[key]["mtime"]), objects[key]["etag"])
        return self.xml("CopyObjectResult", inner)

    def compose(self, objects, key, body):
        import xml.etree.ElementTree as tree
        try:
            root = tree.fromstring(body)
        except tree.ParseError:
            return self.error(400, "MalformedXML", "bad compose document")
        names = [element.text or "" for element in root.iter() if element.tag.endswith("Name")]
        if not 1 <= len(names) <= 32:
            return self.error(400, "InvalidArgument", "1 to 32 components")
        data = b""
        for name in names:
            if name not in objects:
                return self.error(404, "NoSuchKey", "component missing")
            data += objects[name]["data"]
        objects[key] = make_object(data, self.metadata(), "application/octet-stream",
                                   self.server.state.now())
        return self.reply(200, headers={"ETag": self.etag(objects[key]["etag"]),
                                        "x-goog-component-count": str(len(names))})

    def complete(self, objects, upload_id, upload, body):
        import xml.etree.ElementTree as tree
        state = self.server.state
        try:
            root = tree.fromstring(body)
        except tree.ParseError:
            return self.error(400, "MalformedXML", "bad completion document")
        listed = []
        for part in root:
            number = etag = None
            for child in part:
                if child.tag.endswith("PartNumber"):
                    number = int(child.text or "0")
                elif child.tag.endswith("ETag"):
                    etag = (child.text or "").strip('"')
            listed.append((number, etag))
        if "complete-error" in state.variants:
            body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>InternalError</Code>'
                    "<Message>completion failed</Message></Error>")
            return self.reply(200, body, {"Content-Type": "application/xml"})
        if not listed or [n for n, _ in listed] != sorted({n for n, _ in listed}):
            return self.error(400, "InvalidPartOrder", "parts out of order")
        data = b""
        for index, (number, etag) in enumerate(listed):
            held = upload["parts"].get(number)
            if held is None or held[0] != etag:
                return self.error(400, "InvalidPart", "part %s missing or changed" % number)
            if index + 1 < len(listed) and len(held[1]) < MIN_PART:
                return self.error(400, "EntityTooSmall", "a part below 5 MiB before the last")
            data += held[1]
        item = make_object(data, upload["metadata"], "application/octet-stream", state.now())
        item["etag"] = hashlib.md5(data).hexdigest() + "-%d" % len(listed)
        objects[upload["key"]] = item
        del state.uploads[upload_id]
        inner = "<Bucket>%s</Bucket><Key>%s</Key><ETag>&quot;%s&quot;</ETag>" % (
            upload["bucket"], xml_escape(upload["key"]), item["etag"])
        return self.xml("CompleteMultipartUploadResult", inner)

    def truncated_text(self, truncated):
        if not truncated:
            return "false"
        return "False" if "truncated-False" in self.server.state.variants else "true"

    def list_objects(self, objects, query):
        if query.get("list-type") != "2":
            return self.error(400, "InvalidArgument", "list-type 2 only")
        prefix = query.get("prefix", "")
        delimiter = query.get("delimiter", "")
        size = int(query.get("max-keys", "1000"))
        start = query.get("continuation-token", "")
        hostile = hostile_listing.page(self.server.state.folder, prefix, start)
        if hostile is not None:
            return self.hostile_page(prefix, size, *hostile)
        keys = sorted((k for k in objects if k.startswith(prefix)), key=lambda k: k.encode())
        entries = []  # (sort key, kind, text)
        seen = set()
        for k in keys:
            rest = k[len(prefix):]
            if delimiter and delimiter in rest:
                common = prefix + rest[: rest.index(delimiter) + len(delimiter)]
                if common not in seen:
                    seen.add(common)
                    entries.append((common, "prefix"))
            else:
                entries.append((k, "object"))
        if start:
            entries = [e for e in entries if e[0].encode() > bytes.fromhex(start)]
        page, more = entries[:size], len(entries) > size
        contents = "".join(
            "<Contents><Key>%s</Key><LastModified>%s</LastModified><ETag>&quot;%s&quot;</ETag>"
            "<Size>%d</Size></Contents>" % (xml_escape(k), iso(objects[k]["mtime"]), objects[k]["etag"],
                                            len(objects[k]["data"]))
            for k, kind in page if kind == "object")
        prefixes = "".join("<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % xml_escape(k)
                           for k, kind in page if kind == "prefix")
        inner = "<Prefix>%s</Prefix><KeyCount>%d</KeyCount><MaxKeys>%d</MaxKeys>" % (
            xml_escape(prefix), len(page), size)
        inner += "<IsTruncated>%s</IsTruncated>" % self.truncated_text(more)
        if more and "no-next-token" not in self.server.state.variants:
            inner += "<NextContinuationToken>%s</NextContinuationToken>" % page[-1][0].encode().hex()
        return self.xml("ListBucketResult", inner + contents + prefixes)

    def hostile_page(self, prefix, size, names, next_token):
        contents = "".join(
            "<Contents><Key>%s</Key><LastModified>%s</LastModified><ETag>&quot;%s&quot;</ETag>"
            "<Size>1</Size></Contents>" % (xml_escape(prefix + name), iso(0), "0" * 32)
            for name in names)
        inner = "<Prefix>%s</Prefix><KeyCount>%d</KeyCount><MaxKeys>%d</MaxKeys>" % (
            xml_escape(prefix), len(names), size)
        inner += "<IsTruncated>true</IsTruncated><NextContinuationToken>%s</NextContinuationToken>" % (
            xml_escape(next_token))
        return self.xml("ListBucketResult", inner + contents)

    def list_parts(self, upload, query):
        marker = int(query.get("part-number-marker", "0") or 0)
        numbers = sorted(n for n in upload["parts"] if n > marker)
        size = self.server.state.page_size
        page, more = numbers[:size], len(numbers) > size
        inner = "<IsTruncated>%s</IsTruncated>" % self.truncated_text(more)
        if more:
            inner += "<NextPartNumberMarker>%d</NextPartNumberMarker>" % page[-1]
        for n in page:
            etag, data = upload["parts"][n]
            inner += "<Part><PartNumber>%d</PartNumber><ETag>&quot;%s&quot;</ETag><Size>%d</Size></Part>" % (
                n, etag, len(data))
        return self.xml("ListPartsResult", inner)

    def list_uploads(self, bucket, query):
        state = self.server.state
        prefix = query.get("prefix", "")
        key_marker = query.get("key-marker", "")
        id_marker = query.get("upload-id-marker", "")
        items = sorted((u["key"], uid) for uid, u in state.uploads.items()
                       if u["bucket"] == bucket and u["key"].startswith(prefix))
        items = [i for i in items if (i[0], i[1]) > (key_marker, id_marker)]
        size = state.page_size
        page, more = items[:size], len(items) > size
        inner = "<IsTruncated>%s</IsTruncated>" % self.truncated_text(more)
        if more:
            inner += "<NextKeyMarker>%s</NextKeyMarker><NextUploadIdMarker>%s</NextUploadIdMarker>" % (
                xml_escape(page[-1][0]), page[-1][1])
        for k, uid in page:
            inner += "<Upload><Key>%s</Key><UploadId>%s</UploadId><Initiated>%s</Initiated></Upload>" % (
                xml_escape(k), uid, iso(state.uploads[uid]["initiated"]))
        return self.xml("ListMultipartUploadsResult", inner)

    do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = handle_any


class Control(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        state = self.server.state
        if self.path == "/log":
            with state.lock:
                text = "".join(json.dumps(entry) + "\n" for entry in state.log)
            return self.answer(200, text)
        return self.answer(404, "unknown")

    def do_POST(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        request = json.loads(self.rfile.read(length) or b"{}")
        with state.lock:
            if self.path == "/credentials":
                state.keys[request["id"]] = request["secret"]
            elif self.path == "/bucket":
                state.buckets.setdefault(request["name"], {})
            elif self.path == "/object":
                objects = state.buckets.setdefault(request["bucket"], {})
                objects[request["key"]] = make_object(
                    request.get("data", "").encode("latin-1"), request.get("metadata"),
                    request.get("content_type", "application/octet-stream"), state.now(),
                    request.get("size"))
            elif self.path == "/objects":
                objects = state.buckets.setdefault(request["bucket"], {})
                for key in request["keys"]:
                    objects[key] = make_object(b"", None, "application/octet-stream",
                                               state.now(), None)
            elif self.path == "/clock":
                state.clock = request.get("now")
            elif self.path == "/fault":
                entry = dict(request)
                if "seconds" in entry:
                    entry["until"] = time.monotonic() + float(entry["seconds"])
                entry.setdefault("count", 1)
                # A route's new script replaces its old one (count 0 ends it).
                state.faults = [f for f in state.faults if f["route"] != entry["route"]]
                state.faults.append(entry)
            elif self.path == "/variant":
                (state.variants.add if request.get("on", True) else state.variants.discard)(
                    request["name"])
            elif self.path == "/page-size":
                state.page_size = int(request["size"])
            elif self.path == "/clear-log":
                state.log = []
            else:
                return self.answer(404, "unknown")
        return self.answer(200, "ok")


def main():
    folder = sys.argv[1]
    endpoint = "gs.test"
    tls = None
    args = sys.argv[2:]
    while args:
        if args[0] == "--endpoint":
            endpoint, args = args[1], args[2:]
        elif args[0] == "--tls":
            tls, args = (args[1], args[2]), args[3:]
        else:
            sys.exit("unknown argument " + args[0])
    state = State(folder, endpoint)
    service = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    service.daemon_threads = True
    service.state = state
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls[0], tls[1])
        service.socket = context.wrap_socket(service.socket, server_side=True)
    control = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    control.daemon_threads = True
    control.state = state
    threading.Thread(target=control.serve_forever, daemon=True).start()
    for name, port in (("control-port", control.server_address[1]),
                       ("port", service.server_address[1])):
        temporary = os.path.join(folder, name + ".tmp")
        with open(temporary, "w") as out:
            out.write(str(port))
        os.rename(temporary, os.path.join(folder, name))
    service.serve_forever()


if __name__ == "__main__":
    main()
