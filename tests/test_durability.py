"""What a run that downloads makes durable, and in which order, seen in its
system calls (strace): a power loss cannot be staged here, but the order of
flushes that makes one harmless can be checked. A file's data reaches the
disk before the file gets a name; every directory whose entries changed is
flushed after the change and before the tool runs; the content and the
directories that lead to it are flushed before a name links to it; and no
directory is flushed twice, nor one in which nothing changed."""

import os
import shutil
import subprocess
import unittest

import testlib
from testlib import Launcher

STRACE = shutil.which("strace")
CALLS = ("mkdir", "mkdirat", "rename", "renameat", "renameat2", "link",
         "linkat", "symlink", "symlinkat", "fsync", "fdatasync", "execve",
         "execveat", "openat")
BASE_NAMES = {"mkdirat": "mkdir", "renameat": "rename", "renameat2": "rename",
              "linkat": "link", "symlinkat": "symlink", "execveat": "execve"}


class Call:
    """One traced system call: its name, and the path that it changes,
    flushes or executes."""

    def __init__(self, name, path, target=None):
        self.name, self.path, self.target = name, path, target

    def __repr__(self):
        return "%s(%s)" % (self.name, self.path)


def quoted(args):
    """The quoted strings among strace's arguments, unescaped enough for the
    plain paths of these tests."""
    out, i = [], 0
    while True:
        start = args.find('"', i)
        if start < 0:
            return out
        end = start + 1
        while args[end] != '"':
            end += 2 if args[end] == "\\" else 1
        out.append(args[start + 1:end])
        i = end + 1


def parse_trace(text):
    """The calls of an strace -y log, with every path made absolute: the
    launcher reaches its cache directory through the descriptor it opened
    (as /proc/self/fd/N, or relative to it)."""
    calls = []
    fds = {}  # descriptor: the path it was opened as, by the last openat

    def resolve(path, dirfd=None):
        if path.startswith("/proc/self/fd/"):
            number, _, rest = path[len("/proc/self/fd/"):].partition("/")
            base = fds.get(int(number), path)
            return os.path.join(base, rest) if rest else base
        if dirfd is not None and not path.startswith("/"):
            return os.path.join(dirfd, path)
        return path

    def dirfds(args):
        """The paths of the descriptor arguments: strace -y's "3</path>"."""
        out, i = [], 0
        while True:
            start = args.find("<", i)
            if start < 0:
                return out
            end = args.index(">", start)
            out.append(args[start + 1:end])
            i = end + 1

    def between(args):
        """The path of the descriptor between the first two strings (the
        destination's of a call with two paths), or None."""
        parts = args.split('"')
        found = dirfds(parts[2]) if len(parts) > 2 else []
        return found[0] if found else None

    for line in text.splitlines():
        _, _, rest = line.partition(" ")
        name, paren, args = rest.lstrip().partition("(")
        if not paren or name not in CALLS or " = -1 " in line:
            continue
        args, _, result = args.rpartition(") = ")
        if name == "openat":
            if "<" in result:
                number = int(result.split("<")[0])
                fds[number] = result[result.index("<") + 1:result.rindex(">")]
            continue
        # The descriptor arguments, before the first string: the first's
        # path is what a relative path in the call is below.
        head = args.split('"')[0]
        dirs = dirfds(head)
        below = dirs[0] if dirs else None
        if name in ("fsync", "fdatasync"):
            # strace -y: "6</path/of/the/file>".
            path = args[args.index("<") + 1:args.rindex(">")]
            calls.append(Call(name, path))
        elif name in ("symlink", "symlinkat"):
            strings = quoted(args)
            link = resolve(strings[-1], between(args))
            target = os.path.normpath(os.path.join(
                os.path.dirname(link), strings[0]))
            calls.append(Call("symlink", link, target=target))
        else:
            strings = quoted(args)
            if name == "execveat" and strings[0] == "" and below:
                # AT_EMPTY_PATH: the file of the descriptor itself (how a
                # script is run, through a descriptor of its content).
                path = below
            elif name in ("execve", "execveat"):
                path = resolve(strings[0], below)
            elif name in ("linkat", "renameat", "renameat2"):
                path = resolve(strings[-1], between(args))
            else:
                path = resolve(strings[-1], below)
            calls.append(Call(BASE_NAMES.get(name, name), path))
    return calls


