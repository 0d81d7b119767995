"""Where the cache may live: a candidate directory that is not the user's own
(another user's, writable by others, a symbolic link in its place) or that
is relative is passed over by the warm path, the rest of the launcher and
lumbrel-cache alike; tool names that are paths are never run."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import testlib

CACHE_TOOL = os.path.realpath(os.path.join(testlib.BUILD_DIR, "lumbrel-cache"))
NOBODY = 65534


def plant(cache_dir, name, marker="planted"):
    """Lays out a cache at `cache_dir` whose bin/`name` is a script tool that
    prints tool=`marker`."""
    for part in ("bin", "tmp", "sha256"):
        os.makedirs(os.path.join(cache_dir, part), exist_ok=True)
    path = os.path.join(cache_dir, "bin", name)
    with open(path, "wb") as f:
        f.write(testlib.script_tool(marker))
    os.chmod(path, 0o755)


def chown_tree(path, uid):
    """Gives `path` and everything below it to `uid`."""
    for root, dirs, files in os.walk(path):
        for n in dirs + files:
            os.lchown(os.path.join(root, n), uid, uid)
    os.lchown(path, uid, uid)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class LocationTest(testlib.ServerTestCase):
    """The cache's candidates against a server that publishes the tool `t`
    (printing tool=served)."""

    def setUp(self):
        super().setUp()
        self.dist.publish_tool("t", testlib.script_tool("served"))
        self.work = self.launcher.tmp
        self.good = os.path.join(self.work, "good")
        os.makedirs(self.good)
        # A HOME below a regular file holds no cache, even for root.
        self.no_home = os.path.join(self.work, "file", "home")
        with open(os.path.join(self.work, "file"), "w") as f:
            f.write("not a directory\n")

    def run_in(self, cwd, args, env, program=testlib.LAUNCHER):
        """Runs `program` with exactly `env` (plus the server and the test
        CA) in `cwd`."""
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "LUMBREL_BIN_HOST": self.server.base_url,
                "SSL_CERT_FILE": self.launcher.ca.ca_file}
        full.update(env)
        name = os.path.basename(program)
        r = subprocess.run([name] + list(args), executable=program, env=full,
                           cwd=cwd, capture_output=True, timeout=120,
                           stdin=subprocess.DEVNULL)
        return testlib.RunResult(r.returncode, r.stdout, r.stderr)

    def test_caches_not_of_the_user_are_passed_over(self):
        """Each case plants a cache holding bin/t in the first candidate;
        the launcher takes the next one, $TMPDIR/lumbrel, fetches t there
        (full path), runs it from there (warm path), and
        lumbrel-cache names that directory."""
        bad = os.path.join(self.work, "bad")
        lumbrel = os.path.join(bad, "lumbrel")

        def other_users():
            plant(lumbrel, "t")
            chown_tree(lumbrel, NOBODY)

        def writable_by_others():
            plant(lumbrel, "t")
            os.chmod(lumbrel, 0o777)

        def sticky_and_writable():
            plant(lumbrel, "t")
            os.chmod(lumbrel, 0o1777)

        def group_writable_sha256():
            plant(lumbrel, "t")
            os.chmod(os.path.join(lumbrel, "sha256"), 0o775)

        def bin_of_other_user():
            plant(lumbrel, "t")
            os.lchown(os.path.join(lumbrel, "bin"), NOBODY, NOBODY)

        def bin_is_a_link():
            # The link and its target both belong to the user.
            plant(os.path.join(bad, "elsewhere"), "t")
            os.makedirs(os.path.join(lumbrel, "tmp"))
            os.symlink(os.path.join(bad, "elsewhere", "bin"),
                       os.path.join(lumbrel, "bin"))

        def tmp_is_a_link():
            plant(lumbrel, "t")
            os.rmdir(os.path.join(lumbrel, "tmp"))
            os.symlink(self.work, os.path.join(lumbrel, "tmp"))

        def cache_is_a_link():
            plant(os.path.join(bad, "elsewhere"), "t")
            os.symlink(os.path.join(bad, "elsewhere"), lumbrel)

        uid = os.geteuid()
        owner = ("%%s belongs to user %d, not to this user (%d); fix: chown "
                 "-R %d %s (as root), or set XDG_CACHE_HOME to a directory of "
                 "your own" % (NOBODY, uid, uid, lumbrel))
        link = ("%s is a symbolic link; fix: replace it with a directory of "
                "your own, or set XDG_CACHE_HOME to one")
        chmod = "; fix: chmod -R go-w " + lumbrel
        # Each case, and why the cache that XDG_CACHE_HOME names is passed
        # over (the path that fails in it).
        cases = [
            (other_users, owner % lumbrel),
            (bin_of_other_user, owner % (lumbrel + "/bin")),
            (writable_by_others, lumbrel + " is writable by its group and "
             "others (mode 0777)" + chmod),
            (sticky_and_writable, lumbrel + " is writable by its group and "
             "others (mode 1777)" + chmod),
            (group_writable_sha256, lumbrel + "/sha256 is writable by its "
             "group (mode 0775)" + chmod),
            (bin_is_a_link, link % (lumbrel + "/bin")),
            (tmp_is_a_link, link % (lumbrel + "/tmp")),
            (cache_is_a_link, link % lumbrel),
        ]
        env = {"XDG_CACHE_HOME": bad, "HOME": self.no_home,
               "TMPDIR": self.good}
        for setup, why in cases:
            with self.subTest(setup.__name__):
                if "other_user" in setup.__name__ and os.geteuid() != 0:
                    self.skipTest("planting as another user needs root")
                shutil.rmtree(bad, ignore_errors=True)
                shutil.rmtree(self.good, ignore_errors=True)
                os.makedirs(bad)
                os.makedirs(self.good)
                setup()
                said = ("cache directory %s (from XDG_CACHE_HOME) passed "
                        "over: %s\n" % (lumbrel, why)).encode()
                # The run that downloads says why, once; the cached tool
                # then starts from the other cache as fast as ever.
                for run, stderr in (("cold", b"lumbrel-trampoline: " + said),
                                    ("warm", b"")):
                    r = self.run_in(self.work, ["t", run], env)
                    self.assertEqual((r.status, r.stderr), (0, stderr), run)
                    self.assertEqual(testlib.parse_output(r.stdout)[2],
                                     "served", run)
                r = self.run_in(self.work, ["dir"], env, program=CACHE_TOOL)
                self.assertEqual((r.stdout.decode(), r.stderr), (
                    os.path.join(self.good, "lumbrel") + "\n",
                    b"lumbrel-cache: " + said))

    def test_relative_candidates_are_passed_over(self):
        """A relative XDG_CACHE_HOME, an empty HOME or TMPDIR would name a
        cache in the current directory, which holds one with bin/t."""
        cwd = os.path.join(self.work, "cwd")
        for rel in ("rel/lumbrel", ".cache/lumbrel", "lumbrel"):
            plant(os.path.join(cwd, rel), "t")
        for env in [{"XDG_CACHE_HOME": "rel", "HOME": self.no_home,
                     "TMPDIR": self.good},
                    {"HOME": "", "TMPDIR": self.good}]:
            with self.subTest(env=env):
                r = self.run_in(cwd, ["t"], env)
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(testlib.parse_output(r.stdout)[2], "served")
                r = self.run_in(cwd, ["dir"], env, program=CACHE_TOOL)
                self.assertEqual(r.stdout.decode(),
                                 os.path.join(self.good, "lumbrel") + "\n")
        # With an empty TMPDIR the next candidate is the real /tmp/lumbrel,
        # where nothing is run; lumbrel-cache only names the directory.
        r = self.run_in(cwd, ["dir"], {"HOME": self.no_home, "TMPDIR": ""},
                        program=CACHE_TOOL)
        self.assertFalse(r.stdout.decode().startswith(cwd), r)

    def test_dir_agrees_with_the_launcher(self):
        """lumbrel-cache dir names the directory where the launcher then
        links the tool, and fails where the launcher does."""
        def fresh(name):
            path = os.path.join(self.work, name)
            os.makedirs(path)
            return path
        foreign = fresh("foreign")
        os.makedirs(os.path.join(foreign, "lumbrel"))
        os.chmod(os.path.join(foreign, "lumbrel"), 0o777)
        cases = [
            ({"XDG_CACHE_HOME": fresh("x1")}, "x1/lumbrel"),
            ({"XDG_CACHE_HOME": "", "HOME": fresh("h2")}, "h2/.cache/lumbrel"),
            ({"HOME": "rel", "TMPDIR": fresh("t3")}, "t3/lumbrel"),
            ({"HOME": self.no_home, "TMPDIR": fresh("t4")}, "t4/lumbrel"),
            ({"XDG_CACHE_HOME": foreign, "HOME": fresh("h5")},
             "h5/.cache/lumbrel"),
            # A home that is missing is not made, though its parent would
            # take it; a missing ~/.cache is.
            ({"HOME": os.path.join(self.work, "gone", "h6"),
              "TMPDIR": fresh("t6")}, "t6/lumbrel"),
        ]
        if os.geteuid() == 0:
            # Root may write in /proc by the permission bits, yet nothing
            # can be made there: the choice fails as it is set up.
            cases.append(({"HOME": "/proc", "TMPDIR": "/proc"}, None))
        for env, want in cases:
            with self.subTest(env=env):
                d = self.run_in(self.work, ["dir"], env, program=CACHE_TOOL)
                r = self.run_in(self.work, ["t"], env)
                if want is None:
                    self.assertEqual((d.status, d.stdout), (1, b""))
                    self.assertIn(b"no usable cache location", d.stderr)
                    self.assertEqual(r.status, 255)
                    self.assertIn(b"no usable cache location", r.stderr)
                    continue
                path = os.path.join(self.work, want)
                self.assertEqual((d.status, d.stdout.decode()),
                                 (0, path + "\n"), d.stderr)
                self.assertEqual(r.status, 0, r.stderr)
                self.assertTrue(os.path.islink(os.path.join(path, "bin", "t")))
        self.assertFalse(os.path.exists(os.path.join(self.work, "gone")))

    def test_modes_of_a_new_cache(self):
        """A cache made in $TMPDIR is the user's alone; one made in
        $XDG_CACHE_HOME is readable by others, as before."""
        xdg = os.path.join(self.work, "newxdg")
        os.makedirs(xdg)
        for env, made, want in [
                ({"XDG_CACHE_HOME": xdg}, os.path.join(xdg, "lumbrel"), 0o755),
                ({"HOME": self.no_home, "TMPDIR": self.good},
                 os.path.join(self.good, "lumbrel"), 0o700)]:
            with self.subTest(made=made):
                r = self.run_in(self.work, ["t"], env)
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(mode(made), want)
                for part in ("bin", "tmp", "sha256"):
                    self.assertEqual(mode(os.path.join(made, part)), 0o755)

    def test_tool_names_that_are_paths_are_not_found(self):
        r = self.launcher.run(["t"])
        self.assertEqual(r.status, 0, r.stderr)
        digest = self.dist.programs["t"]["SHA256"]
        requests = len(self.server.requests)
        names = ["../../../usr/bin/id", "../../../../../../../../usr/bin/id",
                 ".", "..", "", "a/b", "../bin/t", "t/",
                 "../sha256/" + digest,
                 "../sha256/%s/%s" % (digest[:2], digest)]
        for name in names:
            with self.subTest(name=name):
                r = self.launcher.run([name, "-u"])
                self.assertEqual(r.status, 255)
                self.assertEqual(r.stderr,
                                 name.encode() + b": command not found\n")
                self.assertEqual(r.stdout, b"")
        self.assertEqual(len(self.server.requests), requests)


# The launcher is copied into the fresh /tmp: the build directory may lie
# below the /tmp that the new one hides.
PLANTED_TMPDIR_SCRIPT = r"""
exec 3<"$0" || exit 98
mount -t tmpfs -o mode=1777 tmpfs /tmp && cd /tmp || exit 99
cat <&3 >/tmp/launcher && chmod 755 /tmp/launcher && exec 3<&- || exit 98
mkdir -p /tmp/shared/lumbrel/bin /tmp/shared/lumbrel/tmp
printf '#!/bin/sh\necho tool=planted\n' >/tmp/shared/lumbrel/bin/t
chmod 755 /tmp/shared/lumbrel/bin/t
chown -R 65534:65534 /tmp/shared/lumbrel
HOME= TMPDIR=/tmp/shared /tmp/launcher t
echo "status=$?"
echo "mode=$(stat -c %a /tmp/lumbrel) owner=$(stat -c %u /tmp/lumbrel)"
echo "planted=$(ls /tmp/shared/lumbrel/bin)"
"""


class SharedTmpTest(unittest.TestCase):
    def test_planted_cache_in_tmpdir_is_passed_over_for_tmp(self):
        """Another user's $TMPDIR/lumbrel holds bin/t: the launcher goes on
        to /tmp/lumbrel (a fresh /tmp in a private mount namespace), makes
        it for the user alone, and fetches t there."""
        if os.geteuid() != 0:
            self.skipTest("planting as another user needs root")
        with testlib.TestServer() as server:
            dist = testlib.Distribution(server)
            dist.publish_tool("t", testlib.script_tool("served"))
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                   "LUMBREL_BIN_HOST": server.base_url}
            r = subprocess.run(
                ["unshare", "-m", "--propagation", "private", "sh", "-c",
                 PLANTED_TMPDIR_SCRIPT, testlib.LAUNCHER], env=env,
                capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        if r.returncode == 99 or r.stderr.startswith(b"unshare:"):
            self.skipTest("no private mount namespace here: %r" % r.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(lines, ["tool=served", "status=0",
                                 "mode=700 owner=0", "planted=t"])


def unused_uid():
    """A user ID that names no user and owns no process here."""
    import pwd
    taken = {p.pw_uid for p in pwd.getpwall()}
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                taken.add(os.stat("/proc/" + pid).st_uid)
            except OSError:
                pass
    return next(u for u in range(42000, 60000) if u not in taken)


# Run as the other user: exchanges the directories argv[1] and argv[2]
# (renameat2 with RENAME_EXCHANGE) over and over until argv[3] seconds have
# passed or it is killed; prints "ready" once the first exchange worked, or
# "unsupported" and the errno.
SWAPPER = r"""
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b = sys.argv[1].encode(), sys.argv[2].encode()
AT_FDCWD, RENAME_EXCHANGE, SYS_renameat2 = -100, 2, 316
def swap():
    return libc.syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b,
                        RENAME_EXCHANGE)
