"""Where no directory can hold executables, tools are downloaded on every run
and executed from memory. Runs the launcher in a private mount namespace
with "/" read-only and /tmp mounted without execution."""

import os
import subprocess
import unittest

import test_progress
import testlib


class MemoryCacheTest(testlib.ServerTestCase):
    def run_confined(self, args, env=None):
        r = testlib.run_without_cache_dir([testlib.LAUNCHER] + args,
                                          self.launcher.env(env))
        if r is None:
            self.skipTest("no private mount namespace here")
        return r

    def test_runs_from_memory_every_time(self):
        digest = self.dist.publish_tool("t", testlib.test_tool_binary())
        self.dist.publish_tool("u", testlib.test_tool_binary())
        for i in range(2):
            r = self.run_confined(["t", "x"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(testlib.parse_output(r.stdout)[0], ["t", "x"])
            self.assertEqual(self.server.count(testlib.INDEX_PATH), i + 1)
            self.assertEqual(
                self.server.count(testlib.content_path(digest)), i + 1)
        # Nothing was stored anywhere.
        self.assertFalse(os.path.exists(self.launcher.cache_dir))
        r = self.run_confined([], env={"LUMBREL_PRINT_LIST": "1"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout,
                         b"Available tools:\n\n\x1b[34m:\x1b[0m\n t u\n")
        self.assertEqual(self.server.count(testlib.INDEX_PATH), 3)

    def test_script_runs_from_memory(self):
        # The interpreter opens the memory file anew, by its descriptor.
        self.dist.publish_tool("script", testlib.script_tool("mem"))
        for i in range(2):
            r = self.run_confined(["script", "a b", ""])
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            self.assertEqual(testlib.parse_output(r.stdout)[0::2],
                             (["a b", ""], "mem"))
        self.assertFalse(os.path.exists(self.launcher.cache_dir))

    def test_a_terminal_is_told(self):
        """On a terminal, a run from memory says so, and that the tool is
        downloaded again next time; off one (above) nothing is added."""
        self.dist.publish_tool("t", testlib.test_tool_binary())
        env = self.launcher.env({"TERM": "xterm"})
        status, terminal, out = test_progress.run_on_terminal(
            testlib.without_cache_dir([testlib.LAUNCHER, "t", "x"]),
            None, env)
        if status == 99 or terminal.startswith(b"unshare:"):
            self.skipTest("no private mount namespace here")
        self.assertEqual(status, 0, terminal)
        self.assertEqual(testlib.parse_output(out)[0], ["t", "x"])
        self.assertIn(b"lumbrel-trampoline: no cache directory is usable: t "
                      b"runs from memory and is downloaded again next run "
                      b"(lumbrel-cache dir explains)\n", terminal)
        self.assertEqual(terminal.count(b"runs from memory"), 1)

    def test_failures_to_run(self):
        long_name = "n" * 300
        self.dist.publish_tool(long_name, testlib.test_tool_binary())
        self.dist.publish_tool("noshell", b"#!/no/such/shell\n")
        cases = [
            ([long_name], long_name.encode() +
             b": failed to run: invalid argument\n"),
            (["noshell"],
             b"noshell: failed to run: no such file or directory\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args[0][:10]):
                r = self.run_confined(args)
                self.assertEqual((r.returncode, r.stderr), (255, want))
                self.assertEqual(r.stdout, b"")


if __name__ == "__main__":
    unittest.main()
