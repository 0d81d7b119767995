"""A publish that changes nothing costs nothing: lumbrel-publish keeps a
record of the files it hashed (size, times, inode, device), reads none of
them again while their stamps hold, writes nothing to the served tree, and
keeps a signature that stays valid long enough."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import testlib
from testlib import PLATFORM, PUBLISH_TOOL

DAY = 86400
T = 1_700_000_000


def tool_bytes(marker, size=64 * 1024):
    """A script of `size` bytes that compresses well (it gets copies)."""
    head = testlib.script_tool(marker)
    filler = b"# " + b"lumbrel " * 16 + b"\n"
    body = (filler * (size // len(filler) + 1))[:size - len(head) - 1]
    return head + b"\n" + body


def settle(*paths):
    """Waits until the files' last change lies beyond the tick in which a
    further change could keep their times."""
    latest = max(os.stat(p).st_ctime_ns for p in paths)
    tick = 2_100_000_000 if latest % 1_000_000_000 == 0 else 60_000_000
    while time.time_ns() < latest + tick:
        time.sleep(0.01)


def utc(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


class PublishRecordTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lumbrel-record-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.pub = os.path.join(self.tmp, "pub")
        self.key = testlib.SigningKey(self.tmp, "key")
        os.mkdir(os.path.join(self.tmp, "bin"))
        self.sources = {}
        for name in ("a", "b"):
            path = os.path.join(self.tmp, "bin", name)
            with open(path, "wb") as f:
                f.write(tool_bytes(name))
            os.chmod(path, 0o755)
            self.sources[name] = path
        self.manifest = os.path.join(self.tmp, "tools.manifest")
        with open(self.manifest, "w") as f:
            f.write("tool a bin/a\ntool b bin/b\n")
        settle(*self.sources.values())

    def apply(self, *args, now=T):
        env = dict(os.environ, LUMBREL_DEBUG="1", LUMBREL_TEST_NOW=str(now))
        env.pop("LUMBREL_PUBLISH_SIGN_KEY", None)
        p = subprocess.run([PUBLISH_TOOL, "--dir", self.pub, "--sign-key",
                            self.key.path, "apply", self.manifest] + list(args),
                           env=env, capture_output=True, timeout=300)
        r = testlib.RunResult(p.returncode, p.stdout.decode(),
                              p.stderr.decode())
        self.assertEqual(r.status, 0, r.stderr)
        return r

    def served(self):
        """Every file of the tree but the record, with its stamp."""
        out = {}
        for root, dirs, files in os.walk(self.pub):
            dirs[:] = [d for d in dirs if d != ".lumbrel-publish"]
            for name in files:
                path = os.path.join(root, name)
                st = os.stat(path)
                out[os.path.relpath(path, self.pub)] = (
                    st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
        return out

    def hashed(self, stderr):
        return sorted(l.split("hashing ", 1)[1] for l in stderr.splitlines()
                      if ": debug: publish: hashing " in l)

    def test_unchanged_apply_reads_and_writes_nothing(self):
        first = self.apply("--valid-for", "30d")
        self.assertEqual(self.hashed(first.stderr),
                         sorted(self.sources.values()))
        before = self.served()
        # Both contents with both copies, the index with its own, and the
        # signature file.
        self.assertEqual(len(before), 2 * 3 + 3 + 1, sorted(before))
        record = os.path.join(self.pub, ".lumbrel-publish", "record")
        self.assertEqual(os.stat(record).st_mode & 0o777, 0o600)

        again = self.apply(now=T + 60)
        self.assertEqual(again.stdout, "unchanged a\nunchanged b\n")
        self.assertEqual(self.hashed(again.stderr), [])
        lines = again.stderr.splitlines()
        for name, path in self.sources.items():
            self.assertIn("lumbrel-publish: debug: publish: %s: digest from "
                          "the record" % path, lines)
        self.assertEqual(
            sum(l.endswith(": content from the record") for l in lines), 2)
        self.assertEqual(
            sum(l.endswith(": copy from the record") for l in lines), 6)
        self.assertEqual(self.served(), before)

        # The record is only a cache: without it, or with a damaged one,
        # everything is read again and still nothing is written.
        for damage in (None, b"lumbrel-publish record 1\ntree 1 2\n",
                       b"\x00garbage"):
            with self.subTest(damage=damage):
                if damage is None:
                    os.unlink(record)
                else:
                    with open(record, "wb") as f:
                        f.write(damage)
                r = self.apply(now=T + 120)
                self.assertEqual(r.stdout, "unchanged a\nunchanged b\n")
                self.assertEqual(self.hashed(r.stderr),
                                 sorted(self.sources.values()))
                self.assertEqual(self.served(), before)

    def test_a_file_rewritten_with_its_old_times_is_hashed_again(self):
        self.apply()
        path = self.sources["a"]
        st = os.stat(path)
        new = tool_bytes("A")  # the same size, other bytes
        self.assertEqual(len(new), st.st_size)
        with open(path, "r+b") as f:
            f.write(new)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        self.assertEqual(os.stat(path).st_mtime_ns, st.st_mtime_ns)
        settle(path)
        r = self.apply(now=T + 60)
        self.assertEqual(self.hashed(r.stderr), [path])
        old = testlib.sha256_hex(tool_bytes("a"))
        digest = testlib.sha256_hex(new)
        self.assertEqual(r.stdout.splitlines()[0],
                         "replaced a %s (was %s)" % (digest, old))
        content = os.path.join(self.pub, "sha256", digest[:2], digest)
        with open(content, "rb") as f:
            self.assertEqual(f.read(), new)
        # Damaged content in the tree (a new change time) is found and
        # repaired, though its source is in the record.
        with open(content, "r+b") as f:
            f.write(b"#!XX")
        settle(content)
        r = self.apply(now=T + 120)
        self.assertIn("repaired content %s\n" % digest, r.stdout)
        with open(content, "rb") as f:
            self.assertEqual(f.read(), new)

    def test_signature_kept_until_its_last_quarter(self):
        self.apply("--valid-for", "4d")
        sig = os.path.join(self.pub, PLATFORM, "-index.sig")
        # (clock, arguments, whether the index is signed anew)
        steps = [
            (T + 2 * DAY, [], False),
            (T + 3 * DAY - 60, [], False),  # more than a quarter left
            (T + 3 * DAY, [], True),  # a quarter left: renewed for 4 days
            (T + 3 * DAY + 60, ["--valid-for", "4d"], True),  # asked for
            (T + 4 * DAY, [], False),
        ]
        for now, args, signs in steps:
            with self.subTest(now=now - T, args=args):
                before = self.served()
                r = self.apply(*args, now=now)
                lines = r.stdout.splitlines()
                self.assertEqual(lines[:2], ["unchanged a", "unchanged b"])
                if not signs:
                    self.assertEqual(len(lines), 2, r.stdout)
                    self.assertEqual(self.served(), before)
                    continue
                self.assertEqual(lines[2:], [
                    "signed by " + self.key.token,
                    "signed at %s, expires %s" % (
                        utc(now), utc(now + 4 * DAY))])
                with open(sig) as f:
                    self.assertEqual(f.read().split()[3:5], [
                        utc(now), utc(now + 4 * DAY)])
                after = self.served()
                self.assertNotEqual(after.pop(PLATFORM + "/-index.sig"),
                                    before.pop(PLATFORM + "/-index.sig"))
                self.assertEqual(after, before)


if __name__ == "__main__":
    unittest.main()
