#!/usr/bin/env python3
"""The plans and the file operations of the convergence test
(tests/posix/RandomConvergenceTest.cpp), which runs two or three built agents
on one folder, changes their folders, kills and restarts them, cuts and
degrades the links between them, and then checks that the folders end equal
and that no content was lost.

  convergence.py plan --seed S --agents N --rounds R
      prints the plan of seed S, one step a line, in the language below
  convergence.py apply --seed S --step K --max-size B --folder A=DIR ... LINE...
      carries out the file operations LINE... on the agents' folders (random
      ones resolved from the folders as they are now, by a generator of S and
      K) and prints each operation it did, as a concrete line: together they
      are a plan that does the same again

The language: one step a line, words split as a POSIX shell splits them (names
with spaces are quoted), "#" to the end of a line a comment. The runner itself
carries out these steps:

  agents N                       the run's agents, A and B or A, B and C: the
                                 plan's first step
  protocols P                    the tunnels' protocols ("tcp", "utp3"), before
                                 the first start (tcp otherwise)
  start A | stop A | kill A      start the agent, stop it (SIGTERM), SIGKILL it
  cut A B                        drop every packet between A and B
  lose A B P                     drop P % of the packets between A and B
  heal                           take every cut and loss away
  sleep S                        let S seconds pass (the agents work meanwhile)
  equal S                        wait until every folder is equal, at most S s
  scans A N                      wait until A has finished N more scans
  absent PATH                    once the folders are equal at the end, no
                                 folder holds PATH (a removal not undone)
  present PATH                   once the folders are equal at the end, every
                                 folder holds PATH with the bytes some folder
                                 holds there now (a change kept)
  kept PATH                      once the folders are equal at the end, every
                                 folder holds the bytes some folder holds at
                                 PATH now, at any path (a change kept aside)
  archive off | archive on       the folders' archive, before the first start
                                 (on otherwise; off leaves the check of lost
                                 contents out)

and hands every line that begins with an agent's name to `apply`:

  A write PATH SIZE SEED         PATH holds SIZE bytes of SEED's generator
  A overwrite PATH AT LENGTH SEED   LENGTH such bytes written at AT, in place
  A append PATH LENGTH SEED      LENGTH such bytes added at the end
  A truncate PATH SIZE           PATH cut (or extended with zeros) to SIZE
  A delete PATH                  the file, or the folder with all it holds
  A mkdir PATH                   a folder (and its parents)
  A rename FROM TO               a file or folder; onto a file, replaces it
  A touch PATH SECONDS           the modification time set to the whole
                                 second of the line's batch plus SECONDS
                                 (negative: before it; fractions kept)
  A fill FOLDER COUNT SIZE SEED  COUNT files of SIZE bytes in FOLDER, "fill
                                 SEED.bin" and on, each of its own seed
  A random COUNT                 COUNT operations chosen from A's folder
  A bulk                         a new folder of 10 to 40 files of half
                                 --max-size to --max-size (what makes the
                                 agent's next scan long)
  A both B                       one file that A and B both hold changed on
                                 each at once (or made on each, when they
                                 share none), sometimes with modification
                                 times in the same second

Paths are relative to the agent's folder. The folders' ".sync" and download
files (".!sync") are never touched. Sizes of random operations reach
--max-size; a file's content is a function of its seed.
"""

import argparse
import os
import random
import shlex
import shutil
import sys
import time

AGENT_NAMES = "ABC"
# Names as people give them: spaces, accents, scripts other than Latin.
NAME_BASES = ["alpha", "naïve café", "año nuevo", "Ärger", "ファイル", "with space",
              "Grüße", "Ωmega", "résumé final", "data"]
FILE_EXTENSIONS = [".bin", ".txt", ".dat", ""]
SERVICE_FOLDER = ".sync"
DOWNLOAD_SUFFIX = ".!sync"


class PlanError(Exception):
    pass


def content(seed, size):
    return random.Random(seed).randbytes(size)


def full_path(root, path):
    if not path or path.startswith("/") or ".." in path.split("/") or \
            path.split("/")[0] == SERVICE_FOLDER:
        raise PlanError("not a path inside the folder: %r" % path)
    return os.path.join(root, path)


