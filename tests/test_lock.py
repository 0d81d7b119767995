"""Lock files: lumbrel-cache lock pins tools to the digests that each
platform's signed index gives them, and locks them again with no names;
lumbrel-publish prune --keep-lock keeps the content that lock files pin."""

import os
import shutil
import subprocess
import tempfile
import unittest

import testlib
from test_publish import CACHE_TOOL, ServedTree, sha256_file

PLATFORM = testlib.PLATFORM
OTHER = {"linux-amd64": "linux-arm64", "linux-arm64": "linux-amd64"}[PLATFORM]
HEADER = ("# Pins of tools to their content, written by lumbrel-cache lock.\n"
          "# NAME PLATFORM SHA256 [VERSION]\n")


def script(text):
    return ("#!/bin/sh\necho %s\n" % text).encode()


def short(digest):
    return digest[:12]


class LockTest(ServedTree):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.keydir = tempfile.mkdtemp(prefix="lumbrel-lock-keys-")
        cls.key = testlib.SigningKey(cls.keydir, "k")
        cls.other_key = testlib.SigningKey(cls.keydir, "other")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keydir, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.repo = os.path.join(self.work, "repo")
        os.mkdir(self.repo)

    def add(self, platform, name, text, signed=True, version=None):
        """Publishes a script printing `text` as `name` for `platform`
        (with `version` when given); returns its digest."""
        path = self.executable("%s-%s" % (name, platform), script(text))
        args = ["--no-compress", "-p", platform]
        if signed:
            args += ["--sign-key", self.key.path]
        extra = ["--version", version] if version else []
        self.publish(*args, "add", name, path, *extra)
        return sha256_file(path)

    def lock(self, *args, status=0, keys=None, command="lock"):
        """Runs lumbrel-cache lock (or `command`) in the repository with
        `keys` trusted (default: the signing key)."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "HOME": self.work,
               "XDG_CACHE_HOME": os.path.join(self.work, "cache"),
               "LUMBREL_BIN_HOST": self.base, "SSL_CERT_FILE": self.ca,
               "LUMBREL_INDEX_KEYS": keys or self.key.token}
        r = subprocess.run([CACHE_TOOL, command] + list(args), env=env,
                           cwd=self.repo, capture_output=True, timeout=300)
        self.assertEqual(r.returncode, status,
                         "%r: %r %r" % (args, r.stdout, r.stderr))
        return r

    def read(self, name="lumbrel.lock"):
        with open(os.path.join(self.repo, name)) as f:
            return f.read()

    def signed_at(self, platform):
        with open(os.path.join(self.pub, platform, "-index.sig")) as f:
            return f.read().split()[3]

    def test_lock_refresh_and_prune_keeps_pinned_content(self):
        jq1 = {p: self.add(p, "jq", "jq 1 " + p) for p in (PLATFORM, OTHER)}
        gh = {p: self.add(p, "gh", "gh") for p in (PLATFORM, OTHER)}
        rg1 = self.add(PLATFORM, "rg", "rg 1")

        r = self.lock("jq", "gh")
        first = self.read()
        signed = self.signed_at(PLATFORM)
        pins = sorted("%s %s %s" % (n, p, d[p]) for n, d in
                      (("jq", jq1), ("gh", gh)) for p in (PLATFORM, OTHER))
        self.assertEqual(first, HEADER + "signed-at %s\n" % signed +
                         "".join(line + "\n" for line in pins))
        self.assertEqual(os.stat(os.path.join(self.repo, "lumbrel.lock"))
                         .st_mode & 0o777, 0o644)
        self.assertEqual(r.stdout.decode(), "".join(
            "%s %s: %s\n" % (n, p, short(d)) for n, p, d in
            (line.split() for line in pins)) +
            "wrote lumbrel.lock, signed-at %s\n" % signed)
        self.assertEqual(r.stderr, b"")
        shutil.copy(os.path.join(self.repo, "lumbrel.lock"),
                    os.path.join(self.repo, "v1.lock"))

        # A release: jq changes on this platform, rg's old content is no
        # longer named by anything. With no names, the file's are locked
        # again, and the diff shows just what changed.
        jq2 = self.add(PLATFORM, "jq", "jq 2", version="2.0")
        self.add(PLATFORM, "rg", "rg 2")
        r = self.lock()
        second = self.read()
        changed = set(first.splitlines()) ^ set(second.splitlines())
        self.assertEqual(changed, {
            "signed-at " + signed, "signed-at " + self.signed_at(PLATFORM),
            "jq %s %s" % (PLATFORM, jq1[PLATFORM]),
            "jq %s %s 2.0" % (PLATFORM, jq2)})
        self.assertIn("jq %s: %s 2.0 (was %s)\n" % (
            PLATFORM, short(jq2), short(jq1[PLATFORM])), r.stdout.decode())
        self.assertIn("gh %s: %s (unchanged)\n" % (PLATFORM,
                                                   short(gh[PLATFORM])),
                      r.stdout.decode())

        # Prune keeps what the old lock pins, and only that.
        v1 = os.path.join(self.repo, "v1.lock")
        rel = lambda d: "sha256/%s/%s" % (d[:2], d)
        r = self.publish("prune", "--dry-run")
        self.assertEqual(r.stdout.decode(), "".join(
            "would remove %s\n" % p
            for p in sorted([rel(jq1[PLATFORM]), rel(rg1)])))
        r = self.publish("prune", "--keep-lock", v1)
        self.assertEqual(r.stdout.decode(), "removed %s\n" % rel(rg1))
        self.assertTrue(os.path.exists(os.path.join(self.pub,
                                                    rel(jq1[PLATFORM]))))
        self.assertFalse(os.path.exists(os.path.join(self.pub, rel(rg1))))
        # The refreshed lock no longer pins it: the old jq goes now.
        r = self.publish("prune", "--keep-lock", v1, "--keep-lock",
                         os.path.join(self.repo, "lumbrel.lock"),
                         "--dry-run")
        self.assertEqual(r.stdout, b"")
        r = self.publish("prune", "--keep-lock",
                         os.path.join(self.repo, "lumbrel.lock"))
        self.assertEqual(r.stdout.decode(),
                         "removed %s\n" % rel(jq1[PLATFORM]))
        # Pins of content that is gone by now are warned about.
        r = self.publish("prune", "--keep-lock", v1)
        line = first.splitlines().index(
            "jq %s %s" % (PLATFORM, jq1[PLATFORM])) + 1
        self.assertEqual((r.stdout, r.stderr.decode()), (b"", (
            "lumbrel-publish: warning: %s:%d: jq %s pins %s, which the tree "
            "does not hold\n" % (v1, line, PLATFORM, rel(jq1[PLATFORM])))))

    def test_refusals_write_and_remove_nothing(self):
        jq = self.add(PLATFORM, "jq", "jq")
        self.add(OTHER, "jq", "jq")
        bad = os.path.join(self.repo, "bad.lock")
        bad_text = "signed-at 2026-12-18T08:00:00Z\njq %s %s\n" % (
            PLATFORM, jq[:60])
        with open(bad, "w") as f:
            f.write(bad_text)
        cases = [
            (["jq", "nope"], {}, 1, "lumbrel-cache: nope: not in the index\n"),
            ([], {}, 2, "lumbrel-cache: no NAME given, and no lock file "
                        "lumbrel.lock to lock again\n"),
            (["jq"], {"keys": self.other_key.token}, 1, " rejected: "),
            (["jq", "-o", "bad.lock"], {}, 1,
             "lumbrel-cache: bad.lock:2: a digest is 64 lower-case hex "
             "digits (not written over)\n"),
        ]
        for args, kwargs, status, err in cases:
            with self.subTest(args=args):
                r = self.lock(*args, status=status, **kwargs)
                self.assertIn(err, r.stderr.decode())
                self.assertEqual(r.stdout, b"")
                self.assertEqual(sorted(os.listdir(self.repo)), ["bad.lock"])
                self.assertEqual(self.read("bad.lock"), bad_text)

        # A lock file that does not read stops prune before it removes
        # anything.
        self.add(PLATFORM, "jq", "jq 2")
        before = sorted(os.listdir(os.path.join(self.pub, "sha256")))
        r = self.publish("prune", "--keep-lock", bad, status=1)
        self.assertEqual(r.stderr.decode(), (
            "lumbrel-publish: %s:2: a digest is 64 lower-case hex digits "
            "(nothing pruned)\n" % bad))
        self.assertEqual(sorted(os.listdir(os.path.join(self.pub, "sha256"))),
                         before)
        self.assertTrue(os.path.exists(os.path.join(self.pub, "sha256",
                                                    jq[:2], jq)))
        self.publish("prune", bad, status=2)

    def test_rollback_from_the_cached_index_is_refused(self):
        self.add(PLATFORM, "jq", "jq 1")
        self.add(OTHER, "jq", "jq 1")
        index = os.path.join(self.pub, PLATFORM, "-index")
        old = {}
        for path in (index, index + ".sig"):
            with open(path, "rb") as f:
                old[path] = f.read()
        self.add(PLATFORM, "jq", "jq 2")
        # The user's cache takes the newer index; the server then hands
        # out the older one again.
        self.lock("jq", command="fetch")
        for path, data in old.items():
            with open(path, "wb") as f:
                f.write(data)
        r = self.lock("jq", status=1)
        self.assertIn("rejected: rollback", r.stderr.decode())
        self.assertEqual(os.listdir(self.repo), [])

    def test_unpublished_platform_is_skipped(self):
        # An unsigned tree with this platform's index only: the other
        # platform is skipped, said once; no keys, so no signed time.
        jq = self.add(PLATFORM, "jq", "jq", signed=False)
        r = self.lock("jq", keys="none")
        self.assertEqual(self.read(), HEADER + "jq %s %s\n" % (PLATFORM, jq))
        err = r.stderr.decode().splitlines()
        self.assertEqual(len(err), 1, err)
        self.assertTrue(err[0].startswith(
            "lumbrel-cache: %s skipped: GET " % OTHER), err)
        self.assertIn("404", err[0])

    def test_pinned_builds_keep_v1_while_updates_and_withdrawals_arrive(self):
        """A repository locks jq at v1; after v2 is published the pinned
        run keeps running v1, while an unpinned run past LUMBREL_MAX_AGE
        moves to v2, and once jq is withdrawn refuses it."""
        self.add(PLATFORM, "jq", "jq-1", version="1.0")
        self.lock("jq")
        self.add(PLATFORM, "jq", "jq-2", version="2.0")
        cache = os.path.join(self.work, "cache")
        env = {"LUMBREL_INDEX_KEYS": self.key.token, "LUMBREL_MAX_AGE": "0"}
        pinned = dict(env, LUMBREL_LOCK=os.path.join(self.repo,
                                                     "lumbrel.lock"))
        for extra, want in ((pinned, b"jq-1\n"), (env, b"jq-2\n"),
                            (pinned, b"jq-1\n")):
            r = self.launcher("jq", cache=cache, extra=extra)
            self.assertEqual((r.returncode, r.stdout), (0, want), r.stderr)

        self.publish("--sign-key", self.key.path, "remove", "jq")
        r = self.launcher("jq", cache=cache, extra=env)
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertIn(b"jq: withdrawn from the index (removed from the cache)",
                      r.stderr)
        self.assertFalse(os.path.lexists(os.path.join(cache, "lumbrel",
                                                      "bin", "jq")))
        r = self.launcher("jq", cache=cache, extra=pinned)
        self.assertEqual((r.returncode, r.stdout), (0, b"jq-1\n"), r.stderr)


if __name__ == "__main__":
    unittest.main()
