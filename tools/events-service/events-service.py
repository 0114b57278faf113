#!/usr/bin/env python3
"""A stand-in for the management console's events service, for tests.

It serves HTTPS on 127.0.0.1 with the given certificate, records every
request (method, path, content type, body as text, and its exact bytes as
"body_b64") as one JSON line, and answers each POST from a script: a JSON list of answers used in turn, the last one
repeated. An answer is an object:
  {"echo": true, ...extra}   status 200, {"id": <id of the last event>, ...extra}
  {"id": N, ...}             status 200 and that object
  {"status": 503}            that status and an empty body
  {"raw": "text"}            status 200 and that body as it stands
A GET (an upload's ping) is recorded and answered 200 with "{}".
The port it listens on is written to --port-file once it is ready.
"""

import argparse
import base64
import http.server
import json
import os
import ssl
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--script", default='[{"echo": true}]')
    parser.add_argument("--port", type=int, default=0,
                        help="the port to listen on (a restarted service keeps its port)")
    args = parser.parse_args()
    script = json.loads(args.script)
    lock = threading.Lock()
    state = {"turn": 0}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def record(self, raw):
            with open(args.record, "a") as record:
                record.write(json.dumps({
                    "method": self.command,
                    "path": self.path,
                    "content_type": self.headers.get("Content-Type"),
                    "body": raw.decode("utf-8", "replace"),
                    "body_b64": base64.b64encode(raw).decode("ascii"),
                }) + "\n")

        def answer(self, status, text):
            data = text.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            with lock:
                self.record(b"")
            self.answer(200, "{}")

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length)
            body = raw.decode("utf-8", "replace")
            with lock:
                answer = script[min(state["turn"], len(script) - 1)]
                state["turn"] += 1
                self.record(raw)
            status = answer.get("status", 200)
            if "raw" in answer:
                text = answer["raw"]
            elif status != 200:
                text = ""
            elif answer.get("echo"):
                reply = {key: value for key, value in answer.items() if key != "echo"}
                try:
                    events = json.loads(body).get("events", [])
                except ValueError:
                    events = []
                reply = dict({"id": events[-1]["id"] if events else 0}, **reply)
                text = json.dumps(reply)
            else:
                text = json.dumps(answer)
            self.answer(status, text)

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as port_file:
        port_file.write(str(server.server_address[1]))
    os.replace(temporary, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
