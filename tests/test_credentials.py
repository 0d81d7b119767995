"""User information that holds "/", "?" or "#" (a pasted token) in the base
URL or a proxy's: refused before any request, with a message that names the
problem, and never shown, neither in messages, on the status line nor in
the trace; no part of it is looked up as a host name. Each run is in a
private mount namespace whose /etc/resolv.conf names a name server on
127.0.0.1 that logs every query; tests skip where that is refused."""

import os
import shutil
import subprocess
import tempfile
import unittest

import testlib
from test_empty_root import NameServer
from test_progress import run_on_terminal

# What a run must never show: parts of the token.
SECRETS = [b"t0k", b"3n+x"]


class CredentialsTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("unshare") is None:
            self.skipTest("unshare is missing")
        try:
            self.dns = NameServer({})
        except OSError as e:
            self.skipTest("cannot serve DNS on 127.0.0.1:53: %s" % e)
        self.addCleanup(self.dns.stop)
        self.server = testlib.TestServer()
        self.addCleanup(self.server.stop)
        dist = testlib.Distribution(self.server)
        dist.publish_tool("t", testlib.test_tool_binary())
        self.launcher = testlib.Launcher()
        self.addCleanup(self.launcher.cleanup)
        fd, self.resolv = tempfile.mkstemp(dir=self.launcher.tmp)
        os.write(fd, b"nameserver 127.0.0.1\n")
        os.close(fd)

    def command(self, args):
        setup = 'mount --bind "$0" /etc/resolv.conf || exit 99; exec "$@"'
        return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                setup, self.resolv, testlib.LAUNCHER] + list(args)

    def run_traced(self, env):
        """A run with the trace on; returns (status, standard error)."""
        r = subprocess.run(self.command(["t"]),
                           env=self.launcher.env(dict(env, LUMBREL_DEBUG="1")),
                           capture_output=True, timeout=120,
                           stdin=subprocess.DEVNULL)
        return r.returncode, r.stderr

    def run_on_terminal(self, env):
        """A run with standard error on a terminal (the status line); returns
        (status, what the terminal received)."""
        status, raw, _ = run_on_terminal(
            self.command(["t"]), shutil.which("unshare"),
            self.launcher.env(dict(env, TERM="xterm")), width=300)
        return status, raw

    def check(self, status, out):
        if status == 99 or out.startswith(b"unshare:"):
            self.skipTest("no private mount namespace here: %r" % out)
        self.assertEqual(status, 255, out)
        self.assertIn(b"ambiguous user information", out)
        for secret in SECRETS:
            self.assertNotIn(secret, out)

    def test_refused_before_any_lookup_and_never_shown(self):
        port = self.server.port
        local = "127.0.0.1:%d" % port
        # A host that only a proxy would look up.
        remote = "http://bin.lumbrel.test:%d" % port
        cases = [
            ("password with a slash",
             {"LUMBREL_BIN_HOST": "http://user:t0k/3n+x==@" + local}),
            ("token with a slash",
             {"LUMBREL_BIN_HOST": "http://t0k/3n+x@" + local}),
            ("token with a question mark",
             {"LUMBREL_BIN_HOST": "http://t0k?3n+x@" + local}),
            ("token with a number sign",
             {"LUMBREL_BIN_HOST": "http://t0k#3n+x@" + local}),
            ("HTTP_PROXY",
             {"LUMBREL_BIN_HOST": remote,
              "HTTP_PROXY": "http://t0k/3n+x@" + local}),
            ("HTTPS_PROXY without a scheme",
             {"LUMBREL_BIN_HOST": "https://bin.lumbrel.test:8443",
              "HTTPS_PROXY": "user:t0k/3n+x@" + local}),
        ]
        for what, env in cases:
            # Old behaviour ends at the run's time limit, if at all.
            env = dict(env, LUMBREL_TEST_RUN_TIMEOUT_MS="1500")
            with self.subTest(what):
                self.check(*self.run_traced(env))
                self.check(*self.run_on_terminal(env))
                self.assertEqual(self.dns.queries, [])
                self.assertEqual(self.server.connections, 0)


if __name__ == "__main__":
    unittest.main()
