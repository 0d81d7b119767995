"""Content transfers that are cut off continue where they stopped when the
server can tell that it still has the same bytes, and start over when it
cannot: within a run, and in the next run after one that was killed."""

import os
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

import testlib
from testlib import Reply

MIB = 1024 * 1024
ETAG = '"v1"'
CACHE_TOOL = os.path.realpath(os.path.join(testlib.BUILD_DIR, "lumbrel-cache"))
DATE = "Tue, 15 Dec 2026 09:00:00 GMT"


def large_tool(size=6 * MIB):
    """The test tool, padded to `size` bytes."""
    tool = testlib.test_tool_binary()
    return tool + os.urandom(size - len(tool))


class CuttingServer:
    """Replies for one content path: every response body is cut after `cut`
    bytes (None: never) for the first `cuts` responses, or with `stall`
    stalls there, holding the connection. `validators` gives
    the validator headers per request number; `ranges` says how a Range
    request is answered: "honour" (206 when If-Range matches the current
    validators, else 200), "ignore" (always 200), "refuse" (416), or
    "always" (206 whatever If-Range says). Counts the body bytes sent and
    keeps the Range and If-Range of each request."""

    def __init__(self, content, cut, cuts, validators, ranges, stall=False):
        self.content = content
        self.cut = cut
        self.cuts = cuts
        self.stall = stall
        self.validators = validators
        self.ranges = ranges
        self.sent = 0
        self.asked = []

    def __call__(self, request):
        n = len(self.asked)
        headers = dict(self.validators(n))
        wanted = request.headers.get("Range")
        condition = request.headers.get("If-Range")
        self.asked.append((wanted, condition))
        start = 0
        status = 200
        if wanted is not None:
            if self.ranges == "refuse":
                return Reply(416, b"")
            current = headers.get("ETag", headers.get("Last-Modified"))
            if self.ranges == "always" or (self.ranges == "honour" and
                                           condition == current):
                start = int(re.fullmatch(r"bytes=(\d+)-", wanted).group(1))
                status = 206
                headers["Content-Range"] = "bytes %d-%d/%d" % (
                    start, len(self.content) - 1, len(self.content))
        body = self.content[start:]
        cut = self.cut if n < self.cuts else None
        self.sent += len(body) if cut is None else min(cut, len(body))
        if self.stall:
            return Reply(status, body, headers, stall_after=cut)
        return Reply(status, body, headers, cut_after=cut)


