"""Launchers of one cache at the same time: one download per tool and one
index download at a time, whoever is first, and the others run what it
filed; when the first fails or dies, the next downloads."""

import os
import signal
import subprocess
import time
import unittest

import testlib
from testlib import Reply

CACHE_TOOL = os.path.realpath(os.path.join(testlib.BUILD_DIR, "lumbrel-cache"))

# A slow body: about 1.5 s for 24 KiB, so that every launcher started
# meanwhile finds the download under way.
SLOW = (1024, 0.06)


def padded_tool(marker, size=24 * 1024):
    body = testlib.script_tool(marker, env_names=())
    return body + b"#" * (size - len(body) - 1) + b"\n"


def left_in_tmp(cache_dir):
    """What is left in the cache's tmp, lock files of killed holders aside."""
    return [f for f in os.listdir(os.path.join(cache_dir, "tmp"))
            if not f.endswith(".lock")]


class ConcurrentTest(testlib.ServerTestCase):
    def start(self, name, env=None):
        return subprocess.Popen(
            ["lumbrel-trampoline", name], executable=testlib.LAUNCHER,
            env=self.launcher.env(env), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def finish(self, procs):
        """(status, marker, stderr) of each process, once all have ended."""
        out = []
        for p in procs:
            stdout, stderr = p.communicate(timeout=120)
            out.append((p.returncode, testlib.parse_output(stdout)[2],
                        stderr.decode()))
        return out

    def wait_for_requests(self, path, n, timeout=30):
        deadline = time.monotonic() + timeout
        while self.server.count(path) < n:
            self.assertLess(time.monotonic(), deadline,
                            "no request of %s seen" % path)
            time.sleep(0.01)

    def test_one_download_for_many_launchers(self):
        tool = padded_tool("many")
        digest = self.dist.publish_tool("t", tool)
        path = testlib.content_path(digest)
        self.server.route(path, Reply(200, tool, trickle=SLOW))
        self.dist.publish_index(Reply(200, self.dist.index_bytes(),
                                      trickle=(16, 0.05)))
        procs = [self.start("t") for _ in range(8)]
        results = self.finish(procs)
        self.assertEqual(results, [(0, "many", "")] * 8)
        self.assertEqual(self.server.count(path), 1)
        self.assertEqual(self.server.count(testlib.INDEX_PATH), 1)
        self.assertEqual(left_in_tmp(self.launcher.cache_dir), [])
        self.assertEqual(os.listdir(os.path.join(self.launcher.cache_dir,
                                                 "tmp")), [])

    def test_next_waiter_downloads_when_the_first_fails(self):
        tool = padded_tool("second")
        digest = self.dist.publish_tool("t", tool)
        path = testlib.content_path(digest)
        # The index is cached first, so that only the content is contended.
        self.dist.publish_index()
        self.assertEqual(self.launcher.run(["other"]).status, 255)
        cases = [
            ("killed", Reply(200, tool, stall_after=1000)),
            ("wrong bytes", Reply(200, b"x" + tool[1:], trickle=SLOW)),
        ]
        for what, first in cases:
            with self.subTest(what):
                self.server.route(path, first, Reply(200, tool))
                before = self.server.count(path)
                holder = self.start("t")
                self.wait_for_requests(path, before + 1)
                waiters = [self.start("t") for _ in range(3)]
                time.sleep(0.5)
                # They wait: nobody else has asked for the content yet.
                self.assertEqual(self.server.count(path), before + 1)
                if what == "killed":
                    holder.send_signal(signal.SIGKILL)
                    holder.communicate(timeout=60)
                    self.assertEqual(holder.returncode, -signal.SIGKILL)
                else:
                    status, _, err = self.finish([holder])[0]
                    self.assertEqual(status, 255)
                    self.assertIn("digest mismatch", err)
                self.assertEqual(self.finish(waiters),
                                 [(0, "second", "")] * 3)
                self.assertEqual(self.server.count(path), before + 2)
                self.assertEqual(left_in_tmp(self.launcher.cache_dir), [])
                # For the next case: nothing cached of the tool.
                os.unlink(os.path.join(self.launcher.cache_dir, "bin", "t"))
                os.unlink(os.path.join(self.launcher.cache_dir, "sha256",
                                       digest[:2], digest))

    def test_waiting_is_bounded_by_the_run_time_limit(self):
        tool = padded_tool("slow")
        digest = self.dist.publish_tool("t", tool)
        path = testlib.content_path(digest)
        self.dist.publish_index()
        self.assertEqual(self.launcher.run(["other"]).status, 255)
        self.server.route(path, Reply(200, tool, stall_after=1000))
        holder = self.start("t")
        try:
            self.wait_for_requests(path, 1)
            r = self.launcher.run(["t"],
                                  env={"LUMBREL_TEST_RUN_TIMEOUT_MS": "500"})
            self.assertEqual(
                (r.status, r.stderr),
                (255, b"t: waiting for another download of it: context "
                      b"deadline exceeded\n"))
            self.assertEqual(self.server.count(path), 1)
        finally:
            holder.kill()
            holder.communicate(timeout=60)

    def test_cache_update_while_launchers_wait(self):
        old = padded_tool("old", size=4096)
        self.dist.publish_tool("t", old)
        self.assertEqual(self.launcher.run(["t"]).status, 0)
        # A new version of t, which u shares; the update downloads it
        # slowly while launchers of u wait for that download.
        new = padded_tool("new")
        digest = self.dist.publish_tool("t", new)
        self.dist.programs["u"] = {"SHA256": digest}
        self.dist.publish_index()
        path = testlib.content_path(digest)
        self.server.route(path, Reply(200, new, trickle=SLOW))
        index_before = self.server.count(testlib.INDEX_PATH)
        update = subprocess.Popen(
            [CACHE_TOOL, "update"], env=self.launcher.env(),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL)
        self.wait_for_requests(path, 1)
        waiters = [self.start("u") for _ in range(3)]
        out, err = update.communicate(timeout=120)
        self.assertEqual((update.returncode, err), (0, b""))
        self.assertIn(b"t: ", out)
        self.assertEqual(self.finish(waiters), [(0, "new", "")] * 3)
        self.assertEqual(self.launcher.run(["t"]).stdout.count(b"tool=new"),
                         1)
        self.assertEqual(self.server.count(path), 1)
        # The waiters took the index that the update saved.
        self.assertEqual(self.server.count(testlib.INDEX_PATH) - index_before,
                         1)


if __name__ == "__main__":
    unittest.main()
