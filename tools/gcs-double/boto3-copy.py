#!/usr/bin/env python3
"""The reference side of bench/gcs-vs-boto3: a tree up to the double and back
with boto3, an independent S3-dialect client.

    boto3-copy.py ENDPOINT_URL FROM PREFIX BACK

Every file of FROM goes up as "PREFIX/<name>" with upload_file, then comes
back into BACK with download_file, both in 5 MiB parts (boto3's own threads
within a file), one file after another as qm-cloud-copy takes them on a
storage with multipart uploads. Prints
"step upload <seconds>" and "step download <seconds>"; then deletes the
objects.
"""
import os
import sys
import time

import boto3
from boto3.s3.transfer import TransferConfig
from botocore.config import Config

url, source, prefix, back = sys.argv[1:5]
s3 = boto3.client("s3", endpoint_url=url, region_name="nowhere-1",
                  aws_access_key_id="GOOG1TESTID", aws_secret_access_key="testsecret",
                  config=Config(s3={"addressing_style": "virtual"}, signature_version="s3v4",
                                max_pool_connections=50))
parts = TransferConfig(multipart_threshold=5 * 1024 * 1024, multipart_chunksize=5 * 1024 * 1024)
names = sorted(os.listdir(source))


def up(name):
    s3.upload_file(os.path.join(source, name), "bkt", prefix + "/" + name, Config=parts)


def down(name):
    s3.download_file("bkt", prefix + "/" + name, os.path.join(back, name), Config=parts)


os.makedirs(back, exist_ok=True)
start = time.monotonic()
for name in names:
    up(name)
middle = time.monotonic()
for name in names:
    down(name)
end = time.monotonic()
print("step upload %.3f" % (middle - start))
print("step download %.3f" % (end - middle))
for name in names:
    s3.delete_object(Bucket="bkt", Key=prefix + "/" + name)
