"""lumbrel-publish check: a served tree checked from the outside, as
launchers fetch it (index and signature of every platform, the content its
tools name, with --deep the bytes of content and copies); and the JSON of
lumbrel-publish verify."""

import gzip
import json
import os
import subprocess
import tempfile
import unittest

import testlib
from testlib import (PLATFORM, PUBLISH_TOOL, SIGNATURE_PATH, SigningKey,
                     content_path, sign_index)

OTHER = {"linux-amd64": "linux-arm64", "linux-arm64": "linux-amd64"}[PLATFORM]


class CheckTest(testlib.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.key = SigningKey(self.launcher.tmp, "key")
        self.dist.signers = [self.key]
        self.jq = b"#!/bin/sh\necho jq\n"
        self.digest = self.dist.publish_tool("jq", self.jq)
        self.dist.publish_tool("rg", b"#!/bin/sh\necho rg\n")
        self.rel = content_path(self.digest).lstrip("/")

    def check(self, *args, status=0, keys=None):
        """Runs lumbrel-publish check on the server with `args`, trusting
        the test key through LUMBREL_INDEX_KEYS (or `keys`)."""
        env = self.launcher.env({
            "LUMBREL_INDEX_KEYS": self.key.token if keys is None else keys,
            "LUMBREL_TIMEOUT": "30s"})
        r = subprocess.run([PUBLISH_TOOL, "check", self.server.base_url] +
                           list(args), env=env, capture_output=True,
                           timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, status, r)
        return r

    def test_healthy_tree(self):
        for args in ([], ["--deep"], ["--keys", self.key.token]):
            with self.subTest(args=args):
                # --keys takes the place of LUMBREL_INDEX_KEYS.
                r = self.check(*args, keys="ed25519:not-a-key"
                               if "--keys" in args else None)
                out = r.stdout.decode()
                self.assertNotIn("FAULT", out)
                self.assertNotIn("WARNING", out)
                self.assertIn("%s: not served" % OTHER, out)
                self.assertTrue(out.endswith("healthy\n"), out)
        doc = json.loads(self.check("--json").stdout)
        self.assertEqual((doc["status"], doc["faults"], doc["warnings"],
                          doc["contents"]), ("healthy", [], [], 2))
        self.assertEqual(
            [(p["platform"], p["present"], p["tools"], p["verified"])
             for p in doc["platforms"]],
            sorted([(PLATFORM, True, 2, True), (OTHER, False, 0, False)]))

    def test_faults(self):
        other_key = SigningKey(self.launcher.tmp, "other")
        gone = "FAULT: %s: not there (404), named by jq (%s)" % (self.rel,
                                                                  PLATFORM)
        cut = ("FAULT: %s: its bytes have digest " % self.rel)
        cases = [
            # (name, server change, args, line wanted)
            ("deleted", lambda: self.server.serve("/" + self.rel, b"", 404),
             [], gone),
            ("deleted, deep",
             lambda: self.server.serve("/" + self.rel, b"", 404),
             ["--deep"], gone),
            ("truncated", lambda: self.server.serve("/" + self.rel,
                                                    self.jq[:7]),
             ["--deep"], cut),
            ("damaged copy", lambda: self.server.serve(
                "/" + self.rel + ".gz", gzip.compress(b"other bytes")),
             ["--deep"], "FAULT: %s.gz: decodes to bytes of digest" %
             self.rel),
            ("wrong keys", lambda: None, ["--keys", other_key.token],
             "FAULT: index %s/%s/-index rejected" % (
                 self.server.base_url, PLATFORM)),
            ("no index", lambda: self.server.serve(
                "/%s/-index" % PLATFORM, b"", 404), [],
             "FAULT: no platform's index is served at %s" %
             self.server.base_url),
        ]
        for name, change, args, want in cases:
            with self.subTest(name):
                self.serve_healthy_tree()
                change()
                r = self.check(*args, status=1)
                lines = r.stdout.decode().splitlines()
                self.assertTrue(any(l.startswith(want) for l in lines),
                                (want, lines))
                self.assertRegex(lines[-1], r"^\d+ faults?, \d+ warnings?$")
                doc = json.loads(self.check("--json", *args,
                                            status=1).stdout)
                self.assertEqual(doc["status"], "fault")
                self.assertTrue(any(f.startswith(want[len("FAULT: "):])
                                    for f in doc["faults"]), doc)

    def serve_healthy_tree(self):
        """Serves the healthy tree again."""
        self.server.serve("/" + self.rel, self.jq)
        self.server.serve("/" + self.rel + ".gz", b"", 404)
        self.dist.publish_index()

    def test_signature_expiring_soon_is_a_warning(self):
        self.server.serve(SIGNATURE_PATH, sign_index(
            self.dist.index_bytes(), [self.key], valid_for="2d"))
        r = self.check(status=2)
        lines = r.stdout.decode().splitlines()
        self.assertTrue(any(
            l.startswith("WARNING: %s/-index.sig: the signature expires at "
                         % PLATFORM) for l in lines), lines)
        doc = json.loads(self.check("--json", status=2).stdout)
        self.assertEqual((doc["status"], len(doc["warnings"])),
                         ("warning", 1))
        self.check("--warn-expiry", "1d")
        r = self.check("--warn-expiry", "soon", status=2)
        self.assertIn(b"--warn-expiry", r.stderr)


class VerifyJsonTest(unittest.TestCase):
    def test_verify_json(self):
        with tempfile.TemporaryDirectory() as tmp:
            tool = os.path.join(tmp, "t")
            with open(tool, "wb") as f:
                f.write(b"#!/bin/sh\necho t\n")
            os.chmod(tool, 0o755)
            pub = os.path.join(tmp, "pub")

            def verify(status):
                r = subprocess.run([PUBLISH_TOOL, "--dir", pub, "verify",
                                    "--json"], capture_output=True,
                                   timeout=120)
                self.assertEqual(r.returncode, status, r)
                return json.loads(r.stdout)
            subprocess.run([PUBLISH_TOOL, "--dir", pub, "-p", PLATFORM,
                            "add", "t", tool], check=True,
                           capture_output=True, timeout=120)
            doc = verify(0)
            self.assertEqual((doc["sound"], doc["faults"], doc["tools"]),
                             (True, [], 1))
            for name in os.listdir(os.path.join(pub, "sha256")):
                for f in os.listdir(os.path.join(pub, "sha256", name)):
                    os.remove(os.path.join(pub, "sha256", name, f))
            doc = verify(1)
            self.assertFalse(doc["sound"])
            self.assertTrue(doc["faults"])


if __name__ == "__main__":
    unittest.main()
