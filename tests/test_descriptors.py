"""The tool gets exactly the descriptors its caller handed the launcher,
unchanged, and none of the launcher's own: not the HTTP client's
connections after a download, not in memory mode, where every run
downloads; there a script keeps the one descriptor its interpreter reads
it by."""

import json
import os
import subprocess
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


# A script whose child (Python, started by the interpreter) tries each
# descriptor it inherited beyond the standard ones: whether it is a
# directory, whether it lists as one, and whether the running script's
# bytes change through it, written directly, truncated, or opened anew for
# writing through /proc/self/fd (rewriting the first byte, "#", with itself,
# so that a success changes nothing but the answer). Prints
# {fd: {"dir": ..., "list": ..., "write": ..., "truncate": ...,
# "reopen": ...}}, each attempt "done" or the errno name.
PROBE = b"""#!/bin/sh
exec python3 -c '
import errno, json, os, stat
def attempt(f):
    try:
        f()
        return "done"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
def reopen(fd):
    w = os.open("/proc/self/fd/%d" % fd, os.O_WRONLY)
    try:
        os.pwrite(w, b"#", 0)
    finally:
        os.close(w)
out = {}
for name in os.listdir("/proc/self/fd"):
    fd = int(name)
    try:
        st = os.fstat(fd)
    except OSError:
        continue
    if fd <= 2:
        continue
    out[fd] = {
        "dir": stat.S_ISDIR(st.st_mode),
        "list": attempt(lambda: os.listdir("/proc/self/fd/%d/" % fd)),
        "write": attempt(lambda: os.pwrite(fd, b"#", 0)),
        "truncate": attempt(lambda: os.ftruncate(fd, 0)),
        "reopen": attempt(lambda: reopen(fd)),
    }
print(json.dumps(out))
'
"""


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

    def assert_script_reads_only(self, r, memory):
        """The probe's one inherited descriptor is the running script's,
        read-only: not a directory, nothing written through it; from
        memory, not even when opened anew."""
        self.assertEqual(r.returncode, 0, r.stderr)
        fds = {int(k): v for k, v in json.loads(r.stdout).items()}
        self.assertEqual(len(fds), 1, fds)
        (probe,) = fds.values()
        self.assertFalse(probe["dir"], probe)
        self.assertEqual(probe["list"], "ENOTDIR", probe)
        for how in ("write", "truncate") + (("reopen",) if memory else ()):
            self.assertNotEqual(probe[how], "done", (how, probe))

    def test_script_gets_read_only_bytes(self):
        digest = self.dist.publish_tool("probe", PROBE)
        content = os.path.join(self.launcher.cache_dir, "sha256", digest[:2],
                               digest)
        for run in ("cold", "warm"):
            with self.subTest(run):
                r = self.launcher.run(["probe"])
                self.assert_script_reads_only(
                    subprocess.CompletedProcess([], r.status, r.stdout,
                                                r.stderr), memory=False)
                with open(content, "rb") as f:
                    self.assertEqual(f.read(), PROBE)
        with self.subTest("memory"):
            r = testlib.run_without_cache_dir(
                [testlib.LAUNCHER, "probe"], self.launcher.env())
            if r is None:
                self.skipTest("no private mount namespace here")
            self.assert_script_reads_only(r, memory=True)


if __name__ == "__main__":
    unittest.main()
