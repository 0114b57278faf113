#!/usr/bin/env python3
"""A stand-in for the instance-metadata service (version 2 token exchange),
on 127.0.0.1, for the S3 credentials provider's tests.

    imds-double.py FOLDER

Writes its port to FOLDER/port once it listens. Serves:
  PUT /latest/api/token                          the session token; the
      request must carry X-aws-ec2-metadata-token-ttl-seconds (else 400)
  GET /latest/meta-data/iam/security-credentials/        the role name
  GET /latest/meta-data/iam/security-credentials/<role>  the role's keys
The GETs must carry X-aws-ec2-metadata-token with the token (else 401); a
role other than the one served is 404.

Every request is appended to FOLDER/requests as one JSON line:
{"method": ..., "path": ..., "headers": {name: value}}.

FOLDER/script.json, read at every request when present, scripts the answers
(every key optional):
  token_status, role_status, creds_status   HTTP statuses (default 200)
  token, role                               the texts served
  creds                                     the keys' body as it goes out
                                            (default: a good document that
                                            expires an hour from now)
  delay                                     seconds to wait before answering
"""

import datetime
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

folder = sys.argv[1]
lock = threading.Lock()
ROLE_PATH = "/latest/meta-data/iam/security-credentials/"


def script():
    try:
        with open(os.path.join(folder, "script.json")) as source:
            return json.load(source)
    except (OSError, ValueError):
        return {}


def good_keys():
    expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)
    return json.dumps({
        "Code": "Success",
        "Type": "AWS-HMAC",
        "AccessKeyId": "ASIAEXAMPLEKEYID",
        "SecretAccessKey": "double-secret-access-key",
        "Token": "double-session-token",
        "Expiration": expires.strftime("%Y-%m-%dT%H:%M:%SZ"),
    })


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        entry = {"method": self.command, "path": self.path,
                 "headers": {name: value for name, value in self.headers.items()}}
        with lock:
            with open(os.path.join(folder, "requests"), "a") as out:
                out.write(json.dumps(entry) + "\n")

    def answer(self, status, body):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length:
            self.rfile.read(length)

    def do_PUT(self):
        self.read_body()
        self.record()
        plan = script()
        time.sleep(plan.get("delay", 0))
        if self.path != "/latest/api/token":
            return self.answer(404, "not found")
        if "X-aws-ec2-metadata-token-ttl-seconds" not in self.headers:
            return self.answer(400, "missing ttl")
        status = plan.get("token_status", 200)
        self.answer(status, plan.get("token", "tok-1") if status == 200 else "refused")

    def do_GET(self):
        self.record()
        plan = script()
        time.sleep(plan.get("delay", 0))
        if self.headers.get("X-aws-ec2-metadata-token") != plan.get("token", "tok-1"):
            return self.answer(401, "no token")
        role = plan.get("role", "agent-role")
        if self.path == ROLE_PATH:
            status = plan.get("role_status", 200)
            return self.answer(status, role if status == 200 else "refused")
        if self.path == ROLE_PATH + role:
            status = plan.get("creds_status", 200)
            return self.answer(status, plan.get("creds", good_keys()) if status == 200 else "x")
        self.answer(404, "no such role")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(os.path.join(folder, "port.tmp"), "w") as out:
    out.write(str(server.server_address[1]))
os.replace(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
