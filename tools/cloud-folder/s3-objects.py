#!/usr/bin/env python3
"""What a folder kept in an S3 service holds, read by boto3 (the reference
client), for the built-agent tests of cloud folders.

  s3-objects.py <endpoint url> <bucket> <prefix> list
      one line per object under <prefix>/, in key order:
      "<sha1> <mtime metadata or -> ./<name>" for objects, "dir ./<name>/"
      for folder markers
  s3-objects.py <endpoint url> <bucket> <prefix> head <name>
      the object's user metadata as JSON
  s3-objects.py <endpoint url> <bucket> <prefix> uploads
      the multi-part uploads still open under <prefix>/, one key a line

The key pair is the emulator's own (S3RVER).
"""
import hashlib
import json
import sys

import boto3
from botocore.config import Config


def main():
    url, bucket, prefix, command = sys.argv[1:5]
    client = boto3.client(
        "s3", endpoint_url=url, region_name="us-east-1",
        aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER",
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 2}))
    base = prefix.rstrip("/") + "/"
    if command == "head":
        reply = client.head_object(Bucket=bucket, Key=base + sys.argv[5])
        print(json.dumps(reply.get("Metadata", {}), sort_keys=True))
        return
    if command == "uploads":
        reply = client.list_multipart_uploads(Bucket=bucket, Prefix=base)
        for upload in reply.get("Uploads", []):
            print(upload["Key"])
        return
    lines = []
    # Version 1: the emulator cannot page in version 2.
    for page in client.get_paginator("list_objects").paginate(Bucket=bucket, Prefix=base):
        for item in page.get("Contents", []):
            name = item["Key"][len(base):]
            if not name:
                continue
            if name.endswith("/"):
                lines.append("dir ./" + name)
                continue
            got = client.get_object(Bucket=bucket, Key=item["Key"])
            digest = hashlib.sha1()
            for chunk in iter(lambda: got["Body"].read(1 << 20), b""):
                digest.update(chunk)
            mtime = got.get("Metadata", {}).get("mtime", "-")
            lines.append(f"{digest.hexdigest()} {mtime} ./{name}")
    sys.stdout.write("".join(line + "\n" for line in lines))


if __name__ == "__main__":
    main()