class DurabilityTest(testlib.ServerTestCase):
    def traced_run(self, name):
        """Runs the launcher for `name` under strace; returns its calls up to
        the tool's execve (which must come)."""
        log = os.path.join(self.launcher.tmp, "trace")
        r = subprocess.run(
            [STRACE, "-f", "-qq", "-y", "-o", log, "-e",
             "trace=" + ",".join(CALLS), "--", testlib.LAUNCHER, name],
            env=self.launcher.env(), capture_output=True, timeout=120,
            stdin=subprocess.DEVNULL)
        if r.returncode != 0 and b"ptrace" in r.stderr.lower():
            self.skipTest("strace cannot trace here: %r" % r.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(log) as f:
            calls = parse_trace(f.read())
        # The index's validator only spares downloads: it is kept without
        # flushes and must cause none.
        calls = [c for c in calls if not os.path.basename(
            c.path).startswith("index.validator")]
        tool = os.path.join(self.launcher.cache_dir, "bin", name)
        # By its link, or (a script) through a descriptor of its content.
        targets = (tool, os.path.realpath(tool))
        execs = [i for i, c in enumerate(calls)
                 if c.name == "execve" and c.path in targets]
        self.assertEqual(len(execs), 1, calls)
        return calls[:execs[0]]

    def check_order(self, calls):
        changes = ("mkdir", "link", "rename", "symlink")
        flushed = [c.path for c in calls if c.name == "fsync"]
        self.assertEqual(len(flushed), len(set(flushed)),
                         "a directory flushed twice: %r" % calls)
        for i, c in enumerate(calls):
            later = [x.path for x in calls[i + 1:] if x.name == "fsync"]
            if c.name in changes:
                self.assertIn(os.path.dirname(c.path), later,
                              "%r not flushed before the tool runs" % c)
            if c.name == "link":
                # The data before any name: a flush since the last name given.
                before = [x.name for x in calls[:i]
                          if x.name in ("fdatasync", "link")]
                self.assertEqual(before[-1:], ["fdatasync"], calls)
            if c.name == "fsync":
                self.assertTrue(
                    any(x.name in changes and os.path.dirname(x.path) == c.path
                        for x in calls[:i]),
                    "%s flushed with nothing changed in it" % c.path)
            if c.name == "symlink":
                # The content and every directory made on its way are
                # durable before the name leads there.
                for j, x in enumerate(calls[:i]):
                    if x.name == "mkdir" or x.path == c.target:
                        self.assertIn(
                            os.path.dirname(x.path),
                            [y.path for y in calls[j + 1:i]
                             if y.name == "fsync"],
                            "%r not flushed before the link %r" % (x, c))

    def test_cold_start_flushes_each_changed_directory_once_in_order(self):
        if STRACE is None:
            self.skipTest("strace is not installed")
        self.dist.publish_tool("first", testlib.script_tool("first"))
        self.dist.publish_tool("second", testlib.script_tool("second"))
        # An index with a validator, kept beside it.
        self.server.route(testlib.INDEX_PATH, testlib.Reply(
            200, self.dist.index_bytes(), {"ETag": '"v1"'}))
        cache = self.launcher.cache_dir
        cases = [
            # A fresh cache: its directories, the index, the content, the
            # link; two files' data.
            ("first", 2, {os.path.dirname(cache), cache,
                          os.path.join(cache, "bin"),
                          os.path.join(cache, "sha256")}),
            # The cache and its index in place: the content and the link.
            ("second", 1, {os.path.join(cache, "bin")}),
        ]
        for name, files, dirs in cases:
            with self.subTest(name):
                calls = self.traced_run(name)
                self.check_order(calls)
                self.assertEqual(
                    len([c for c in calls if c.name == "fdatasync"]), files)
                flushed = {c.path for c in calls if c.name == "fsync"}
                self.assertLessEqual(dirs, flushed, calls)
        self.assertTrue(os.path.exists(os.path.join(cache, "index.validator")))


if __name__ == "__main__":
    unittest.main()