if swap() != 0:
    print("unsupported", ctypes.get_errno(), flush=True)
    sys.exit(0)
print("ready", flush=True)
end = time.monotonic() + float(sys.argv[3])
while time.monotonic() < end:
    for _ in range(1000):
        swap()
"""


class OtherUserTest(testlib.ServerTestCase):
    """A cache whose path leads through a directory that another user can
    write: root running with a user's XDG_CACHE_HOME (or HOME, as sudo -E
    keeps it)."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("another user's directory needs root")
        self.dist.publish_tool("hello", testlib.script_tool("served"))
        self.uid = unused_uid()
        # Reachable by the other user all the way down.
        self.top = tempfile.mkdtemp(prefix="lumbrel-other-")
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        os.chmod(self.top, 0o755)
        self.shared = os.path.join(self.top, "shared")
        os.makedirs(self.shared)
        os.chown(self.shared, self.uid, self.uid)
        # Root's own HOME, the next candidate.
        self.home = os.path.join(self.top, "root-home")
        os.makedirs(self.home, mode=0o700)
        self.env = {"XDG_CACHE_HOME": self.shared, "HOME": self.home,
                    "TMPDIR": ""}

    def run_launcher(self, args, **env):
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "LUMBREL_BIN_HOST": self.server.base_url,
                "SSL_CERT_FILE": self.launcher.ca.ca_file}
        full.update(self.env)
        full.update(env)
        r = subprocess.run([testlib.LAUNCHER] + args, env=full,
                           capture_output=True, timeout=120,
                           stdin=subprocess.DEVNULL)
        return testlib.RunResult(r.returncode, r.stdout, r.stderr)

    def test_no_cache_is_made_in_another_users_directory(self):
        """The other user's directory gets no cache of root's (they could
        rename it away at any time); the next candidate takes the tool."""
        r = self.run_launcher(["hello"], LUMBREL_DEBUG="1")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout, b"tool=served\n")
        self.assertEqual(os.listdir(self.shared), [])
        self.assertIn(("cache candidate $XDG_CACHE_HOME/lumbrel skipped: %s "
                       "belongs to another user\n" % self.shared).encode(),
                      r.stderr)
        self.assertTrue(os.path.islink(
            os.path.join(self.home, ".cache", "lumbrel", "bin", "hello")))

    def test_swapped_cache_directory_never_runs_the_others_tool(self):
        """Root's cache (made where an older launcher would have made it)
        lies in the other user's directory, who exchanges it with a
        directory of their own holding bin/hello, over and over, while root
        runs hello: what runs is root's hello or, when the exchange is
        seen, the next candidate's, never the other user's."""
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is missing")
        cache = os.path.join(self.shared, "lumbrel")
        os.makedirs(cache)
        r = self.run_launcher(["hello"])
        self.assertEqual(r.stdout, b"tool=served\n", r.stderr)
        # Root's next candidate holds hello too.
        r = self.run_launcher(["hello"], XDG_CACHE_HOME="")
        self.assertEqual(r.stdout, b"tool=served\n", r.stderr)
        evil = os.path.join(self.shared, "evil")
        plant(evil, "hello", marker="evil")
        chown_tree(evil, self.uid)

        swapper = subprocess.Popen(
            ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.uid,
             "--clear-groups", sys.executable, "-c", SWAPPER, cache, evil,
             "30"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(swapper.stderr.close)
        self.addCleanup(swapper.stdout.close)
        self.addCleanup(swapper.wait)
        self.addCleanup(swapper.kill)
        first = swapper.stdout.readline().decode().split()
        if first[:1] != ["ready"]:
            self.skipTest("the other user cannot exchange directories here: "
                          "%r %r" % (first, swapper.stderr.read()))
        outputs = {}
        end = time.monotonic() + 10
        runs = 0
        while time.monotonic() < end and runs < 2000:
            r = self.run_launcher(["hello"])
            outputs[r.stdout] = outputs.get(r.stdout, 0) + 1
            runs += 1
        swapper.kill()
        self.assertNotIn(b"tool=evil\n", outputs, outputs)
        self.assertEqual(set(outputs), {b"tool=served\n"}, outputs)


if __name__ == "__main__":
    unittest.main()
