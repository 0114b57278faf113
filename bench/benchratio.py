"""The rounds and verdicts of the scripts that compare the agent with a
reference program (the scripts' side of BenchRatio.h).

The two sides take turns, ROUNDS rounds (QM_BENCH_ROUNDS, 5 by default): the
machine's speed drifts over seconds, and a slow spell has to meet both sides.
Every round's figures and ratio are printed, and a check judges the median of
the rounds' ratios, so that neither one lucky nor one slowed round decides
it. The load (/proc/loadavg) is printed at the start and at the end; a
verdict reached while the load at the start exceeded the machine's CPUs says
so.

QM_BENCH_SCALE=<n> divides the scripts' sizes and counts by n (each keeps a
least size that still exercises it, scaled()): a trial of a script, which CI
runs once at the smallest sizes on its sanitizer build. Its figures are
printed but no verdict is judged; a side that fails or counts that differ
still fail the run."""

import os
import subprocess
import sys
import tempfile

ROUNDS = int(os.environ.get("QM_BENCH_ROUNDS", "5"))
SCALE = max(1, int(os.environ.get("QM_BENCH_SCALE", "1")))
# The longest one wait on a program the script drives may take
# (QM_BENCH_WAIT seconds, unbounded by default): scripts/bench-smoke sets it
# well inside its own limit, so that a script that waits in vain says what
# for before the limit kills it.
WAIT_LIMIT = float(os.environ.get("QM_BENCH_WAIT", "0")) or None


def deadline(seconds):
    """seconds, or WAIT_LIMIT when that is shorter."""
    return seconds if WAIT_LIMIT is None else min(seconds, WAIT_LIMIT)


def scaled(full, least=1):
    """full divided by QM_BENCH_SCALE, at least least."""
    return max(least, full // SCALE)


def enter_own_network(hosts=None):
    """Runs this script again inside a network namespace of its own with only
    loopback up (as root, else in a user namespace that maps this user to
    root); returns inside it. Every script that starts an agent calls it
    first: an agent probes its gateway and pings the LAN as it starts, and a
    benchmark sends nothing beyond loopback. With hosts (the text of a hosts
    file), a mount namespace of its own too, whose /etc/hosts holds it."""
    if os.environ.get("QM_BENCH_NETNS") == str(os.getpid()):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        if hosts is not None:
            # Name look-ups ask only for families the host has an address of,
            # and 127.0.0.1 does not count: a second loopback address gives one.
            subprocess.run(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo"], check=True)
            with tempfile.NamedTemporaryFile("w", suffix=".hosts", delete=False) as out:
                out.write(hosts)
            subprocess.run(["mount", "--bind", out.name, "/etc/hosts"], check=True)
            os.unlink(out.name)
        return
    extra = ["--mount"] if hosts is not None else []
    for command in (["unshare", "--net"] + extra,
                    ["unshare", "--user", "--map-root-user", "--net"] + extra):
        if subprocess.run(command + ["true"], capture_output=True).returncode != 0:
            continue
        sys.stdout.flush()
        # exec keeps the pid, by which the script knows itself inside.
        environment = dict(os.environ, QM_BENCH_NETNS=str(os.getpid()))
        os.execvpe(command[0], command + ["--", sys.executable, os.path.abspath(sys.argv[0])]
                   + sys.argv[1:], environment)
    sys.exit("no network namespace can be made here")


def load_average():
    """The first line of /proc/loadavg, without its newline."""
    with open("/proc/loadavg") as file:
        return file.readline().strip()


def median(values):
    """The middle value (the mean of the two middle ones for an even count)."""
    ordered = sorted(values)
    if not ordered:
        return 0.0
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    return (ordered[middle - 1] + ordered[middle]) / 2


def in_turns(rounds, ours, reference):
    """Runs reference and then ours, rounds times; a list of (ours, reference)
    pairs, each what the side returned."""
    pairs = []
    for _ in range(rounds):
        theirs = reference()
        pairs.append((ours(), theirs))
    return pairs


class Checks:
    """The verdicts of one run; made at its start, so that it reads the load
    then."""

    def __init__(self):
        self.load_at_start = load_average()
        self.cpus = os.cpu_count() or 1
        self.failed = False

    def busy(self):
        """The note a verdict gets when the load at the start exceeded the
        CPUs, else ""."""
        load = float(self.load_at_start.split()[0])
        if load <= self.cpus:
            return ""
        return "  (load %.2f at the start, above the %d CPUs)" % (load, self.cpus)

    def compare(self, name, pairs, unit, target, ratio=lambda ours, theirs: ours / theirs,
                at_most=False):
        """Prints each round's figures (ours, reference) in unit and their
        ratio, then the median ratio against target: met when it reaches
        target, or, with at_most, when it stays within it; a target of None
        prints the median alone, with no verdict. A side that gave 0
        (or None) could not be measured: its round and the check are reported
        as failed, never as a figure."""
        print(name)
        ratios = []
        measured = bool(pairs)
        for number, (ours, theirs) in enumerate(pairs, 1):
            if not ours or not theirs or ours <= 0 or theirs <= 0:
                measured = False
                print("  round %d  failed (%s did not run)"
                      % (number, "ours" if not ours or ours <= 0 else "the reference"))
                continue
            value = ratio(ours, theirs)
            ratios.append(value)
            print("  round %d  ours %12.4g %s  reference %12.4g %s  ratio %6.2f"
                  % (number, ours, unit, theirs, unit, value))
        if not measured:
            print("%-40s failed%s" % (name, self.busy()))
            self.failed = True
            return None
        value = median(ratios)
        if target is None:
            print("%-40s median %6.2f  no target%s" % (name, value, self.busy()))
            return value
        met = value <= target if at_most else value >= target
        verdict = "met" if met else "MISSED"
        if SCALE > 1:
            verdict = "no verdict (QM_BENCH_SCALE=%d)" % SCALE
            met = True
        print("%-40s median %6.2f  %s %.2f  %s%s"
              % (name, value, "limit" if at_most else "target", target, verdict, self.busy()))
        if not met:
            self.failed = True
        return value

    def fail(self, why):
        """A check that failed without a ratio (counts that differ, a side that
        did not run)."""
        print("FAIL: %s%s" % (why, self.busy()))
        self.failed = True

    def finish(self):
        """Prints the load at the start and at the end; the exit status."""
        print("load average at the start: %s; at the end: %s (%d CPUs)"
              % (self.load_at_start, load_average(), self.cpus))
        return 1 if self.failed else 0
