#!/usr/bin/env python3
"""The update service's double for the agent's tests, on loopback only.

    test-update-server.py <requests file> <answer file> [port]

Writes the port it listens on as the first line of its standard output,
then appends each request line it receives ("GET /cfu.php?... HTTP/1.1")
to the requests file, and answers every GET with 200 and the answer file's
bytes (a bencoded dictionary the test wrote), read anew for each request.
Each connection is closed after its answer, as the agent expects of it.
"""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(self.server.requests_path, "a", encoding="utf-8") as log:
            log.write(self.requestline + "\n")
        with open(self.server.answer_path, "rb") as answer:
            body = answer.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def log_message(self, *args):
        pass


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.requests_path = sys.argv[1]
    server.answer_path = sys.argv[2]
    print(server.server_address[1], flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
