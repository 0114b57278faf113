#!/usr/bin/env python3
"""One long-running boto3 client of an S3 service (the emulator's key pair,
path style) that tells when a tree stands complete in it, for
bench/cloud-folder-vs-rclone.

    s3-complete.py <endpoint url>

Reads commands from standard input, one a line, and answers each with one
line on standard output:
  bucket <name>                    makes the bucket: "ok"
  wait <bucket> <prefix> <file> <seconds> <interval>
                                   <file> holds a JSON object of names and
                                   sizes; the prefix is listed, then again
                                   every <interval> seconds, until each name
                                   is an object of its size and no key
                                   outside <prefix>/.sync/ holds ".!sync":
                                   "complete <t> <n>", t the first such
                                   listing's time.monotonic() (the machine's
                                   monotonic clock, which the caller shares)
                                   and n the listings made, or "timeout"
  sums <bucket> <prefix>           a JSON object of each object's name and
                                   the SHA-1 of what a GET of it reads,
                                   objects under ".sync/" and folder markers
                                   aside
  drop <bucket>                    deletes every object and the bucket: "ok"
"""
import hashlib
import json
import sys
import time

import boto3
from botocore.config import Config


def objects(client, bucket, prefix):
    """Every key below prefix/ with its size."""
    found = {}
    for page in client.get_paginator("list_objects").paginate(Bucket=bucket, Prefix=prefix):
        for item in page.get("Contents", []):
            found[item["Key"]] = item["Size"]
    return found


def wait(client, bucket, prefix, manifest, seconds, interval):
    with open(manifest) as source:
        expected = {prefix + "/" + name: size for name, size in json.load(source).items()}
    # The agent's own folder (its archive, its downloads' working folder)
    # is not part of the tree.
    own = prefix + "/.sync/"
    end = time.monotonic() + seconds
    listings = 0
    while time.monotonic() < end:
        listed_at = time.monotonic()
        found = objects(client, bucket, prefix + "/")
        listings += 1
        if all(found.get(key) == size for key, size in expected.items()) and \
                not any(".!sync" in key for key in found if not key.startswith(own)):
            return "complete %.6f %d" % (listed_at, listings)
        time.sleep(max(0.0, interval - (time.monotonic() - listed_at)))
    return "timeout"


def sums(client, bucket, prefix):
    result = {}
    base = prefix + "/"
    for key in objects(client, bucket, base):
        name = key[len(base):]
        if not name or name.endswith("/") or name.startswith(".sync/"):
            continue
        digest = hashlib.sha1()
        body = client.get_object(Bucket=bucket, Key=key)["Body"]
        for chunk in iter(lambda: body.read(1 << 20), b""):
            digest.update(chunk)
        result[name] = digest.hexdigest()
    return json.dumps(result, sort_keys=True)


def drop(client, bucket):
    keys = list(objects(client, bucket, ""))
    for start in range(0, len(keys), 1000):
        client.delete_objects(Bucket=bucket, Delete={
            "Objects": [{"Key": key} for key in keys[start:start + 1000]], "Quiet": True})
    client.delete_bucket(Bucket=bucket)
    return "ok"


def main():
    client = boto3.client(
        "s3", endpoint_url=sys.argv[1], region_name="us-east-1",
        aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER",
        config=Config(s3={"addressing_style": "path"}, max_pool_connections=4))
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "bucket":
            client.create_bucket(Bucket=words[1])
            answer = "ok"
        elif words[0] == "wait":
            answer = wait(client, words[1], words[2], words[3], float(words[4]),
                          float(words[5]))
        elif words[0] == "sums":
            answer = sums(client, words[1], words[2])
        elif words[0] == "drop":
            answer = drop(client, words[1])
        else:
            answer = "unknown"
        sys.stdout.write(answer + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
