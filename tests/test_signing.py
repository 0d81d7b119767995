"""Signed index: with trusted keys the launcher, its listing and
lumbrel-cache use an index only when its signature file holds a valid
signature of its exact bytes by one of them; lumbrel-publish makes the keys
and signs."""

import base64
import calendar
import json
import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

import testlib
from testlib import (INDEX_PATH, PLATFORM, PUBLISH_TOOL, SIGNATURE_PATH,
                     Reply, SigningKey, sign_index)

OTHER = {"linux-amd64": "linux-arm64", "linux-arm64": "linux-amd64"}[PLATFORM]

# What a launcher says when its key setting names no key.
NO_KEY = ("LUMBREL_INDEX_KEYS: no key given (blank-separated "
          "ed25519:<base64> keys, or \"none\" to check no signatures)")


def utc(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def run_publish(*args, env=None):
    """Runs lumbrel-publish with `args`, and `env` over the environment
    (without $LUMBREL_PUBLISH_SIGN_KEY)."""
    full = dict(os.environ)
    full.pop("LUMBREL_PUBLISH_SIGN_KEY", None)
    full.update(env or {})
    r = subprocess.run([PUBLISH_TOOL] + list(args), capture_output=True,
                       env=full, preexec_fn=lambda: os.umask(0))
    return testlib.RunResult(r.returncode, r.stdout.decode(), r.stderr.decode())


def serve_tree(server, pub):
    """Serves every file of the publish directory `pub` at its path."""
    for root, _, files in os.walk(pub):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                server.serve("/" + os.path.relpath(path, pub), f.read())


def old_format_line(key, index, at):
    """A signature line of `index` by `key` (a SigningKey) as an older
    lumbrel-publish made it: no index path, and a statement without one."""
    digest = testlib.sha256_hex(index)
    with tempfile.TemporaryDirectory(prefix="lumbrel-old-") as tmp:
        message = os.path.join(tmp, "statement")
        with open(message, "w") as f:
            f.write("lumbrel-index-signature-v1 %s %s -" % (digest, utc(at)))
        r = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                            key.path, "-in", message], capture_output=True,
                           check=True)
    return ("%s %s %s - %s\n" % (key.token, digest, utc(at),
                                 base64.b64encode(r.stdout).decode())).encode()

# Why a run rejects an index whose signature file kept naming other bytes.
OTHER_BYTES = ("its signature file names other index bytes (usually the "
               "index was published without the signing key, the two files "
               "were uploaded out of order, or a cache still holds an old "
               "signature file)")


def short(key):
    """A key's token as rejections name it."""
    return key.token[:len("ed25519:") + 10] + "..."


def not_trusted(signers, trusted):
    """Why an index signed by `signers` is rejected by a launcher that
    trusts `trusted`."""
    return "it is not signed by a trusted key (signed by %s; trusted: %s)" % (
        ", ".join(short(k) for k in signers),
        ", ".join(short(k) for k in trusted))


