"""LUMBREL_MAX_AGE: a cached index older than the limit is asked about
before a run (one conditional request), so that new versions reach names
that are linked already and withdrawn tools stop running; a server that
cannot be reached leaves the cached tool running, with one line that says
so. lumbrel-cache update removes withdrawn names too."""

import os
import shutil
import subprocess
import time
import unittest

import testlib
from testlib import INDEX_PATH, Reply

HOUR = 3600
MAX_AGE = {"LUMBREL_MAX_AGE": "1h"}
CACHE_TOOL = os.path.realpath(os.path.join(testlib.BUILD_DIR, "lumbrel-cache"))


def header(headers, name):
    for k, v in headers.items():
        if k.lower() == name.lower():
            return v
    return None


class MaxAgeTest(testlib.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.cache = self.launcher.cache_dir
        self.index_file = os.path.join(self.cache, "index")
        self.statuses = []
        # The index with an entity tag of its bytes: 304 to a request that
        # names the current one.
        def answer(request):
            body = self.dist.index_bytes()
            etag = '"%s"' % testlib.sha256_hex(body)[:16]
            if header(request.headers, "If-None-Match") == etag:
                self.statuses.append(304)
                return Reply(304, b"", {"ETag": etag})
            self.statuses.append(200)
            return Reply(200, body, {"ETag": etag})
        self.answer = answer

    def publish(self, name, marker):
        digest = self.dist.publish_tool(
            name, testlib.script_tool(marker, env_names=()))
        self.server.route(INDEX_PATH, self.answer)
        return digest

    def withdraw(self, name):
        del self.dist.programs[name]
        self.server.route(INDEX_PATH, self.answer)

    def age_index(self, seconds):
        t = time.time() - seconds
        os.utime(self.index_file, (t, t))

    def index_age(self):
        return time.time() - os.stat(self.index_file).st_mtime

    def run_tool(self, name, env=None):
        r = self.launcher.run([name], env=env, timeout=60)
        return r.status, testlib.parse_output(r.stdout)[2], r.stderr

    def fresh_start(self):
        self.server.requests.clear()
        del self.statuses[:]

    # -----------------------------------------------------------------------

    def test_new_version_arrives_once_the_index_is_old(self):
        self.publish("t", "v1")
        self.assertEqual(self.run_tool("t"), (0, "v1", b""))
        new = self.publish("t", "v2")
        self.age_index(2 * HOUR)
        self.fresh_start()
        # Without the setting, or while the index is younger than the limit,
        # the linked name runs as it is, with no request.
        self.assertEqual(self.run_tool("t"), (0, "v1", b""))
        self.assertEqual(self.run_tool("t", {"LUMBREL_MAX_AGE": "3h"}),
                         (0, "v1", b""))
        self.assertEqual(self.server.requests, [])

        self.assertEqual(self.run_tool("t", MAX_AGE), (0, "v2", b""))
        self.assertEqual(self.server.requests,
                         [("GET", INDEX_PATH),
                          ("GET", testlib.content_path(new))])
        self.assertEqual(self.statuses, [200])
        self.assertLess(self.index_age(), 600)
        # Fresh again: no further request.
        self.fresh_start()
        self.assertEqual(self.run_tool("t", MAX_AGE), (0, "v2", b""))
        self.assertEqual(self.server.requests, [])

    def test_unchanged_index_is_confirmed_and_its_stamp_renewed(self):
        self.publish("t", "v1")
        self.assertEqual(self.run_tool("t"), (0, "v1", b""))
        for limit in ("1h", "0"):
            with self.subTest(limit=limit):
                self.age_index(2 * HOUR)
                self.fresh_start()
                self.assertEqual(
                    self.run_tool("t", {"LUMBREL_MAX_AGE": limit}),
                    (0, "v1", b""))
                self.assertEqual(self.server.requests, [("GET", INDEX_PATH)])
                self.assertEqual(self.statuses, [304])
                self.assertLess(self.index_age(), 600)
        # Confirmed: the next run within the hour asks nothing.
        self.fresh_start()
        self.assertEqual(self.run_tool("t", MAX_AGE), (0, "v1", b""))
        self.assertEqual(self.server.requests, [])

    def test_update_confirming_the_index_renews_its_stamp(self):
        self.publish("t", "v1")
        self.assertEqual(self.run_tool("t"), (0, "v1", b""))
        self.age_index(2 * HOUR)
        self.fresh_start()
        r = subprocess.run([CACHE_TOOL, "update"], env=self.launcher.env(),
                           capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.statuses, [304])
        self.assertLess(self.index_age(), 600)
        self.fresh_start()
        self.assertEqual(self.run_tool("t", MAX_AGE), (0, "v1", b""))
        self.assertEqual(self.server.requests, [])

    def test_withdrawn_tool_is_unlinked_and_refused(self):
        self.publish("t", "v1")
        self.publish("keep", "keep")
        self.assertEqual(self.run_tool("t"), (0, "v1", b""))
        self.withdraw("t")
        self.age_index(2 * HOUR)
        self.fresh_start()
        self.assertEqual(
            self.run_tool("t", MAX_AGE),
            (255, None, b"t: withdrawn from the index (removed from the "
                        b"cache)\n"))
        self.assertEqual(self.server.requests, [("GET", INDEX_PATH)])
        self.assertFalse(os.path.lexists(os.path.join(self.cache, "bin", "t")))
        # Gone for good: the next run does not find it either.
        self.assertEqual(self.run_tool("t", MAX_AGE),
                         (255, None, b"t: command not found\n"))

    def test_unreachable_server_runs_the_cached_tool_with_a_notice(self):
        self.publish("t", "v1")
        self.assertEqual(self.run_tool("t"), (0, "v1", b""))
        self.server.stop()
        self.age_index(3 * HOUR + 60)
        # With the default retry budget of ten minutes, the run's own
        # timeout below would end a launcher that waited for the server.
        self.assertEqual(
            self.run_tool("t", MAX_AGE),
            (0, "v1", b"t: could not refresh the index (connection refused); "
                      b"running the cached tool, index 3h old\n"))
        self.assertGreater(self.index_age(), 3 * HOUR)

    def test_malformed_max_age_is_an_error_naming_it(self):
        self.publish("t", "v1")
        self.assertEqual(self.run_tool("t"), (0, "v1", b""))
        for bad in ("1w", "-1h", "1.5h", "soon"):
            with self.subTest(value=bad):
                r = self.launcher.run(["t"], env={"LUMBREL_MAX_AGE": bad})
                self.assertEqual(r.status, 255)
                self.assertEqual(
                    r.stderr.decode(),
                    "lumbrel-trampoline: LUMBREL_MAX_AGE: malformed duration "
                    "\"%s\" (use a whole number with ms, s, m, h or d, such "
                    "as 30s or 2m)\n" % bad)

    @unittest.skipIf(os.environ.get("LUMBREL_SANITIZED") == "1",
                     "a dynamic loader runs before the warm path there")
    @unittest.skipIf(shutil.which("strace") is None, "strace is missing")
    def test_warm_start_looks_at_the_index_once(self):
        """With the setting and a fresh index, the warm path runs the tool
        with one more look at the index file; with an old one it leaves the
        run to the full launcher (the C library starts: brk)."""
        self.publish("t", "v1")
        self.assertEqual(self.run_tool("t"), (0, "v1", b""))
        trace = os.path.join(self.launcher.tmp, "trace")

        def warm_calls(env):
            r = subprocess.run(["strace", "-o", trace, testlib.LAUNCHER, "t"],
                               capture_output=True, env=self.launcher.env(env),
                               timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(trace) as f:
                lines = [line for line in f if "(" in line]
            ends = [i for i, line in enumerate(lines)
                    if line.startswith("execveat(")]
            return lines[1:ends[0]]

        plain = warm_calls({})
        fresh = warm_calls(MAX_AGE)
        self.assertNotIn("brk", [c.split("(")[0] for c in fresh])
        self.assertEqual(len(fresh), len(plain) + 2, fresh)
        self.assertEqual([c for c in fresh if '"index"' in c
                          and c.startswith("newfstatat(")], [
            c for c in fresh if '"index"' in c])
        self.assertEqual(len([c for c in fresh if '"index"' in c]), 1)
        self.age_index(2 * HOUR)
        stale = warm_calls(MAX_AGE)
        self.assertIn("brk", [c.split("(")[0] for c in stale])


class UpdateWithdrawnTest(testlib.ServerTestCase):
    def tool(self, *args):
        r = subprocess.run([CACHE_TOOL] + list(args),
                           env=self.launcher.env(), capture_output=True,
                           timeout=120, stdin=subprocess.DEVNULL)
        return testlib.RunResult(r.returncode, r.stdout.decode(),
                                 r.stderr.decode())

    def test_update_removes_withdrawn_names_unless_kept(self):
        cache = self.launcher.cache_dir
        gone = self.dist.publish_tool("gone", testlib.script_tool("gone"))
        self.dist.publish_tool("t", testlib.script_tool("t"))
        for name in ("gone", "t"):
            self.assertEqual(self.launcher.run([name]).status, 0)
        del self.dist.programs["gone"]
        self.dist.publish_index()
        link = os.path.join(cache, "bin", "gone")
        content = os.path.join(cache, "sha256", gone[:2], gone)

        r = self.tool("update", "--keep-withdrawn")
        self.assertEqual((r.status, r.stdout, r.stderr),
                         (0, "gone: not in the index, left alone\n"
                             "0 names updated, 1 current, 1 not in the "
                             "index\n", ""))
        self.assertTrue(os.path.lexists(link))

        r = self.tool("update", "--dry-run")
        self.assertEqual((r.status, r.stdout, r.stderr),
                         (0, "would remove gone: withdrawn from the index\n"
                             "0 names would be updated, 1 current, 1 "
                             "withdrawn would be removed\n", ""))
        self.assertTrue(os.path.lexists(link))

        r = self.tool("update")
        self.assertEqual((r.status, r.stdout, r.stderr),
                         (0, "gone: withdrawn from the index, removed\n"
                             "0 names updated, 1 current, 1 withdrawn "
                             "removed\n", ""))
        self.assertFalse(os.path.lexists(link))
        # Its content went with it: no other name linked it.
        self.assertFalse(os.path.exists(content))
        self.assertEqual(self.launcher.run(["gone"]).stderr,
                         b"gone: command not found\n")


if __name__ == "__main__":
    unittest.main()
