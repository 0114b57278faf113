#!/usr/bin/env python3
"""A stand-in for Microsoft Graph (v1.0) drive items and the identity
platform's token endpoint, for the OneDrive back-end's tests, on 127.0.0.1.

  graph-double.py <folder> [--cert FILE --key FILE]

Listens on three ports of the system's choosing and writes them, once it
listens, to <folder>/ports as JSON {"http": p, "https": p, "control": p}:
Graph under "/v1.0" on http (and https with a certificate), the token route
"/<tenant>/oauth2/v2.0/token" on https only, and a control port for the
tests (configuration, faults, the store and the request log). Ends on
SIGTERM. Written from the requests the back-end sends and the answers it
reads; everything else of the real services is this double's own choice.
A folder's children take the hostile pages of <folder>/hostile-listings
(tools/hostile_listing.py), the place the folder's path in lower case.
"""

import base64
import hashlib
import json
import os
import secrets
import signal
import ssl
import sys
import threading
import time
import urllib.parse
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The hostile listings the tests ask for, one scheme for every service of ours.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import hostile_listing  # noqa: E402

LOCK = threading.RLock()

CONFIG = {
    "clients": {"c": "s3cret"},
    "token_lifetime": 3599,
    # "normal", "no_access_token", "expires_string" or "huge_token" (30 MiB).
    "token_mode": "normal",
    "scope": "https://graph.microsoft.com/.default",
    "children_page_size": 200,
    "sites_page_size": 100,
    # True: the sites listing never ends, every page brings sites_page_size
    # new sites (none of them a root's) and a token never sent before.
    "endless_sites": False,
    "drives_page_size": 100,
    "fractional_times": False,
    # Statuses the copy monitor reports in turn; the last one stays.
    "copy_statuses": ["inProgress", "completed"],
    "session_lifetime": 3600,
}

SITES = [{"id": "contoso.example,S1,W1", "name": "Finance", "displayName": "Finance team"}]
DRIVES = {"S1": [{"id": "D1", "name": "Documents"}]}

TOKENS = {}       # token -> expiry (seconds since 1970)
STORE = {}        # drive id -> {lower path: item}
DOWNLOADS = {}    # key -> (drive id, lower path); a key leaves when expired
SESSIONS = {}     # key -> session
MONITORS = {}     # key -> copy state
FAULTS = []       # rules: method, match, status, count, after, seconds, drop, delay_ms, body, headers, quote
LOG = []          # one record per request
HOSTS = {}        # "http"/"https" -> base URL of the pre-authenticated routes
FOLDER = [""]     # the folder of the ports file and of the hostile listings


def now():
    return time.time()


