"""The test link of the link benchmarks (the scripts' side of the tests'
NetTopology link): two hosts in network namespaces of their own joined by a
bridge in a third, the sender's wire through a wirefilter (by default 25 ms
each way at 100 Mbit/s with a 625,000-byte queue), loss on arrival at each
host and byte counters by nftables; and a shaped link (ShapedLink): two hosts
on one veth pair, each one's egress under tbf at 1 Gbit/s with a switch port's
512 KiB queue. As root."""

import os
import re
import shutil
import signal
import subprocess
import time

WIRE = ["-d", "25", "-b", "12500000", "-c", "625000"]
# The wire's rate in bits per second.
LINK_BITS_PER_SECOND = 100e6


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def running(pid):
    """The process lives (a zombie, which an init that reaps nothing keeps,
    has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class TestLink:
    """The segment's namespace with its bridge, the two hosts joined to it by
    veth pairs, and the sender's wire through the wirefilter; everything it
    starts is ended by pid and its namespaces deleted by close()."""

    def __init__(self, wire=None):
        self.wire = wire or WIRE
        prefix = "qmbench%d-" % os.getpid()
        self.segment = prefix + "net"
        # Each host's namespace; its port on the segment's bridge has the short name.
        self.ports = {"sender": "snd", "receiver": "rcv"}
        self.hosts = {host: prefix + port for host, port in self.ports.items()}
        self.address = {"sender": "10.0.1.10", "receiver": "10.0.1.11"}
        self.made = []
        self.switch_pid = 0
        self.filter = None
        self.filter_log = ""
        self.folder = "/tmp/" + prefix + "vde"
        self.counting = set()  # hosts with the counting chain

    def inside(self, host, command):
        return ["ip", "netns", "exec", self.hosts.get(host, host)] + command

    def add_namespace(self, name):
        run(["ip", "netns", "add", name])
        self.made.append(name)
        run(["ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"])

    def build(self):
        seg = self.segment
        self.add_namespace(seg)
        run(self.inside(seg, ["ip", "link", "add", "br0", "type", "bridge"]))
        run(self.inside(seg, ["ip", "link", "set", "br0", "up"]))
        for host, name in self.hosts.items():
            self.add_namespace(name)
            run(["ip", "link", "add", "eth0", "netns", name, "type", "veth", "peer", "name",
                 self.ports[host], "netns", seg])
            run(self.inside(seg, ["ip", "link", "set", "dev", self.ports[host], "master", "br0",
                                  "up"]))
            run(self.inside(host, ["ip", "addr", "add", self.address[host] + "/24", "dev",
                                   "eth0"]))
            run(self.inside(host, ["ip", "link", "set", "eth0", "up"]))
        # The sender's port on a bridge of its own with tap a; tap b on br0; a
        # hub on tap a plugged to tap b through the wirefilter.
        for step in (["ip", "link", "add", "dsnd", "type", "bridge"],
                     ["ip", "link", "set", "dev", "snd", "nomaster"],
                     ["ip", "link", "set", "dev", "snd", "master", "dsnd"],
                     ["ip", "tuntap", "add", "dev", "tasnd", "mode", "tap"],
                     ["ip", "tuntap", "add", "dev", "tbsnd", "mode", "tap"],
                     ["ip", "link", "set", "dev", "tasnd", "master", "dsnd", "up"],
                     ["ip", "link", "set", "dev", "tbsnd", "master", "br0", "up"],
                     ["ip", "link", "set", "dev", "dsnd", "up"]):
            run(self.inside(seg, step))
        pidfile = self.folder + ".pid"
        run(self.inside(seg, ["vde_switch", "--daemon", "--hub", "--tap", "tasnd", "--sock",
                              self.folder, "--pidfile", pidfile]))
        # The switch makes its pid file before it writes the number in it.
        def switch_pid():
            try:
                with open(pidfile) as file:
                    text = file.read().strip()
            except FileNotFoundError:
                return None
            return int(text) if text.isdigit() else None

        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not (
                switch_pid() is not None and os.path.exists(self.folder + "/ctl")):
            time.sleep(0.05)
        self.switch_pid = switch_pid()
        if self.switch_pid is None:
            raise RuntimeError("vde_switch wrote no pid to " + pidfile)
        # wirefilter ends when its standard input does; it leads a session of
        # its own, ended as a group. It says "starting" once it carries.
        self.filter_log = self.folder + ".log"
        with open(self.filter_log, "wb") as log:
            self.filter = subprocess.Popen(
                self.inside(seg, ["sh", "-c", "sleep infinity | exec wirefilter -v %s:tap://tbsnd "
                                  "%s" % (self.folder, " ".join(self.wire))]),
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(self.filter_log) as log:
                if "starting" in log.read():
                    return
            time.sleep(0.05)
        raise RuntimeError("the wirefilter did not start")

    def set_loss(self, percent):
        """percent of the TCP and UDP packets dropped on arrival at each host."""
        for host in self.hosts:
            subprocess.run(self.inside(host, ["nft", "delete", "table", "inet", "qmbench"]),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if percent == 0:
                continue
            run(self.inside(host, ["nft", "add", "table", "inet", "qmbench"]))
            run(self.inside(host, ["nft", "add chain inet qmbench loss { type filter hook input "
                                   "priority -10; policy accept; }"]))
            run(self.inside(host, ["nft", "add rule inet qmbench loss meta l4proto { tcp, udp } "
                                   "numgen random mod 100 < %d drop" % percent]))

    def count(self, host, counter, match):
        """Counts what match selects on arrival at the host (after the loss
        rules) into the named counter."""
        if host not in self.counting:
            run(self.inside(host, ["nft", "add", "table", "inet", "qmcount"]))
            run(self.inside(host, ["nft", "add chain inet qmcount input { type filter hook input "
                                   "priority 0; policy accept; }"]))
            self.counting.add(host)
        run(self.inside(host, ["nft", "add", "counter", "inet", "qmcount", counter]))
        run(self.inside(host, ["nft", "add rule inet qmcount input %s counter name %s"
                               % (match, counter)]))

    def count_sent(self, counter, ports):
        """Counts the TCP and UDP packets either host sends from or to one of
        the ports into the named counter of each host (before any loss on
        arrival, so that a resent packet counts each time)."""
        listed = "{ " + ", ".join(str(port) for port in ports) + " }"
        for host in self.hosts:
            if host + ":out" not in self.counting:
                run(self.inside(host, ["nft", "add", "table", "inet", "qmcount"]))
                run(self.inside(host, ["nft", "add chain inet qmcount output { type filter hook "
                                       "output priority 0; policy accept; }"]))
                self.counting.add(host + ":out")
            run(self.inside(host, ["nft", "add", "counter", "inet", "qmcount", counter]))
            # A packet between two counted ports is counted once.
            run(self.inside(host, ["nft", "add rule inet qmcount output meta l4proto { tcp, udp } "
                                   "th sport %s counter name %s accept" % (listed, counter)]))
            run(self.inside(host, ["nft", "add rule inet qmcount output meta l4proto { tcp, udp } "
                                   "th dport %s counter name %s" % (listed, counter)]))

    def sent_bytes(self, counter):
        """The bytes (IP packets whole) both hosts sent that count_sent's
        counter selected."""
        return sum(self.counted_bytes(host, counter) for host in self.hosts)

    def counted_bytes(self, host, counter):
        """The bytes (IP packets whole) the counter has seen."""
        out = subprocess.run(self.inside(host, ["nft", "list", "counter", "inet", "qmcount",
                                                counter]),
                             check=True, capture_output=True, text=True).stdout
        words = out.split()
        return int(words[words.index("bytes") + 1])

    def close(self):
        if self.filter is not None:
            try:
                os.killpg(self.filter.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.filter.wait(timeout=30)
        if self.switch_pid:
            try:
                os.kill(self.switch_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            # The daemon is no child of ours: its end is awaited by its pid,
            # since it removes its own files as it goes.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and running(self.switch_pid):
                time.sleep(0.05)
        for name in reversed(self.made):
            subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.folder, ignore_errors=True)
        for leftover in (self.folder + ".pid", self.filter_log):
            try:
                if leftover:
                    os.remove(leftover)
            except FileNotFoundError:
                pass




# A switch port's shallow buffer: 1 Gbit/s with a 512 KiB queue.
SHAPE = ["rate", "1gbit", "burst", "32kb", "limit", "512kb"]


class ShapedLink(TestLink):
    """Two hosts in network namespaces of their own joined by one veth pair
    (MTU 1500, no added delay), each host's egress under tbf (SHAPE unless
    told), with the same byte counters as TestLink; close() deletes the
    namespaces."""

    def __init__(self, shape=None):
        super().__init__()
        self.shape = shape or SHAPE

    def build(self):
        for name in self.hosts.values():
            self.add_namespace(name)
        run(["ip", "link", "add", "eth0", "netns", self.hosts["sender"], "mtu", "1500", "type",
             "veth", "peer", "name", "eth0", "netns", self.hosts["receiver"], "mtu", "1500"])
        for host in self.hosts:
            run(self.inside(host, ["ip", "addr", "add", self.address[host] + "/24", "dev",
                                   "eth0"]))
            run(self.inside(host, ["ip", "link", "set", "eth0", "up"]))
            run(self.inside(host, ["tc", "qdisc", "add", "dev", "eth0", "root", "tbf"]
                            + self.shape))

    def queue_counts(self):
        """{host: (packets its egress queue sent, packets it dropped)} so far."""
        counts = {}
        for host in self.hosts:
            shown = subprocess.run(self.inside(host, ["tc", "-s", "qdisc", "show", "dev", "eth0"]),
                                   check=True, capture_output=True, text=True).stdout
            found = re.search(r"Sent \d+ bytes (\d+) pkt \(dropped (\d+)", shown)
            counts[host] = (int(found.group(1)), int(found.group(2))) if found else (0, 0)
        return counts