class ResumeTest(testlib.ServerTestCase):
    def test_cut_transfers(self):
        tool = large_tool()
        size = len(tool)
        etag = lambda n: {"ETag": ETAG}
        cases = [
            # (what, cut, cuts, validators, ranges, Range of each request,
            #  body bytes sent)
            ("etag", 2 * MIB, 10, etag, "honour",
             [None, "bytes=2097152-", "bytes=4194304-"], size),
            ("last-modified", 2 * MIB, 10, lambda n: {"Last-Modified": DATE},
             "honour", [None, "bytes=2097152-", "bytes=4194304-"], size),
            ("weak etag and no date", 2 * MIB, 1, lambda n: {"ETag": 'W/"w"'},
             "honour", [None, None], 2 * MIB + size),
            ("no validators", 2 * MIB, 1, lambda n: {}, "honour",
             [None, None], 2 * MIB + size),
            ("range ignored", 2 * MIB, 1, etag, "ignore",
             [None, "bytes=2097152-"], 2 * MIB + size),
            ("range refused", 2 * MIB, 1, etag, "refuse",
             [None, "bytes=2097152-", None], 2 * MIB + size),
            ("etag changed", 2 * MIB, 1,
             lambda n: {"ETag": ETAG if n == 0 else '"v2"'}, "honour",
             [None, "bytes=2097152-"], 2 * MIB + size),
            ("etag changed, range sent anyway", 2 * MIB, 1,
             lambda n: {"ETag": ETAG if n == 0 else '"v2"'}, "always",
             [None, "bytes=2097152-", None], 2 * MIB + (size - 2 * MIB) + size),
        ]
        for what, cut, cuts, validators, ranges, asked, sent in cases:
            with self.subTest(what), \
                    testlib.Launcher(self.server.base_url) as l:
                digest = self.dist.publish_tool("t", tool)
                server = CuttingServer(tool, cut, cuts, validators, ranges)
                self.server.route(testlib.content_path(digest), server)
                r = l.run(["t", "ran"])
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(testlib.parse_output(r.stdout)[0], ["t", "ran"])
                self.assertEqual([a[0] for a in server.asked], asked)
                for wanted, condition in server.asked:
                    if wanted is not None:
                        self.assertIn(condition, (ETAG, DATE))
                self.assertEqual(server.sent, sent)
                self.assertEqual(os.listdir(os.path.join(l.cache_dir, "tmp")),
                                 [])

    def test_failed_resumed_download_leaves_nothing(self):
        tool = large_tool(3 * MIB)
        digest = self.dist.publish_tool("t", tool)
        # The continuation is of other bytes under the same tag: the digest
        # check at the end decides, and nothing is filed.
        other = tool[:MIB] + os.urandom(len(tool) - MIB)
        replies = [Reply(200, tool, {"ETag": ETAG}, cut_after=MIB),
                   Reply(206, other[MIB:],
                         {"ETag": ETAG,
                          "Content-Range": "bytes %d-%d/%d" % (
                              MIB, len(tool) - 1, len(tool))})]
        self.server.route(testlib.content_path(digest), *replies)
        r = self.launcher.run(["t"])
        self.assertEqual(r.status, 255)
        self.assertIn(b"digest mismatch", r.stderr)
        cache = self.launcher.cache_dir
        self.assertEqual(os.listdir(os.path.join(cache, "tmp")), [])
        self.assertFalse(os.path.exists(os.path.join(cache, "bin", "t")))


