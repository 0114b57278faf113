#!/usr/bin/env python3
"""What a folder kept in an S3 service holds, read by boto3 (the reference
client), for the built-agent tests of cloud folders.

  s3-objects.py [--gs] <endpoint url> <bucket> <prefix> list
      one line per object under <prefix>/, in key order:
      "<sha1> <mtime> ./<name>" for objects (the "mtime" metadata, else
      the object's Last-Modified, in whole seconds), "dir ./<name>/"
      for folder markers
  s3-objects.py [--gs] <endpoint url> <bucket> <prefix> sizes
      "<size> <etag>@<last modified> ./<name>" per object under <prefix>/
      but folder markers, from the listing alone (no object read)
  s3-objects.py <endpoint url> <bucket> <prefix> head <name>
      the object's user metadata as JSON
  s3-objects.py <endpoint url> <bucket> <prefix> uploads
      the multi-part uploads still open under <prefix>/, one key a line
  s3-objects.py <endpoint url> <bucket> <prefix> put <file> <name>
      the file as <prefix>/<name> (in 5 MiB parts from 5 MiB on)
  s3-objects.py <endpoint url> <bucket> <prefix> rm <name>...
      deletes each <prefix>/<name>
  s3-objects.py <endpoint url> <bucket> <prefix> rm-tree <name>
      deletes <prefix>/<name>, or the folder of that name with every
      object below it
  s3-objects.py <endpoint url> <bucket> <prefix> mv <name> <new name>
      renames as S3 clients do: <prefix>/<name>, or the folder of that name
      with every object below it, copied to the new name with its metadata,
      then deleted

The key pair is the emulator's own (S3RVER); with --gs the Cloud Storage
double's test pair (tools/gcs-double), its region, buckets addressed as
sub-domains and version 2 listings.

  s3-objects.py --serve
      the same commands, one a line of standard input as a JSON array of
      the arguments above; each answered with a line
      {"code": <exit code>, "stdout_base64": <base64 of what it printed>},
      its standard error going to the server's. A test that checks the
      service every second imports boto3 once instead of at every check.
"""
import base64
import contextlib
import functools
import hashlib
import io
import json
import sys
import traceback

import boto3
from boto3.s3.transfer import TransferConfig
from botocore.config import Config


def objects_below(client, bucket, start, gs):
    # Version 1 on S3: the emulator cannot page in version 2; the double
    # serves version 2 alone.
    items = []
    pages = client.get_paginator("list_objects_v2" if gs else "list_objects")
    for page in pages.paginate(Bucket=bucket, Prefix=start):
        items += page.get("Contents", [])
    return items


def keys_below(client, bucket, start, gs):
    return [item["Key"] for item in objects_below(client, bucket, start, gs)]


def named(client, bucket, key, gs):
    """The object key, or the keys of the folder of that name."""
    try:
        client.head_object(Bucket=bucket, Key=key)
        return [key]
    except client.exceptions.ClientError:
        pass
    keys = keys_below(client, bucket, key + "/", gs)
    if not keys:
        sys.exit("nothing named " + key)
    return keys


# One client an endpoint for the life of the process: the server's commands
# reuse it.
@functools.lru_cache(maxsize=None)
def client_of(url, gs):
    key_id, secret = ("GOOG1TESTID", "testsecret") if gs else ("S3RVER", "S3RVER")
    return boto3.client(
        "s3", endpoint_url=url, region_name="nowhere-1" if gs else "us-east-1",
        aws_access_key_id=key_id, aws_secret_access_key=secret,
        config=Config(s3={"addressing_style": "virtual" if gs else "path"},
                      signature_version="s3v4", retries={"max_attempts": 2}))


def main(arguments):
    gs = arguments[:1] == ["--gs"]
    if gs:
        arguments = arguments[1:]
    url, bucket, prefix, command = arguments[:4]
    client = client_of(url, gs)
    base = prefix.rstrip("/") + "/"
    if command == "put":
        parts = TransferConfig(multipart_threshold=5 << 20, multipart_chunksize=5 << 20)
        client.upload_file(arguments[4], bucket, base + arguments[5], Config=parts)
        return
    if command == "rm":
        for name in arguments[4:]:
            client.delete_object(Bucket=bucket, Key=base + name)
        return
    if command == "rm-tree":
        for key in named(client, bucket, base + arguments[4], gs):
            client.delete_object(Bucket=bucket, Key=key)
        return
    if command == "mv":
        source, target = base + arguments[4], base + arguments[5]
        for key in named(client, bucket, source, gs):
            client.copy_object(Bucket=bucket, Key=target + key[len(source):],
                               CopySource={"Bucket": bucket, "Key": key},
                               MetadataDirective="COPY")
            client.delete_object(Bucket=bucket, Key=key)
        return
    if command == "head":
        reply = client.head_object(Bucket=bucket, Key=base + arguments[4])
        print(json.dumps(reply.get("Metadata", {}), sort_keys=True))
        return
    if command == "uploads":
        reply = client.list_multipart_uploads(Bucket=bucket, Prefix=base)
        for upload in reply.get("Uploads", []):
            print(upload["Key"])
        return
    if command == "sizes":
        for item in objects_below(client, bucket, base, gs):
            name = item["Key"][len(base):]
            if name and not name.endswith("/"):
                version = item["ETag"].strip('"') + "@" + item["LastModified"].isoformat()
                print(f"{item['Size']} {version} ./{name}")
        return
    lines = []
    for key in keys_below(client, bucket, base, gs):
        name = key[len(base):]
        if not name:
            continue
        if name.endswith("/"):
            lines.append("dir ./" + name)
            continue
        got = client.get_object(Bucket=bucket, Key=key)
        digest = hashlib.sha1()
        for chunk in iter(lambda: got["Body"].read(1 << 20), b""):
            digest.update(chunk)
        # The file's time the agent keeps in metadata, else the store's
        # own, in whole seconds either way.
        mtime = got.get("Metadata", {}).get("mtime") or int(got["LastModified"].timestamp())
        lines.append(f"{digest.hexdigest()} {mtime} ./{name}")
    sys.stdout.write("".join(line + "\n" for line in lines))


def exit_status(code):
    """The status the interpreter exits with for SystemExit(code)."""
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF
    print(code, file=sys.stderr)
    return 1


def serve():
    answers = sys.stdout
    # Arguments decoded as the interpreter decodes its command line.
    for line in sys.stdin.buffer:
        printed = io.StringIO()
        try:
            with contextlib.redirect_stdout(printed):
                main(json.loads(line.decode("utf-8", "surrogateescape")))
            code = 0
        except SystemExit as stop:
            code = exit_status(stop.code)
        except Exception:  # what the interpreter would print before exiting 1
            traceback.print_exc()
            code = 1
        data = printed.getvalue().encode(answers.encoding, answers.errors)
        answers.write(json.dumps({"code": code,
                                  "stdout_base64": base64.b64encode(data).decode("ascii")}) + "\n")
        answers.flush()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve()
    else:
        main(sys.argv[1:])
