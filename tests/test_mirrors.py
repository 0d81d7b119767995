"""Several servers in LUMBREL_BIN_HOST: the first preferred, the others
mirrors. A server that cannot serve (no connection, 5xx, 404 for content, an
index its signature does not vouch for, an index older than the one held)
is passed over for the next at once, with no pause; when all fail, the
message names each one's failure."""

import shutil
import socket
import tempfile
import unittest

import testlib
from testlib import (INDEX_PATH, SIGNATURE_PATH, Launcher, Reply,
                     SigningKey, TestServer, sign_index)
from test_progress import run_on_terminal, status_lines

# What the trace says before a pause of the retry engine.
PAUSE = "next attempt in"


def dead_port():
    """A socket bound to a port of 127.0.0.1 that does not listen: every
    connection to it is refused while the socket lives."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


class MirrorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keydir = tempfile.mkdtemp(prefix="lumbrel-keys-")
        cls.key = SigningKey(cls.keydir, "a")
        cls.other = SigningKey(cls.keydir, "b")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keydir, ignore_errors=True)

    def setUp(self):
        self.primary = TestServer()
        self.addCleanup(self.primary.stop)
        self.mirror = TestServer()
        self.addCleanup(self.mirror.stop)
        self.dead = dead_port()
        self.addCleanup(self.dead.close)
        self.dead_url = "http://127.0.0.1:%d" % self.dead.getsockname()[1]
        self.tool = testlib.script_tool("t")
        self.digest = testlib.sha256_hex(self.tool)
        self.index = testlib.index_document({"t": self.digest})

    def launcher(self, *urls):
        launcher = Launcher(" ".join(urls))
        self.addCleanup(launcher.cleanup)
        return launcher

    def serve(self, server, index=True, content=True, signature=None):
        if index:
            server.serve(INDEX_PATH, self.index)
        if content:
            server.serve(testlib.content_path(self.digest), self.tool)
        if signature is not None:
            server.serve(SIGNATURE_PATH, signature)

    def assert_ran_from_mirror(self, r):
        err = r.stderr.decode()
        self.assertEqual(r.status, 0, err)
        self.assertEqual(testlib.parse_output(r.stdout)[2], "t")
        self.assertIn("asking %s (a mirror)" % self.mirror.base_url, err)
        # Passed over at once: no pause of the retry engine.
        self.assertNotIn(PAUSE, err)

    def test_next_server_when_the_first_cannot_serve(self):
        content = testlib.content_path(self.digest)
        cases = [
            ("refused", None, []),
            ("5xx", Reply(503, b"busy"), [INDEX_PATH]),
            ("404 for content", None, [INDEX_PATH, content]),
        ]
        for what, reply, asked in cases:
            with self.subTest(what):
                first = self.primary
                self.primary.requests.clear()
                self.mirror.requests.clear()
                if what == "refused":
                    first_url = self.dead_url
                else:
                    first_url = self.primary.base_url
                    self.primary.route(INDEX_PATH, reply or self.index)
                    self.primary.route(content, reply or Reply(404, b"no\n"))
                self.serve(self.mirror)
                launcher = self.launcher(first_url, self.mirror.base_url)
                r = launcher.run(["t"], env={"LUMBREL_DEBUG": "1"})
                self.assert_ran_from_mirror(r)
                self.assertEqual([p for _, p in first.requests], asked)
                self.assertIn(content, [p for _, p in self.mirror.requests])

    def test_status_line_names_the_server(self):
        # A body that takes about half a second, so that the line is drawn.
        tool = self.tool + b"#" * (256 * 1024) + b"\n"
        self.digest = testlib.sha256_hex(tool)
        self.index = testlib.index_document({"t": self.digest})
        self.mirror.serve(INDEX_PATH, self.index)
        self.mirror.route(testlib.content_path(self.digest),
                          Reply(200, tool, trickle=(32 * 1024, 0.05)))
        launcher = self.launcher(self.dead_url, self.mirror.base_url)
        status, raw, out = run_on_terminal(
            ["lumbrel-trampoline", "t"], testlib.LAUNCHER,
            launcher.env({"TERM": "xterm"}), width=150)
        self.assertEqual(status, 0, raw)
        self.assertEqual(testlib.parse_output(out)[2], "t")
        shown = "t from %s  " % self.mirror.base_url
        self.assertTrue([s for s in status_lines(raw) if s.startswith(shown)],
                        raw)

    def test_a_failed_server_is_asked_last_for_the_rest_of_the_run(self):
        # The index from the mirror after a 503; the content then from the
        # mirror first, although the first server would serve it.
        self.primary.route(INDEX_PATH, Reply(503, b"busy"))
        self.primary.serve(testlib.content_path(self.digest), self.tool)
        self.serve(self.mirror)
        launcher = self.launcher(self.primary.base_url, self.mirror.base_url)
        r = launcher.run(["t"])
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual([p for _, p in self.primary.requests], [INDEX_PATH])

    def test_signed_index_from_the_next_server(self):
        """A server whose index its signature does not vouch for, or whose
        index is older than the one held, is passed over; the cached index
        stays until a server gives a good one."""
        trusting = {"LUMBREL_INDEX_KEYS": self.key.token, "LUMBREL_DEBUG": "1"}
        held_at = 1_700_000_100
        u = testlib.script_tool("u")
        u_digest = testlib.sha256_hex(u)
        newer = testlib.index_document({"t": self.digest, "u": u_digest})
        older = testlib.index_document({"u": u_digest})
        cases = [
            ("signed by another key", newer,
             sign_index(newer, [self.other], at=held_at + 50),
             "not signed by a trusted key"),
            ("rollback", older, sign_index(older, [self.key], at=held_at - 50),
             "rollback"),
        ]
        for what, first_index, first_sig, why in cases:
            with self.subTest(what):
                launcher = self.launcher(self.primary.base_url,
                                         self.mirror.base_url)
                # The cache holds the index of t alone, signed at held_at.
                self.serve(self.primary,
                           signature=sign_index(self.index, [self.key],
                                                at=held_at))
                r = launcher.run(["t"], env=trusting)
                self.assertEqual(r.status, 0, r.stderr)
                # Now u is asked for: the first server's index is refused,
                # the mirror's (signed later) lists u.
                self.primary.serve(INDEX_PATH, first_index)
                self.primary.serve(SIGNATURE_PATH, first_sig)
                self.primary.serve(testlib.content_path(u_digest), u)
                self.mirror.serve(INDEX_PATH, newer)
                self.mirror.serve(SIGNATURE_PATH, sign_index(
                    newer, [self.key], at=held_at + 60))
                r = launcher.run(["u"], env=trusting)
                err = r.stderr.decode()
                self.assertEqual(r.status, 0, err)
                self.assertEqual(testlib.parse_output(r.stdout)[2], "u")
                self.assertIn(why, err)
                self.assertIn("asking %s (a mirror)" % self.mirror.base_url,
                              err)
                self.assertNotIn(PAUSE, err)
                with open(launcher.cache_dir + "/index", "rb") as f:
                    self.assertEqual(f.read(), newer)

    def test_every_server_failed(self):
        """The message names each server's last failure, user information
        hidden."""
        self.primary.route(INDEX_PATH, Reply(403, b"no"))
        mirror = self.mirror.base_url.replace("http://",
                                              "http://user:s3cret@")
        primary_index = self.primary.url(INDEX_PATH)
        mirror_index = "http://***@127.0.0.1:%d%s" % (self.mirror.port,
                                                    INDEX_PATH)
        refused = "Get \"%s%s\": " % (self.dead_url, INDEX_PATH)
        cases = [
            # A final answer: at once, even with a server down.
            (self.primary.base_url, None, "every server failed: GET %s "
             "failed: 403 Forbidden (\"no\"); " % primary_index,
             "; GET %s failed: 404 Not Found (\"404 page not found\\n\")\n"
             % mirror_index),
            (self.dead_url, None, "every server failed: " + refused,
             "; GET %s failed: 404 Not Found" % mirror_index),
            # Every failure may pass: retried to the time limit.
            (self.dead_url, Reply(503, b"busy"),
             "context deadline exceeded (last attempt: every server failed: "
             + refused, "; GET %s failed: 503 Service Unavailable (\"busy\"))\n"
             % mirror_index),
        ]
        for first, reply, start, end in cases:
            with self.subTest(first=first, reply=reply):
                if reply:
                    self.mirror.route(INDEX_PATH, reply)
                launcher = self.launcher(first, mirror)
                r = launcher.run(["t"], env={"LUMBREL_TIMEOUT": "1s"})
                err = r.stderr.decode()
                self.assertEqual(r.status, 255, err)
                self.assertTrue(err.startswith(start), err)
                self.assertIn(end, err)
                self.assertNotIn("s3cret", err)
                self.assertEqual(err.count("\n"), 1, err)

    def test_cache_tool_and_listing_use_the_list(self):
        self.serve(self.mirror)
        launcher = self.launcher(self.dead_url, self.mirror.base_url)
        # The listing downloads the index, with none cached.
        r = launcher.run([], env={"LUMBREL_PRINT_LIST": "1"})
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn(b" t\n", r.stdout)
        r = launcher.cache_tool(["fetch", "t"])
        self.assertEqual((r.status, r.stderr), (0, ""))
        # A new t, which update fetches from the mirror.
        self.tool = testlib.script_tool("t2")
        self.digest = testlib.sha256_hex(self.tool)
        self.index = testlib.index_document({"t": self.digest})
        self.serve(self.mirror)
        r = launcher.cache_tool(["update"])
        self.assertEqual(r.status, 0, r.stderr)
        r = launcher.run(["t"], env={"LUMBREL_OFFLINE": "1"})
        self.assertEqual(testlib.parse_output(r.stdout)[2], "t2")

    def test_validators_only_from_the_first_server(self):
        """The first server's validator is sent to it alone; an index that a
        mirror served keeps none."""
        etag = {"ETag": '"v1"'}
        for server in (self.primary, self.mirror):
            server.route(INDEX_PATH, Reply(200, self.index, etag))
            server.serve(testlib.content_path(self.digest), self.tool)
        launcher = self.launcher(self.primary.base_url, self.mirror.base_url)
        refresh = {"LUMBREL_MAX_AGE": "0"}
        self.assertEqual(launcher.run(["t"], env=refresh).status, 0)
        # The first server down: the mirror is asked without the validator.
        self.primary.route(INDEX_PATH, Reply(503, b"busy"))
        self.assertEqual(launcher.run(["t"], env=refresh).status, 0)
        # Back: the mirror's index left no validator to send.
        self.primary.route(INDEX_PATH, Reply(200, self.index, etag))
        self.assertEqual(launcher.run(["t"], env=refresh).status, 0)
        sent = [h.get("If-None-Match") for (_, p), h in zip(
            self.primary.requests + self.mirror.requests,
            self.primary.request_headers + self.mirror.request_headers)
            if p == INDEX_PATH]
        # First server: none, the validator (503), none; mirror: none.
        self.assertEqual(sent, [None, '"v1"', None, None])


if __name__ == "__main__":
    unittest.main()
