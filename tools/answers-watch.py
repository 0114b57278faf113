#!/usr/bin/env python3
"""Reads what a user reads of agents' folders, every interval, beside the
bytes on their disks, one line a sample, until it is ended.

    tools/answers-watch.py <out> <interval> <name>=<api>,<token>,<folder> ...

<api> is "http://127.0.0.1:<port>", <token> the REST v3 token. Each line is
"key=value" words: t (monotonic seconds), who, the first REST v3 runs
record's size_total, size_completed, files_total, files_completed,
down_speed, up_speed, eta and status, get_folders' idle, status,
down_diff and warning types, get_folder_peers' largest download and upload, disk (bytes
of the folder's files outside ".sync", downloads under way left out) and
files. Spaces in texts become
"_"; a value that could not be read is "-".
"""

import json
import os
import sys
import time
import urllib.request


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as reply:
            return json.loads(reply.read())
    except Exception:
        return None


def word(value):
    if value is None:
        return "-"
    if isinstance(value, bool):
        return "1" if value else "0"
    return str(value).replace(" ", "_")


def on_disk(folder):
    size = files = 0
    for top, dirs, names in os.walk(folder):
        if top == folder and ".sync" in dirs:
            dirs.remove(".sync")
        for name in names:
            if name.endswith(".!sync"):
                continue
            try:
                info = os.lstat(os.path.join(top, name))
            except OSError:
                continue
            size += info.st_size
            files += 1
    return size, files


def sample(name, api, token, folder):
    fields = {"who": name}
    runs = fetch(api + "/api/v3/runs?token=" + token)
    record = runs[0] if isinstance(runs, list) and runs else {}
    for key in ("size_total", "size_completed", "files_total", "files_completed",
                "down_speed", "up_speed", "eta", "status"):
        fields[key] = record.get(key)
    folders = fetch(api + "/api?method=get_folders&token=" + token)
    entry = folders[0] if isinstance(folders, list) and folders else {}
    fields["idle"] = entry.get("idle")
    fields["fstatus"] = entry.get("status")
    fields["down_diff"] = entry.get("down_diff")
    warnings = entry.get("warnings") or []
    fields["warnings"] = ",".join(str(w.get("warning_type")) for w in warnings) or "none"
    peers = None
    if entry.get("id") is not None:
        peers = fetch(api + "/api?method=get_folder_peers&id=%s&token=%s" % (entry["id"], token))
    if isinstance(peers, list):
        fields["download"] = max([p.get("download", 0) for p in peers] or [0])
        fields["upload"] = max([p.get("upload", 0) for p in peers] or [0])
    fields["disk"], fields["files"] = on_disk(folder)
    return fields


def main():
    out, interval = sys.argv[1], float(sys.argv[2])
    watches = []
    for argument in sys.argv[3:]:
        name, rest = argument.split("=", 1)
        api, token, folder = rest.split(",", 2)
        watches.append((name, api, token, folder))
    with open(out, "a", buffering=1) as lines:
        while True:
            started = time.monotonic()
            for watch in watches:
                fields = sample(*watch)
                fields["t"] = "%.3f" % time.monotonic()
                lines.write(" ".join("%s=%s" % (k, word(v)) for k, v in fields.items()) + "\n")
            time.sleep(max(0.0, interval - (time.monotonic() - started)))


if __name__ == "__main__":
    main()
