"""Start-up: a tool already in the cache runs with the argument vector and
environment it should get, start-up failures end with their one line and
status 255, and the launcher needs no file but its own."""

import hashlib
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import testlib

BUILD = os.environ.get("LUMBREL_BUILD_DIR", os.path.join(
    os.path.dirname(__file__), "..", "build"))
LAUNCHER = os.path.realpath(os.path.join(BUILD, "lumbrel-trampoline"))
TOOL = os.path.realpath(os.path.join(BUILD, "test_tool"))


def place_tool(cache_dir, name, source=TOOL, data=None, absolute=False):
    """Files `source` (or `data`) in the cache by digest and links `name`
    (with the absolute path of older launchers' links when `absolute`)."""
    if data is None:
        with open(source, "rb") as f:
            data = f.read()
    digest = hashlib.sha256(data).hexdigest()
    content = os.path.join(cache_dir, "sha256", digest[:2], digest)
    os.makedirs(os.path.dirname(content), exist_ok=True)
    with open(content, "wb") as f:
        f.write(data)
    os.chmod(content, 0o755)
    os.makedirs(os.path.join(cache_dir, "bin"), exist_ok=True)
    os.makedirs(os.path.join(cache_dir, "tmp"), exist_ok=True)
    link = os.path.join(cache_dir, "bin", name)
    if absolute:
        os.symlink(content, link)
    else:
        os.symlink(os.path.join("..", "sha256", digest[:2], digest), link)
    return digest


