#!/usr/bin/env python3
"""A stand-in for the management console's events service, for tests.

It serves HTTPS on 127.0.0.1 with the given certificate, records every
request (method, path, content type, body) as one JSON line, and answers each
POST from a script: a JSON list of answers used in turn, the last one
repeated. An answer is an object:
  {"echo": true, ...extra}   status 200, {"id": <id of the last event>, ...extra}
  {"id": N, ...}             status 200 and that object
  {"status": 503}            that status and an empty body
  {"raw": "text"}            status 200 and that body as it stands
The port it listens on is written to --port-file once it is ready.
"""

import argparse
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

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            with lock:
                answer = script[min(state["turn"], len(script) - 1)]
                state["turn"] += 1
                with open(args.record, "a") as record:
                    record.write(json.dumps({
                        "method": self.command,
                        "path": self.path,
                        "content_type": self.headers.get("Content-Type"),
                        "body": body,
                    }) + "\n")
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
            data = text.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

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
