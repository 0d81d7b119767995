"""lumbrel-publish on its own: what it refuses and warns about, line numbers
of manifest errors, its listing, dry runs, and where it writes when no
directory is given."""

import base64
import gzip
import hashlib
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("LUMBREL_BUILD_DIR", os.path.join(
    os.path.dirname(__file__), "..", "build"))
PUBLISH = os.path.realpath(os.path.join(BUILD, "lumbrel-publish"))
# A static ELF executable, and a dynamically linked one.
STATIC = os.path.realpath(os.path.join(BUILD, "test_tool_static"))
DYNAMIC = os.path.realpath(os.path.join(BUILD, "test_tool"))


def snapshot(root):
    """Every path below `root` with its bytes (None for directories)."""
    out = {}
    for base, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.join(base, d)] = None
        for f in files:
            with open(os.path.join(base, f), "rb") as fh:
                out[os.path.join(base, f)] = fh.read()
    return out


class PublishChecksTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="lumbrel-publish-checks-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.pub = os.path.join(self.work, "pub")

    def publish(self, *args, status=0, cwd=None, dir_given=True):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if dir_given:
            env["LUMBREL_PUBLISH_DIR"] = self.pub
        r = subprocess.run([PUBLISH] + list(args), env=env, cwd=cwd,
                           capture_output=True, timeout=120)
        self.assertEqual(r.returncode, status,
                         "%r: %r %r" % (args, r.stdout, r.stderr))
        return r.stdout.decode(), r.stderr.decode()

    def file(self, name, data, mode=0o755):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    def test_refusals_and_warning(self):
        with open(STATIC, "rb") as f:
            elf = f.read()
        empty = self.file("empty", b"")
        data = self.file("data", b"just some bytes\n")
        # e_type 1: a relocatable object, not an executable.
        obj = self.file("obj", elf[:16] + b"\x01\x00" + elf[18:])
        # Executables for no machine (EM_NONE), and for the platform's
        # machine but of the 32-bit class (as x32 is) or big-endian.
        machine = struct.unpack("<H", elf[18:20])[0]
        platform = {62: "x86-64 (linux-amd64)",
                    183: "aarch64 (linux-arm64)"}[machine]
        no_machine = self.file("none", elf[:18] + b"\0\0" + elf[20:])
        x32 = self.file("x32", elf[:4] + b"\x01" + elf[5:])
        big = self.file("big", elf[:5] + b"\x02" + elf[6:16] +
                        elf[16:18][::-1] + elf[18:20][::-1] + elf[20:])
        self.publish("section", "dev", "Developer tools")
        before = snapshot(self.pub)
        cases = [
            (["add", "x", empty], empty + ": is empty"),
            (["add", "x", data], data + ": neither an ELF executable nor a "
             "script starting with #!"),
            (["add", "x", obj], obj + ": an ELF file, but not an executable "
             "(an object file?)"),
            (["add", "x", no_machine], no_machine + " is built for ELF "
             "machine 0, not for " + platform),
            (["add", "x", x32], x32 + " is built for 32-bit ELF machine %d, "
             "not for %s" % (machine, platform)),
            (["add", "x", big], big + " is built for big-endian ELF machine "
             "%d, not for %s" % (machine, platform)),
            (["add", "--", "-x", STATIC], 'invalid tool name "-x": it starts '
             'with "-", which the launcher takes for an option'),
            (["section", "a b", "Title"], 'section key "a b" contains a '
             "blank"),
            (["add", "x", STATIC, "--section", "de v"],
             'section key "de v" contains a blank'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                out, err = self.publish(*args, status=1)
                self.assertEqual(err, "lumbrel-publish: %s\n" % message)
                self.assertEqual(snapshot(self.pub), before)

        # A dynamically linked program is published, with a warning; static
        # programs and scripts are not warned about.
        script = self.file("script", b"#!/bin/sh\necho hi\n")
        for name, path in (("s", script), ("t", STATIC)):
            out, err = self.publish("add", name, path)
            self.assertEqual(err, "")
        out, err = self.publish("add", "d", DYNAMIC)
        self.assertEqual(err, "lumbrel-publish: warning: %s is linked "
                         "dynamically (interpreter /lib64/ld-linux-x86-64.so.2;"
                         " libraries libstdc++.so.6, libc.so.6): only the file "
                         "is published, not what it needs\n" % DYNAMIC)
        self.assertTrue(out.startswith("added d "), out)

    def test_manifest_errors_each_with_its_line(self):
        empty = self.file("empty", b"")
        manifest = self.file("tools.manifest", (
            "# tools\n"
            "section dev Developer tools\n"
            "tool -x %s\n"
            "tool ok %s section=dev\n"
            "frob\n"
            "tool e %s\n"
            'section "a b" Title\n'
            "tool missing %s/nope\n"
            "tool ok %s\n" % (STATIC, STATIC, empty, self.work, STATIC)).encode(),
            0o644)
        out, err = self.publish("apply", manifest, status=1)
        self.assertEqual(out, "")
        lines = err.splitlines()
        self.assertEqual([l.split(": ")[1] for l in lines],
                         [manifest + ":%d" % n for n in (3, 5, 7, 9, 6, 8)],
                         err)
        self.assertIn('tool "ok" already given on line 4', lines[3])
        self.assertIn("is empty", lines[4])
        self.assertFalse(os.path.exists(self.pub))
        # With the syntax right, the files are still checked, all of them.
        with open(manifest, "w") as f:
            f.write("tool e %s\ntool ok %s\ntool missing %s/nope\n"
                    % (empty, STATIC, self.work))
        out, err = self.publish("apply", manifest, status=1)
        self.assertEqual(err, "lumbrel-publish: %s:1: %s: is empty\n"
                         "lumbrel-publish: %s:3: stat %s/nope: no such file "
                         "or directory\n"
                         % (manifest, empty, manifest, self.work))

    def test_list_and_dry_run(self):
        script = self.file("script", b"#!/bin/sh\necho hi\n")
        manifest = self.file("tools.manifest", (
            "section dev Developer tools\n"
            "tool t %s section=dev\n"
            "tool s %s boring\n" % (STATIC, script)).encode(), 0o644)
        digest = {n: hashlib.sha256(open(p, "rb").read()).hexdigest()
                  for n, p in (("t", STATIC), ("s", script))}

        # A dry run into a directory not there yet: nothing is made.
        out, _ = self.publish("apply", "--dry-run", manifest)
        self.assertEqual(out.splitlines(), [
            "dry run: section dev: Developer tools",
            "dry run: added t " + digest["t"],
            "dry run: added s " + digest["s"]])
        self.assertFalse(os.path.exists(self.pub))
        out, err = self.publish("list", status=1)
        self.assertIn("no such publish directory", err)

        self.publish("apply", manifest)
        self.file("script", b"#!/bin/sh\necho changed\n")
        before = snapshot(self.pub)
        out, _ = self.publish("apply", "-n", "--exact", manifest)
        self.assertEqual(out.splitlines(), [
            "dry run: unchanged t",
            "dry run: replaced s %s (was %s)" % (hashlib.sha256(
                b"#!/bin/sh\necho changed\n").hexdigest(), digest["s"])])
        self.assertEqual(snapshot(self.pub), before)

        os.remove(os.path.join(self.pub, "sha256", digest["s"][:2],
                               digest["s"]))
        out, _ = self.publish("list", "--json")
        doc = json.loads(out)
        self.assertEqual(doc["dir"], self.pub)
        self.assertEqual((doc["index"], doc["signed"]), (True, False))
        self.assertEqual(doc["sections"], {"dev": "Developer tools"})
        self.assertEqual(doc["tools"], [
            {"name": "s", "section": "", "boring": True,
             "digest": digest["s"], "size": None, "version": None,
             "description": None},
            {"name": "t", "section": "dev", "boring": False,
             "digest": digest["t"], "size": os.path.getsize(STATIC),
             "version": None, "description": None}])
        out, _ = self.publish("list")
        size = str(os.path.getsize(STATIC))
        width = max(len(size), len("missing"))  # sizes are aligned right
        self.assertEqual(out.splitlines(), [
            "sections:",
            "  dev  Developer tools",
            "tools: 2",
            "  s       %s  %s  boring" % ("missing".rjust(width), digest["s"]),
            "  t  dev  %s  %s" % (size.rjust(width), digest["t"])])

    def test_says_which_directory_without_one_given(self):
        script = self.file("script", b"#!/bin/sh\necho hi\n")
        out, err = self.publish("add", "s", script, cwd=self.work,
                                dir_given=False)
        self.assertEqual(err, "lumbrel-publish: publish directory %s (no "
                         "--dir or $LUMBREL_PUBLISH_DIR given)\n" % self.work)
        self.assertTrue(os.path.exists(
            os.path.join(self.work, "linux-amd64", "-index")))
        for args in (["--dir", self.work, "list"], ["-q", "list"]):
            out, err = self.publish(*args, cwd=self.work, dir_given=False)
            self.assertEqual(err, "", args)


class PublishCopiesTest(unittest.TestCase):
    """Compressed copies that do not hold their file's bytes, and verify."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="lumbrel-publish-verify-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.pub = os.path.join(self.work, "pub")
        with open(STATIC, "rb") as f:
            self.tool = f.read()
        self.other = self.tool + b"\0" * 4096
        self.paths = {}
        for name, data in (("tool", self.tool), ("other", self.other)):
            path = os.path.join(self.work, name)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o755)
            self.paths[name] = path

    def publish(self, *args, status=0, env=None):
        r = subprocess.run([PUBLISH, "--dir", self.pub] + list(args),
                           capture_output=True, timeout=120,
                           env=dict(os.environ, **(env or {})))
        self.assertEqual(r.returncode, status,
                         "%r: %r %r" % (args, r.stdout, r.stderr))
        return r.stdout.decode(), r.stderr.decode()

    def content(self, data, suffix=""):
        digest = hashlib.sha256(data).hexdigest()
        return os.path.join(self.pub, "sha256", digest[:2], digest + suffix)

    def rel(self, path):
        return os.path.relpath(path, self.pub)

    def write(self, path, data):
        with open(path, "wb") as f:
            f.write(data)

    def test_damaged_copies_are_found_and_repaired(self):
        self.publish("add", "tool", self.paths["tool"])
        self.publish("add", "other", self.paths["other"])
        gz, br = self.content(self.tool, ".gz"), self.content(self.tool, ".br")
        index = os.path.join(self.pub, "linux-amd64", "-index")
        # A gzip copy of bytes with one bit flipped (its checksum is that of
        # those bytes), a brotli copy of other content, and an index copy
        # of another document.
        damaged = bytearray(self.tool)
        damaged[len(damaged) // 2] ^= 1
        self.write(gz, gzip.compress(bytes(damaged)))
        shutil.copyfile(self.content(self.other, ".br"), br)
        self.write(index + ".gz", gzip.compress(b"{}"))

        out, err = self.publish("verify", status=1)
        self.assertEqual(out, "")
        lines = err.splitlines()
        self.assertEqual(len(lines), 3, err)
        self.assertTrue(lines[0].startswith(
            "lumbrel-publish: linux-amd64/-index.gz: decodes to other bytes "
            "(sha256 "), err)
        self.assertEqual(lines[1:], [
            "lumbrel-publish: %s: decodes to other bytes (sha256 %s)"
            % (self.rel(gz), hashlib.sha256(damaged).hexdigest()),
            "lumbrel-publish: %s: decodes to other bytes (sha256 %s)"
            % (self.rel(br), hashlib.sha256(self.other).hexdigest())])

        # Adding the same tool again finds them and makes them anew.
        out, _ = self.publish("add", "tool", self.paths["tool"])
        self.assertEqual(out.splitlines(), [
            "unchanged tool",
            "repaired copy %s" % self.rel(gz),
            "repaired copy %s" % self.rel(br),
            "repaired copy linux-amd64/-index.gz"])
        with open(gz, "rb") as f:
            self.assertEqual(gzip.decompress(f.read()), self.tool)
        with open(index + ".gz", "rb") as f, open(index, "rb") as g:
            self.assertEqual(gzip.decompress(f.read()), g.read())
        out, _ = self.publish("verify")
        self.assertEqual(out, "sound: 2 tools, 2 content files, "
                         "6 compressed copies\n")

        # Without compression, a damaged copy goes.
        self.write(gz, gzip.compress(bytes(damaged)))
        out, _ = self.publish("--no-compress", "add", "tool",
                              self.paths["tool"])
        self.assertEqual(out.splitlines(), [
            "unchanged tool", "removed damaged copy %s" % self.rel(gz)])
        self.assertFalse(os.path.exists(gz))
        self.assertTrue(os.path.exists(br))

    def test_verify_reports_every_fault(self):
        key = os.path.join(self.work, "key.pem")
        token, _ = self.publish("key", "generate", key)
        token = token.strip()
        self.publish("-k", key, "add", "tool", self.paths["tool"])
        self.publish("-k", key, "add", "other", self.paths["other"])
        out, _ = self.publish("verify")
        self.assertEqual(out, "sound: 2 tools, 2 content files, "
                         "6 compressed copies, signature\n")

        # Damaged content, content gone, a signature that no longer
        # verifies.
        tool, other = self.content(self.tool), self.content(self.other)
        damaged = self.tool[:-1] + bytes([self.tool[-1] ^ 1])
        self.write(tool, damaged)
        os.remove(other)
        sig = os.path.join(self.pub, "linux-amd64", "-index.sig")
        with open(sig) as f:
            k, path, digest, signed, expires, signature = f.read().split()
        raw = bytearray(base64.b64decode(signature))
        raw[0] ^= 1
        self.write(sig, ("%s %s %s %s %s %s\n" % (
            k, path, digest, signed, expires,
            base64.b64encode(bytes(raw)).decode())).encode())
        out, err = self.publish("verify", status=1)
        self.assertEqual(out, "")
        self.assertEqual(sorted(err.splitlines()), sorted([
            "lumbrel-publish: linux-amd64/-index.sig: the signature by %s "
            "does not verify" % token,
            'lumbrel-publish: tool "other": no content %s'
            % self.rel(other),
            "lumbrel-publish: %s: its bytes have sha256 %s"
            % (self.rel(tool), hashlib.sha256(damaged).hexdigest())]))

        # The signature file of another index.
        self.write(sig, ("%s %s %s %s %s %s\n" % (
            k, path, "0" * 64, signed, expires, signature)).encode())
        out, err = self.publish("verify", status=1)
        self.assertIn("lumbrel-publish: linux-amd64/-index.sig: %s signs "
                      "other index bytes\n" % token, err)

        # A signature past its expiry (by the test clock).
        now = 2000000000
        self.publish("-k", key, "--valid-for", "1h", "sign",
                     env={"LUMBREL_TEST_NOW": str(now)})
        _, err = self.publish("verify", status=1,
                              env={"LUMBREL_TEST_NOW": str(now + 3599)})
        self.assertNotIn("-index.sig", err)
        out, err = self.publish("verify", status=1,
                                env={"LUMBREL_TEST_NOW": str(now + 3601)})
        self.assertIn("lumbrel-publish: linux-amd64/-index.sig: the signature "
                      "by %s expired at 2033-05-18T04:33:20Z\n" % token, err)


if __name__ == "__main__":
    unittest.main()