def program_header_types(path):
    """The types of the program headers of the ELF64 file at `path`."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2, "not an ELF64 file"
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    return [struct.unpack_from("<I", data, phoff + i * phentsize)[0]
            for i in range(phnum)]


PT_DYNAMIC, PT_INTERP = 2, 3


def parse_tool_output(out):
    argv, env = [], []
    for line in out.decode().splitlines():
        kind, _, value = line.partition("=")
        (argv if kind == "argv" else env).append(value)
    return argv, env


def raw_exec(path, env, args, deleted=False):
    """Runs `path` with exactly `env` (a list, duplicates allowed) and the
    argument vector `args` (possibly empty)."""
    cmd = [TOOL, "--exec"] + (["--deleted"] if deleted else []) + [
        path, str(len(env))] + env + args
    return subprocess.run(cmd, capture_output=True, timeout=60)


class EntryTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lumbrel-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.xdg = os.path.join(self.tmp, "xdg")
        self.cache = os.path.join(self.xdg, "lumbrel")
        os.makedirs(self.xdg)
        self.base_env = ["XDG_CACHE_HOME=" + self.xdg,
                         "LUMBREL_BIN_HOST=http://127.0.0.1:9"]

    def test_named_tool_gets_exact_argv_and_env(self):
        place_tool(self.cache, "t")
        env = self.base_env + ["A=1", "", "A=2", "B=", "TEST_TOOL_EXIT=7",
                               "LUMBREL_TRAMPOLINE=kept"]
        r = raw_exec(LAUNCHER, env, ["lumbrel-trampoline", "t", "x", "", "y z"])
        self.assertEqual(r.returncode, 7, r.stderr)
        self.assertEqual(r.stderr, b"")
        argv, got_env = parse_tool_output(r.stdout)
        self.assertEqual(argv, ["t", "x", "", "y z"])
        self.assertEqual(got_env, self.base_env + [
            "A=1", "B=", "TEST_TOOL_EXIT=7", "LUMBREL_TRAMPOLINE=kept"])

    @unittest.skipIf(os.environ.get("LUMBREL_SANITIZED") == "1",
                     "a dynamic loader runs before the warm path there")
    @unittest.skipIf(shutil.which("strace") is None, "strace is missing")
    def test_cached_tool_starts_from_the_warm_path(self):
        """A cached tool is executed before the C library starts (its first
        system call is brk), and the effective user comes with the process,
        not from geteuid."""
        place_tool(self.cache, "t")
        trace = os.path.join(self.tmp, "trace")
        r = subprocess.run(
            ["strace", "-o", trace, LAUNCHER, "t"], capture_output=True,
            env={"XDG_CACHE_HOME": self.xdg,
                 "LUMBREL_BIN_HOST": "http://127.0.0.1:9"}, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(trace) as f:
            calls = [line.split("(")[0] for line in f if "(" in line]
        self.assertEqual(calls.count("execve"), 1, calls)
        self.assertEqual(calls.count("execveat"), 1, calls)
        warm = calls[1:calls.index("execveat")]
        self.assertTrue(warm, calls)
        for call in ("brk", "geteuid"):
            self.assertNotIn(call, warm)

    def test_older_absolute_link_runs_and_is_replaced(self):
        """A name that an older launcher linked by absolute path runs (by the
        full launcher, which does not follow that path) and is linked anew
        the way the warm path follows."""
        digest = place_tool(self.cache, "t", absolute=True)
        link = os.path.join(self.cache, "bin", "t")
        for run in ("full", "warm"):
            with self.subTest(run):
                r = raw_exec(LAUNCHER, self.base_env, ["l", "t", "a"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(parse_tool_output(r.stdout)[0], ["t", "a"])
                self.assertEqual(os.readlink(link), os.path.join(
                    "..", "sha256", digest[:2], digest))

    def test_default_tool_sees_only_the_launchers_path(self):
        """Inherited LUMBREL_TRAMPOLINE entries give way to the launcher's
        own path, appended last (the warm path here; the cold one in
        OneFileTest)."""
        place_tool(self.cache, "lumbrel-zsh")
        env = self.base_env + ["LUMBREL_TRAMPOLINE=old", "Z=1",
                               "LUMBREL_TRAMPOLINE=older",
                               "LUMBREL_TRAMPOLINEX=1"]
        r = raw_exec(LAUNCHER, env, ["anything"])
        self.assertEqual(r.returncode, 0, r.stderr)
        argv, got_env = parse_tool_output(r.stdout)
        self.assertEqual(argv, ["lumbrel-zsh"])
        self.assertEqual(got_env, self.base_env + [
            "Z=1", "LUMBREL_TRAMPOLINEX=1", "LUMBREL_TRAMPOLINE=" + LAUNCHER])

    def test_deleted_launcher_path_has_no_suffix(self):
        place_tool(self.cache, "lumbrel-zsh")
        copy = os.path.join(self.tmp, "launcher-copy")
        shutil.copy(LAUNCHER, copy)
        r = raw_exec(copy, self.base_env, ["x"], deleted=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        _, got_env = parse_tool_output(r.stdout)
        self.assertEqual(got_env[-1], "LUMBREL_TRAMPOLINE=" + copy)

    def test_empty_bin_host_still_runs_cached_tool(self):
        place_tool(self.cache, "t")
        r = raw_exec(LAUNCHER, ["XDG_CACHE_HOME=" + self.xdg,
                                "LUMBREL_BIN_HOST=", "LUMBREL_PRINT_LIST="],
                     ["l", "t"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(parse_tool_output(r.stdout)[0], ["t"])

    def test_run_failures(self):
        place_tool(self.cache, "junk", data=b"\x00not an executable\n")
        place_tool(self.cache, "lumbrel-zsh", data=b"\x01also junk\n")
        cases = [
            (["l", "junk", "a"], b"junk: failed to run: exec format error\n"),
            (["l"], b"lumbrel-zsh: failed to run: exec format error\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                r = raw_exec(LAUNCHER, self.base_env, args)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stderr, want)
                self.assertEqual(r.stdout, b"")

    def test_empty_argument_vector(self):
        # Recent kernels hand a program started with no arguments at all a
        # single empty one, which is the default tool's case.
        place_tool(self.cache, "lumbrel-zsh", data=b"\x01junk\n")
        r = raw_exec(LAUNCHER, self.base_env, [])
        self.assertEqual(r.returncode, 255)
        self.assertIn(r.stderr, [
            b"lumbrel-trampoline: empty argument vector, no tool to run\n",
            b"lumbrel-zsh: failed to run: exec format error\n"])

    def test_unusable_candidates_are_skipped(self):
        """A no-exec and a read-only candidate are passed over."""
        good = os.path.join(self.tmp, "good")
        ro = os.path.join(self.tmp, "ro")
        noexec = os.path.join(self.tmp, "noexec")
        for d in (good, ro, noexec):
            os.makedirs(d)
        place_tool(os.path.join(good, "lumbrel"), "t")
        script = (
            "mount -t tmpfs -o ro tmpfs {ro} && "
            "mount -t tmpfs -o noexec tmpfs {noexec} || exit 99; "
            "exec {tool} --exec {launcher} 3 XDG_CACHE_HOME={noexec} "
            "HOME={ro} TMPDIR={good} l t"
        ).format(ro=ro, noexec=noexec, good=good, tool=TOOL,
                 launcher=LAUNCHER)
        r = subprocess.run(["unshare", "-m", "--propagation", "private",
                            "sh", "-c", script], capture_output=True,
                           timeout=60)
        if r.returncode == 99 or b"unshare:" in r.stderr:
            self.skipTest("no private mount namespace here: %r" % r.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(parse_tool_output(r.stdout)[0], ["t"])
        self.assertEqual(os.listdir(ro), [])


class OneFileTest(unittest.TestCase):
    """The launcher is one file: copied anywhere on its own, it runs cached
    tools, fetches, lists and reports failures."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lumbrel-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.xdg = os.path.join(self.tmp, "xdg")
        self.cache = os.path.join(self.xdg, "lumbrel")
        os.makedirs(self.xdg)
        # An empty base URL fails at once, should a run reach the network.
        self.base_env = ["XDG_CACHE_HOME=" + self.xdg, "LUMBREL_BIN_HOST="]
        solo = os.path.join(self.tmp, "solo")
        os.makedirs(solo)
        self.launcher = os.path.join(solo, "lumbrel-trampoline")
        shutil.copy(LAUNCHER, self.launcher)

    def test_has_no_interpreter(self):
        if os.environ.get("LUMBREL_SANITIZED") == "1":
            self.skipTest("the sanitizer build links the C library dynamically")
        types = program_header_types(LAUNCHER)
        self.assertNotIn(PT_INTERP, types)
        self.assertNotIn(PT_DYNAMIC, types)

    def test_runs_alone(self):
        place_tool(self.cache, "t")
        place_tool(self.cache, "lumbrel-zsh")
        place_tool(self.cache, "junk", data=b"\x00junk\n")
        env = self.base_env + ["A=1", "", "A=2", "LUMBREL_TRAMPOLINE=x"]
        r = raw_exec(self.launcher, env, ["l", "t", "a"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(parse_tool_output(r.stdout),
                         (["t", "a"], self.base_env + [
                             "A=1", "LUMBREL_TRAMPOLINE=x"]))
        r = raw_exec(self.launcher, self.base_env, ["l"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(parse_tool_output(r.stdout)[1],
                         self.base_env + ["LUMBREL_TRAMPOLINE=" + self.launcher])
        # Runs that are not warm end with their own one line.
        cases = [
            (["l", "unknown"],
             b'Get "%s": unsupported protocol scheme "" '
             % testlib.INDEX_PATH.encode() +
             b'(the base URL comes from LUMBREL_BIN_HOST)\n'),
            (["l", "junk"], b"junk: failed to run: exec format error\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                r = raw_exec(self.launcher, self.base_env, args)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (255, b"", want))

    def test_makes_the_cache_and_lists(self):
        """A cache directory that does not exist yet is made; the listing
        (which fails with no server) reports its failure, after the line
        that blames the empty base URL."""
        xdg = os.path.join(self.tmp, "xdg2")
        os.makedirs(xdg)
        r = raw_exec(self.launcher, ["XDG_CACHE_HOME=" + xdg,
                                     "LUMBREL_BIN_HOST=",
                                     "LUMBREL_PRINT_LIST=1"], ["l"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr.splitlines()[1:], [
            b"unable to download current index of programs, bailing out"])
        self.assertEqual(sorted(os.listdir(os.path.join(xdg, "lumbrel"))),
                         ["bin", "sha256", "tmp"])

    def test_cold_runs(self):
        """A fetch runs in the same file; the tool gets the launcher's own
        path and exactly its own arguments."""
        with TestServerSet() as (server, dist):
            tool = testlib.test_tool_binary()
            dist.publish_tool("lumbrel-zsh", tool)
            dist.publish_tool("t", tool)
            # Reached through a symbolic link: the path is the real file's.
            link = os.path.join(self.tmp, "lt")
            os.symlink(self.launcher, link)
            env = ["XDG_CACHE_HOME=" + self.xdg,
                   "LUMBREL_BIN_HOST=" + server.base_url,
                   "SSL_CERT_FILE=" + testlib.test_ca().ca_file,
                   "LUMBREL_TRAMPOLINE=stale", "Z=1", "Z=2"]
            r = raw_exec(link, env, ["l"])
            self.assertEqual(r.returncode, 0, r.stderr)
            argv, got_env = parse_tool_output(r.stdout)
            self.assertEqual(argv, ["lumbrel-zsh"])
            self.assertEqual(got_env, env[:3] + [
                "Z=1", "LUMBREL_TRAMPOLINE=" + self.launcher])
            # A named tool gets the inherited entry as it is.
            args = ["t", "-x", ""]
            r = raw_exec(link, env, ["l"] + args)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(parse_tool_output(r.stdout), (args, env[:-1]))
            self.assertEqual(server.count(testlib.INDEX_PATH), 1)


class TestServerSet:
    """An HTTPS test server with a distribution on it."""

    def __enter__(self):
        self.server = testlib.TestServer(tls=True)
        return self.server, testlib.Distribution(self.server)

    def __exit__(self, *exc):
        self.server.stop()


if __name__ == "__main__":
    unittest.main()