class SigningTest(testlib.ServerTestCase):
    @classmethod
    def setUpClass(cls):
        cls.keydir = tempfile.mkdtemp(prefix="lumbrel-keys-")
        cls.a = SigningKey(cls.keydir, "a")
        cls.b = SigningKey(cls.keydir, "b")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keydir, ignore_errors=True)

    def trusting(self, *keys, **extra):
        env = {"LUMBREL_INDEX_KEYS": " ".join(k.token for k in keys)}
        env.update(extra)
        return env

    def rejected(self, why):
        return "index %s rejected: %s" % (self.server.url(INDEX_PATH), why)

    def cache_file(self, name):
        path = os.path.join(self.launcher.cache_dir, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def cache_tool(self, *args, env=None):
        return self.launcher.cache_tool(args, env)

    # -----------------------------------------------------------------------

    def test_signed_index_accepted_by_any_trusted_key(self):
        self.dist.signers = [self.a, self.b]
        self.dist.publish_tool("t", testlib.script_tool("t"))
        for trusted in ([self.a], [self.b], [self.b, self.a]):
            with self.subTest(trusted=[k.token for k in trusted]), \
                    testlib.Launcher(self.server.base_url) as l:
                r = l.run(["t"], env=self.trusting(*trusted))
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(testlib.parse_output(r.stdout)[2], "t")
                with open(os.path.join(l.cache_dir, "index.sig"), "rb") as f:
                    self.assertEqual(f.read(), self.dist.signature)

    def test_index_without_valid_signature_is_rejected(self):
        tool = testlib.script_tool("t")
        self.dist.publish_tool("t", tool)
        index = self.dist.index_bytes()
        good = sign_index(index, [self.a])
        token, path, digest, at, expires, sig = good.split()
        forged = b" ".join([token, path, digest, at, expires,
                            (b"B" if sig[:1] != b"B" else b"C") + sig[1:]])
        tampered = index.replace(testlib.sha256_hex(tool).encode(), b"0" * 64)
        self.assertNotEqual(tampered, index)
        older = testlib.index_document({"old": "1" * 64})
        cases = [
            ("wrong key", index, sign_index(index, [self.b]),
             not_trusted([self.b], [self.a]), False),
            ("no signature file", index, None,
             "it has no signature file (GET %s failed: 404 Not Found "
             "(\"404 page not found\\n\"))" % self.server.url(SIGNATURE_PATH),
             False),
            ("forged signature", index, forged + b"\n",
             "its signature does not verify", False),
            ("tampered index", tampered, good, OTHER_BYTES, True),
            ("signature of an older index", index, sign_index(older, [self.a]),
             OTHER_BYTES, True),
        ]
        for what, served, signature, why, retried in cases:
            with self.subTest(what), testlib.Launcher(self.server.base_url) as l:
                self.server.serve(INDEX_PATH, served)
                if signature is None:
                    self.server.route(SIGNATURE_PATH, Reply(404, b"404 page not found\n"))
                else:
                    self.server.serve(SIGNATURE_PATH, signature)
                before = self.server.count(SIGNATURE_PATH)
                r = l.run(["t"], env=self.trusting(
                    self.a, LUMBREL_TEST_RUN_TIMEOUT_MS="1500"))
                self.assertEqual((r.status, r.stdout, r.stderr.decode()),
                                 (255, b"", self.rejected(why) + "\n"))
                fetched = self.server.count(SIGNATURE_PATH) - before
                if retried:
                    self.assertGreater(fetched, 1)
                else:
                    self.assertEqual(fetched, 1)
                self.assertFalse(os.path.exists(os.path.join(l.cache_dir, "index")))
                self.assertFalse(os.path.lexists(os.path.join(l.cache_dir, "bin", "t")))

    def test_stale_signature_retried_until_the_right_one_arrives(self):
        self.dist.publish_tool("t", testlib.script_tool("t"))
        index = self.dist.index_bytes()
        older = testlib.index_document({"old": "1" * 64})
        self.server.route(SIGNATURE_PATH, sign_index(older, [self.a]),
                          sign_index(index, [self.a]))
        r = self.launcher.run(["t"], env=self.trusting(self.a))
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.server.count(SIGNATURE_PATH), 2)
        self.assertEqual(self.server.count(INDEX_PATH), 2)

    def test_signature_of_other_bytes_fails_within_its_window(self):
        # A signature file that keeps naming other bytes is not an upload
        # in progress: it fails after a short window (shortened here), long
        # before the run's time limit of ten minutes.
        self.dist.publish_tool("t", testlib.script_tool("t"))
        older = testlib.index_document({"old": "1" * 64})
        self.server.serve(SIGNATURE_PATH, sign_index(older, [self.a]))
        env = self.trusting(self.a, LUMBREL_TEST_SIGNATURE_SETTLE_MS="300")
        r = self.launcher.run(["t"], env=env)
        self.assertEqual((r.status, r.stdout, r.stderr.decode()),
                         (255, b"", self.rejected(OTHER_BYTES) + "\n"))
        self.assertGreater(self.server.count(SIGNATURE_PATH), 1)
        self.assertIsNone(self.cache_file("index"))
        r = self.cache_tool("update", env=env)
        self.assertEqual((r.status, r.stderr), (
            1, "lumbrel-cache: %s\n" % self.rejected(OTHER_BYTES)))

    def test_notice_names_when_other_bytes_give_up(self):
        # Off a terminal, the notice of a long retry names when the run
        # gives up: the signature file's window (3 s here, counted from the
        # start like the rest), not the run's time limit of ten minutes.
        self.dist.publish_tool("t", testlib.script_tool("t"))
        older = testlib.index_document({"old": "1" * 64})
        self.server.serve(SIGNATURE_PATH, sign_index(older, [self.a]))
        env = self.trusting(self.a, LUMBREL_TEST_SIGNATURE_SETTLE_MS="3000",
                            LUMBREL_TEST_NOTICE_AFTER_MS="200")
        r = self.launcher.run(["t"], env=env)
        lines = r.stderr.decode().splitlines()
        self.assertEqual(r.status, 255)
        self.assertEqual(lines[1:], [self.rejected(OTHER_BYTES)])
        self.assertRegex(lines[0], r"^lumbrel-trampoline: index: retrying for "
                         r"0s after: .*other index bytes.* \(gives up after "
                         r"[34]s\)$")

    def test_no_keys_as_before(self):
        self.dist.publish_tool("t", testlib.script_tool("t"))
        for env in ({}, {"LUMBREL_INDEX_KEYS": ""}):
            with self.subTest(env=env), \
                    testlib.Launcher(self.server.base_url) as l:
                r = l.run(["t"], env=env)
                self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.server.count(SIGNATURE_PATH), 0)

    def test_bad_key_setting_fails(self):
        self.dist.signers = [self.a]
        self.dist.publish_tool("t", testlib.script_tool("t"))
        r = self.launcher.run(["t"], env={"LUMBREL_INDEX_KEYS": "ed25519:x"})
        self.assertEqual((r.status, r.stderr.decode()), (
            255, 'LUMBREL_INDEX_KEYS: not an Ed25519 public key: "ed25519:x"\n'))
        self.assertEqual(self.server.count(INDEX_PATH), 0)

    def test_cached_index_is_trusted_only_with_its_signature(self):
        # Cached without keys: t runs warm with keys, but u, which that
        # index names, is not fetched on its word.
        self.dist.publish_tool("t", testlib.script_tool("t"))
        self.dist.publish_tool("u", testlib.script_tool("u"))
        self.assertEqual(self.launcher.run(["t"]).status, 0)
        requests = len(self.server.requests)
        r = self.launcher.run(["t"], env=self.trusting(self.a))
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(len(self.server.requests), requests)
        r = self.launcher.run(["u"], env=self.trusting(self.a))
        self.assertEqual((r.status, r.stderr.decode()),
                         (255, self.rejected(
                             "it has no signature file (GET %s failed: 404 Not "
                             "Found (\"404 page not found\\n\"))" %
                             self.server.url(SIGNATURE_PATH)) + "\n"))
        # Once signed, the index is fetched again, kept with its signature,
        # and then trusted from the cache.
        self.dist.signers = [self.a]
        self.dist.publish_tool("v", testlib.script_tool("v"))
        for name in ("u", "v"):
            r = self.launcher.run([name], env=self.trusting(self.a))
            self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.server.count(INDEX_PATH), 3)
        self.assertEqual(self.cache_file("index.sig"), self.dist.signature)

    def test_listing_and_cache_update_leave_a_rejected_index_alone(self):
        self.dist.signers = [self.a]
        self.dist.publish_tool("t", testlib.script_tool("t1"))
        r = self.launcher.run(["t"], env=self.trusting(self.a))
        self.assertEqual(r.status, 0, r.stderr)
        index = self.cache_file("index")
        link = os.readlink(os.path.join(self.launcher.cache_dir, "bin", "t"))
        # A new version of t whose index the trusted key did not sign.
        self.dist.signers = [self.b]
        self.dist.publish_tool("t", testlib.script_tool("t2"))
        why = self.rejected(not_trusted([self.b], [self.a]))

        r = self.cache_tool("update", env=self.trusting(self.a))
        self.assertEqual((r.status, r.stdout, r.stderr),
                         (1, "", "lumbrel-cache: %s\n" % why))
        # The listing downloads only without a trusted index in the cache.
        os.unlink(os.path.join(self.launcher.cache_dir, "index.sig"))
        r = self.launcher.run([], env=self.trusting(
            self.a, LUMBREL_PRINT_LIST="1"))
        self.assertEqual((r.status, r.stdout, r.stderr.decode()), (
            1, b"", why + "\nunable to download current index of programs, "
            "bailing out\n"))
        self.assertEqual(self.cache_file("index"), index)
        self.assertIsNone(self.cache_file("index.sig"))
        self.assertEqual(
            os.readlink(os.path.join(self.launcher.cache_dir, "bin", "t")),
            link)
        # Trusting the other key, both go ahead.
        r = self.launcher.run([], env=self.trusting(
            self.b, LUMBREL_PRINT_LIST="1"))
        self.assertEqual(r.status, 0, r.stderr)
        r = self.cache_tool("update", env=self.trusting(self.b))
        self.assertEqual(r.status, 0, r.stderr)
        r = self.launcher.run(["t"], env=self.trusting(self.b))
        self.assertEqual(testlib.parse_output(r.stdout)[2], "t2")

    def test_older_index_is_refused_as_a_rollback(self):
        # t 1 and u, signed at T1; then t 2 alone, signed at T2. A server
        # that hands out the first pair again moves nothing back.
        t1, t2 = testlib.script_tool("t1"), testlib.script_tool("t2")
        old = {"t": self.dist.publish_tool("t", t1, index=False),
               "u": self.dist.publish_tool("u", testlib.script_tool("u"),
                                           index=False)}
        new = {"t": self.dist.publish_tool("t", t2, index=False)}
        old_index, new_index = (testlib.index_document(old),
                                testlib.index_document(new))
        t1_at, t2_at = 1_700_000_000, 1_700_000_100
        old_sig = sign_index(old_index, [self.a], at=t1_at)
        new_sig = sign_index(new_index, [self.a], at=t2_at)
        self.server.serve(INDEX_PATH, new_index)
        self.server.serve(SIGNATURE_PATH, new_sig)
        r = self.launcher.run(["t"], env=self.trusting(self.a))
        self.assertEqual(r.status, 0, r.stderr)
        link = os.readlink(os.path.join(self.launcher.cache_dir, "bin", "t"))

        self.server.serve(INDEX_PATH, old_index)
        self.server.serve(SIGNATURE_PATH, old_sig)
        why = self.rejected(
            "rollback: it was signed at 2023-11-14T22:13:20Z, before the "
            "index held (signed at 2023-11-14T22:15:00Z)")
        for dry in ([], ["--dry-run"]):
            r = self.cache_tool("update", *dry, env=self.trusting(self.a))
            self.assertEqual((r.status, r.stdout, r.stderr),
                             (1, "", "lumbrel-cache: %s\n" % why))
        r = self.launcher.run(["u"], env=self.trusting(self.a))
        self.assertEqual((r.status, r.stdout, r.stderr.decode()),
                         (255, b"", why + "\n"))
        self.assertEqual(self.server.count(SIGNATURE_PATH), 4)  # not retried
        self.assertEqual(self.cache_file("index"), new_index)
        self.assertEqual(self.cache_file("index.sig"), new_sig)
        self.assertEqual(
            os.readlink(os.path.join(self.launcher.cache_dir, "bin", "t")),
            link)
        # The same publish again is fine, and so is a later one.
        self.server.serve(INDEX_PATH, new_index)
        self.server.serve(SIGNATURE_PATH, new_sig)
        r = self.cache_tool("update", env=self.trusting(self.a))
        self.assertEqual(r.status, 0, r.stderr)
        self.server.serve(INDEX_PATH, old_index)
        self.server.serve(SIGNATURE_PATH,
                          sign_index(old_index, [self.a], at=t2_at + 1))
        r = self.launcher.run(["u"], env=self.trusting(self.a))
        self.assertEqual(r.status, 0, r.stderr)

    def test_expired_index_is_refused(self):
        # Signed at T for a day; the clock of the launcher is set by the
        # test setting LUMBREL_TEST_NOW.
        signed_at = 1_700_000_000
        day = 86400
        self.dist.publish_tool("t", testlib.script_tool("t"), index=False)
        self.dist.publish_tool("u", testlib.script_tool("u"))
        self.dist.publish_tool("t", testlib.script_tool("t"))
        index = self.dist.index_bytes()
        self.server.serve(SIGNATURE_PATH, sign_index(
            index, [self.a], at=signed_at, valid_for="1d"))
        expired = self.rejected(
            "expired: its signature of 2023-11-14T22:13:20Z expired at "
            "2023-11-15T22:13:20Z (now 2023-11-15T22:13:20Z)")
        at = lambda now: self.trusting(self.a, LUMBREL_TEST_NOW=str(now))
        r = self.launcher.run(["t"], env=at(signed_at + day))
        self.assertEqual((r.status, r.stdout, r.stderr.decode()),
                         (255, b"", expired + "\n"))
        self.assertIsNone(self.cache_file("index"))
        r = self.launcher.run(["t"], env=at(signed_at + day - 1))
        self.assertEqual(r.status, 0, r.stderr)
        # Cached, it counts no longer than it is valid either: u is not
        # fetched on its word once it has expired.
        requests = self.server.count(INDEX_PATH)
        r = self.launcher.run(["u"], env=at(signed_at + day))
        self.assertEqual((r.status, r.stderr.decode()), (255, expired + "\n"))
        self.assertEqual(self.server.count(INDEX_PATH), requests + 1)
        self.assertFalse(os.path.lexists(
            os.path.join(self.launcher.cache_dir, "bin", "u")))
        # So does the listing, which downloads it for the same reason.
        env = at(signed_at + day)
        env["LUMBREL_PRINT_LIST"] = "1"
        r = self.launcher.run([], env=env)
        self.assertEqual((r.status, r.stdout, r.stderr.decode()), (
            1, b"", expired + "\nunable to download current index of "
            "programs, bailing out\n"))

    def publish_tree(self, keys, platforms=(PLATFORM,)):
        """A publish directory with the tool t for each of `platforms` (a
        script naming the platform), signed by `keys`."""
        pub = tempfile.mkdtemp(prefix="lumbrel-tree-")
        self.addCleanup(shutil.rmtree, pub, True)
        for platform in platforms:
            tool = os.path.join(pub, "..", os.path.basename(pub) + platform)
            self.addCleanup(os.unlink, tool)
            with open(tool, "wb") as f:
                f.write(testlib.script_tool(platform))
            os.chmod(tool, 0o755)
            args = ["--dir", pub, "--no-compress", "-p", platform, "add", "t",
                    tool]
            for k in keys:
                args += ["--sign-key", k.path]
            r = run_publish(*args)
            self.assertEqual(r.status, 0, r.stderr)
        return pub

    def tree_file(self, pub, platform, name):
        with open(os.path.join(pub, platform, name), "rb") as f:
            return f.read()

    def test_signature_is_for_the_index_of_one_platform(self):
        # The other platform's index and signature, served at this
        # platform's path, are refused: a signature names the index it is
        # for. (Were it taken, its signed time would also be weighed against
        # that of another index.)
        pub = self.publish_tree([self.a], (PLATFORM, OTHER))
        serve_tree(self.server, pub)
        r = self.launcher.run(["t"], env=self.trusting(self.a))
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(testlib.parse_output(r.stdout)[2], PLATFORM)
        self.server.serve(INDEX_PATH, self.tree_file(pub, OTHER, "-index"))
        self.server.serve(SIGNATURE_PATH,
                          self.tree_file(pub, OTHER, "-index.sig"))
        why = self.rejected("its signature is for %s/-index, not for "
                            "%s/-index" % (OTHER, PLATFORM))
        with testlib.Launcher(self.server.base_url) as l:
            r = l.run(["t"], env=self.trusting(self.a))
            self.assertEqual((r.status, r.stdout, r.stderr.decode()),
                             (255, b"", why + "\n"))
            self.assertFalse(os.path.exists(os.path.join(l.cache_dir, "index")))
        r = self.cache_tool("update", env=self.trusting(self.a))
        self.assertEqual((r.status, r.stderr), (1, "lumbrel-cache: %s\n" % why))

    def test_older_signature_format_is_refused_until_signed_again(self):
        pub = self.publish_tree([self.a])
        index = self.tree_file(pub, PLATFORM, "-index")
        with open(os.path.join(pub, PLATFORM, "-index.sig"), "wb") as f:
            f.write(old_format_line(self.a, index, 1_700_000_000))
        serve_tree(self.server, pub)
        r = self.launcher.run(["t"], env=self.trusting(self.a))
        self.assertEqual((r.status, r.stderr.decode()), (255, self.rejected(
            "its signature file is in the format of an older lumbrel-publish, "
            "which names no index path: re-sign the index with "
            "lumbrel-publish sign") + "\n"))
        r = run_publish("--dir", pub, "list")
        self.assertIn("tools: 1 (the signature file is in an OLDER FORMAT, "
                      "which launchers refuse: run lumbrel-publish sign)\n",
                      r.stdout)
        r = run_publish("--dir", pub, "verify")
        self.assertEqual(r.stderr, "lumbrel-publish: %s/-index.sig: the "
                         "signature by %s is in the format of an older "
                         "lumbrel-publish: re-sign with lumbrel-publish "
                         "sign\n" % (PLATFORM, self.a.token))
        r = run_publish("--dir", pub, "sign", "--sign-key", self.a.path)
        self.assertEqual(r.status, 0, r.stderr)
        serve_tree(self.server, pub)
        r = self.launcher.run(["t"], env=self.trusting(self.a))
        self.assertEqual(r.status, 0, r.stderr)

    def test_index_signed_ahead_of_the_clock_is_refused(self):
        now = 1_700_000_000
        self.dist.publish_tool("t", testlib.script_tool("t"), index=False)
        self.dist.publish_tool("u", testlib.script_tool("u"))
        self.dist.publish_tool("t", testlib.script_tool("t"))
        index = self.dist.index_bytes()
        self.server.serve(SIGNATURE_PATH,
                          sign_index(index, [self.a], at=now + 3600))
        at = lambda clock, **extra: self.trusting(
            self.a, LUMBREL_TEST_NOW=str(clock), **extra)
        why = self.rejected("signed at 2023-11-14T23:13:20Z, ahead of this "
                            "machine's clock (now 2023-11-14T22:13:20Z)")
        r = self.launcher.run(["u"], env=at(now))
        self.assertEqual((r.status, r.stdout, r.stderr.decode()),
                         (255, b"", why + "\n"))
        r = self.launcher.run([], env=at(now, LUMBREL_PRINT_LIST="1"))
        self.assertEqual((r.status, r.stdout, r.stderr.decode()), (
            1, b"", why + "\nunable to download current index of programs, "
            "bailing out\n"))
        r = self.cache_tool("update", env=at(now))
        self.assertEqual((r.status, r.stderr), (1, "lumbrel-cache: %s\n" % why))
        self.assertIsNone(self.cache_file("index"))
        # Ten minutes ahead is a clock that differs a little.
        r = self.launcher.run(["u"], env=at(now + 3600 - 600))
        self.assertEqual(r.status, 0, r.stderr)
        # An index held since then, signed ahead of the clock as it is now,
        # holds nothing back: a later publish signed at the right time is
        # no rollback.
        self.server.serve(SIGNATURE_PATH, sign_index(index, [self.a], at=now))
        r = self.launcher.run(["t"], env=at(now))
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.cache_file("index.sig"),
                         sign_index(index, [self.a], at=now))

    def test_key_setting_without_a_key_fails(self):
        # Blanks alone would replace the keys of the build with none, and
        # so turn the checks off: "none" says so.
        self.dist.signers = [self.a]
        self.dist.publish_tool("t", testlib.script_tool("t"))
        for value in (" ", "\n", " \t "):
            with self.subTest(value=value):
                r = self.launcher.run(["t"], env={"LUMBREL_INDEX_KEYS": value})
                self.assertEqual((r.status, r.stderr.decode()),
                                 (255, NO_KEY + "\n"))
                r = self.launcher.run([], env={"LUMBREL_INDEX_KEYS": value,
                                               "LUMBREL_PRINT_LIST": "1"})
                self.assertEqual((r.status, r.stderr.decode()), (
                    1, NO_KEY + "\nunable to download current index of "
                    "programs, bailing out\n"))
                r = self.cache_tool("update",
                                    env={"LUMBREL_INDEX_KEYS": value})
                self.assertEqual((r.status, r.stderr),
                                 (1, "lumbrel-cache: %s\n" % NO_KEY))
        self.assertEqual(self.server.count(INDEX_PATH), 0)
        self.dist.signers = [self.b]
        self.dist.publish_tool("t", testlib.script_tool("t"))
        r = self.launcher.run(["t"], env={"LUMBREL_INDEX_KEYS": "none"})
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.server.count(SIGNATURE_PATH), 0)


class PublishSigningTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lumbrel-publish-sign-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def publish(self, *args, env=None):
        full = dict(os.environ)
        full.pop("LUMBREL_PUBLISH_SIGN_KEY", None)
        full.update(env or {})
        r = subprocess.run([PUBLISH_TOOL] + list(args), capture_output=True,
                           env=full, preexec_fn=lambda: os.umask(0))
        return testlib.RunResult(r.returncode, r.stdout.decode(),
                                 r.stderr.decode())

    def test_key_generate_is_private_and_never_overwrites(self):
        path = os.path.join(self.tmp, "key")
        r = self.publish("key", "generate", path)
        self.assertEqual(r.status, 0, r.stderr)
        token = r.stdout.strip()
        self.assertRegex(r.stdout, r"^ed25519:[A-Za-z0-9+/]{43}=\n$")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, "rb") as f:
            pem = f.read()
        r = self.publish("key", "generate", path)
        self.assertEqual((r.status, r.stdout, r.stderr),
                         (1, "", "lumbrel-publish: open %s: file exists\n" % path))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), pem)
        r = self.publish("key", "public", path)
        self.assertEqual((r.status, r.stdout), (0, token + "\n"))

    def test_every_index_write_signs_with_every_key(self):
        a = SigningKey(self.tmp, "a")
        b = SigningKey(self.tmp, "b")
        pub = os.path.join(self.tmp, "pub")
        tool = os.path.join(self.tmp, "tool")
        with open(tool, "wb") as f:
            f.write(testlib.script_tool("x"))
        os.chmod(tool, 0o755)
        sig_path = os.path.join(pub, testlib.PLATFORM, "-index.sig")
        index_path = os.path.join(pub, testlib.PLATFORM, "-index")
        steps = [
            (["--sign-key", a.path, "--sign-key", b.path, "add", "x", tool],
             {}, [a, b]),
            (["section", "s", "S", "--drop-signer", a.token],
             {"LUMBREL_PUBLISH_SIGN_KEY": b.path}, [b]),
            (["sign", "--sign-key", a.path, "--drop-signer", b.token], {},
             [a]),
        ]
        for args, env, keys in steps:
            with self.subTest(args=args):
                r = self.publish("--dir", pub, *args, env=env)
                self.assertEqual(r.status, 0, r.stderr)
                for k in keys:
                    self.assertIn("signed by %s\n" % k.token, r.stdout)
                with open(index_path, "rb") as f:
                    index = f.read()
                with open(sig_path, "rb") as f:
                    lines = f.read().decode().splitlines()
                self.assertEqual([l.split()[:3] for l in lines],
                                 [[k.token, INDEX_PATH[1:],
                                   testlib.sha256_hex(index)] for k in keys])
                self.assertEqual(stat.S_IMODE(os.stat(sig_path).st_mode), 0o644)
        # Served as published, the tree is trusted by either key.
        with testlib.TestServer(tls=True) as server:
            for root, _, files in os.walk(pub):
                for name in files:
                    path = os.path.join(root, name)
                    with open(path, "rb") as f:
                        server.serve("/" + os.path.relpath(path, pub), f.read())
            with testlib.Launcher(server.base_url) as l:
                r = l.run(["x"], env={"LUMBREL_INDEX_KEYS": a.token})
                self.assertEqual(r.status, 0, r.stderr)
        r = self.publish("--dir", pub, "sign")
        self.assertEqual(r.status, 2)
        self.assertIn("sign needs a key", r.stderr)

    def make_tree(self, *keys):
        """A publish directory with the tool x, signed by `keys`; returns
        the directory and a tool file to publish more."""
        pub = os.path.join(self.tmp, "pub")
        tool = os.path.join(self.tmp, "tool")
        with open(tool, "wb") as f:
            f.write(testlib.script_tool("x"))
        os.chmod(tool, 0o755)
        args = ["--dir", pub, "add", "x", tool]
        for k in keys:
            args += ["--sign-key", k.path]
        r = self.publish(*args)
        self.assertEqual(r.status, 0, r.stderr)
        return pub, tool

    def tree_files(self, pub):
        out = {}
        for name in ("-index", "-index.sig"):
            path = os.path.join(pub, testlib.PLATFORM, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    out[name] = f.read()
        return out

    def listing(self, pub):
        r = self.publish("--dir", pub, "list", "--json")
        self.assertEqual(r.status, 0, r.stderr)
        return json.loads(r.stdout)

    def test_change_without_key_never_leaves_a_stale_signature(self):
        a = SigningKey(self.tmp, "a")
        pub, tool = self.make_tree(a)
        before = self.tree_files(pub)
        sig_path = os.path.join(pub, testlib.PLATFORM, "-index.sig")
        refused = ("lumbrel-publish: %s signs the index: a change without a "
                   "signing key would leave it stale, and launchers that "
                   "require a signature would refuse the index; give the key "
                   "with --sign-key FILE (or $LUMBREL_PUBLISH_SIGN_KEY), or "
                   "--unsigned to remove the signature file\n" % sig_path)
        manifest = os.path.join(self.tmp, "manifest")
        with open(manifest, "w") as f:
            f.write("tool y tool\n")
        for args in (["add", "y", tool], ["remove", "x"],
                     ["section", "s", "S"], ["apply", manifest],
                     ["apply", "--dry-run", manifest]):
            with self.subTest(args=args):
                r = self.publish("--dir", pub, *args)
                self.assertEqual((r.status, r.stdout, r.stderr),
                                 (1, "", refused))
                self.assertEqual(self.tree_files(pub), before)
        # Publishing what is there already leaves the signature right.
        r = self.publish("--dir", pub, "add", "x", tool)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.tree_files(pub), before)
        doc = self.listing(pub)
        self.assertEqual((doc["signed"], doc["signature"], doc["signers"]),
                         (True, "valid", [a.token]))
        # The way out: no signature file at all.
        r = self.publish("--dir", pub, "add", "y", tool, "--unsigned")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn("removed the signature file\n", r.stdout)
        self.assertFalse(os.path.exists(sig_path))
        doc = self.listing(pub)
        self.assertEqual((doc["signed"], doc["signature"]), (False, "none"))
        r = self.publish("--dir", pub, "add", "z", tool, "--unsigned",
                         "--sign-key", a.path)
        self.assertEqual(r.status, 2)
        # The listing checks the signature, not that the file is there.
        with open(sig_path, "wb") as f:
            f.write(before["-index.sig"])
        doc = self.listing(pub)
        self.assertEqual((doc["signed"], doc["signature"], doc["signed_at"]),
                         (False, "stale", None))
        r = self.publish("--dir", pub, "list")
        self.assertIn("tools: 2 (the signature file does NOT sign this "
                      "index)\n", r.stdout)
        with open(sig_path, "wb") as f:
            f.write(b"garbage\n")
        self.assertEqual(self.listing(pub)["signature"], "invalid")

    def test_signer_is_dropped_only_when_told(self):
        a = SigningKey(self.tmp, "a")
        b = SigningKey(self.tmp, "b")
        c = SigningKey(self.tmp, "c")
        pub, tool = self.make_tree(a, b)
        before = self.tree_files(pub)
        for args, env, missing in (
                (["add", "y", tool, "--sign-key", b.path], {}, [a]),
                (["sign", "--sign-key", a.path], {}, [b]),
                (["add", "x", tool], {"LUMBREL_PUBLISH_SIGN_KEY": c.path},
                 [a, b]),
                (["sign", "--sign-key", b.path, "--drop-signer", b.token], {},
                 [a])):
            with self.subTest(args=args):
                r = self.publish("--dir", pub, *args, env=env)
                self.assertEqual((r.status, r.stdout, r.stderr), (1, "", "".join(
                    "lumbrel-publish: the index is signed by %s, which is not "
                    "among the signing keys: give its key file as well "
                    "(--sign-key FILE), or --drop-signer %s to stop signing "
                    "with it\n" % (k.token, k.token) for k in missing)))
                self.assertEqual(self.tree_files(pub), before)
        r = self.publish("--dir", pub, "add", "y", tool, "--sign-key",
                         b.path, "--drop-signer", a.token)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.listing(pub)["signers"], [b.token])
        # a no longer signs the index: b alone may go on, and a may come
        # back.
        r = self.publish("--dir", pub, "sign", "--sign-key", b.path,
                         "--sign-key", a.path)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(sorted(self.listing(pub)["signers"]),
                         sorted([a.token, b.token]))

    def test_signed_times_increase_and_expiry_is_renewed(self):
        a = SigningKey(self.tmp, "a")
        pub, tool = self.make_tree()
        t = 1_700_000_000
        day = 86400
        steps = [
            # (clock, arguments, signed time, expiry)
            (t, ["add", "y", tool, "--valid-for", "1d"], t, t + day),
            (t, ["add", "z", tool], t + 1, t + 1 + day),  # same second
            (t - 300, ["sign"], t + 2, t + 2 + day),  # clock set back
            (t + 1000, ["sign"], t + 1000, t + 1000 + day),  # renewed
            (t + 2000, ["sign", "--valid-for", "12h"], t + 2000,
             t + 2000 + day // 2),
            (t + 3000, ["sign", "--valid-for", "none"], t + 3000, None),
            (t + 4000, ["remove", "z"], t + 4000, None),
        ]
        utc = lambda s: time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(s))
        for now, args, signed_at, expires in steps:
            with self.subTest(now=now, args=args):
                r = self.publish("--dir", pub, *args, "--sign-key", a.path,
                                 env={"LUMBREL_TEST_NOW": str(now)})
                self.assertEqual(r.status, 0, r.stderr)
                at = utc(signed_at)
                until = utc(expires) if expires else None
                self.assertIn("signed at %s, %s\n" % (
                    at, "expires " + until if until else "does not expire"),
                    r.stdout)
                files = self.tree_files(pub)
                self.assertEqual(files["-index.sig"].decode().split()[2:5],
                                 [testlib.sha256_hex(files["-index"]), at,
                                  until or "-"])
                doc = self.listing(pub)
                self.assertEqual((doc["signed_at"], doc["expires"]),
                                 (at, until))
        r = self.publish("--dir", pub, "sign", "--sign-key", a.path,
                         "--valid-for", "0d")
        self.assertEqual(r.status, 2)
        self.assertIn("invalid --valid-for \"0d\"", r.stderr)

    def signature_lines(self, pub, platform=PLATFORM):
        with open(os.path.join(pub, platform, "-index.sig")) as f:
            return [l.split() for l in f.read().splitlines()]

    def test_signed_time_follows_the_signing_keys_and_never_the_future(self):
        a = SigningKey(self.tmp, "a")
        b = SigningKey(self.tmp, "b")
        t = 1_700_000_000
        clock = lambda now: {"LUMBREL_TEST_NOW": str(now)}
        pub, tool = self.make_tree()
        r = self.publish("--dir", pub, "sign", "--sign-key", a.path,
                         env=clock(t))
        self.assertEqual(r.status, 0, r.stderr)
        # Whoever can write the signature file, but has not the key, adds a
        # line of a key of their own dated 2999: it dates nothing.
        sig_path = os.path.join(pub, PLATFORM, "-index.sig")
        far = calendar.timegm((2999, 1, 1, 0, 0, 0))
        with open(sig_path, "ab") as f:
            f.write(sign_index(b"{}", [b], at=far))
        r = self.publish("--dir", pub, "sign", "--sign-key", a.path,
                         env=clock(t + 10))
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn("signed at %s, does not expire\n" % utc(t + 10), r.stdout)
        # A signature of the signing key itself from an hour ahead is
        # refused, by sign and publishing alike, naming it; after an
        # incident, --reset-signed-time signs at the clock.
        index = self.tree_files(pub)["-index"]
        with open(sig_path, "wb") as f:
            f.write(sign_index(index, [a], at=t + 3600))
        before = self.tree_files(pub)
        refused = ("lumbrel-publish: %s/-index.sig holds a signature by %s "
                   "signed at %s, ahead of this machine's clock (now %s): a "
                   "new signature would have to be later still, and launchers "
                   "refuse an index signed ahead of their clock; set the "
                   "clock right, or give --reset-signed-time to sign at this "
                   "clock all the same\n" % (PLATFORM, a.token, utc(t + 3600),
                                             utc(t + 20)))
        for args in (["sign"], ["add", "y", tool]):
            with self.subTest(args=args):
                r = self.publish("--dir", pub, *args, "--sign-key", a.path,
                                 env=clock(t + 20))
                self.assertEqual((r.status, r.stdout, r.stderr),
                                 (1, "", refused))
                self.assertEqual(self.tree_files(pub), before)
        r = self.publish("--dir", pub, "sign", "--sign-key", a.path,
                         "--reset-signed-time", env=clock(t + 20))
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.signature_lines(pub)[0][3], utc(t + 20))

    def test_sign_covers_every_platform(self):
        a = SigningKey(self.tmp, "a")
        b = SigningKey(self.tmp, "b")
        t = 1_700_000_000
        day = 86400
        clock = lambda now: {"LUMBREL_TEST_NOW": str(now)}
        pub, tool = self.make_tree()
        keys = ["--sign-key", a.path, "--sign-key", b.path]
        r = self.publish("--dir", pub, "add", "y", tool, *keys, "--valid-for",
                         "1d", env=clock(t))
        self.assertEqual(r.status, 0, r.stderr)
        # A platform's first signed publish takes the tree's period.
        r = self.publish("--dir", pub, "-p", OTHER, "add", "y", tool, *keys,
                         env=clock(t + 10))
        self.assertEqual(r.status, 0, r.stderr)

        def signatures():
            r = self.publish("--dir", pub, "list", "--json", env=clock(t))
            self.assertEqual(r.status, 0, r.stderr)
            doc = json.loads(r.stdout)
            return {p["platform"]: (p["signature"], p["signed_at"],
                                    p["expires"], sorted(p["signers"]))
                    for p in doc["platforms"]}
        both = sorted([a.token, b.token])
        self.assertEqual(signatures(), {
            PLATFORM: ("valid", utc(t), utc(t + day), both),
            OTHER: ("valid", utc(t + 10), utc(t + 10 + day), both)})
        # The renewal of a timer, and a key dropped at the end of a
        # rotation: every platform's index.
        r = self.publish("--dir", pub, "sign", *keys, env=clock(t + 3600))
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(signatures(), {
            p: ("valid", utc(t + 3600), utc(t + 3600 + day), both)
            for p in (PLATFORM, OTHER)})
        r = self.publish("--dir", pub, "sign", "--sign-key", b.path,
                         "--drop-signer", a.token, env=clock(t + 7200))
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(signatures(), {
            p: ("valid", utc(t + 7200), utc(t + 7200 + day), [b.token])
            for p in (PLATFORM, OTHER)})
        # --platform narrows it, --valid-for included.
        r = self.publish("--dir", pub, "-p", OTHER, "sign", "--sign-key",
                         b.path, "--valid-for", "2d", env=clock(t + 9000))
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(signatures(), {
            PLATFORM: ("valid", utc(t + 7200), utc(t + 7200 + day), [b.token]),
            OTHER: ("valid", utc(t + 9000), utc(t + 9000 + 2 * day),
                    [b.token])})
        # A key missing from one platform's signing refuses it all.
        before = {p: self.signature_lines(pub, p) for p in (PLATFORM, OTHER)}
        r = self.publish("--dir", pub, "-p", OTHER, "sign", "--sign-key",
                         a.path, "--sign-key", b.path, env=clock(t + 9100))
        self.assertEqual(r.status, 0, r.stderr)
        r = self.publish("--dir", pub, "sign", "--sign-key", b.path,
                         env=clock(t + 9200))
        self.assertEqual((r.status, r.stdout, r.stderr), (1, "", (
            "lumbrel-publish: %s: the index is signed by %s, which is not "
            "among the signing keys: give its key file as well (--sign-key "
            "FILE), or --drop-signer %s to stop signing with it\n" % (
                OTHER, a.token, a.token))))
        self.assertEqual(self.signature_lines(pub, PLATFORM), before[PLATFORM])


if __name__ == "__main__":
    unittest.main()