class ResumeAcrossRunsTest(testlib.ServerTestCase):
    """A run that ends early keeps what it received in the cache's tmp, and
    the next run for the same content asks for the rest only."""

    SIZE = 8 * MIB
    HALF = SIZE // 2
    # The bytes of the first run that are on disk at the least once its
    # response stalls at half: the writer's buffers may hold the rest.
    ON_DISK = HALF - 3 * MIB // 2

    def setUp(self):
        super().setUp()
        self.tool = large_tool(self.SIZE)
        self.digest = self.dist.publish_tool("t", self.tool)
        self.tmp = os.path.join(self.launcher.cache_dir, "tmp")
        self.partial = os.path.join(self.tmp, self.digest + ".partial")
        self.record = os.path.join(self.tmp, self.digest + ".resume")

    def serve(self, validators):
        """Serves the tool; the first response stalls at half."""
        server = CuttingServer(self.tool, self.HALF, 1, validators, "honour",
                               stall=True)
        self.server.route(testlib.content_path(self.digest), server)
        return server

    def start(self):
        return subprocess.Popen(
            ["lumbrel-trampoline", "t", "ran"], executable=testlib.LAUNCHER,
            env=self.launcher.env(), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def wait_for_partial(self, proc, timeout=30):
        """Waits until the partial download of the tool holds ON_DISK
        bytes."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                if os.path.getsize(self.partial) >= self.ON_DISK:
                    return
            except OSError:
                pass
            self.assertIsNone(proc.poll(), "the launcher ended")
            self.assertLess(time.monotonic(), deadline,
                            "no partial download in " + self.tmp)
            time.sleep(0.01)

    def kill_at_half(self, sig=signal.SIGKILL):
        """Runs the launcher until half the tool has arrived, then ends it
        with `sig`; returns the bytes it kept."""
        proc = self.start()
        try:
            self.wait_for_partial(proc)
        finally:
            proc.send_signal(sig)
            proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, -sig)
        self.assertTrue(os.path.exists(self.record))
        return os.path.getsize(self.partial)

    def assert_ran(self, r):
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(testlib.parse_output(r.stdout)[0], ["t", "ran"])
        self.assertEqual(os.listdir(self.tmp), [])

    def test_killed_download_continues_in_the_next_run(self):
        cases = [(signal.SIGKILL, "ETag", ETAG),
                 (signal.SIGINT, "Last-Modified", DATE)]
        for sig, field, value in cases:
            with self.subTest(sig=sig.name, validator=field):
                shutil.rmtree(self.launcher.cache_dir, ignore_errors=True)
                server = self.serve(lambda n: {field: value})
                kept = self.kill_at_half(sig)
                self.assertGreaterEqual(kept, self.ON_DISK)
                first = server.sent
                self.assert_ran(self.launcher.run(["t", "ran"]))
                self.assertEqual(server.asked[1:],
                                 [("bytes=%d-" % kept, value)])
                self.assertEqual(server.sent - first, self.SIZE - kept)

    def test_changed_validator_starts_over(self):
        server = self.serve(lambda n: {"ETag": ETAG if n == 0 else '"v2"'})
        kept = self.kill_at_half()
        first = server.sent
        self.assert_ran(self.launcher.run(["t", "ran"]))
        # Asked to continue, and given everything anew.
        self.assertEqual(server.asked[1:], [("bytes=%d-" % kept, ETAG)])
        self.assertEqual(server.sent - first, self.SIZE)

    def test_damaged_partial_download_starts_over(self):
        server = self.serve(lambda n: {"ETag": ETAG})
        kept = self.kill_at_half()
        # Bytes lost on the way to the disk (a power loss).
        with open(self.partial, "r+b") as f:
            f.seek(kept // 2)
            f.write(b"\0" * 4096)
        first = server.sent
        self.assert_ran(self.launcher.run(["t", "ran"]))
        self.assertEqual(server.asked[1:], [("bytes=%d-" % kept, ETAG),
                                            (None, None)])
        self.assertEqual(server.sent - first, self.SIZE - kept + self.SIZE)

    def test_second_launcher_waits_then_continues(self):
        server = self.serve(lambda n: {"ETag": ETAG})
        first = self.start()
        try:
            self.wait_for_partial(first)
            second = self.start()
            time.sleep(0.5)
            # It waits for its turn: nobody else has asked for the tool.
            self.assertEqual(len(server.asked), 1)
            self.assertIsNone(second.poll())
        finally:
            first.kill()
            first.communicate(timeout=60)
        out, err = second.communicate(timeout=120)
        self.assert_ran(testlib.RunResult(second.returncode, out, err))
        self.assertEqual(len(server.asked), 2)
        wanted, condition = server.asked[1]
        kept = int(re.fullmatch(r"bytes=(\d+)-", wanted).group(1))
        self.assertGreaterEqual(kept, self.ON_DISK)
        self.assertEqual(condition, ETAG)
        self.assertEqual(server.sent, self.HALF + self.SIZE - kept)

    def test_prune_removes_old_partial_downloads(self):
        self.serve(lambda n: {"ETag": ETAG})
        self.kill_at_half()
        lock = os.path.join(self.tmp, self.digest + ".lock")
        prune = [CACHE_TOOL, "prune"]
        env = self.launcher.env()

        def aged(path, seconds):
            t = time.time() - seconds
            os.utime(path, (t, t))

        # The record is as old as its download: kept while that is young.
        aged(self.record, 7200)
        r = subprocess.run(prune, env=env, capture_output=True, timeout=60)
        self.assertEqual(r.stdout, b"nothing to remove\n"
                                   b"kept 3 files younger than 1h\n")
        for path in (lock, self.partial):
            aged(path, 7200)
        record_size = os.path.getsize(self.record)
        r = subprocess.run(prune, env=env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(len(lines), 4, lines)
        self.assertEqual(lines[0],
                         "removed tmp/%s.lock (temporary file)" % self.digest)
        self.assertRegex(lines[1], r"^removed tmp/%s\.partial \(partial "
                                   r"download, [0-9.]+ MiB\)$" % self.digest)
        self.assertEqual(lines[2], "removed tmp/%s.resume (record of a partial "
                                   "download, %d B)" % (self.digest,
                                                        record_size))
        self.assertEqual(os.listdir(self.tmp), [])


class TakenTurnTest(testlib.ServerTestCase):
    """A launcher whose turn to download a digest was taken from it (its
    lock file removed while it held it) may still be writing its partial
    download, and a hostile server may send it other bytes later: what a
    second launcher files under the digest is never that file, so the
    filed content keeps its digest."""

    SIZE = 4 * MIB
    HALF = 2 * MIB

    def script(self, marker):
        """A script of SIZE bytes: comment lines up to HALF, then one that
        prints `marker`."""
        head = b"#!/bin/sh\n" + (b"#" * 1023 + b"\n") * (self.HALF // 1024 - 1)
        head += b"#" * (self.HALF - len(head) - 1) + b"\n"
        body = head + b"echo tool=%s\nexit 0\n" % marker
        return body + b"#" * (self.SIZE - len(body) - 1) + b"\n"

    def serve(self, good, hostile, release):
        """The first request gets `hostile` (its first half is `good`'s),
        stalled at half until `release`; a range request gets the rest of
        `good`, any other request all of it."""
        asked = []

        def reply(request):
            asked.append(request.headers.get("Range"))
            wanted = request.headers.get("Range")
            if wanted is not None:
                start = int(re.fullmatch(r"bytes=(\d+)-", wanted).group(1))
                return Reply(206, good[start:], {
                    "ETag": ETAG, "Content-Range": "bytes %d-%d/%d" % (
                        start, len(good) - 1, len(good))})
            if len(asked) == 1:
                return Reply(200, hostile, {"ETag": ETAG},
                             stall_after=self.HALF, release=release)
            return Reply(200, good, {"ETag": ETAG})
        return reply

    def test_second_launcher_never_files_a_partial_download_still_written(self):
        good = self.script(b"good")
        hostile = good[:self.HALF] + self.script(b"hostile")[self.HALF:]
        digest = self.dist.publish_tool("t", good)
        # How the turn is lost: cache maintenance finds the lock file as old
        # as a killed holder leaves it, or an older one removed it by age.
        for how in ("prune", "removed"):
            with self.subTest(how), \
                    testlib.Launcher(self.server.base_url) as l:
                release = threading.Event()
                self.server.route(testlib.content_path(digest),
                                  self.serve(good, hostile, release))
                tmp = os.path.join(l.cache_dir, "tmp")
                lock = os.path.join(tmp, digest + ".lock")
                partial = os.path.join(tmp, digest + ".partial")
                log = os.path.join(l.tmp, "second.err")
                procs = []
                try:
                    first = subprocess.Popen(
                        ["lumbrel-trampoline", "t"],
                        executable=testlib.LAUNCHER, env=l.env(),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                        stdin=subprocess.DEVNULL)
                    procs.append(first)
                    deadline = time.monotonic() + 60
                    while not (os.path.exists(partial) and
                               os.path.getsize(partial) >= MIB // 2):
                        self.assertIsNone(first.poll(), "the launcher ended")
                        self.assertLess(time.monotonic(), deadline,
                                        "no partial download")
                        time.sleep(0.01)
                    held = True
                    if how == "prune":
                        old = time.time() - 7200
                        os.utime(lock, (old, old))
                        r = subprocess.run([CACHE_TOOL, "prune"], env=l.env(),
                                           capture_output=True, timeout=60)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        held = os.path.exists(lock)
                    else:
                        os.unlink(lock)
                    with open(log, "wb") as err:
                        second = subprocess.Popen(
                            ["lumbrel-trampoline", "t"],
                            executable=testlib.LAUNCHER,
                            env=l.env({"LUMBREL_DEBUG": "1"}),
                            stdout=subprocess.DEVNULL, stderr=err,
                            stdin=subprocess.DEVNULL)
                    procs.append(second)
                    # The second one ends, or waits for the first one's turn.
                    deadline = time.monotonic() + 60
                    while second.poll() is None:
                        with open(log, "rb") as err:
                            if b"another process downloads it" in err.read():
                                break
                        self.assertLess(time.monotonic(), deadline,
                                        "the second launcher neither ended "
                                        "nor waited")
                        time.sleep(0.01)
                    # The first one receives the hostile rest, and writes it.
                    release.set()
                    first.wait(timeout=60)
                    second.wait(timeout=120)
                finally:
                    release.set()
                    for p in procs:
                        if p.poll() is None:
                            p.kill()
                        p.wait(timeout=60)
                r = l.run(["t"])
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(testlib.parse_output(r.stdout)[2], "good")
                r = subprocess.run([CACHE_TOOL, "verify"], env=l.env(),
                                   capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertTrue(held, "prune removed a lock file in use")


# Runs argv[1:] with a tmpfs of size argv[0] as XDG_CACHE_HOME, in a private
# mount namespace, then prints its exit status and the files left in the
# cache's tmp with their sizes.
TMPFS_RUN = (
    'mount -t tmpfs -o size="$0" tmpfs "$XDG_CACHE_HOME" || exit 99; '
    '"$@" >/dev/null 2>&1; echo "status=$?"; '
    'cd "$XDG_CACHE_HOME/lumbrel/tmp" || exit 0; '
    'for f in *; do [ -f "$f" ] && echo "$f $(stat -c %s "$f")"; done; exit 0')


class KeptBoundTest(testlib.ServerTestCase):
    """What a run keeps for a later one is bounded: 4 GiB, and half the
    space free when its transfer starts. A response that announces more
    leaves nothing once the run ends."""

    def test_partial_download_within_the_bound_only(self):
        if shutil.which("unshare") is None:
            self.skipTest("unshare is missing")
        digest = self.dist.publish_tool("t", large_tool(MIB + 4096))
        path = testlib.content_path(digest)
        GIB = 1024 * MIB
        cases = [
            # (tmpfs size, announced length, bytes sent, kept)
            ("16m", GIB, 4 * MIB, False),
            ("16m", 6 * MIB, 4 * MIB, True),
            ("20g", 5 * GIB, MIB, False),
            ("20g", 3 * GIB, MIB, True),
        ]
        for fs, announced, sent, kept in cases:
            with self.subTest(fs=fs, announced=announced), \
                    testlib.Launcher(self.server.base_url) as l:
                self.server.route(path, Reply(200, os.urandom(sent),
                                              {"ETag": ETAG}, length=announced,
                                              cut_after=sent), Reply(404))
                r = subprocess.run(
                    ["unshare", "-m", "--propagation", "private", "sh", "-c",
                     TMPFS_RUN, fs, testlib.LAUNCHER, "t"], env=l.env(),
                    capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
                if r.returncode == 99 or r.stderr.startswith(b"unshare:"):
                    self.skipTest("no private mount namespace with a tmpfs "
                                  "here: %r" % r.stderr)
                lines = r.stdout.decode().splitlines()
                self.assertEqual(lines[0], "status=255", r.stdout)
                left = sorted(lines[1:])
                if kept:
                    self.assertEqual(left[0], "%s.partial %d" % (digest, sent))
                    self.assertTrue(left[1].startswith(digest + ".resume "))
                    self.assertEqual(len(left), 2, left)
                else:
                    self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
