"""Pinned tools: LUMBREL_LOCK names a lock file whose pins the launcher (warm
path and full launcher) and lumbrel-cache fetch follow by digest, from the
cache or straight from the server's content, with no index, however the
index has moved on since; LUMBREL_LOCKED refuses the names it does not
pin. The lock files are written here by hand."""

import os

import testlib

OTHER_PLATFORM = ("linux-arm64" if testlib.PLATFORM == "linux-amd64"
                  else "linux-amd64")
PREFIX = "lumbrel-trampoline: "


class PinnedTest(testlib.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.cache = self.launcher.cache_dir
        # v1 is pinned, then the index moves on to v2.
        self.v1 = self.dist.publish_tool("jq", testlib.script_tool("v1"))
        self.dist.publish_tool("yq", testlib.script_tool("yq"))
        self.lock = os.path.join(self.launcher.tmp, "lumbrel.lock")
        self.write_lock("# pins\nsigned-at 2026-12-18T08:00:00Z\n"
                        "jq %s %s 1.0\n" % (testlib.PLATFORM, self.v1))
        self.v2 = self.dist.publish_tool("jq", testlib.script_tool("v2"))
        self.server.requests.clear()

    def write_lock(self, text):
        with open(self.lock, "w") as f:
            f.write(text)

    def run_tool(self, args, env=None, **kw):
        """Runs the launcher with the lock (LUMBREL_DEBUG on, so that only
        a warm start leaves standard error empty)."""
        extra = {"LUMBREL_LOCK": self.lock, "LUMBREL_DEBUG": "1"}
        extra.update(env or {})
        return self.launcher.run(args, env=extra, **kw)

    def assert_runs(self, r, marker):
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(testlib.parse_output(r.stdout)[2], marker)

    def test_pinned_name_runs_its_content_without_the_index(self):
        # Cold: one content request, no index; no name is linked.
        r = self.run_tool(["jq"])
        self.assert_runs(r, "v1")
        self.assertEqual(self.server.requests,
                         [("GET", testlib.content_path(self.v1))])
        self.assertFalse(os.path.lexists(os.path.join(self.cache, "bin",
                                                      "jq")))
        # Warm: the warm path runs it (no trace), with no request.
        self.server.requests.clear()
        r = self.run_tool(["jq"])
        self.assert_runs(r, "v1")
        self.assertEqual(r.stderr, b"")
        self.assertEqual(self.server.requests, [])
        # Without the lock the index decides: v2, linked as "jq".
        r = self.launcher.run(["jq"])
        self.assert_runs(r, "v2")
        self.server.requests.clear()
        # With it v1 again, whatever the name links; a relative path is
        # taken from the current directory.
        for path, cwd in ((self.lock, None), ("lumbrel.lock",
                                              self.launcher.tmp)):
            with self.subTest(path):
                r = self.run_tool(["jq"], env={"LUMBREL_LOCK": path},
                                  cwd=cwd)
                self.assert_runs(r, "v1")
                self.assertEqual(r.stderr, b"")
        self.assertEqual(self.server.requests, [])
        self.assertEqual(os.readlink(os.path.join(self.cache, "bin", "jq")),
                         os.path.join("..", "sha256", self.v2[:2], self.v2))
        # Pinned content gone from the cache, or damaged: downloaded
        # again, by digest.
        content = os.path.join(self.cache, "sha256", self.v1[:2], self.v1)
        for damage in ("gone", "damaged"):
            with self.subTest(damage):
                os.unlink(content)
                if damage == "damaged":
                    with open(content, "wb") as f:
                        f.write(b"\0not a program\n")
                    os.chmod(content, 0o755)
                self.server.requests.clear()
                r = self.run_tool(["jq"])
                self.assert_runs(r, "v1")
                self.assertEqual(self.server.requests,
                                 [("GET", testlib.content_path(self.v1))])

    def test_default_tool_follows_its_pin(self):
        script = testlib.script_tool("zsh")
        digest = self.dist.publish_tool("lumbrel-zsh", script, index=False)
        self.write_lock("lumbrel-zsh %s %s\n" % (testlib.PLATFORM, digest))
        for run in ("cold", "warm"):
            with self.subTest(run):
                r = self.run_tool([])
                self.assert_runs(r, "zsh")
                self.assertEqual(testlib.parse_output(r.stdout)[1],
                                 ["LUMBREL_TRAMPOLINE=" + testlib.LAUNCHER])
        self.assertEqual(self.server.requests,
                         [("GET", testlib.content_path(digest))])

    def test_unpinned_names_run_as_today_unless_locked(self):
        r = self.run_tool(["yq"])
        self.assert_runs(r, "yq")
        self.assertEqual(self.server.count(testlib.INDEX_PATH), 1)
        # Refused, though the cache links it (not by the warm path).
        self.server.requests.clear()
        refused = "%syq is not pinned in %s\n" % (PREFIX, self.lock)
        for value in ("1", "yes"):
            with self.subTest(value):
                r = self.run_tool(["yq"], env={"LUMBREL_LOCKED": value})
                self.assertEqual((r.status, r.stderr.decode().splitlines()[-1]
                                  + "\n"), (255, refused))
        r = self.run_tool(["jq"], env={"LUMBREL_LOCKED": "1"})
        self.assert_runs(r, "v1")
        r = self.run_tool(["yq"], env={"LUMBREL_LOCKED": "0"})
        self.assert_runs(r, "yq")
        # Refusing what no lock pins, with no lock: a setting gone missing.
        r = self.launcher.run(["yq"], env={"LUMBREL_LOCKED": "1"})
        self.assertEqual(
            (r.status, r.stderr.decode()),
            (255, PREFIX + "LUMBREL_LOCKED refuses tools that no lock file "
             "pins, but LUMBREL_LOCK names no lock file\n"))
        self.assertEqual(self.server.count(testlib.INDEX_PATH), 0)

    def test_bad_lock_files_are_errors_naming_file_and_line(self):
        # jq is linked, so that a warm start would be possible.
        self.assert_runs(self.launcher.run(["jq"]), "v2")
        self.server.requests.clear()
        pin = "jq %s %s\n" % (testlib.PLATFORM, self.v1)
        cases = [
            ("# pins\n" + pin + "jq " + testlib.PLATFORM + " 1.0\n", "jq",
             ":3: a digest is 64 lower-case hex digits"),
            ("jq %s %s\n" % (testlib.PLATFORM, self.v1[:63]), "jq",
             ":1: a digest is 64 lower-case hex digits"),
            ("jq %s %s\n" % (testlib.PLATFORM, self.v1.upper()), "jq",
             ":1: a digest is 64 lower-case hex digits"),
            # A malformed line refuses the file whatever the name.
            (pin + "yq linux-amd64\n", "yq",
             ":2: expected NAME PLATFORM DIGEST"),
            ("\n\njq %s %s\n" % (OTHER_PLATFORM, self.v1), "jq",
             ":3: jq is pinned only for %s, not for %s" % (
                 OTHER_PLATFORM, testlib.PLATFORM)),
        ]
        for text, name, problem in cases:
            with self.subTest(problem):
                self.write_lock(text)
                r = self.run_tool([name], env={"LUMBREL_DEBUG": None})
                self.assertEqual((r.status, r.stderr.decode()),
                                 (255, PREFIX + self.lock + problem + "\n"))
        # The listing does not read it.
        r = self.run_tool([], env={"LUMBREL_DEBUG": None,
                                   "LUMBREL_PRINT_LIST": "1"})
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn(b"jq", r.stdout)
        os.unlink(self.lock)
        r = self.run_tool(["jq"], env={"LUMBREL_DEBUG": None})
        self.assertEqual(r.status, 255)
        self.assertIn(self.lock, r.stderr.decode())
        self.assertEqual(self.server.requests, [])

    def test_pinned_name_runs_from_memory(self):
        r = testlib.run_without_cache_dir(
            [testlib.LAUNCHER, "jq"],
            self.launcher.env({"LUMBREL_LOCK": self.lock}))
        if r is None:
            self.skipTest("no private mount namespace here")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(testlib.parse_output(r.stdout)[2], "v1")
        self.assertEqual(self.server.requests,
                         [("GET", testlib.content_path(self.v1))])

    def cache_tool(self, *args, env=None):
        extra = {"LUMBREL_LOCK": self.lock}
        extra.update(env or {})
        return self.launcher.cache_tool(args, extra)

    def test_cache_fetch_fetches_the_pinned_content(self):
        r = self.cache_tool("fetch", "jq")
        self.assertEqual((r.status, r.stdout),
                         (0, "jq: fetched %s (pinned)\n" % self.v1), r.stderr)
        self.assertEqual(self.server.requests,
                         [("GET", testlib.content_path(self.v1))])
        self.assertFalse(os.path.lexists(os.path.join(self.cache, "bin",
                                                      "jq")))
        r = self.cache_tool("fetch", "jq")
        self.assertEqual(r.stdout, "jq: already cached %s (pinned)\n" % self.v1)
        r = self.cache_tool("fetch", "yq", env={"LUMBREL_LOCKED": "1"})
        self.assertEqual((r.status, r.stderr),
                         (1, "lumbrel-cache: yq is not pinned in %s\n" %
                          self.lock))
        self.assertEqual(len(self.server.requests), 1)
        # What it fetched runs with the server gone.
        self.server.stop()
        self.assert_runs(self.run_tool(["jq"]), "v1")


if __name__ == "__main__":
    import unittest
    unittest.main()
