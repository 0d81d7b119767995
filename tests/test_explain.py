"""The launcher explains itself: help and version without any network,
failures that say what failed and where, one notice of a long retry off a
terminal, the time limit as a setting, the trace, and hints for base URLs
that cannot work."""

import os
import re
import socket
import subprocess
import unittest

import testlib
from testlib import Launcher, Reply, TestServer

CACHE_TOOL = os.path.realpath(os.path.join(testlib.BUILD_DIR, "lumbrel-cache"))
HERE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(HERE, "..", "CMakeLists.txt")) as f:
        return re.search(r"project\(lumbrel-trampoline VERSION (\S+)",
                         f.read()).group(1)


def closed_port():
    """A port on 127.0.0.1 that nothing listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


HINT = " (the base URL comes from LUMBREL_BIN_HOST)\n"


class OptionsTest(unittest.TestCase):
    def test_help_and_version_are_answered_offline(self):
        """A server that never answers would hold any download until the
        test's own time limit; no request reaches it, not even with a tool
        linked under the option's name."""
        launcher_version = "lumbrel-trampoline %s (%s)\n" % (
            project_version(), testlib.PLATFORM)
        with TestServer() as server, Launcher(server.base_url) as l:
            server.route(testlib.INDEX_PATH, Reply(hold=True))
            for name in ("--help", "--version", "-h", "-V", "-x"):
                place = os.path.join(l.cache_dir, "bin")
                os.makedirs(place, exist_ok=True)
                os.symlink(testlib.TEST_TOOL, os.path.join(place, name))
            cases = [
                (["--version"], 0, launcher_version, ""),
                (["--help"], 0, None, ""),
                (["-V"], 0, launcher_version, ""),
                (["-h"], 0, None, ""),
                (["-h", "more"], 255, "", "-h: command not found\n"),
                (["-x"], 255, "", "-x: command not found\n"),
                (["--help", "more"], 255, "", "--help: command not found\n"),
            ]
            for args, status, out, err in cases:
                with self.subTest(args=args):
                    r = l.run(args, timeout=20)
                    self.assertEqual((r.status, r.stderr.decode()),
                                     (status, err))
                    if out is None:
                        self.assertTrue(r.stdout.startswith(
                            b"Usage: lumbrel-trampoline [TOOL [ARGS...]]\n"))
                        self.assertIn(b"LUMBREL_TIMEOUT", r.stdout)
                    else:
                        self.assertEqual(r.stdout.decode(), out)
            self.assertEqual(server.requests, [])

    def test_version_needs_no_cache_location(self):
        r = testlib.run_without_cache_dir([testlib.LAUNCHER, "--version"],
                                          {"PATH": "/usr/bin:/bin"}, timeout=20)
        if r is None:
            self.skipTest("no private mount namespace to be had here")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), "lumbrel-trampoline %s (%s)\n" % (
            project_version(), testlib.PLATFORM))

    def test_every_program_has_the_project_version(self):
        for program, option in [(p, o) for p in (testlib.PUBLISH_TOOL,
                                                  CACHE_TOOL)
                                for o in ("--version", "-V")]:
            with self.subTest(program=program, option=option):
                r = subprocess.run([program, option], capture_output=True,
                                   timeout=20)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(r.stdout.decode(), "%s %s\n" % (
                    os.path.basename(program), project_version()))


