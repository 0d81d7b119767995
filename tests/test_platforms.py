"""Platforms: one published tree holds an index per platform
(linux-amd64/-index, linux-arm64/-index) over shared content; each launcher
reads its own platform's index, and lumbrel-publish refuses an executable
built for another machine than the platform's."""

import json
import os
import struct
import subprocess
import unittest

import testlib
from test_publish import BUILD, PUBLISH, LAUNCHER, ServedTree, sha256_file

PLATFORM = testlib.PLATFORM
OTHER = {"linux-amd64": "linux-arm64", "linux-arm64": "linux-amd64"}[PLATFORM]
MACHINE = {"linux-amd64": (62, "x86-64"), "linux-arm64": (183, "aarch64")}

# The build of the other platform, for the launchers side by side.
OTHER_BUILD = os.environ.get("LUMBREL_OTHER_BUILD_DIR")


def elf_header(platform):
    """The 64-byte header of an ELF executable for `platform`'s machine:
    all that lumbrel-publish reads of a static one."""
    return struct.pack("<4sBBBB8xHHIQQQIHHHHHH", b"\x7fELF", 2, 1, 1, 0,
                       2, MACHINE[platform][0], 1, 0x400000, 64, 0, 0, 64,
                       56, 0, 64, 0, 0)


def which_script(platform):
    return ("#!/bin/sh\necho %s\n" % platform).encode()


GREET = b"#!/bin/sh\necho hello from a script\n"


def cannot_run(path):
    """Why the kernel cannot execute `path` here (None when it can)."""
    try:
        subprocess.run([path, "--fds"], capture_output=True, timeout=120)
    except OSError as e:
        return ("%s cannot be executed here (%s): the kernel has no "
                "binfmt_misc entry for its machine (scripts/arm64-test.sh "
                "registers qemu-aarch64)" % (path, e.strerror))
    return None


