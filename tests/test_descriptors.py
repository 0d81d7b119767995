"""The tool gets exactly the descriptors its caller handed the launcher,
unchanged, and none of the launcher's own: not the HTTP client's
connections after a download, not in memory mode, where every run
downloads; there a script keeps the one descriptor its interpreter reads
it by."""

import os
import unittest

import testlib


def descriptors(out):
    """{number: target} from the output of `test_tool --fds`."""
    fds = {}
    for line in out.decode().splitlines():
        kind, _, value = line.partition("=")
        if kind == "fd":
            number, _, target = value.partition(" ")
            fds[int(number)] = target
    return fds


class DescriptorTest(testlib.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.dist.publish_tool("t", testlib.test_tool_binary())
        # A file the caller hands on, read up to a point.
        self.handed_path = os.path.join(self.launcher.tmp, "handed")
        with open(self.handed_path, "wb") as f:
            f.write(b"0123456789")
        self.handed = os.open(self.handed_path, os.O_RDONLY)
        self.addCleanup(os.close, self.handed)
        os.lseek(self.handed, 4, os.SEEK_SET)

    def assert_only_handed(self, status, out, err, script=None):
        """With `script`, the named script's memory file stays open too: its
        interpreter read it by that descriptor."""
        self.assertEqual(status, 0, err)
        fds = descriptors(out)
        extra = sorted(set(fds) - {0, 1, 2, self.handed})
        if script is not None:
            self.assertEqual(len(extra), 1, fds)
            self.assertEqual(fds[extra[0]], "/memfd:%s (deleted)" % script)
            del fds[extra[0]]
        self.assertEqual(sorted(fds), [0, 1, 2, self.handed], fds)
        self.assertEqual(fds[self.handed], self.handed_path)
        # Same open file, nobody moved its offset.
        self.assertEqual(os.lseek(self.handed, 0, os.SEEK_CUR), 4)

    def test_directory_cache_cold_then_warm(self):
        for run in ("cold", "warm"):
            with self.subTest(run):
                r = self.launcher.run(["t", "--fds"], pass_fds=[self.handed])
                self.assert_only_handed(r.status, r.stdout, r.stderr)
        self.assertEqual(self.server.count(testlib.INDEX_PATH), 1)

    def test_memory_cache(self):
        # A script hands its descriptors on to the test tool.
        self.dist.publish_tool(
            "s", b"#!/bin/sh\nexec '%s' \"$@\"\n" % testlib.TEST_TOOL.encode())
        for name in ("t", "t", "s"):
            with self.subTest(name):
                r = testlib.run_without_cache_dir(
                    [testlib.LAUNCHER, name, "--fds"], self.launcher.env(),
                    pass_fds=[self.handed])
                if r is None:
                    self.skipTest("no private mount namespace here")
                self.assert_only_handed(r.returncode, r.stdout, r.stderr,
                                        script="s" if name == "s" else None)
        self.assertEqual(self.server.count(testlib.INDEX_PATH), 3)


if __name__ == "__main__":
    unittest.main()