class FailureTest(testlib.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.tool = testlib.test_tool_binary()
        self.digest = self.dist.publish_tool("t", self.tool)
        self.index_url = self.server.url(testlib.INDEX_PATH)

    def test_giving_up_tells_the_last_attempt(self):
        refused = "http://127.0.0.1:%d" % closed_port()
        busy = 'GET %s failed: 503 Service Unavailable ("busy")' % (
            self.index_url)
        # The attempt that the time limit cuts short tells nothing new: the
        # failure told is that of the attempt before it.
        cases = [
            ({}, [Reply(503, b"busy")], busy),
            ({}, [Reply(503, b"busy"), Reply(hold=True)], busy),
            ({"LUMBREL_BIN_HOST": refused}, [Reply(503, b"busy")],
             'Get "%s%s": ' % (refused, testlib.INDEX_PATH)),
        ]
        for env, replies, cause in cases:
            self.dist.publish_index(*replies)
            with self.subTest(env=env, replies=len(replies)):
                # Long enough for an attempt to end before the limit in a
                # slow (sanitizer) build on a busy machine.
                r = self.launcher.run(["t"], env=dict(
                    env, LUMBREL_TIMEOUT="3s"))
                self.assertEqual(r.status, 255)
                err = r.stderr.decode()
                self.assertTrue(err.startswith(
                    "context deadline exceeded (last attempt: " + cause), err)
                self.assertTrue(err.endswith(")\n"), err)
                self.assertEqual(err.count("\n"), 1, err)
                if "LUMBREL_BIN_HOST" in env:
                    self.assertIn("connection refused", err)

    def test_one_notice_of_a_long_retry_off_a_terminal(self):
        self.dist.publish_index(Reply(503, b"busy"))
        notice = ("lumbrel-trampoline: index: retrying for 0s after: GET %s "
                  'failed: 503 Service Unavailable ("busy") (gives up after '
                  "1s)\n" % self.index_url)
        cases = [({}, 1), ({"LUMBREL_PROGRESS": "0"}, 0)]
        for env, notices in cases:
            with self.subTest(env=env):
                r = self.launcher.run(["t"], env=dict(
                    env, LUMBREL_TIMEOUT="1s",
                    LUMBREL_TEST_NOTICE_AFTER_MS="200"))
                self.assertEqual(r.status, 255)
                lines = r.stderr.decode().splitlines(keepends=True)
                self.assertEqual(lines[:-1], [notice] * notices)
                self.assertTrue(lines[-1].startswith(
                    "context deadline exceeded (last attempt: "), lines)

    def test_base_urls_that_cannot_work_name_their_source(self):
        plain = TestServer()
        self.addCleanup(plain.stop)
        port = closed_port()
        cases = [
            ("", 'Get "%s": unsupported protocol scheme ""'
             % testlib.INDEX_PATH),
            ("127.0.0.1:%d" % port, 'parse "127.0.0.1:%d%s"'
             % (port, testlib.INDEX_PATH)),
            ("ftp://127.0.0.1:%d" % port, 'unsupported protocol scheme "ftp"'),
            (plain.base_url.replace("http:", "https:"), "wrong version number"),
        ]
        for base, want in cases:
            with self.subTest(base=base):
                r = self.launcher.run(["t"], env={"LUMBREL_BIN_HOST": base,
                                                  "LUMBREL_TIMEOUT": "20s"})
                err = r.stderr.decode()
                self.assertEqual(r.status, 255)
                self.assertIn(want, err)
                self.assertTrue(err.endswith(HINT), err)
                self.assertEqual(err.count("\n"), 1, err)
        # The listing says so too; a server's own answer gets no hint.
        r = self.launcher.run([], env={"LUMBREL_BIN_HOST": "",
                                       "LUMBREL_PRINT_LIST": "1"})
        self.assertEqual(r.status, 1)
        self.assertTrue(r.stderr.decode().startswith(
            'Get "%s": unsupported protocol scheme ""' % testlib.INDEX_PATH +
            HINT + "unable to download"), r.stderr)
        self.dist.publish_index(Reply(404))
        r = self.launcher.run(["t"])
        self.assertEqual(r.stderr.decode(), 'GET %s failed: 404 Not Found ("")\n'
                         % self.index_url)

    def test_trailing_slashes_of_the_base_url_are_dropped(self):
        r = self.launcher.run(["t"], env={
            "LUMBREL_BIN_HOST": self.server.base_url + "//"})
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.server.requests, [
            ("GET", testlib.INDEX_PATH),
            ("GET", testlib.content_path(self.digest))])

    def test_malformed_time_limit_is_an_error_naming_it(self):
        os.makedirs(os.path.join(self.launcher.cache_dir, "bin"))
        os.makedirs(os.path.join(self.launcher.cache_dir, "tmp"))
        for value in ("x", "5x", "0s", "-1s", "1.5s", "10 s", "1m30s"):
            want = ('LUMBREL_TIMEOUT: malformed duration "%s" (use a whole '
                    "number with ms, s, m, h or d, such as 30s or 2m)\n" % value)
            env = self.launcher.env({"LUMBREL_TIMEOUT": value})
            runs = [
                (["t"], {}, 255, "lumbrel-trampoline: "),
                ([], {"LUMBREL_PRINT_LIST": "1"}, 255, "lumbrel-trampoline: "),
            ]
            for args, extra, status, prefix in runs:
                with self.subTest(value=value, args=args, extra=extra):
                    r = self.launcher.run(args, env=dict(
                        extra, LUMBREL_TIMEOUT=value))
                    self.assertEqual((r.status, r.stdout, r.stderr.decode()),
                                     (status, b"", prefix + want))
            with self.subTest(value=value, program="lumbrel-cache"):
                r = subprocess.run([CACHE_TOOL, "update"], env=env,
                                   capture_output=True, timeout=60)
                self.assertEqual((r.returncode, r.stderr.decode()),
                                 (1, "lumbrel-cache: " + want))
        self.assertEqual(self.server.requests, [])
        # Well-formed values work, an empty one is the default. The first
        # run downloads the tool under its limit; the later ones find it.
        for value in ("1d", "", "90", "2m", "1h", "1500ms"):
            with self.subTest(value=value):
                r = self.launcher.run(["t"], env={"LUMBREL_TIMEOUT": value})
                self.assertEqual(r.status, 0, r.stderr)

    def test_timed_trace(self):
        """LUMBREL_DEBUG=time gives every line its time since the start,
        in order, opens with the monotonic clock's reading, and adds the
        times of the download's parts between the usual lines."""
        r = self.launcher.run(["t"], env={"LUMBREL_DEBUG": "time"})
        self.assertEqual(r.status, 0, r.stderr)
        lines = r.stderr.decode().splitlines()
        timed = re.compile(r"lumbrel-trampoline: debug: \+(\d+\.\d{3}) ms: "
                           r"(.*)")
        times, texts = [], []
        for line in lines:
            m = timed.fullmatch(line)
            self.assertIsNotNone(m, line)
            times.append(float(m.group(1)))
            texts.append(m.group(2))
        self.assertEqual(times, sorted(times))
        ms = r"\d+\.\d{3} ms"
        want = [
            r"clock started at \d+\.\d{6} s \(monotonic\)",
            r"cache: .*",
            "no cached index: downloading it",
            r"connected to 127\.0\.0\.1:%d in %s" % (self.server.port, ms),
            "GET %s: 200 OK" % re.escape(self.index_url),
            "index downloaded: 1 tools",
            "GET %s: 200 OK" % re.escape(self.server.url(
                testlib.content_path(self.digest))),
            "body received in %s: waiting for it %s, handing it over %s" % (
                ms, ms, ms),
            "saved %d bytes: hash %s, write %s, waited %s for them at the "
            "end" % (len(self.tool), ms, ms, ms),
            "content flushed and filed in %s" % ms,
            "link .*",
            "linked in %s" % ms,
            "exec .*",
        ]
        self.assertEqual(len(texts), len(want), texts)
        for text, pattern in zip(texts, want):
            self.assertRegex(text, "^" + pattern)

    def test_trace(self):
        good = self.dist.index_bytes()
        self.dist.publish_index(Reply(503), Reply(200, good))
        home_cache = os.path.join(self.launcher.home, ".cache", "lumbrel")
        r = self.launcher.run(["t", "a"], env={"LUMBREL_DEBUG": "1",
                                               "XDG_CACHE_HOME": "relative"})
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(testlib.parse_output(r.stdout)[0], ["t", "a"])
        lines = r.stderr.decode().splitlines()
        prefix = "lumbrel-trampoline: debug: "
        for line in lines:
            self.assertTrue(line.startswith(prefix), line)
        content = os.path.join(home_cache, "sha256", self.digest[:2],
                               self.digest)
        ms = r"\(\d+ ms\)"
        want = [
            "cache candidate \\$XDG_CACHE_HOME/lumbrel skipped: "
            "relative/lumbrel is not an absolute path",
            "cache: %s \\(to be set up\\)" % re.escape(home_cache),
            "no cached index: downloading it",
            "GET %s: 503 Service Unavailable %s" % (
                re.escape(self.index_url), ms),
            "transient failure, retrying: GET %s failed: 503" % re.escape(
                self.index_url),
            r"next attempt in \d+ ms",
            "GET %s: 200 OK %s" % (re.escape(self.index_url), ms),
            "index downloaded: 1 tools",
            "GET %s: 200 OK %s" % (re.escape(self.server.url(
                testlib.content_path(self.digest))), ms),
            "link %s -> %s" % (re.escape(os.path.join(home_cache, "bin", "t")),
                               re.escape(os.path.relpath(
                                   content, os.path.join(home_cache, "bin")))),
            "exec %s" % re.escape(os.path.join(home_cache, "bin", "t")),
        ]
        self.assertEqual(len(lines), len(want), lines)
        for line, pattern in zip(lines, want):
            self.assertRegex(line[len(prefix):], "^" + pattern)
        # A second run goes by the cached index; a warm start prints
        # nothing at all.
        os.remove(os.path.join(home_cache, "bin", "t"))
        r = self.launcher.run(["t"], env={"LUMBREL_DEBUG": "1",
                                          "XDG_CACHE_HOME": "relative"})
        self.assertEqual(r.status, 0, r.stderr)
        self.assertRegex(r.stderr.decode(), r"debug: cached index \(\d+s old\)"
                         r" lists t: using it\n")
        for env in ({"LUMBREL_DEBUG": "1"}, {"LUMBREL_DEBUG": "0"}):
            r = self.launcher.run(["t"], env=dict(env,
                                                  XDG_CACHE_HOME="relative"))
            self.assertEqual((r.status, r.stderr), (0, b""))
        # lumbrel-cache traces its downloads under its own name.
        r = subprocess.run([CACHE_TOOL, "update"], env=self.launcher.env({
            "LUMBREL_DEBUG": "1", "XDG_CACHE_HOME": "relative"}),
            capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr.decode(), "^lumbrel-cache: debug: GET %s: "
                         "200 OK %s\n" % (re.escape(self.index_url), ms))


if __name__ == "__main__":
    unittest.main()