def iso(seconds):
    text = datetime.fromtimestamp(int(seconds), tz=timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    if CONFIG["fractional_times"]:
        return text + ".1234567Z"
    return text + "Z"


def parse_iso(text):
    try:
        base = text.rstrip("Z").split(".")[0]
        return int(datetime.strptime(base, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc).timestamp())
    except (ValueError, AttributeError):
        return None


def drive_items(drive):
    return STORE.setdefault(drive, {})


def parent_of(key):
    return key.rsplit("/", 1)[0] if "/" in key else ""


def make_item(name, folder, content=b"", kind=None):
    stamp = int(now())
    return {"name": name, "folder": folder, "content": content, "mtime": stamp, "ctime": stamp,
            "etag": secrets.token_hex(8), "kind": kind}


def ensure_parents(drive, path):
    items = drive_items(drive)
    parts = path.split("/")
    for i in range(1, len(parts)):
        key = "/".join(parts[:i]).lower()
        if key not in items:
            items[key] = make_item(parts[i - 1], True)


def item_json(drive, key, item):
    body = {"name": item["name"], "eTag": item["etag"],
            "fileSystemInfo": {"createdDateTime": iso(item["ctime"]),
                               "lastModifiedDateTime": iso(item["mtime"])}}
    if item.get("kind") == "package":
        body["package"] = {"type": "oneNote"}
        body["size"] = len(item["content"])
    elif item["folder"]:
        body["folder"] = {"childCount": sum(1 for k in drive_items(drive) if parent_of(k) == key)}
        body["size"] = 0
    else:
        body["file"] = {}
        body["size"] = len(item["content"])
    return body


def error_body(code, message):
    return {"error": {"code": code, "message": message}}


class Reply:
    def __init__(self, status, body=None, headers=None, raw=None):
        self.status = status
        self.headers = headers or {}
        if raw is not None:
            self.data = raw
        elif body is None:
            self.data = b""
        else:
            self.data = json.dumps(body).encode()
            self.headers.setdefault("Content-Type", "application/json")


def decoded_query(query):
    pairs = {}
    for part in query.split("&") if query else []:
        key, _, value = part.partition("=")
        pairs[urllib.parse.unquote(key)] = urllib.parse.unquote(value)
    return pairs


def page(values, size, token, link_base, query):
    start = int(token) if token and token.isdigit() else 0
    chunk = values[start:start + size]
    body = {"value": chunk}
    if start + size < len(values):
        rest = {k: v for k, v in query.items() if k != "$skiptoken"}
        rest["$skiptoken"] = str(start + size)
        body["@odata.nextLink"] = link_base + "?" + urllib.parse.urlencode(rest)
    return body


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    secure = False
    # A reply's body goes out at once: with Nagle's algorithm it waited for
    # the client's delayed acknowledgement of the headers (40 ms a request
    # on a kept-alive connection).
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def base(self):
        return HOSTS["https" if self.secure else "http"]

    def handle_any(self, method):
        raw_path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {"method": method, "path": urllib.parse.unquote(raw_path), "raw_path": raw_path,
                  "query": decoded_query(query), "raw_query": query,
                  "headers": {k.lower(): v for k, v in self.headers.items()},
                  "body": body[:4096].decode("latin-1"), "length": len(body),
                  "secure": self.secure}
        with LOCK:
            LOG.append(record)
            fault = self.take_fault(method, record["path"])
        if fault is not None:
            if fault.get("delay_ms"):
                time.sleep(fault["delay_ms"] / 1000.0)
            if fault.get("drop"):
                self.close_connection = True
                self.connection.shutdown(2)
                return
            if fault.get("status"):
                if "raw" in fault:
                    reply = Reply(fault["status"], headers=dict(fault.get("headers", {})),
                                  raw=fault["raw"].encode())
                else:
                    reply = Reply(fault["status"], fault.get("body", error_body("faulted", "fault")),
                                  dict(fault.get("headers", {})))
                if fault.get("quote"):
                    # A service that echoes the request's credentials in its error:
                    # "{authorization}" becomes the Authorization header, "{bearer}"
                    # the token in it.
                    authorization = record["headers"].get("authorization", "")
                    bearer = authorization.split(" ", 1)[1] if " " in authorization else ""
                    reply.data = (reply.data.replace(b"{authorization}", authorization.encode())
                                  .replace(b"{bearer}", bearer.encode()))
                record["status"] = reply.status
                self.send(reply)
                return
        with LOCK:
            reply = self.route(method, raw_path, record["query"], body)
        record["status"] = reply.status
        self.send(reply)

    def take_fault(self, method, path):
        for rule in FAULTS:
            if rule.get("method") and rule["method"] != method:
                continue
            if rule.get("match") and rule["match"] not in path:
                continue
            if "until" in rule and time.time() >= rule["until"]:
                continue
            if rule.get("after", 0) > 0:
                rule["after"] -= 1
                continue
            if rule.get("count", 1) == 0:
                continue
            if rule.get("count", 1) > 0:
                rule["count"] = rule.get("count", 1) - 1
            return rule
        return None

    def send(self, reply):
        self.send_response(reply.status)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(reply.data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply.data)

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_PATCH(self):
        self.handle_any("PATCH")

    def do_DELETE(self):
        self.handle_any("DELETE")

    # ---- Routing

    def route(self, method, raw_path, query, body):
        path = urllib.parse.unquote(raw_path)
        parts = path.split("/")
        if len(parts) == 5 and parts[2:] == ["oauth2", "v2.0", "token"]:
            if not self.secure:
                return Reply(404, error_body("notFound", "token route is https only"))
            return self.token(method, parts[1], body)
        if path.startswith("/dl/") or path.startswith("/up/") or path.startswith("/monitor/"):
            if "authorization" in {k.lower() for k in self.headers.keys()}:
                return Reply(400, error_body("invalidRequest", "pre-authenticated URL with a token"))
            if path.startswith("/dl/"):
                return self.download(parts[2], query)
            if path.startswith("/up/"):
                return self.upload(method, parts[2], query, body)
            return self.monitor(parts[2])
        if not path.startswith("/v1.0/"):
            return Reply(404, error_body("notFound", "no such route"))
        if not self.authorized():
            return Reply(401, error_body("InvalidAuthenticationToken", "Access token is empty or invalid."))
        return self.graph(method, raw_path[len("/v1.0"):], query, body)

    def authorized(self):
        value = self.headers.get("Authorization", "")
        scheme, _, token = value.partition(" ")
        if scheme.lower() != "bearer":
            return False
        expiry = TOKENS.get(token)
        return expiry is not None and expiry > now()

    def token(self, method, tenant, body):
        if method != "POST":
            return Reply(405, {"error": "invalid_request", "error_description": "POST only"})
        form = urllib.parse.parse_qs(body.decode("latin-1"), keep_blank_values=True)
        value = {k: v[0] for k, v in form.items()}
        if value.get("grant_type") != "client_credentials" or value.get("scope") != CONFIG["scope"]:
            return Reply(400, {"error": "invalid_request", "error_description": "bad grant or scope"})
        client = value.get("client_id", "")
        if client not in CONFIG["clients"]:
            return Reply(400, {"error": "unauthorized_client", "error_description": "unknown client"})
        if CONFIG["clients"][client] != value.get("client_secret"):
            return Reply(401, {"error": "invalid_client", "error_description": "Invalid client credentials provided."})
        token = "tok-" + secrets.token_urlsafe(24)
        lifetime = CONFIG["token_lifetime"]
        TOKENS[token] = now() + lifetime
        mode = CONFIG["token_mode"]
        reply = {"token_type": "Bearer", "expires_in": lifetime, "access_token": token}
        if mode == "no_access_token":
            del reply["access_token"]
            del reply["expires_in"]
        elif mode == "expires_string":
            reply["expires_in"] = str(lifetime)
        elif mode == "huge_token":
            # A token endpoint that answers a 30 MiB token (a broken or
            # hostile one): the double accepts it as issued.
            token = "tok-" + "x" * (30 << 20)
            TOKENS[token] = now() + lifetime
            reply["access_token"] = token
        return Reply(200, reply)

    def graph(self, method, raw, query, body):
        parts = raw.split("/")
        if raw.split("?")[0] == "/sites" and method == "GET":
            values = [{"id": s.get("id", ""), "name": s.get("name", ""), "displayName": s.get("displayName", "")}
                      for s in SITES]
            size = min(int(query.get("$top", CONFIG["sites_page_size"])), CONFIG["sites_page_size"])
            if CONFIG["endless_sites"]:
                token = query.get("$skiptoken")
                start = int(token) if token and token.isdigit() else 0
                rest = dict(query, **{"$skiptoken": str(start + size)})
                return Reply(200, {
                    "value": [{"id": "contoso.example,E%d,W" % n, "name": "endless%d" % n,
                               "displayName": "A site of an endless listing"}
                              for n in range(start, start + size)],
                    "@odata.nextLink": self.base() + "/v1.0/sites?" + urllib.parse.urlencode(rest)})
            return Reply(200, page(values, size, query.get("$skiptoken"), self.base() + "/v1.0/sites", query))
        if len(parts) >= 4 and parts[1] == "sites":
            site = urllib.parse.unquote(parts[2])
            if not any(s.get("id", "").split(",")[1:2] == [site] for s in SITES):
                return Reply(404, error_body("itemNotFound", "no such site"))
            if len(parts) == 4 and parts[3] == "drives" and method == "GET":
                values = [{"id": d["id"], "name": d["name"], "lastModifiedDateTime": iso(0)}
                          for d in DRIVES.get(site, [])]
                size = CONFIG["drives_page_size"]
                return Reply(200, page(values, size, query.get("$skiptoken"),
                                       self.base() + self.path.partition("?")[0], query))
            if len(parts) >= 6 and parts[3] == "drives" and parts[5].startswith("root"):
                drive = urllib.parse.unquote(parts[4])
                if not any(d["id"] == drive for d in DRIVES.get(site, [])):
                    return Reply(404, error_body("itemNotFound", "no such drive"))
                rest = "/".join(parts[5:])[len("root"):]
                return self.item_route(method, drive, rest, query, body)
        return Reply(404, error_body("itemNotFound", "no such route"))

    def item_route(self, method, drive, rest, query, body):
        # "" | "/action" | ":/path" | ":/path:/action", still percent-encoded.
        if rest.startswith(":/"):
            encoded, _, action = rest[2:].partition(":/")
            path = urllib.parse.unquote(encoded)
        elif rest.startswith("/"):
            path, action = "", rest[1:]
        elif rest == "":
            path, action = "", ""
        else:
            return Reply(400, error_body("invalidRequest", "bad item address"))
        action = urllib.parse.unquote(action)
        key = path.lower()
        items = drive_items(drive)
        exists = key == "" or key in items
        if action == "":
            if method == "GET":
                if not exists:
                    return Reply(404, error_body("itemNotFound", "The resource could not be found."))
                return Reply(200, self.describe(drive, key))
            if method == "PATCH":
                return self.patch(drive, key, body)
            if method == "DELETE":
                if key == "" or key not in items:
                    return Reply(404, error_body("itemNotFound", "The resource could not be found."))
                for other in [k for k in items if k == key or k.startswith(key + "/")]:
                    del items[other]
                return Reply(204)
        if action == "children":
            if method == "GET":
                if not exists or (key and not items[key]["folder"]):
                    return Reply(404, error_body("itemNotFound", "The resource could not be found."))
                hostile = hostile_listing.page(FOLDER[0], key, query.get("$skiptoken"))
                if hostile is not None:
                    names, token = hostile
                    values = [{"name": name, "eTag": "e-" + name, "size": 1, "file": {},
                               "fileSystemInfo": {"createdDateTime": iso(0),
                                                  "lastModifiedDateTime": iso(0)}}
                              for name in names]
                    link = self.base() + self.path.partition("?")[0] + "?" + urllib.parse.urlencode(
                        {"$skiptoken": token})
                    return Reply(200, {"value": values, "@odata.nextLink": link})
                children = sorted((k for k in items if parent_of(k) == key and k != ""))
                values = [item_json(drive, k, items[k]) for k in children]
                size = min(int(query.get("$top", CONFIG["children_page_size"])), CONFIG["children_page_size"])
                return Reply(200, page(values, size, query.get("$skiptoken"),
                                       self.base() + self.path.partition("?")[0], query))
            if method == "POST":
                return self.create(drive, path, query, body)
        if action == "content":
            if method == "GET":
                if not exists or key == "":
                    return Reply(404, error_body("itemNotFound", "The resource could not be found."))
                ticket = secrets.token_urlsafe(12)
                DOWNLOADS[ticket] = (drive, key)
                return Reply(302, headers={"Location": self.base() + "/dl/" + ticket + "?tempauth=" + secrets.token_urlsafe(16)})
            if method == "PUT":
                if key in items and items[key]["folder"]:
                    return Reply(409, error_body("nameAlreadyExists", "a folder has that name"))
                ensure_parents(drive, path)
                name = path.rsplit("/", 1)[-1]
                old = items.get(key)
                items[key] = make_item(old["name"] if old else name, False, body)
                return Reply(201 if old is None else 200, item_json(drive, key, items[key]))
        if action == "createUploadSession" and method == "POST":
            ticket = secrets.token_urlsafe(12)
            SESSIONS[ticket] = {"drive": drive, "path": path, "data": bytearray(), "next": 0,
                                "expires": now() + CONFIG["session_lifetime"]}
            return Reply(200, {"uploadUrl": self.base() + "/up/" + ticket + "?tempauth=" + secrets.token_urlsafe(16),
                               "expirationDateTime": iso(SESSIONS[ticket]["expires"])})
        if action == "copy" and method == "POST":
            if not exists:
                return Reply(404, error_body("itemNotFound", "The resource could not be found."))
            request = json.loads(body or b"{}")
            parent = request.get("parentReference", {})
            ticket = secrets.token_urlsafe(12)
            MONITORS[ticket] = {"drive": drive, "source": key, "parent": parent.get("path", ""),
                                "name": request.get("name") or items[key]["name"], "polls": 0,
                                "statuses": list(CONFIG["copy_statuses"])}
            return Reply(202, headers={"Location": self.base() + "/monitor/" + ticket + "?tempauth=" + secrets.token_urlsafe(16)})
        return Reply(400, error_body("invalidRequest", "unsupported action " + action))

    def describe(self, drive, key):
        if key == "":
            return {"name": "root", "folder": {"childCount": 0}, "size": 0, "eTag": "root",
                    "fileSystemInfo": {"createdDateTime": iso(0), "lastModifiedDateTime": iso(0)}}
        return item_json(drive, key, drive_items(drive)[key])

    def patch(self, drive, key, body):
        items = drive_items(drive)
        if key == "" or key not in items:
            return Reply(404, error_body("itemNotFound", "The resource could not be found."))
        request = json.loads(body or b"{}")
        item = items[key]
        info = request.get("fileSystemInfo")
        if isinstance(info, dict):
            for field, member in (("mtime", "lastModifiedDateTime"), ("ctime", "createdDateTime")):
                if member in info:
                    value = parse_iso(info[member])
                    if value is None:
                        return Reply(400, error_body("invalidRequest", "bad time"))
                    item[field] = value
        if "name" in request or "parentReference" in request:
            parent_ref = request.get("parentReference", {})
            if "driveId" in parent_ref and parent_ref["driveId"] != drive:
                return Reply(400, error_body("invalidRequest", "another drive"))
            parent = parent_ref.get("path", None)
            if parent is None:
                parent = parent_of(key)
            parent = parent.strip("/")
            if parent and (parent.lower() not in items or not items[parent.lower()]["folder"]):
                return Reply(404, error_body("itemNotFound", "no such parent"))
            name = request.get("name", item["name"])
            target = (parent + "/" + name if parent else name)
            tkey = target.lower()
            if tkey != key and tkey in items:
                return Reply(409, error_body("nameAlreadyExists", "the target exists"))
            moved = {k: v for k, v in items.items() if k == key or k.startswith(key + "/")}
            for old in moved:
                del items[old]
            for old, value in moved.items():
                items[tkey + old[len(key):]] = value
            item["name"] = name
            key = tkey
        return Reply(200, item_json(drive, key, items[key]))

    def create(self, drive, parent, query, body):
        items = drive_items(drive)
        pkey = parent.lower()
        if pkey and (pkey not in items or not items[pkey]["folder"]):
            return Reply(404, error_body("itemNotFound", "no such parent"))
        request = json.loads(body or b"{}")
        name = request.get("name", "")
        if not name or "/" in name:
            return Reply(400, error_body("invalidRequest", "bad name"))
        key = (pkey + "/" + name.lower()) if pkey else name.lower()
        behaviour = query.get("@microsoft.graph.conflictBehavior", "fail")
        if key in items and behaviour == "fail":
            return Reply(409, error_body("nameAlreadyExists", "The specified item name already exists."))
        folder = "folder" in request
        item = make_item(name, folder)
        info = request.get("fileSystemInfo", {})
        if "lastModifiedDateTime" in info:
            item["mtime"] = parse_iso(info["lastModifiedDateTime"])
        if "createdDateTime" in info:
            item["ctime"] = parse_iso(info["createdDateTime"])
        if key in items:
            for other in [k for k in items if k.startswith(key + "/")]:
                del items[other]
        items[key] = item
        return Reply(201, item_json(drive, key, item))

    def download(self, ticket, query):
        found = DOWNLOADS.get(ticket)
        if found is None or not query.get("tempauth"):
            return Reply(401, error_body("unauthenticated", "download URL expired"))
        drive, key = found
        item = drive_items(drive).get(key)
        if item is None:
            return Reply(404, error_body("itemNotFound", "gone"))
        content = item["content"]
        range_text = self.headers.get("Range")
        if not range_text:
            return Reply(200, raw=bytes(content), headers={"Content-Type": "application/octet-stream"})
        first, _, last = range_text.replace("bytes=", "").partition("-")
        first = int(first)
        last = int(last) if last else len(content) - 1
        if first >= len(content):
            return Reply(416, error_body("invalidRange", "past the end"))
        last = min(last, len(content) - 1)
        return Reply(206, raw=bytes(content[first:last + 1]),
                     headers={"Content-Range": "bytes %d-%d/%d" % (first, last, len(content)),
                              "Content-Type": "application/octet-stream"})

    def upload(self, method, ticket, query, body):
        session = SESSIONS.get(ticket)
        if session is None or not query.get("tempauth"):
            return Reply(404, error_body("itemNotFound", "no such session"))
        if method == "DELETE":
            del SESSIONS[ticket]
            return Reply(204)
        if method == "GET":
            return Reply(200, {"expirationDateTime": iso(session["expires"]),
                               "nextExpectedRanges": ["%d-" % session["next"]]})
        if method != "PUT":
            return Reply(405, error_body("invalidRequest", "method"))
        range_text = self.headers.get("Content-Range", "")
        try:
            span, _, total = range_text.replace("bytes ", "").partition("/")
            first, _, last = span.partition("-")
            first, last, total = int(first), int(last), int(total)
        except ValueError:
            return Reply(400, error_body("invalidRequest", "bad Content-Range"))
        if first != session["next"] or last - first + 1 != len(body) or last >= total:
            return Reply(416, error_body("invalidRange", "expected %d-" % session["next"]))
        session["data"] += body
        session["next"] = last + 1
        if session["next"] < total:
            return Reply(202, {"expirationDateTime": iso(session["expires"]),
                               "nextExpectedRanges": ["%d-" % session["next"]]})
        drive, path = session["drive"], session["path"]
        del SESSIONS[ticket]
        ensure_parents(drive, path)
        key = path.lower()
        old = drive_items(drive).get(key)
        drive_items(drive)[key] = make_item(old["name"] if old else path.rsplit("/", 1)[-1], False,
                                            bytes(session["data"]))
        return Reply(201, item_json(drive, key, drive_items(drive)[key]))

    def monitor(self, ticket):
        state = MONITORS.get(ticket)
        if state is None:
            return Reply(404, error_body("itemNotFound", "no such copy"))
        statuses = state["statuses"]
        status = statuses[min(state["polls"], len(statuses) - 1)]
        state["polls"] += 1
        if status == "completed" and not state.get("done"):
            items = drive_items(state["drive"])
            source = items.get(state["source"])
            if source is not None:
                parent = state["parent"].strip("/")
                target = (parent + "/" + state["name"]) if parent else state["name"]
                copy = dict(source)
                copy["name"] = state["name"]
                copy["etag"] = secrets.token_hex(8)
                items[target.lower()] = copy
            state["done"] = True
        return Reply(200, {"status": status, "percentageComplete": 100.0 if status == "completed" else 42.5})


class SecureHandler(Handler):
    secure = True


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, value=None, raw=None):
        data = raw if raw is not None else json.dumps(value if value is not None else {}).encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        path, _, query = self.path.partition("?")
        args = decoded_query(query)
        with LOCK:
            if path == "/log":
                return self.reply(200, LOG)
            if path == "/store/get":
                item = drive_items(args.get("drive", "D1")).get(args.get("path", "").lower())
                if item is None:
                    return self.reply(404)
                return self.reply(200, raw=bytes(item["content"]))
            if path == "/store/list":
                listing = {}
                for key, item in drive_items(args.get("drive", "D1")).items():
                    listing[key] = {"name": item["name"], "folder": item["folder"],
                                    "size": len(item["content"]),
                                    "sha1": hashlib.sha1(item["content"]).hexdigest(),
                                    "mtime": item["mtime"], "ctime": item["ctime"]}
                return self.reply(200, listing)
            if path == "/sessions":
                return self.reply(200, {k: {"path": v["path"], "next": v["next"]} for k, v in SESSIONS.items()})
        self.reply(404)

    def do_DELETE(self):
        with LOCK:
            if self.path == "/log":
                LOG.clear()
                return self.reply(200)
            if self.path == "/faults":
                FAULTS.clear()
                return self.reply(200)
            if self.path == "/downloads":
                DOWNLOADS.clear()
                return self.reply(200)
            if self.path == "/tokens":
                TOKENS.clear()
                return self.reply(200)
        self.reply(404)

    def do_POST(self):
        path, _, query = self.path.partition("?")
        args = decoded_query(query)
        data = self.body()
        with LOCK:
            if path == "/config":
                CONFIG.update(json.loads(data))
                return self.reply(200, CONFIG)
            if path == "/fault":
                rule = json.loads(data)
                # "seconds": the rule holds for that long from now, however many it answers.
                if "seconds" in rule:
                    rule["until"] = time.time() + rule["seconds"]
                    rule.setdefault("count", -1)
                FAULTS.append(rule)
                return self.reply(200)
            if path == "/sites":
                SITES[:] = json.loads(data)
                return self.reply(200)
            if path == "/drives":
                DRIVES.clear()
                DRIVES.update(json.loads(data))
                return self.reply(200)
            if path == "/token":
                # A token of the double's own, for tests that skip the grant.
                token = args.get("token") or ("tok-" + secrets.token_urlsafe(24))
                TOKENS[token] = now() + int(args.get("lifetime", CONFIG["token_lifetime"]))
                return self.reply(200, {"access_token": token})
            if path == "/store/put":
                drive = args.get("drive", "D1")
                item_path = args["path"]
                ensure_parents(drive, item_path)
                kind = args.get("kind")
                item = make_item(item_path.rsplit("/", 1)[-1], kind == "folder", data,
                                 kind if kind == "package" else None)
                if "mtime" in args:
                    item["mtime"] = int(args["mtime"])
                drive_items(drive)[item_path.lower()] = item
                return self.reply(200)
            if path == "/store/bulk":
                # count empty files "<prefix><n>" (n from 0, five digits),
                # or folders with "kind=folder".
                drive = args.get("drive", "D1")
                prefix = args["prefix"]
                folder = args.get("kind") == "folder"
                ensure_parents(drive, prefix + "x")
                for n in range(int(args["count"])):
                    name = "%s%05d" % (prefix, n)
                    drive_items(drive)[name.lower()] = make_item(name.rsplit("/", 1)[-1], folder)
                return self.reply(200)
            if path == "/store/clear":
                STORE.clear()
                return self.reply(200)
        self.reply(404)


def serve(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return thread


def main():
    folder = sys.argv[1]
    FOLDER[0] = folder
    cert = key = None
    args = sys.argv[2:]
    while args:
        if args[0] == "--cert":
            cert = args[1]
        elif args[0] == "--key":
            key = args[1]
        args = args[2:]
    plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    control = ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
    ports = {"http": plain.server_address[1], "control": control.server_address[1], "https": 0}
    HOSTS["http"] = "http://127.0.0.1:%d" % ports["http"]
    secure = None
    if cert and key:
        secure = ThreadingHTTPServer(("127.0.0.1", 0), SecureHandler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        secure.socket = context.wrap_socket(secure.socket, server_side=True)
        ports["https"] = secure.server_address[1]
        HOSTS["https"] = "https://127.0.0.1:%d" % ports["https"]
    for server in (plain, control, secure):
        if server is not None:
            server.daemon_threads = True
            serve(server)
    temporary = os.path.join(folder, "ports.tmp")
    with open(temporary, "w") as out:
        json.dump(ports, out)
    os.rename(temporary, os.path.join(folder, "ports"))
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    stop.wait()


if __name__ == "__main__":
    main()
