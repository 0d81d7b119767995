"""Resolve and fetch from end to end: the launcher binary against real local
servers, with the faults a network brings."""

import email.utils
import os
import time
import unittest

import testlib
from testlib import Launcher, Reply


def listing(path):
    return sorted(os.listdir(path)) if os.path.isdir(path) else []


class FetchTest(testlib.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.cache = self.launcher.cache_dir
        self.tool = testlib.test_tool_binary()

    def run_tool(self, *args, **kw):
        return self.launcher.run(list(args), **kw)

    def assert_nothing_filed(self, name):
        self.assertFalse(os.path.lexists(os.path.join(self.cache, "bin", name)))
        self.assertEqual(listing(os.path.join(self.cache, "sha256")), [])
        self.assertEqual(listing(os.path.join(self.cache, "tmp")), [])

    def test_cold_then_warm_run(self):
        digest = self.dist.publish_tool("t", self.tool)
        r = self.run_tool("t", "a", "b c")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(testlib.parse_output(r.stdout)[0], ["t", "a", "b c"])
        self.assertEqual(self.server.requests, [
            ("GET", testlib.INDEX_PATH), ("GET", testlib.content_path(digest))])
        link = os.path.join(self.cache, "bin", "t")
        # Relative: it leads to the content of the same directory, by
        # whatever path that is reached.
        self.assertEqual(os.readlink(link), os.path.join(
            "..", "sha256", digest[:2], digest))
        self.assertEqual(listing(os.path.join(self.cache, "tmp")), [])
        self.assertEqual(os.stat(os.path.join(self.cache, "index")).st_mode
                         & 0o777, 0o644)
        self.server.stop()
        r = self.run_tool("t", "again")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(testlib.parse_output(r.stdout)[0], ["t", "again"])

    def test_cached_index_is_trusted_until_its_content_is_gone(self):
        old = testlib.sha256_hex(self.tool)
        new_tool = self.tool + b"\0second version"
        new = testlib.sha256_hex(new_tool)
        gone = 'GET %s failed: 404 Not Found ("gone\\n")\n' % \
            self.server.url(testlib.content_path(old))
        cases = [
            # The index now names other content: that one runs.
            ("replaced", new_tool, 0, "", [old, "index", new]),
            ("still named", self.tool, 255, gone, [old, "index"]),
            ("removed", None, 255, "t: command not found\n", [old, "index"]),
        ]
        for what, current, status, stderr, requests in cases:
            with self.subTest(what), Launcher(self.server.base_url) as l:
                self.dist.programs.clear()
                self.dist.publish_tool("t", self.tool)
                self.dist.publish_tool("u", b"other content")
                self.assertEqual(l.run(["u"]).status, 255)  # not executable
                self.assertTrue(os.path.exists(os.path.join(l.cache_dir,
                                                            "index")))
                if current is None:
                    del self.dist.programs["t"]
                    self.dist.publish_index()
                else:
                    self.dist.publish_tool("t", current)
                self.server.route(testlib.content_path(old),
                                  Reply(404, b"gone\n"))
                self.server.requests.clear()
                r = l.run(["t", "x"])
                self.assertEqual((r.status, r.stderr.decode()),
                                 (status, stderr))
                if status == 0:
                    self.assertEqual(testlib.parse_output(r.stdout)[0],
                                     ["t", "x"])
                # The 404 asks for the index once; nothing is tried twice.
                self.assertEqual(self.server.requests, [
                    ("GET", testlib.INDEX_PATH if p == "index"
                     else testlib.content_path(p)) for p in requests])

    def test_404_with_a_fresh_index_is_final(self):
        digest = self.dist.publish_tool("t", self.tool)
        self.server.route(testlib.content_path(digest),
                          Reply(404, b"404 page not found\n"))
        r = self.run_tool("t")
        self.assertEqual((r.status, r.stderr.decode()), (255, (
            'GET %s failed: 404 Not Found ("404 page not found\\n")\n'
            % self.server.url(testlib.content_path(digest)))))
        self.assertEqual(self.server.requests, [
            ("GET", testlib.INDEX_PATH),
            ("GET", testlib.content_path(digest))])

    def test_missing_name_refreshes_index_once(self):
        self.dist.publish_tool("t", self.tool)
        self.assertEqual(self.run_tool("t").status, 0)
        self.dist.publish_tool("new", self.tool)
        self.server.requests.clear()
        r = self.run_tool("new")
        self.assertEqual(r.status, 0, r.stderr)
        # Same digest as t: linked without any content request.
        self.assertEqual(self.server.requests, [("GET", testlib.INDEX_PATH)])
        self.server.requests.clear()
        r = self.run_tool("nope")
        self.assertEqual((r.status, r.stderr), (255, b"nope: command not found\n"))
        self.assertEqual(self.server.requests, [("GET", testlib.INDEX_PATH)])

    def test_default_tool_missing_points_to_help(self):
        # Without arguments the launcher runs lumbrel-zsh: where the index
        # lacks it, a second line says why that name came up. A name that
        # was typed gets the one line alone.
        self.dist.publish_tool("t", self.tool)
        cases = [
            ([], b"lumbrel-zsh: command not found\n"
                 b"lumbrel-trampoline: without arguments it runs lumbrel-zsh; "
                 b"see 'lumbrel-trampoline --help'\n"),
            (["lumbrel-zsh"], b"lumbrel-zsh: command not found\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                r = self.launcher.run(args)
                self.assertEqual((r.status, r.stdout, r.stderr),
                                 (255, b"", err))

    def test_transient_failures_are_retried(self):
        cases = [
            ("503 twice", [Reply(503), Reply(503)]),
            ("cut-off body", [Reply(200, self.tool, cut_after=1000)]),
            ("connection reset", [Reply(reset=True)]),
            ("closed before response", [Reply(close=True)]),
            ("429 and 408", [Reply(429), Reply(408)]),
        ]
        for what, failures in cases:
            with self.subTest(what), Launcher(self.server.base_url) as l:
                digest = self.dist.publish_tool("t", self.tool)
                path = testlib.content_path(digest)
                self.server.route(path, *failures, Reply(200, self.tool))
                before = self.server.count(path)
                start = time.monotonic()
                r = l.run(["t"])
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(self.server.count(path) - before,
                                 len(failures) + 1)
                # Pauses of about 100 ms each (loosely: the machine is noisy).
                self.assertGreaterEqual(time.monotonic() - start,
                                        0.0875 * len(failures))
                self.assertEqual(listing(os.path.join(l.cache_dir, "tmp")), [])

    def test_retry_after_is_honoured(self):
        cases = [
            ("429, delta-seconds", Reply(429, headers={"Retry-After": "2"}),
             1.9),
            # A date a few seconds ahead, in whole seconds.
            ("503, HTTP-date", lambda request: Reply(503, headers={
                "Retry-After": email.utils.formatdate(time.time() + 3,
                                                      usegmt=True)}), 1.0),
        ]
        for what, busy, at_least in cases:
            with self.subTest(what), Launcher(self.server.base_url) as l:
                digest = self.dist.publish_tool("t", self.tool)
                path = testlib.content_path(digest)
                self.server.route(path, busy, Reply(200, self.tool))
                before = self.server.count(path)
                start = time.monotonic()
                r = l.run(["t"])
                self.assertEqual(r.status, 0, r.stderr)
                # One more request, after the wait asked for, not a storm.
                self.assertEqual(self.server.count(path) - before, 2)
                self.assertGreaterEqual(time.monotonic() - start, at_least)

    def test_retry_after_past_the_time_limit_ends_at_once(self):
        self.dist.publish_tool("t", self.tool)
        self.dist.publish_index(Reply(429, b"slow down",
                                      headers={"Retry-After": "3600"}))
        r = self.run_tool("t", env={"LUMBREL_TEST_RUN_TIMEOUT_MS": "60000"})
        self.assertEqual((r.status, r.stderr.decode()), (
            255, 'GET %s failed: 429 Too Many Requests ("slow down")\n'
            % self.server.url(testlib.INDEX_PATH)))
        self.assertEqual(self.server.count(testlib.INDEX_PATH), 1)

    def test_index_failures_are_retried(self):
        self.dist.publish_tool("t", self.tool)
        good = self.dist.index_bytes()
        self.dist.publish_index(Reply(500), Reply(200, good, cut_after=10),
                                Reply(200, good))
        r = self.run_tool("t")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.server.count(testlib.INDEX_PATH), 3)

    def test_final_failures(self):
        digest = testlib.sha256_hex(self.tool)
        self.dist.publish_tool("t", self.tool, index=False)
        self.dist.programs["t"] = {"SHA256": digest}
        cases = [
            # Content that does not have its digest.
            ("mismatch", {"SHA256": testlib.sha256_hex(b"x")}, None,
             "digest mismatch: expected sha256 %s, got %s\n"
             % (testlib.sha256_hex(b"x"), digest)),
            ("upper case", {"SHA256": digest.upper()}, None,
             't: the index gives no valid SHA-256 digest "%s"\n'
             % digest.upper()),
            ("63 characters", {"SHA256": digest[:63]}, None,
             't: the index gives no valid SHA-256 digest "%s"\n' % digest[:63]),
            ("path tricks", {"SHA256": "../" + digest[3:]}, None,
             't: the index gives no valid SHA-256 digest "../%s"\n'
             % digest[3:]),
            ("empty", None, None,
             't: the index gives no valid SHA-256 digest ""\n'),
        ]
        for what, prog, _, want in cases:
            with self.subTest(what), Launcher(self.server.base_url) as l:
                self.dist.programs["t"] = prog
                if prog and prog["SHA256"] != digest:
                    self.server.serve(testlib.content_path(prog["SHA256"]),
                                      self.tool)
                self.dist.publish_index()
                self.server.requests.clear()
                r = l.run(["t"])
                self.assertEqual((r.status, r.stderr.decode()), (255, want))
                self.cache = l.cache_dir
                self.assert_nothing_filed("t")
                self.assertLessEqual(len(self.server.requests), 2)

    def test_damaged_content_is_fetched_again_once(self):
        digest = self.dist.publish_tool("t", self.tool)
        self.dist.publish_tool("notexe", b"not an executable format\n")
        content = os.path.join(self.cache, "sha256", digest[:2], digest)
        path = testlib.content_path(digest)
        damages = [
            ("zeros", b"\0" * len(self.tool)),
            ("empty", b""),
        ]
        for what, damage in damages:
            with self.subTest(what):
                if not os.path.exists(content):
                    self.assertEqual(self.run_tool("t").status, 0)
                with open(content, "wb") as f:
                    f.write(damage)
                before = self.server.count(path)
                r = self.run_tool("t", "a")
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(testlib.parse_output(r.stdout)[0], ["t", "a"])
                self.assertEqual(self.server.count(path) - before, 1)
                with open(content, "rb") as f:
                    self.assertEqual(f.read(), self.tool)

        # Damaged, and the server no longer has it: the download's failure.
        with open(content, "wb") as f:
            f.write(b"\0" * 100)
        self.server.route(path, Reply(404, b"gone\n"))
        r = self.run_tool("t")
        self.assertEqual((r.status, r.stderr.decode()), (
            255, 'GET %s failed: 404 Not Found ("gone\\n")\n'
            % self.server.url(path)))
        self.assertFalse(os.path.exists(content))

        # Content with its digest that the system cannot run: reported as
        # before, not downloaded again.
        notexe = testlib.content_path(self.dist.programs["notexe"]["SHA256"])
        for run in range(2):
            r = self.run_tool("notexe")
            self.assertEqual((r.status, r.stderr),
                             (255, b"notexe: failed to run: exec format error\n"))
        self.assertEqual(self.server.count(notexe), 1)

    def test_redirects(self):
        digest = self.dist.publish_tool("t", self.tool)
        for hops, ok in ((10, True), (11, False)):
            with self.subTest(hops=hops), Launcher(self.server.base_url) as l:
                self.server.redirect_chain("/r%d" % hops, hops,
                                           testlib.content_path(digest))
                self.server.serve(testlib.INDEX_PATH, self.dist.index_bytes())
                self.server.route(testlib.INDEX_PATH,
                                  testlib.redirect("/r%d" % hops + "/i"))
                self.server.redirect_chain("/r%d/i" % hops, hops - 1,
                                           "/real-index")
                self.server.serve("/real-index", self.dist.index_bytes())
                r = l.run(["t"])
                if ok:
                    self.assertEqual(r.status, 0, r.stderr)
                else:
                    self.assertEqual(r.status, 255)
                    self.assertTrue(r.stderr.startswith(b'Get "https://'))
                    self.assertTrue(r.stderr.endswith(
                        b'": stopped after 10 redirects\n'), r.stderr)

    def test_redirect_off_https_is_refused(self):
        self.dist.publish_tool("t", self.tool)
        with testlib.TestServer() as plain:
            plain.serve(testlib.INDEX_PATH, self.dist.index_bytes())
            target = plain.url(testlib.INDEX_PATH).replace(
                "http://", "http://tok3n@")
            self.dist.publish_index(testlib.redirect(target))
            r = self.run_tool("t")
            self.assertEqual((r.status, r.stderr.decode()), (
                255, 'Get "%s": refusing redirect from https to "%s"\n'
                % (self.server.url(testlib.INDEX_PATH),
                   target.replace("tok3n", "***"))))
            # Final: not tried again, and nothing went out unprotected.
            self.assertEqual(self.server.count(testlib.INDEX_PATH), 1)
            self.assertEqual(plain.requests, [])
            self.assertEqual(plain.connections, 0)

    def test_user_information_is_hidden(self):
        self.dist.publish_index(Reply(403, b"no"))
        for userinfo in ("user:s3cret", "s3cret", "s3cret:"):
            with self.subTest(userinfo):
                base = self.server.base_url.replace(
                    "https://", "https://%s@" % userinfo)
                r = self.launcher.run(["t"], env={"LUMBREL_BIN_HOST": base})
                self.assertEqual(r.status, 255)
                self.assertNotIn(b"s3cret", r.stderr)
                # The message says whose credentials were refused.
                self.assertEqual(r.stderr.decode(), 'GET %s failed: '
                                 'credentials from the URL for 127.0.0.1:%d '
                                 'were refused (403)\n'
                                 % (self.server.url(testlib.INDEX_PATH)
                                    .replace("https://", "https://***@"),
                                    self.server.port))

    def test_untrusted_certificate_is_final(self):
        self.dist.publish_tool("t", self.tool)
        os.makedirs(os.path.join(self.launcher.tmp, "other-ca"))
        other = testlib.TestCA(os.path.join(self.launcher.tmp, "other-ca"))
        r = self.launcher.run(["t"], env={"SSL_CERT_FILE": other.ca_file})
        self.assertEqual(r.status, 255)
        self.assertTrue(r.stderr.startswith(
            b'Get "%s": ' % self.server.url(testlib.INDEX_PATH).encode()),
            r.stderr)
        self.assertEqual(self.server.connections, 1)

    def test_openssl_configuration_is_not_read(self):
        # A configuration that accepts only RSA signatures: the test
        # server's certificate has an EC key.
        conf = os.path.join(self.launcher.tmp, "openssl.cnf")
        with open(conf, "w") as f:
            f.write("openssl_conf = init\n[init]\nssl_conf = ssl\n"
                    "[ssl]\nsystem_default = tls\n"
                    "[tls]\nSignatureAlgorithms = RSA+SHA512\n")
        self.dist.publish_tool("t", self.tool)
        r = self.launcher.run(["t", "a"], env={"OPENSSL_CONF": conf})
        self.assertEqual(r.status, 0, r.stderr)

    def test_bad_base_urls_fail_at_once(self):
        cases = [
            ("", 'Get "%s": unsupported protocol scheme "" '
             % testlib.INDEX_PATH +
             "(the base URL comes from LUMBREL_BIN_HOST)\n"),
        ]
        for base, want in cases:
            with self.subTest(base=base):
                start = time.monotonic()
                r = self.launcher.run(["t"], env={"LUMBREL_BIN_HOST": base})
                self.assertEqual((r.status, r.stderr.decode()), (255, want))
                self.assertLess(time.monotonic() - start, 30)
        r = self.launcher.run(["t"], env={"LUMBREL_BIN_HOST": "http://[::1"})
        self.assertEqual(r.status, 255)
        self.assertTrue(r.stderr.startswith(
            b'parse "http://[::1/' + testlib.PLATFORM.encode()), r.stderr)


if __name__ == "__main__":
    unittest.main()
