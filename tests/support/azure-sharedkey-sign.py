#!/usr/bin/env python3
"""Shared Key signing of the Azure storage services (service version
2009-09-19 and later), from the published rules, as a reference for the
agent's signing tests.

Reads a JSON list of requests from the file named by its argument, each
{"method", "path" (the URL path as sent), "query": [[name, value], ...] (as
sent, encoded), "headers": [[name, value], ...], "body_length", "account",
"key" (Base64)}, and writes one line per request: the Authorization value,
a tab and the string to sign in Base64.
"""
import base64
import hashlib
import hmac
import json
import sys
import urllib.parse

STANDARD = ["content-encoding", "content-language", "content-length", "content-md5",
            "content-type", "date", "if-modified-since", "if-match", "if-none-match",
            "if-unmodified-since", "range"]


def string_to_sign(request):
    headers = {}
    for name, value in request["headers"]:
        headers[name.lower()] = value
    lines = [request["method"]]
    for name in STANDARD:
        value = headers.get(name, "")
        # Since 2015-02-21 a zero length is signed as empty.
        if name == "content-length" and (value == "0" or request["body_length"] == 0):
            value = ""
        lines.append(value)
    ms = sorted((name, value) for name, value in headers.items() if name.startswith("x-ms-"))
    canonical_headers = "".join(f"{name}:{value}\n" for name, value in ms)
    resource = "/" + request["account"] + request["path"]
    query = {}
    for name, value in request["query"]:
        query[urllib.parse.unquote(name.lower())] = urllib.parse.unquote(value)
    for name in sorted(query, key=lambda n: n.encode()):
        resource += f"\n{name}:{query[name]}"
    return "\n".join(lines) + "\n" + canonical_headers + resource


def main():
    with open(sys.argv[1], encoding="utf-8") as requests:
        listed = json.load(requests)
    for request in listed:
        to_sign = string_to_sign(request)
        key = base64.b64decode(request["key"])
        digest = hmac.new(key, to_sign.encode(), hashlib.sha256).digest()
        signature = base64.b64encode(digest).decode()
        encoded = base64.b64encode(to_sign.encode()).decode()
        print(f"SharedKey {request['account']}:{signature}\t{encoded}")


if __name__ == "__main__":
    main()
