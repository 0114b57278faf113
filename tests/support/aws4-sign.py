#!/usr/bin/env python3
"""AWS Signature Version 4 for S3, from the published rules, as a reference
for the agent's signing tests.

Reads a JSON list of requests from the file named by its argument, each
{"method", "path", "query": [[name, value], ...], "headers": [[name, value], ...],
 "payload_hash", "timestamp", "region", "secret"}, and writes one line per
request: the hexadecimal signature.
"""
import hashlib
import hmac
import json
import sys


def sign(request):
    query = {}
    for name, value in request["query"]:
        query[name] = value
    canonical_query = "&".join(f"{name}={query[name]}" for name in sorted(query, key=lambda n: n.encode()))
    headers = {}
    for name, value in request["headers"]:
        headers[name.lower()] = value
    names = sorted(headers, key=lambda n: n.encode())
    canonical_headers = "".join(f"{name}:{headers[name]}\n" for name in names)
    signed = ";".join(names)
    canonical = "\n".join([request["method"], request["path"], canonical_query,
                           canonical_headers, signed, request["payload_hash"]])
    date = request["timestamp"][:8]
    region = request["region"]
    to_sign = "\n".join(["AWS4-HMAC-SHA256", request["timestamp"],
                         f"{date}/{region}/s3/aws4_request",
                         hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + request["secret"]).encode()
    for part in (date, region, "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


def main():
    with open(sys.argv[1], encoding="utf-8") as requests:
        listed = json.load(requests)
    for request in listed:
        print(sign(request))


if __name__ == "__main__":
    main()
