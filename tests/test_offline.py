"""LUMBREL_OFFLINE: no request of any kind. Cached tools run, the listing
comes from the cached index, and everything that would need the server
fails at once, saying so; the same against a live server (which must see
no request), a dead port, and in a network namespace without interfaces.
Without the switch, a refused connection is told on the status line."""

import os
import re
import socket
import subprocess
import unittest

import testlib
from test_progress import run_on_terminal, status_lines

CACHE_TOOL = os.path.realpath(os.path.join(testlib.BUILD_DIR, "lumbrel-cache"))
OFFLINE = {"LUMBREL_OFFLINE": "1"}
# A run that retried instead of failing at once would outlast this by far
# (downloads retry for ten minutes).
BOUND = 60


def missing(name):
    return ("%s: not in the cache, and LUMBREL_OFFLINE is set "
            "(run `lumbrel-cache fetch %s` while online)\n" % (name, name))


def dead_port():
    """A socket bound to a port of 127.0.0.1 that does not listen: every
    connection to it is refused while the socket lives."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


def unshare_refused():
    """Why `unshare -n` cannot run here, or None when it can."""
    for argv in (["unshare", "-n", "true"], ["unshare", "-rn", "true"]):
        try:
            r = subprocess.run(argv, capture_output=True, timeout=20)
        except FileNotFoundError:
            return "unshare is missing"
        if r.returncode == 0:
            return None
    return "unshare -n refused: " + r.stderr.decode().strip()


class OfflineTest(testlib.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.t = self.dist.publish_tool("t", testlib.script_tool("t"))
        self.u = self.dist.publish_tool("u", testlib.script_tool("u"))
        # One tool cached with the index that lists both; then a lock file
        # pinning the cached content and content that the cache lacks.
        self.assertEqual(self.launcher.run(["t"]).status, 0)
        self.listing = self.launcher.run([], env={"LUMBREL_PRINT_LIST": "1"})
        self.assertEqual(self.listing.status, 0)
        self.lock = os.path.join(self.launcher.tmp, "lumbrel.lock")
        with open(self.lock, "w") as f:
            f.write("signed-at 2026-12-18T08:00:00Z\n"
                    "pt %s %s\n"
                    "pu %s %s\n" % (testlib.PLATFORM, self.t,
                                    testlib.PLATFORM, self.u))
        self.dead = dead_port()
        self.addCleanup(self.dead.close)
        self.server.requests.clear()

    def run_in(self, prefix, program, args, env):
        """Runs the launcher (or lumbrel-cache) with `args` and the offline
        environment plus `env`, under the command `prefix`."""
        if program == "launcher":
            argv = prefix + [testlib.LAUNCHER] + args
        else:
            argv = prefix + [CACHE_TOOL] + args
        r = subprocess.run(argv, env=self.launcher.env(dict(OFFLINE, **env)),
                           capture_output=True, timeout=BOUND,
                           stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout, r.stderr

    def check_all(self, prefix, env):
        """Every case, run under `prefix` with `env` added."""
        pin = {"LUMBREL_LOCK": self.lock}
        offline_says = re.compile(
            r"^lumbrel-cache: [a-z -]+: offline \(LUMBREL_OFFLINE is set\): ")
        cases = [
            # what, program, args, env, status, stdout, stderr
            ("cached tool", "launcher", ["t", "a"], {}, 0,
             b"tool=t\nargv=a\n", b""),
            ("cached tool, index over the age limit", "launcher", ["t"],
             {"LUMBREL_MAX_AGE": "0"}, 0, b"tool=t\n", b""),
            ("name the index lacks", "launcher", ["jq"], {}, 255, b"",
             missing("jq").encode()),
            ("name the cache lacks", "launcher", ["u"], {}, 255, b"",
             missing("u").encode()),
            ("listing", "launcher", [], {"LUMBREL_PRINT_LIST": "1"}, 0,
             self.listing.stdout, b""),
            ("pinned and cached", "launcher", ["pt"], pin, 0, b"tool=t\n",
             b""),
            ("pinned, not cached", "launcher", ["pu"], pin, 255, b"", None),
            ("update", "cache", ["update"], {}, 1, b"", offline_says),
            ("update --dry-run", "cache", ["update", "-n"], {}, 1, b"",
             offline_says),
            ("fetch", "cache", ["fetch", "u"], {}, 1, b"", offline_says),
            ("lock", "cache", ["lock", "-o", self.lock + ".new", "t"], {}, 1,
             b"", offline_says),
            ("verify --repair", "cache", ["verify", "--repair"], {}, 1, b"",
             offline_says),
        ]
        for what, program, args, extra, status, out, err in cases:
            with self.subTest(what):
                got = self.run_in(prefix, program, args, dict(extra, **env))
                self.assertEqual(got[:2], (status, out), got[2])
                if isinstance(err, bytes):
                    self.assertEqual(got[2], err)
                elif err is not None:
                    self.assertRegex(got[2].decode(), err)
                else:
                    self.assertIn(missing("pu").encode(), got[2])
                    self.assertIn(b"pu: pinned by ", got[2])
        self.assertFalse(os.path.exists(self.lock + ".new"))

    def test_live_server_sees_no_request(self):
        self.check_all([], {})
        self.assertEqual(self.server.requests, [])

    def test_dead_port(self):
        url = "http://127.0.0.1:%d" % self.dead.getsockname()[1]
        self.check_all([], {"LUMBREL_BIN_HOST": url})

    def test_no_network(self):
        refused = unshare_refused()
        if refused:
            self.skipTest(refused)
        flag = "-n" if os.geteuid() == 0 else "-rn"
        self.check_all(["unshare", flag], {})

    def test_set_to_zero_is_online(self):
        r = self.launcher.run(["u"], env={"LUMBREL_OFFLINE": "0"})
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout, b"tool=u\n")


class UnreachableStatusTest(unittest.TestCase):
    """Online, a host that refuses every connection is shown as unreachable
    on the status line, with when the run gives up; off a terminal nothing
    changes."""

    def test_refused_connection(self):
        dead = dead_port()
        self.addCleanup(dead.close)
        l = testlib.Launcher("http://127.0.0.1:%d" % dead.getsockname()[1])
        self.addCleanup(l.cleanup)
        env = l.env({"TERM": "xterm", "LUMBREL_TIMEOUT": "2s"})
        status, raw, _ = run_on_terminal(["lumbrel-trampoline", "t"],
                                         testlib.LAUNCHER, env, width=200,
                                         timeout=BOUND)
        self.assertEqual(status, 255, raw)
        shown = [s for s in status_lines(raw) if "unreachable" in s]
        self.assertTrue(shown, raw)
        for s in shown:
            self.assertRegex(
                s, r"^index: host unreachable \(connection refused\), gives "
                r"up at \d\d:\d\d:\d\d \(in [\w.]+\)$")

        r = l.run(["t"], env={"TERM": "xterm", "LUMBREL_TIMEOUT": "2s"},
                  timeout=BOUND)
        self.assertEqual(r.status, 255)
        self.assertNotIn(b"unreachable", r.stderr)
        self.assertIn(b"connection refused", r.stderr.lower())


if __name__ == "__main__":
    unittest.main()
