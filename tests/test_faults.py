"""Faults and hostile input: a full disk, stalled and resetting servers,
path tricks, very large documents, and what must never leak or be
switched off."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import testlib
from testlib import Launcher, Reply


def peak_rss_kib(cmd, env):
    """Runs `cmd` under /usr/bin/time (so that the peak is the command's own,
    not inherited from this large test process through fork) and returns
    (status, stdout, stderr, peak RSS in KiB)."""
    report = tempfile.NamedTemporaryFile(prefix="lumbrel-rss-")
    with report:
        r = subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M"] +
                           cmd, env=env, capture_output=True, timeout=300,
                           stdin=subprocess.DEVNULL)
        with open(report.name) as f:
            rss = int(f.read().split()[-1])
    return r.returncode, r.stdout, r.stderr, rss


class FaultTest(testlib.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.tool = testlib.test_tool_binary()

    def run_on_small_disk(self, args, prepare=""):
        """Runs the launcher with its cache on a 1 MiB tmpfs in a private
        mount namespace; returns (status, stderr, listing of the cache as
        "path size" lines, sha256 of the index file or '')."""
        xdg = self.launcher.xdg
        script = (
            'mount -t tmpfs -o size=1m tmpfs "$XDG_CACHE_HOME" || exit 99\n'
            + prepare +
            '"$0" "$@" 2>"$XDG_CACHE_HOME/../stderr" >/dev/null\n'
            'echo "status=$?"\n'
            'cat "$XDG_CACHE_HOME/../stderr"\n'
            'echo "--"\n'
            'cd "$XDG_CACHE_HOME/lumbrel" && find . -type f -printf "%p %s\\n"'
            ' | sort\n'
            'echo "--"\n'
            'sha256sum index 2>/dev/null | cut -c1-64\n')
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh",
                            "-c", script, testlib.LAUNCHER] + args,
                           env=self.launcher.env(), capture_output=True,
                           timeout=120)
        if r.returncode == 99 or r.stderr.startswith(b"unshare:"):
            self.skipTest("no private mount namespace: %r" % r.stderr)
        self.assertTrue(os.path.isdir(xdg))
        head, files, index = r.stdout.decode().split("--\n")
        status_line, _, stderr = head.partition("\n")
        return int(status_line[7:]), stderr, files.split("\n")[:-1], \
            index.strip()

    def test_full_disk_during_content_download(self):
        self.dist.publish_tool("big", self.tool + os.urandom(4 << 20))
        status, stderr, files, index = self.run_on_small_disk(["big"])
        self.assertEqual(status, 255)
        lines = stderr.splitlines()
        self.assertEqual(len(lines), 1, stderr)
        # The download has no name of its own: the message names where it
        # was going.
        self.assertRegex(lines[0], r"^write .*/lumbrel/sha256/[0-9a-f]{2}/"
                         r"[0-9a-f]{64}: no space left on device$")
        self.assertEqual(files, ["./index %d" % len(self.dist.index_bytes())])
        self.assertEqual(index, testlib.sha256_hex(self.dist.index_bytes()))
        self.assertEqual(self.server.count(
            testlib.content_path(self.dist.programs["big"]["SHA256"])), 1)

    def test_full_disk_during_index_download(self):
        old = testlib.index_document({})
        self.dist.publish_tool("t", self.tool)
        self.dist.sections = {"junk": "x" * (2 << 20)}
        self.dist.publish_index()
        with open(os.path.join(self.launcher.tmp, "old-index"), "wb") as f:
            f.write(old)
        prepare = ('mkdir -p "$XDG_CACHE_HOME/lumbrel" && cp "$TMPDIR/old-index"'
                   ' "$XDG_CACHE_HOME/lumbrel/index"\n')
        status, stderr, files, index = self.run_on_small_disk(["t"], prepare)
        self.assertEqual(status, 255)
        self.assertRegex(stderr, r"^write .*/lumbrel/index: "
                         r"no space left on device\n$")
        self.assertEqual(files, ["./index %d" % len(old)])
        self.assertEqual(index, testlib.sha256_hex(old))

    def test_stalled_and_resetting_servers_end_at_the_limit(self):
        digest = self.dist.publish_tool("t", self.tool)
        cases = [
            ("stall mid-body", Reply(200, self.tool, stall_after=1000)),
            ("reset every time", Reply(reset=True)),
        ]
        for what, reply in cases:
            with self.subTest(what), Launcher(self.server.base_url) as l:
                self.server.route(testlib.content_path(digest), reply)
                start = time.monotonic()
                r = l.run(["t"], env={"LUMBREL_TEST_RUN_TIMEOUT_MS": "1500"})
                self.assertEqual(r.status, 255)
                self.assertRegex(r.stderr.decode(), r"^context deadline "
                                 r"exceeded \(last attempt: .+\)\n$")
                self.assertLess(time.monotonic() - start, 60)
                self.assertFalse(os.path.lexists(
                    os.path.join(l.cache_dir, "bin", "t")))
                self.assertEqual(os.listdir(os.path.join(l.cache_dir, "tmp")),
                                 [])

    def test_stalled_transfers_are_tried_again(self):
        digest = self.dist.publish_tool("t", self.tool)
        path = testlib.content_path(digest)
        cases = [
            ("no response", Reply(hold=True)),
            ("stall mid-body", Reply(200, self.tool, stall_after=10)),
        ]
        for what, stall in cases:
            with self.subTest(what), Launcher(self.server.base_url) as l:
                self.server.route(path, stall, Reply(200, self.tool))
                before = self.server.count(path)
                r = l.run(["t"], env={"LUMBREL_TEST_STALL_TIMEOUT_MS": "500"})
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(self.server.count(path) - before, 2)
                self.assertEqual(os.listdir(os.path.join(l.cache_dir, "tmp")),
                                 [])

    def test_download_in_progress_is_private(self):
        digest = self.dist.publish_tool("t", self.tool)
        self.server.route(testlib.content_path(digest),
                          Reply(200, self.tool, stall_after=1000))
        p = subprocess.Popen(["lumbrel-trampoline", "t"],
                             executable=testlib.LAUNCHER,
                             env=self.launcher.env(
                                 {"LUMBREL_TEST_RUN_TIMEOUT_MS": "3000"}),
                             stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        tmp = os.path.join(self.launcher.cache_dir, "tmp")
        try:
            download = testlib.wait_for_download(p.pid, tmp)
            self.assertIsNotNone(download, "no download in progress seen")
            # Nobody else can open it by a name, nor read it. Beside it
            # only the lock file of the launcher's turn to download.
            self.assertEqual(os.listdir(tmp), [digest + ".lock"])
            self.assertEqual(os.stat(download).st_mode & 0o777, 0o600)
        finally:
            p.kill()
            p.wait()

    def test_killed_download_leaves_nothing(self):
        digest = self.dist.publish_tool("t", self.tool)
        stalled = Reply(200, self.tool, stall_after=1000)
        cases = [
            # (what is downloading, its directory, what the cache then holds)
            ("content", "tmp", ["bin", "index", "sha256", "tmp"]),
            ("index", "", ["bin", "sha256", "tmp"]),
        ]
        for what, where, left in cases:
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
                with self.subTest(what, signal=sig.name), \
                        Launcher(self.server.base_url) as l:
                    if what == "index":
                        self.dist.publish_index(stalled)
                    else:
                        self.dist.publish_index()
                        self.server.route(testlib.content_path(digest),
                                          stalled)
                    p = subprocess.Popen(
                        ["lumbrel-trampoline", "t"],
                        executable=testlib.LAUNCHER, env=l.env(),
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    try:
                        self.assertIsNotNone(testlib.wait_for_download(
                            p.pid, os.path.join(l.cache_dir, where)),
                            "no download seen")
                        p.send_signal(sig)
                        _, err = p.communicate(timeout=60)
                    finally:
                        p.kill()
                        p.wait()
                    self.assertEqual((p.returncode, err), (-sig, b""))
                    self.assertEqual(sorted(os.listdir(l.cache_dir)), left)
                    # At most the empty lock file of its turn to download,
                    # which the next download of the same takes over.
                    lock = (digest if what == "content" else "index") + ".lock"
                    tmp = os.path.join(l.cache_dir, "tmp")
                    self.assertIn(os.listdir(tmp), ([], [lock]))
                    if os.listdir(tmp):
                        self.assertEqual(
                            os.path.getsize(os.path.join(tmp, lock)), 0)

    def test_path_tricks_in_names_and_digests(self):
        digest = self.dist.publish_tool("t", self.tool)
        for name in ("../escape", "../../escape", "a/b"):
            self.dist.programs[name] = {"SHA256": digest}
        for trick in ("../" + digest[3:], "/" + digest[1:], digest + "0",
                      digest[:2] + "/../" + digest[6:]):
            self.dist.programs["trick"] = {"SHA256": trick}
        self.dist.publish_index()
        # The content is there under another name first.
        self.assertEqual(self.launcher.run(["t"]).status, 0)
        before = self.server.requests[:]
        for name in ("../escape", "../../escape", "a/b", "trick"):
            with self.subTest(name=name):
                r = self.launcher.run([name])
                self.assertEqual(r.status, 255)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertEqual(
            [p for _, p in self.server.requests[len(before):]
             if not p.endswith("-index")], [])
        self.assertEqual(sorted(os.listdir(self.launcher.tmp)),
                         ["home", "xdg"])
        self.assertEqual(sorted(os.listdir(self.launcher.cache_dir)),
                         ["bin", "index", "sha256", "tmp"])
        self.assertEqual(os.listdir(os.path.join(self.launcher.cache_dir,
                                                 "bin")), ["t"])

    def test_memory_stays_bounded(self):
        size = 64 << 20
        big_tool = self.tool + b"\0" * size
        self.dist.publish_tool("big", big_tool)
        # A large member the launcher does not know, skipped as it streams
        # past (the reader holds one string at a time, not the document);
        # the whole index stays below the launcher's limit.
        junk = b",".join(b'"k%d": "%s"' % (i, b"y" * 1000)
                         for i in range((48 << 20) // 1000))
        self.dist.publish_index(self.dist.index_bytes()[:-1] +
                                b', "Junk": {' + junk + b'}}')
        if not os.path.exists("/usr/bin/time"):
            self.skipTest("/usr/bin/time is not installed")
        if os.environ.get("LUMBREL_SANITIZED") == "1":
            self.skipTest("sanitizer builds use more memory by design")
        # Under an emulator its own memory counts too: what a run that
        # only prints the version takes.
        emulator = 0
        if testlib.EMULATED:
            emulator = peak_rss_kib([testlib.LAUNCHER, "--version"],
                                    self.launcher.env())[3]
        status, out, err, rss = peak_rss_kib(
            [testlib.LAUNCHER, "big"], self.launcher.env())
        self.assertEqual(status, 0, err)
        self.assertLess(rss, 32 * 1024 + emulator,
                        "peak RSS %d KiB (%d KiB of it the emulator's)" %
                        (rss, emulator))

    def test_index_over_the_limit(self):
        limit = {"LUMBREL_TEST_INDEX_MAX_BYTES": "1000"}
        self.dist.publish_tool("t", self.tool)
        index = self.dist.index_bytes()
        padded = index + b" " * (1000 - len(index))
        url = self.server.url(testlib.INDEX_PATH)
        too_large = ("GET %s failed: index larger than 1000 bytes\n"
                     % url).encode()
        cases = [
            # (what, reply, status, message)
            ("announced length", padded + b" ", 255, too_large),
            ("no length announced",
             testlib.Reply(200, padded + b" ", chunked=True), 255, too_large),
            ("exactly the limit", padded, 0, b""),
        ]
        for what, reply, status, message in cases:
            with self.subTest(what), Launcher(self.server.base_url) as l:
                self.dist.publish_index(reply)
                before = self.server.count(testlib.INDEX_PATH)
                r = l.run(["t"], env=limit)
                self.assertEqual((r.status, r.stderr), (status, message))
                # Final: asked once.
                self.assertEqual(
                    self.server.count(testlib.INDEX_PATH) - before, 1)
                if status != 0:
                    self.assertEqual(sorted(os.listdir(l.cache_dir)),
                                     ["bin", "sha256", "tmp"])

        # A cached index over the limit counts as none: the index is
        # downloaded again, and replaces it.
        with Launcher(self.server.base_url) as l:
            os.makedirs(l.cache_dir)
            with open(os.path.join(l.cache_dir, "index"), "wb") as f:
                f.write(padded + b" ")
            self.dist.publish_index()
            before = self.server.count(testlib.INDEX_PATH)
            r = l.run(["t"], env=limit)
            self.assertEqual(r.status, 0, r.stderr)
            self.assertEqual(self.server.count(testlib.INDEX_PATH) - before, 1)
            with open(os.path.join(l.cache_dir, "index"), "rb") as f:
                self.assertEqual(f.read(), index)

    def test_verification_cannot_be_switched_off(self):
        self.dist.publish_tool("t", self.tool)
        for env in ({"SSL_CERT_FILE": None, "SSL_CERT_DIR": None},
                    {"SSL_CERT_FILE": "/dev/null"},
                    {"SSL_CERT_FILE": None, "CURL_CA_BUNDLE": "",
                     "SSL_NO_VERIFY": "1", "CURL_SSL_NO_VERIFY": "1",
                     "LUMBREL_INSECURE": "1", "NODE_TLS_REJECT_UNAUTHORIZED":
                     "0", "PYTHONHTTPSVERIFY": "0", "GIT_SSL_NO_VERIFY": "1"}):
            with self.subTest(env=env):
                r = self.launcher.run(["t"], env=env)
                self.assertEqual(r.status, 255)
                self.assertIn(b"certificate", r.stderr)
        self.assertEqual(self.server.count(testlib.INDEX_PATH), 0)

    def test_dead_proxy_is_named(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        # Closed now: connections to it are refused.
        shown = "proxy http://***@127.0.0.1:%d: connection refused" % port
        env = {"LUMBREL_BIN_HOST": "https://bin.example.org:8443",
               "HTTPS_PROXY": "http://user:pw@127.0.0.1:%d" % port,
               "LUMBREL_TEST_RUN_TIMEOUT_MS": "300"}
        r = self.launcher.run(["t"], env=env)
        self.assertEqual(r.status, 255)
        self.assertRegex(r.stderr.decode(), r"^context deadline exceeded "
                         r"\(last attempt: .*" + re.escape(shown) + r"\)\n$")
        r = self.launcher.run(["t"], env=dict(env, LUMBREL_DEBUG="1"))
        self.assertIn(shown.encode(), r.stderr)
        self.assertNotIn(b"bin.example.org:8443: connection refused",
                         r.stderr)
        self.assertNotIn(b"user:pw", r.stderr)

    def test_loopback_hosts_bypass_every_proxy(self):
        # A proxy that refuses every connection, named by every variable
        # and excepted by none: loopback hosts are reached directly.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            dead = "http://127.0.0.1:%d" % s.getsockname()[1]
        self.dist.publish_tool("t", testlib.script_tool("t"))
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host), \
                    Launcher(self.server.base_url) as l:
                r = l.run(["t"], env={
                    "LUMBREL_BIN_HOST": "https://%s:%d" % (host,
                                                           self.server.port),
                    "HTTPS_PROXY": dead, "https_proxy": dead,
                    "HTTP_PROXY": dead, "NO_PROXY": "example.org",
                    "LUMBREL_TIMEOUT": "5s"})
                self.assertEqual(r.status, 0, r.stderr)

    def test_credentials_never_shown(self):
        secret = "pa55word"
        target = self.server.base_url.replace(
            "https://", "https://%s@" % secret) + "/elsewhere"
        self.dist.publish_index(testlib.redirect(target))
        base = self.server.base_url.replace("https://",
                                            "https://user:%s@" % secret)
        cases = [
            ({"LUMBREL_BIN_HOST": base}, b"https://***@"),
            ({}, b"https://***@"),  # a token arrives with a redirect
            ({"LUMBREL_BIN_HOST": "https://user:%s@127.0.0.1:1" % secret,
              "LUMBREL_TEST_RUN_TIMEOUT_MS": "300"},
             b"context deadline exceeded"),
            ({"LUMBREL_BIN_HOST": "https://%s@[::1" % secret},
             b"https://***@"),
            ({"LUMBREL_BIN_HOST": "https://user:%s@a\nb" % secret},
             b'parse "https://***@a\\nb%s"' % testlib.INDEX_PATH.encode()),
        ]
        for env, want in cases:
            with self.subTest(env=env):
                r = self.launcher.run(["t"], env=env)
                self.assertEqual(r.status, 255)
                self.assertNotIn(secret.encode(), r.stderr)
                self.assertIn(want, r.stderr)


if __name__ == "__main__":
    unittest.main()
