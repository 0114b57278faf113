#!/usr/bin/env python3
"""Checks the Cloud Storage double with an independent S3-dialect client.

    boto3-check.py ENDPOINT_URL WORK_FOLDER

boto3 (region "nowhere-1", virtual addressing, the tests' key pair) writes,
reads, lists, copies and uploads in parts on bucket "bkt"; every line it
prints is one result the test compares. Leaves "from-boto3" (a 12 MiB object
in 5 MiB parts) and "small" with metadata mode=33188 for the agent to read.
"""
import hashlib
import os
import sys

import boto3
from boto3.s3.transfer import TransferConfig
from botocore.config import Config

url, folder = sys.argv[1], sys.argv[2]
s3 = boto3.client("s3", endpoint_url=url, region_name="nowhere-1",
                  aws_access_key_id="GOOG1TESTID", aws_secret_access_key="testsecret",
                  config=Config(s3={"addressing_style": "virtual"}, signature_version="s3v4"))
parts = TransferConfig(multipart_threshold=5 * 1024 * 1024, multipart_chunksize=5 * 1024 * 1024)

s3.put_object(Bucket="bkt", Key="small", Body=b"hello", Metadata={"mode": "33188"})
head = s3.head_object(Bucket="bkt", Key="small")
print("head", head["ContentLength"], head["Metadata"].get("mode"))
print("range", s3.get_object(Bucket="bkt", Key="small", Range="bytes=1-2")["Body"].read().decode())
data = bytes(range(256)) * (12 * 4096)
source = os.path.join(folder, "upload")
with open(source, "wb") as out:
    out.write(data)
s3.upload_file(source, "bkt", "from-boto3", Config=parts)
back = os.path.join(folder, "download")
s3.download_file("bkt", "from-boto3", back, Config=parts)
with open(back, "rb") as got:
    print("round trip", "equal" if got.read() == data else "differs")
print("sha256", hashlib.sha256(data).hexdigest())
s3.copy_object(Bucket="bkt", Key="copied", CopySource={"Bucket": "bkt", "Key": "small"})
print("copy", s3.get_object(Bucket="bkt", Key="copied")["Body"].read().decode())
listed = s3.list_objects_v2(Bucket="bkt", Delimiter="/", MaxKeys=2)
print("page", listed["IsTruncated"], len(listed.get("Contents", [])))
rest = s3.list_objects_v2(Bucket="bkt", Delimiter="/", ContinuationToken=listed["NextContinuationToken"])
print("rest", rest["IsTruncated"], [item["Key"] for item in rest.get("Contents", [])])
print("buckets", [bucket["Name"] for bucket in s3.list_buckets()["Buckets"]])
