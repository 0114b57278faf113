#!/usr/bin/env python3
"""What an independent S3-dialect client makes of a tree on the double.

    boto3-tree.py ENDPOINT_URL PREFIX FOLDER UPLOAD

boto3 (region "nowhere-1", virtual addressing, the tests' key pair, 5 MiB
parts) downloads every object of bucket "bkt" below PREFIX into FOLDER (the
key's rest as the path; "key/" markers make folders), prints
"meta KEY NAME=VALUE ..." for each object's metadata, then uploads the file
UPLOAD as "boto3/up load.bin". Prints "done" at the end.
"""
import os
import sys

import boto3
from boto3.s3.transfer import TransferConfig
from botocore.config import Config

url, prefix, folder, upload = sys.argv[1:5]
s3 = boto3.client("s3", endpoint_url=url, region_name="nowhere-1",
                  aws_access_key_id="GOOG1TESTID", aws_secret_access_key="testsecret",
                  config=Config(s3={"addressing_style": "virtual"}, signature_version="s3v4"))
parts = TransferConfig(multipart_threshold=5 * 1024 * 1024, multipart_chunksize=5 * 1024 * 1024)

pages = s3.get_paginator("list_objects_v2").paginate(Bucket="bkt", Prefix=prefix + "/")
for page in pages:
    for item in page.get("Contents", []):
        key = item["Key"]
        rest = key[len(prefix) + 1:]
        target = os.path.join(folder, rest)
        if key.endswith("/"):
            os.makedirs(target, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(target) or folder, exist_ok=True)
            s3.download_file("bkt", key, target, Config=parts)
        metadata = s3.head_object(Bucket="bkt", Key=key)["Metadata"]
        print("meta", key, " ".join("%s=%s" % pair for pair in sorted(metadata.items())))
s3.upload_file(upload, "bkt", "boto3/up load.bin", Config=parts)
print("done")