class PlatformTest(ServedTree):
    def publish(self, *args, **kwargs):
        # No compressed copies: the tree holds just what the tests count.
        return super().publish("--no-compress", *args, **kwargs)

    def platform_args(self, platform):
        return [] if platform == PLATFORM else ["--platform", platform]

    def test_each_platform_has_its_index_and_shares_content(self):
        own = self.executable("own", elf_header(PLATFORM))
        other = self.executable("other", elf_header(OTHER))
        greet = self.executable("greet", GREET)

        # An executable for another machine is refused, naming both.
        for platform, path, wrong in [(OTHER, own, PLATFORM),
                                      (PLATFORM, other, OTHER)]:
            with self.subTest(platform=platform):
                r = self.publish(*self.platform_args(platform), "add", "t",
                                 path, status=1)
                self.assertEqual(r.stderr.decode(), (
                    "lumbrel-publish: %s is built for %s (%s), not for "
                    "%s (%s)\n" % (path, MACHINE[wrong][1], wrong,
                                   MACHINE[platform][1], platform)))
        self.assertFalse(os.path.exists(self.pub))
        r = self.publish("--platform", "linux-x86", "list", status=2)
        self.assertIn(b'unknown platform "linux-x86" (expected linux-amd64 '
                      b'or linux-arm64)', r.stderr)

        self.publish("add", "t", own)
        self.publish("-p", OTHER, "add", "t", other)
        for platform in (PLATFORM, OTHER):
            self.publish(*self.platform_args(platform), "add", "greet", greet)
        digest = {p: self.index_digest("t", p) for p in (PLATFORM, OTHER)}
        self.assertEqual(digest, {PLATFORM: sha256_file(own),
                                  OTHER: sha256_file(other)})
        shared = sha256_file(greet)
        self.assertEqual([self.index_digest("greet", p)
                          for p in (PLATFORM, OTHER)], [shared, shared])
        contents = sorted(name for _, _, names in
                          os.walk(os.path.join(self.pub, "sha256"))
                          for name in names if len(name) == 64)
        self.assertEqual(contents, sorted(set(digest.values()) | {shared}))

        def block(platform):
            d = digest[platform]
            rows = sorted([("greet", "%d" % len(GREET), shared),
                           ("t", "64", d)])
            return ["platform %s:" % platform, "tools: 2"] + [
                "  %-5s    %s  %s" % (n, s.rjust(2), h) for n, s, h in rows]
        out = self.publish("list").stdout.decode().splitlines()
        first, second = sorted([PLATFORM, OTHER])
        self.assertEqual(out, block(first) + [""] + block(second))
        out = self.publish("--platform", OTHER, "list").stdout.decode()
        self.assertEqual(out.splitlines(), block(OTHER))
        doc = json.loads(self.publish("-p", OTHER, "list", "--json").stdout)
        self.assertEqual((doc["platform"], [t["digest"] for t in doc["tools"]]),
                         (OTHER, [shared, digest[OTHER]]))
        r = self.publish("verify")
        self.assertEqual(r.stdout, b"sound: 4 tools, 3 content files, "
                                   b"0 compressed copies\n")

        # Content that either index names stays.
        self.publish("remove", "t")
        self.assertEqual(self.publish("prune").stdout.decode(),
                         "removed sha256/%s/%s\n" % (digest[PLATFORM][:2],
                                                     digest[PLATFORM]))
        self.publish("remove", "greet")
        self.assertEqual(self.publish("prune", "--dry-run").stdout, b"")
        self.publish("-p", OTHER, "remove", "greet")
        self.assertEqual(self.publish("prune", "--dry-run").stdout.decode(),
                         "would remove sha256/%s/%s\n" % (shared[:2], shared))

    def test_manifest_lines_name_their_platform(self):
        other = self.executable("other", elf_header(OTHER))
        greet = self.executable("greet", GREET)
        manifest = os.path.join(self.work, "tools.manifest")
        with open(manifest, "w") as f:
            f.write("tool t other platform=%s\ntool greet greet\n" % OTHER)
        # The lines without platform= go to --platform's index...
        self.publish("--platform", OTHER, "apply", manifest)
        self.assertEqual(self.index_digest("t", OTHER), sha256_file(other))
        self.assertEqual(self.index_digest("greet", OTHER), sha256_file(greet))
        self.assertFalse(os.path.exists(os.path.join(self.pub, PLATFORM)))
        # ...or else to the publisher's own.
        r = self.publish("apply", manifest)
        # Platforms are told in their fixed order, linux-amd64 first,
        # whichever the publisher's own is.
        said = {PLATFORM: "added greet %s (%s)" % (sha256_file(greet), PLATFORM),
                OTHER: "unchanged t (%s)" % OTHER}
        self.assertEqual(r.stdout.decode().splitlines(),
                         [said[p] for p in sorted(said)])
        self.assertEqual(self.index_digest("greet", PLATFORM),
                         sha256_file(greet))

        with open(manifest, "a") as f:
            f.write("tool greet greet platform=%s\ntool v greet platform=x\n"
                    % PLATFORM)
        r = self.publish("apply", manifest, status=1)
        self.assertEqual(r.stderr.decode().splitlines(), [
            "lumbrel-publish: %s:4: unknown platform \"x\" (expected "
            "linux-amd64 or linux-arm64)" % manifest,
            "lumbrel-publish: %s:3: tool \"greet\" for %s already given at "
            "%s:2" % (manifest, PLATFORM, manifest)])

    def test_one_manifest_publishes_both_platforms(self):
        key = os.path.join(self.work, "key")
        token = self.publish("key", "generate", key).stdout.decode().strip()
        own = os.path.realpath(os.path.join(BUILD, "test_tool_static"))
        other = self.executable("other", elf_header(OTHER))
        greet = self.executable("greet", GREET)
        manifest = os.path.join(self.work, "tools.manifest")
        with open(manifest, "w") as f:
            f.write("section demo Demo\n"
                    "tool t %s section=demo\n"
                    "tool t other section=demo platform=%s\n"
                    "tool greet greet platform=%s\n" % (own, OTHER, OTHER))
        r = self.publish("--sign-key", key, "apply", manifest)
        lines = r.stdout.decode().splitlines()
        for line in lines:
            self.assertRegex(line, r" \((%s|%s)\)$" % (PLATFORM, OTHER))
        for want in ["section demo: Demo (%s)" % PLATFORM,
                     "section demo: Demo (%s)" % OTHER,
                     "added t %s (%s)" % (sha256_file(own), PLATFORM),
                     "added t %s (%s)" % (sha256_file(other), OTHER),
                     "added greet %s (%s)" % (sha256_file(greet), OTHER),
                     "signed by %s (%s)" % (token, PLATFORM),
                     "signed by %s (%s)" % (token, OTHER)]:
            self.assertIn(want, lines)
        with open(os.path.join(self.pub, OTHER, "-index")) as f:
            programs = json.load(f)["Programs"]
        self.assertEqual({n: p["SHA256"] for n, p in programs.items()},
                         {"t": sha256_file(other), "greet": sha256_file(greet)})
        self.assertEqual(self.publish("verify").stdout,
                         b"sound: 3 tools, 3 content files, 0 compressed "
                         b"copies, signature\n")
        # The launcher runs its platform's tool from the signed index.
        r = self.launcher("t", "both", extra={"LUMBREL_INDEX_KEYS": token})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"argv=both\n", r.stdout)
        r = self.launcher("greet", extra={"LUMBREL_INDEX_KEYS": token})
        self.assertEqual(r.returncode, 255)

        # --exact with a manifest of the other platform's tools alone
        # leaves this platform's index as it is.
        own_index = os.path.join(self.pub, PLATFORM, "-index")
        before = os.stat(own_index)
        with open(manifest, "w") as f:
            f.write("tool t other platform=%s\n" % OTHER)
        r = self.publish("--sign-key", key, "apply", "--exact", manifest)
        self.assertIn("removed greet (%s)" % OTHER,
                      r.stdout.decode().splitlines())
        self.assertNotIn(PLATFORM, r.stdout.decode())
        self.assertEqual(os.stat(own_index).st_ino, before.st_ino)
        with open(os.path.join(self.pub, OTHER, "-index")) as f:
            self.assertEqual(list(json.load(f)["Programs"]), ["t"])

    def test_launcher_reads_its_own_platform_index(self):
        r = subprocess.run([LAUNCHER, "--version"], capture_output=True,
                           timeout=120)
        self.assertTrue(r.stdout.decode().endswith(" (%s)\n" % PLATFORM))
        for platform in (PLATFORM, OTHER):
            path = self.executable("which-" + platform,
                                   which_script(platform))
            self.publish(*self.platform_args(platform), "add", "which", path)
        r = self.launcher("which")
        self.assertEqual((r.returncode, r.stdout.decode()),
                         (0, PLATFORM + "\n"), r.stderr)

    @unittest.skipUnless(OTHER_BUILD, "LUMBREL_OTHER_BUILD_DIR names no "
                         "build of the other platform")
    def test_launchers_of_both_platforms_side_by_side(self):
        builds = {PLATFORM: BUILD, OTHER: OTHER_BUILD}
        tools = {p: os.path.realpath(os.path.join(b, "test_tool_static"))
                 for p, b in builds.items()}
        for path in tools.values():
            reason = cannot_run(path)
            if reason:
                self.skipTest(reason)
        greet = self.executable("greet", GREET)
        for platform, tool in tools.items():
            args = ["--platform", platform]
            self.publish(*args, "add", "hello", tool)
            self.publish(*args, "add", "greet", greet)
        for platform, build in builds.items():
            with self.subTest(platform=platform):
                cache = os.path.join(self.work, platform)
                launcher = os.path.join(build, "lumbrel-trampoline")
                for _ in range(2):  # cold, then warm
                    r = self.launcher("hello", "side", cache=cache,
                                      program=launcher)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn(b"argv=side\n", r.stdout)
                    r = self.launcher("greet", cache=cache, program=launcher)
                    self.assertEqual(r.stdout, b"hello from a script\n")
                links = os.path.join(cache, "lumbrel", "bin")
                self.assertEqual(
                    [os.path.basename(os.path.realpath(
                        os.path.join(links, n))) for n in ("hello", "greet")],
                    [sha256_file(tools[platform]), sha256_file(greet)])


if __name__ == "__main__":
    unittest.main()
