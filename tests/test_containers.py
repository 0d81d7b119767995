"""The recipe of docs/deploying.md for container images, run as written: the
tools are baked into the image's cache by `lumbrel-cache fetch` as the user
that will run them (in its home, or in an XDG_CACHE_HOME of its own), and
the image then runs with a read-only root, a /tmp without execution and no
network. The baked tools (a static program and a script) run from the
read-only cache; a tool that was not baked fails fast with the network's error.

The "image" is a directory of its own: the programs in bin/, the user's
home, /opt/tools. Each run of the image is a private mount namespace in
which that directory is read-only, / is read-only and /tmp is mounted
without execution; the user is another user ID, through setpriv."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import testlib
from test_cache_location import unused_uid

CACHE_TOOL = os.path.realpath(os.path.join(testlib.BUILD_DIR,
                                           "lumbrel-cache"))


@unittest.skipIf(os.environ.get("LUMBREL_SANITIZED") == "1",
                 "the sanitizer build's programs need the build's libraries, "
                 "which another user may not reach")
class ContainerRecipeTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("running as another user needs root")
        if shutil.which("setpriv") is None or shutil.which("unshare") is None:
            self.skipTest("setpriv or unshare is missing")
        self.server = testlib.TestServer()
        self.addCleanup(self.server.stop)
        self.dist = testlib.Distribution(self.server)
        self.dist.publish_tool("static", testlib.test_tool_binary())
        self.dist.publish_tool("script", testlib.script_tool("baked"))
        self.dist.publish_tool("late", testlib.script_tool("late"))
        self.uid = unused_uid()
        self.image = tempfile.mkdtemp(prefix="lumbrel-image-")
        self.addCleanup(shutil.rmtree, self.image, ignore_errors=True)
        os.chmod(self.image, 0o755)
        # COPY lumbrel-trampoline lumbrel-cache /usr/local/bin/
        os.makedirs(self.path("bin"))
        for program in (testlib.LAUNCHER, CACHE_TOOL):
            shutil.copy(program, self.path("bin"))
        # RUN useradd --create-home app; RUN install -d -o app /opt/tools
        for d in ("home", "opt/tools"):
            os.makedirs(self.path(d))
            os.chown(self.path(d), self.uid, self.uid)

    def path(self, inside):
        return os.path.join(self.image, inside)

    def as_user(self, env):
        return (["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.uid,
                 "--clear-groups", "env", "-i",
                 "PATH=" + os.environ.get("PATH", "/usr/bin:/bin"),
                 "HOME=" + self.path("home")] +
                ["%s=%s" % kv for kv in env.items()])

    def build(self, env, names):
        """RUN lumbrel-cache fetch NAMES, as the user, with `env`."""
        r = subprocess.run(
            self.as_user(dict(env, LUMBREL_BIN_HOST=self.server.base_url)) +
            [self.path("bin/lumbrel-cache"), "fetch"] + names,
            capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)

    def run_image(self, env, args, program="bin/lumbrel-trampoline"):
        """docker run --read-only --tmpfs /tmp --network none IMAGE ARGS, as
        the user, with `env`: the image's directory and / read-only, /tmp
        without execution, the server's address closed. The image runs
        `program`."""
        setup = ('mount -o remount,bind,ro / && '
                 'mount --bind /tmp /tmp && '
                 'mount -o remount,bind,noexec /tmp && '
                 'mount --bind "$0" "$0" && '
                 'mount -o remount,bind,ro,exec "$0" || exit 99; exec "$@"')
        r = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", setup,
             self.image] +
            self.as_user(dict(env, LUMBREL_BIN_HOST=self.server.base_url,
                              LUMBREL_TIMEOUT="1s")) +
            [self.path(program)] + args,
            capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        if r.returncode == 99 or r.stderr.startswith(b"unshare:"):
            self.skipTest("no private mount namespace here: %r" % r.stderr)
        return r

    def check_recipe(self, env, cache):
        self.build(env, ["static", "script"])
        self.assertTrue(os.path.islink(os.path.join(cache, "bin", "static")))
        self.server.stop()
        before = sorted(os.listdir(os.path.join(cache, "bin")))
        r = self.run_image(env, ["static", "a", "b c"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(testlib.parse_output(r.stdout)[0],
                         ["static", "a", "b c"])
        r = self.run_image(env, ["script", "x"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(testlib.parse_output(r.stdout)[0::2],
                         (["x"], "baked"))
        # Not baked: the network is asked, and fails.
        r = self.run_image(env, ["late"])
        self.assertEqual(r.returncode, 255)
        self.assertIn(b"connection refused", r.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(cache, "bin"))),
                         before)

    def test_baked_in_home(self):
        self.check_recipe({}, self.path("home/.cache/lumbrel"))

    def test_baked_in_xdg_cache_home(self):
        env = {"XDG_CACHE_HOME": self.path("opt/tools")}
        self.check_recipe(env, self.path("opt/tools/lumbrel"))

    def test_baked_cache_is_listed_and_verified(self):
        """The listing and lumbrel-cache list, dir and verify read the
        baked cache, read-only and offline, as the launcher runs its
        tools."""
        env = {"XDG_CACHE_HOME": self.path("opt/tools")}
        cache = self.path("opt/tools/lumbrel")
        self.build(env, ["static", "script"])
        self.server.stop()
        r = self.run_image(dict(env, LUMBREL_PRINT_LIST="1", NO_COLOR="1"), [])
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, b"Available tools:\n\n:\n late script static\n",
                          b""))
        r = self.run_image(env, ["list", "--json"], "bin/lumbrel-cache")
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        self.assertEqual((doc["dir"], doc["index"]["tools"]), (cache, 3))
        self.assertEqual([(n["name"], n["state"]) for n in doc["names"]],
                         [("script", "current"), ("static", "current")])
        r = self.run_image(env, ["dir"], "bin/lumbrel-cache")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (
            0, cache.encode() + b"\n", b"lumbrel-cache: " + cache.encode() +
            b" is read-only: the launcher runs the tools it links; others "
            b"are downloaded into memory on every run\n"))
        r = self.run_image(env, ["verify"], "bin/lumbrel-cache")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertTrue(r.stdout.startswith(b"checked 2 content files"),
                        r.stdout)

    def test_baked_by_root_is_not_the_users(self):
        # RUN as root (no USER line): the cache is root's, and the user's
        # run passes it over for safety.
        env = {"XDG_CACHE_HOME": self.path("opt")}
        r = subprocess.run(
            [self.path("bin/lumbrel-cache"), "fetch", "script"],
            env=dict(env, HOME=self.path("home"),
                     LUMBREL_BIN_HOST=self.server.base_url),
            capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.islink(self.path("opt/lumbrel/bin/script")))
        self.server.stop()
        r = self.run_image(dict(env, LUMBREL_DEBUG="1"), ["script"])
        self.assertEqual(r.returncode, 255)
        self.assertIn(b"$XDG_CACHE_HOME/lumbrel skipped: " +
                      self.path("opt/lumbrel").encode() +
                      b" is not a directory that only the user owns",
                      r.stderr)


if __name__ == "__main__":
    unittest.main()