class Folder:
    """One agent's folder, as the operations see it."""

    def __init__(self, name, root):
        self.name = name
        self.root = root

    def entries(self):
        """(files, folders) as relative paths, sorted."""
        files, folders = [], []
        for parent, dirs, names in os.walk(self.root):
            relative = os.path.relpath(parent, self.root)
            if relative == ".":
                relative = ""
                dirs[:] = [d for d in dirs if d != SERVICE_FOLDER]
            dirs.sort()
            for d in dirs:
                folders.append(os.path.join(relative, d))
            for n in names:
                if not n.endswith(DOWNLOAD_SUFFIX):
                    files.append(os.path.join(relative, n))
        return sorted(files), sorted(folders)


def write(root, path, size, seed):
    target = full_path(root, path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as out:
        out.write(content(seed, size))


def overwrite(root, path, at, length, seed):
    with open(full_path(root, path), "r+b") as out:
        out.seek(at)
        out.write(content(seed, length))


def append(root, path, length, seed):
    with open(full_path(root, path), "ab") as out:
        out.write(content(seed, length))


def truncate(root, path, size):
    os.truncate(full_path(root, path), size)


def delete(root, path):
    target = full_path(root, path)
    if os.path.isdir(target) and not os.path.islink(target):
        shutil.rmtree(target)
    else:
        os.unlink(target)


def mkdir(root, path):
    os.makedirs(full_path(root, path), exist_ok=True)


def rename(root, source, target):
    os.rename(full_path(root, source), full_path(root, target))


def touch(root, path, seconds, batch_second):
    when = int(round((batch_second + seconds) * 1e9))
    os.utime(full_path(root, path), ns=(when, when))


def fill(root, folder, count, size, seed):
    for i in range(seed, seed + count):
        write(root, os.path.join(folder, "fill %d.bin" % i), size, i)


# Each operation's words after its name (p: a path, i: an integer, f: a
# number) and what carries it out.
OPERATIONS = {
    "write": ("pii", write),
    "overwrite": ("piii", overwrite),
    "append": ("pii", append),
    "truncate": ("pi", truncate),
    "delete": ("p", delete),
    "mkdir": ("p", mkdir),
    "rename": ("pp", rename),
    "touch": ("pf", touch),
    "fill": ("piii", fill),
}


class Applier:
    """Carries out one batch of lines; prints each operation done."""

    def __init__(self, folders, seed, step, max_size):
        self.folders = folders
        self.random = random.Random("%d/%d" % (seed, step))
        self.step = step
        self.max_size = max_size
        self.made = 0
        self.batch_second = int(time.time())

    def emit(self, agent, words):
        print(" ".join([agent] + [shlex.quote(str(w)) for w in words]), flush=True)

    def do(self, agent, words):
        """One concrete operation on agent's folder."""
        known = OPERATIONS.get(words[0])
        if known is None or len(words) != len(known[0]) + 1:
            raise PlanError("not an operation: %s %s" % (agent, " ".join(words)))
        kinds, function = known
        values = [{"p": str, "i": int, "f": float}[k](w) for k, w in zip(kinds, words[1:])]
        if function is touch:
            values.append(self.batch_second)
        function(self.folders[agent].root, *values)
        self.emit(agent, words)

    def try_do(self, agent, words):
        """A chosen operation: the agent may have changed the folder since it
        was listed; what no longer fits is skipped with a comment."""
        try:
            self.do(agent, words)
        except OSError as error:
            print("# skipped %s %s: %s" % (agent, " ".join(map(str, words)), error.strerror),
                  flush=True)

    # What a random operation chooses.

    def size(self):
        r = self.random.random()
        if r < 0.1:
            size = 0
        elif r < 0.5:
            size = self.random.randint(1, 64 * 1024)
        elif r < 0.85:
            size = self.random.randint(64 * 1024, 1024 * 1024)
        else:
            size = self.random.randint(1024 * 1024, 8 * 1024 * 1024)
        return min(size, self.max_size)

    def seed(self):
        return self.random.randrange(1, 1 << 31)

    def new_name(self, folders, folder_name=False):
        self.made += 1
        base = self.random.choice(NAME_BASES)
        if folder_name:
            name = "%s_%d.d%d" % (base, self.step, self.made)
        else:
            name = "%s %d.%d%s" % (base, self.step, self.made,
                                   self.random.choice(FILE_EXTENSIONS))
        parent = self.random.choice([""] + folders) if folders and \
            self.random.random() < 0.6 else ""
        return os.path.join(parent, name)

    def change(self, agent, path, size):
        """A change of a file's content as a person makes one."""
        kind = self.random.choice(["overwrite", "overwrite", "append", "truncate", "write"])
        if kind == "overwrite" and size > 0:
            at = self.random.randrange(size)
            length = min(self.random.randint(1, 65536), size - at)
            self.try_do(agent, ["overwrite", path, at, length, self.seed()])
        elif kind == "append" or (kind == "overwrite" and size == 0):
            self.try_do(agent, ["append", path, self.random.randint(1, 65536), self.seed()])
        elif kind == "truncate" and size > 0:
            self.try_do(agent, ["truncate", path, self.random.randrange(size)])
        else:
            self.try_do(agent, ["write", path, self.size(), self.seed()])

    def random_op(self, agent):
        folder = self.folders[agent]
        files, folders = folder.entries()
        choices = [("create", 3), ("mkdir", 1)]
        if files:
            choices += [("change", 4), ("delete", 1), ("rename", 1)]
        if len(files) > 1:
            choices += [("rename onto", 1)]
        if folders:
            choices += [("rename folder", 0.7), ("delete folder", 0.3)]
        kinds, weights = zip(*choices)
        kind = self.random.choices(kinds, weights)[0]
        if kind == "create":
            path = self.new_name(folders)
            self.try_do(agent, ["write", path, self.size(), self.seed()])
            # A file copied in with the time it had.
            if self.random.random() < 0.2:
                self.try_do(agent, ["touch", path, -self.random.randint(60, 86400)])
        elif kind == "mkdir":
            made = self.new_name(folders, folder_name=True)
            self.try_do(agent, ["mkdir", made])
            self.try_do(agent, ["write", os.path.join(made, self.new_name([])), self.size(),
                                self.seed()])
        elif kind == "change":
            path = self.random.choice(files)
            self.change(agent, path, self.file_size(agent, path))
        elif kind == "delete":
            self.try_do(agent, ["delete", self.random.choice(files)])
        elif kind == "rename":
            self.try_do(agent, ["rename", self.random.choice(files), self.new_name(folders)])
        elif kind == "rename onto":
            source, target = self.random.sample(files, 2)
            self.try_do(agent, ["rename", source, target])
        elif kind == "rename folder":
            source = self.random.choice(folders)
            # Not into itself.
            inside = [f for f in folders if f != source and not f.startswith(source + "/")]
            target = self.new_name(inside, folder_name=True)
            self.try_do(agent, ["rename", source, target])
        elif kind == "delete folder":
            self.try_do(agent, ["delete", self.random.choice(folders)])

    def file_size(self, agent, path):
        try:
            return os.path.getsize(full_path(self.folders[agent].root, path))
        except OSError:
            return 0

    def both(self, first, second):
        """The same file changed on two agents at once."""
        shared = sorted(set(self.folders[first].entries()[0]) &
                        set(self.folders[second].entries()[0]))
        if shared:
            path = self.random.choice(shared)
            for agent in (first, second):
                self.change(agent, path, self.file_size(agent, path))
        else:
            path = self.new_name([])
            for agent in (first, second):
                self.try_do(agent, ["write", path, self.size(), self.seed()])
        # Two versions within one second of each other.
        if self.random.random() < 0.5:
            for agent, fraction in zip((first, second), self.random.sample([0.1, 0.4, 0.7], 2)):
                self.try_do(agent, ["touch", path, fraction])

    def line(self, text):
        words = shlex.split(text, comments=True)
        if not words:
            return
        agent = words[0]
        if agent not in self.folders or len(words) < 2:
            raise PlanError("not a file operation of an agent of this run: %s" % text)
        if words[1] == "random" and len(words) == 3:
            for _ in range(int(words[2])):
                self.random_op(agent)
        elif words[1] == "bulk" and len(words) == 2:
            count = self.random.randint(10, 40)
            self.try_do(agent, ["fill", self.new_name([], folder_name=True), count,
                                self.random.randint(self.max_size // 2, self.max_size),
                                self.seed()])
        elif words[1] == "both" and len(words) == 3 and words[2] in self.folders:
            self.both(agent, words[2])
        else:
            self.do(agent, words[1:])


def down_steps(rng, agent, names):
    """What changes while an agent is down: its folder, one file on it and
    another agent at once, and many new files that make its first scan
    long."""
    lines = []
    if rng.random() < 0.7:
        lines.append("%s random %d" % (agent, rng.randint(1, 4)))
    if rng.random() < 0.3:
        other = rng.choice([n for n in names if n != agent])
        lines.append("%s both %s" % ((agent, other) if rng.random() < 0.5 else (other, agent)))
    if rng.random() < 0.35:
        lines.append("%s bulk" % agent)
    return lines


def plan(seed, agents, rounds):
    """The steps of seed: content on every agent, a first sync, then rounds
    of operations, kills and restarts, cuts and losses, with pauses."""
    rng = random.Random("plan/%d" % seed)
    names = AGENT_NAMES[:agents]
    lines = ["# seed %d, %d rounds" % (seed, rounds), "agents %d" % agents,
             "protocols %s" % rng.choice(["tcp", "tcp", "utp3"])]
    for agent in names:
        lines.append("%s random %d" % (agent, rng.randint(3, 8)))
    lines += ["start %s" % agent for agent in names]
    lines.append("equal 120")
    running = set(names)
    for round_number in range(rounds):
        lines.append("# round %d" % round_number)
        for agent in names:
            if rng.random() < 0.7:
                lines.append("%s random %d" % (agent, rng.randint(1, 5)))
        if rng.random() < 0.35:
            first, second = rng.sample(names, 2)
            lines.append("%s both %s" % (first, second))
        if rng.random() < 0.35:
            kind = rng.choice(["cut", "lose", "heal"])
            first, second = rng.sample(names, 2)
            if kind == "cut":
                lines.append("cut %s %s" % (first, second))
            elif kind == "lose":
                lines.append("lose %s %s %d" % (first, second, rng.choice([10, 30, 50])))
            else:
                lines.append("heal")
        if rng.random() < 0.4:
            agent = rng.choice(names)
            if agent not in running:
                lines.append("start %s" % agent)
                running.add(agent)
            else:
                lines.append("sleep %.1f" % rng.uniform(0, 3))
                lines.append(rng.choice(["kill", "kill", "kill", "stop"]) + " " + agent)
                running.discard(agent)
                lines += down_steps(rng, agent, names)
                if rng.random() < 0.6:
                    lines.append("start %s" % agent)
                    running.add(agent)
        lines.append("sleep %.1f" % rng.uniform(0.5, 6))
    lines += ["start %s" % agent for agent in names if agent not in running]
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    planning = commands.add_parser("plan")
    planning.add_argument("--seed", type=int, required=True)
    planning.add_argument("--agents", type=int, choices=[2, 3], required=True)
    planning.add_argument("--rounds", type=int, required=True)
    applying = commands.add_parser("apply")
    applying.add_argument("--seed", type=int, required=True)
    applying.add_argument("--step", type=int, required=True)
    applying.add_argument("--max-size", type=int, required=True)
    applying.add_argument("--folder", action="append", required=True, metavar="NAME=DIR")
    applying.add_argument("lines", nargs="+")
    arguments = parser.parse_args()
    if arguments.command == "plan":
        print("\n".join(plan(arguments.seed, arguments.agents, arguments.rounds)))
        return 0
    folders = {}
    for given in arguments.folder:
        name, _, root = given.partition("=")
        folders[name] = Folder(name, root)
    applier = Applier(folders, arguments.seed, arguments.step, arguments.max_size)
    try:
        for text in arguments.lines:
            applier.line(text)
    except (PlanError, ValueError, OSError) as error:
        print("error: %s" % error, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
