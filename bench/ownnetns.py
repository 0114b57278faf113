"""The network namespace of a benchmark that starts the agent or a tool of it
(the scripts' side of tests/support/OwnNetNamespace.h): a default agent probes
its gateway (UPnP, NAT-PMP) and pings the LAN once its network starts, so the
script runs in a namespace of its own with only loopback up, never in the
machine's."""

import os
import subprocess
import sys

MARK = "QM_BENCH_NETNS"


def enter():
    """Runs this script again inside `unshare --net` (in a user namespace
    when plain unshare is refused) and brings loopback up there; returns
    inside it, and ends the script when no namespace can be made."""
    # unshare execs the script in this same process: the mark names its pid,
    # so a script that another one starts is not taken for the one inside.
    if os.environ.get(MARK) == str(os.getpid()):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    environment = dict(os.environ, **{MARK: str(os.getpid())})
    for command in (["unshare", "--net"], ["unshare", "--user", "--map-root-user", "--net"]):
        if subprocess.run(command + ["true"], capture_output=True).returncode == 0:
            os.execvpe(command[0], command + ["--", sys.executable] + sys.argv, environment)
    sys.exit("no network namespace can be made here")
