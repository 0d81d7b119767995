"""lumbrel-cache from end to end: the cache tool and the launcher on one cache
directory, against a real local server."""

import json
import os
import re
import subprocess
import threading
import time
import unittest

import testlib
from testlib import Reply

CACHE_TOOL = os.path.realpath(os.path.join(testlib.BUILD_DIR, "lumbrel-cache"))
HOUR = 3600


def padded_tool(marker, size=4096):
    """A script tool of exactly `size` bytes that prints "tool=<marker>"."""
    body = testlib.script_tool(marker, env_names=())
    return body + b"#" * (size - len(body) - 1) + b"\n"


def files_below(path):
    """Paths of the regular files below `path`, relative to it."""
    out = []
    for root, _, files in os.walk(path):
        for f in files:
            out.append(os.path.relpath(os.path.join(root, f), path))
    return sorted(out)


def age(path, seconds):
    """Sets the modification time of `path` (not following a link) to
    `seconds` ago."""
    t = time.time() - seconds
    os.utime(path, (t, t), follow_symlinks=False)


class CacheToolTest(testlib.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.cache = self.launcher.cache_dir

    def tool(self, *args, env=None):
        r = subprocess.run([CACHE_TOOL] + list(args),
                           env=self.launcher.env(env), capture_output=True,
                           timeout=120, stdin=subprocess.DEVNULL)
        return testlib.RunResult(r.returncode, r.stdout.decode(),
                                 r.stderr.decode())

    def run_tool(self, name):
        """Runs `name` through the launcher; returns its marker."""
        r = self.launcher.run([name])
        self.assertEqual(r.status, 0, r.stderr)
        return testlib.parse_output(r.stdout)[2]

    def content(self, digest):
        return os.path.join(self.cache, "sha256", digest[:2], digest)

    def link(self, name):
        return os.path.join(self.cache, "bin", name)

    def target(self, name):
        """Where the link of `name` leads (its text relative to bin)."""
        return os.path.normpath(os.path.join(
            self.cache, "bin", os.readlink(self.link(name))))

    def list_json(self):
        r = self.tool("list", "--json")
        self.assertEqual(r.status, 0, r.stderr)
        return json.loads(r.stdout)

    # -----------------------------------------------------------------------

    def test_update_brings_linked_names_to_the_index(self):
        old = self.dist.publish_tool("t", padded_tool("v1"))
        self.dist.publish_tool("same", padded_tool("same"))
        self.assertEqual(self.run_tool("t"), "v1")
        self.assertEqual(self.run_tool("same"), "same")
        new = self.dist.publish_tool("t", padded_tool("v2"))
        # The launcher never refreshes a linked name.
        self.assertEqual(self.run_tool("t"), "v1")
        self.server.requests.clear()

        r = self.tool("update")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout, "t: %s -> %s\n1 name updated, 1 current\n"
                         % (old[:12], new[:12]))
        self.assertEqual(self.server.requests, [
            ("GET", testlib.INDEX_PATH), ("GET", testlib.content_path(new))])
        self.assertEqual(self.target("t"), self.content(new))
        self.assertTrue(os.path.exists(self.content(old)))  # until prune
        self.assertEqual(files_below(os.path.join(self.cache, "tmp")), [])
        self.assertEqual(
            [n for n in os.listdir(os.path.join(self.cache, "bin"))
             if n.startswith(".")], [])
        self.server.requests.clear()
        self.assertEqual(self.run_tool("t"), "v2")
        self.assertEqual(self.server.requests, [])

        r = self.tool("update")
        self.assertEqual((r.status, r.stdout),
                         (0, "0 names updated, 2 current\n"))

    def test_update_of_given_names_and_names_the_index_lacks(self):
        a1 = self.dist.publish_tool("a", padded_tool("a1"))
        self.dist.publish_tool("b", padded_tool("b1"))
        self.dist.publish_tool("gone", padded_tool("gone"))
        for name in ("a", "b", "gone"):
            self.run_tool(name)
        a2 = self.dist.publish_tool("a", padded_tool("a2"))
        self.dist.publish_tool("b", padded_tool("b2"))
        del self.dist.programs["gone"]
        self.dist.publish_index()

        r = self.tool("update", "a", "gone", "nope")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stdout, "a: %s -> %s\ngone: not in the index, left "
                         "alone\n1 name updated, 1 not in the index\n"
                         % (a1[:12], a2[:12]))
        self.assertEqual(r.stderr,
                         "lumbrel-cache: nope: not a linked name, left alone\n")
        self.assertEqual(self.run_tool("a"), "a2")
        self.assertEqual(self.run_tool("b"), "b1")  # not named
        self.assertEqual(self.run_tool("gone"), "gone")

    def test_update_downloads_like_the_launcher(self):
        self.dist.publish_tool("t", padded_tool("v1"))
        self.run_tool("t")
        new = self.dist.publish_tool("t", padded_tool("v2"))
        good = self.dist.index_bytes()
        # Transient failures of the index and of the content are retried.
        self.dist.publish_index(Reply(503), Reply(200, good, cut_after=10),
                                Reply(200, good))
        self.server.route(testlib.content_path(new), Reply(500),
                          Reply(200, padded_tool("v2")))
        self.server.requests.clear()
        r = self.tool("update")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.server.count(testlib.INDEX_PATH), 3)
        self.assertEqual(self.server.count(testlib.content_path(new)), 2)
        self.assertEqual(self.run_tool("t"), "v2")

        # Final failures: the launcher's own messages; the link stays.
        bad = testlib.sha256_hex(b"not published")
        cases = [
            ("index 404", Reply(404, b"no index"), None,
             'lumbrel-cache: GET %s failed: 404 Not Found ("no index")\n'
             % self.server.url(testlib.INDEX_PATH)),
            ("content mismatch", None, bad,
             "lumbrel-cache: t: digest mismatch: expected sha256 %s, got %s\n"
             % (bad, new)),
        ]
        for what, index_reply, digest, want in cases:
            with self.subTest(what):
                if index_reply:
                    self.dist.publish_index(index_reply)
                else:
                    self.dist.programs["t"] = {"SHA256": digest}
                    self.dist.publish_index()
                    self.server.serve(testlib.content_path(digest),
                                      padded_tool("v2"))
                r = self.tool("update")
                self.assertEqual((r.status, r.stderr), (1, want))
                self.assertEqual(self.target("t"),
                                 self.content(new))
                self.assertEqual(files_below(os.path.join(self.cache, "tmp")),
                                 [])

    def test_launchers_during_update_run_one_complete_version(self):
        old, new = padded_tool("v1"), padded_tool("v2")
        self.dist.publish_tool("t", old)
        self.assertEqual(self.run_tool("t"), "v1")
        digest = self.dist.publish_tool("t", new)
        # A slow download keeps the update going while launchers start.
        self.server.route(testlib.content_path(digest),
                          Reply(200, new, trickle=(256, 0.03)))
        results = []
        update_done = threading.Event()

        def launch_in_a_loop():
            while True:
                after = update_done.is_set()
                results.append((after, self.launcher.run(["t", "x"])))
                if after:
                    return

        loop = threading.Thread(target=launch_in_a_loop)
        loop.start()
        try:
            r = self.tool("update")
        finally:
            update_done.set()
            loop.join(120)
        self.assertEqual(r.status, 0, r.stderr)
        markers = []
        for after, run in results:
            self.assertEqual((run.status, run.stderr), (0, b""))
            argv, _, marker = testlib.parse_output(run.stdout)
            self.assertIn(marker, ("v1", "v2"))
            # The whole tool ran: its marker and every argument line.
            self.assertEqual(run.stdout.decode(),
                             "tool=%s\nargv=x\n" % marker)
            markers.append(marker)
        # Old runs, then new ones, and the new one once update is done.
        self.assertEqual(markers, sorted(markers))
        self.assertEqual(markers[-1], "v2")

    def test_fetch_links_without_running(self):
        a = self.dist.publish_tool("a", padded_tool("a"))
        b = self.dist.publish_tool("b", testlib.test_tool_binary())
        r = self.tool("fetch", "a", "b", "a", "nope")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stdout, "a: fetched %s\nb: fetched %s\n"
                         % (a[:12], b[:12]))
        self.assertEqual(r.stderr, "lumbrel-cache: nope: command not found\n")
        for name, digest in (("a", a), ("b", b)):
            self.assertEqual(self.target(name), self.content(digest))
        self.server.requests.clear()
        self.assertEqual(self.run_tool("a"), "a")  # from the cache
        r = self.tool("fetch", "a")
        self.assertEqual((r.status, r.stdout), (0, "a: already cached\n"))
        self.assertEqual(self.server.requests, [])

    def test_update_dry_run_changes_nothing(self):
        old = self.dist.publish_tool("t", padded_tool("v1"))
        self.dist.publish_tool("same", padded_tool("same"))
        self.run_tool("t")
        self.run_tool("same")
        new = self.dist.publish_tool("t", padded_tool("v2"))
        before = {p: open(os.path.join(self.cache, p), "rb").read()
                  for p in files_below(self.cache)}
        self.server.requests.clear()
        r = self.tool("update", "--dry-run")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout, "would update t: %s -> %s\n1 name would be "
                         "updated, 1 current\n" % (old[:12], new[:12]))
        self.assertEqual(self.server.requests, [("GET", testlib.INDEX_PATH)])
        self.assertEqual({p: open(os.path.join(self.cache, p), "rb").read()
                          for p in files_below(self.cache)}, before)
        self.assertEqual(self.target("t"), self.content(old))

    def test_remove_unlinks_names_and_keeps_content_until_prune(self):
        gone = self.dist.publish_tool("gone", padded_tool("gone"))
        self.dist.publish_tool("kept", padded_tool("kept"))
        for name in ("gone", "kept"):
            self.run_tool(name)
        # The server no longer offers "gone": the linked name still runs.
        del self.dist.programs["gone"]
        self.dist.publish_index()
        self.assertEqual(self.run_tool("gone"), "gone")

        r = self.tool("remove", "--dry-run", "--keep-content", "gone")
        self.assertEqual((r.status, r.stdout, r.stderr),
                         (0, "would remove gone\n", ""))
        self.assertTrue(os.path.islink(self.link("gone")))

        r = self.tool("remove", "--keep-content", "--", "gone", "nope", ".",
                      "..", "a/b", "", "-x", "gone")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stdout, "removed gone\n")
        self.assertEqual(r.stderr, "".join(
            "lumbrel-cache: %s\n" % line for line in (
                "nope: not a linked name", ".: not a tool name",
                "..: not a tool name", "a/b: not a tool name",
                ": not a tool name", "-x: not a tool name")))
        self.assertFalse(os.path.lexists(self.link("gone")))
        self.assertTrue(os.path.exists(self.content(gone)))  # until prune
        self.assertEqual(self.run_tool("kept"), "kept")

        r = self.tool("prune", "--older-than", "0")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertFalse(os.path.exists(self.content(gone)))

    def test_remove_takes_content_that_no_other_name_links(self):
        shared = padded_tool("shared")
        digest = self.dist.publish_tool("a", shared)
        self.dist.publish_tool("b", shared)
        own = self.dist.publish_tool("c", padded_tool("c"))
        for name in ("a", "b", "c"):
            self.run_tool(name)
        r = self.tool("remove", "-n", "b", "c")
        self.assertEqual((r.status, r.stdout), (0, (
            "would remove b (its content is linked by a too)\n"
            "would remove c and its content (4.0 KiB)\n")))
        self.assertTrue(os.path.exists(self.content(own)))

        r = self.tool("remove", "a", "c")
        self.assertEqual((r.status, r.stdout, r.stderr), (0, (
            "removed a (its content is linked by b too)\n"
            "removed c and its content (4.0 KiB)\n"), ""))
        self.assertFalse(os.path.exists(self.content(own)))
        self.assertEqual(self.run_tool("b"), "shared")
        r = self.tool("remove", "b")
        self.assertEqual(r.stdout, "removed b and its content (4.0 KiB)\n")
        self.assertEqual(files_below(os.path.join(self.cache, "sha256")), [])
        # Fetched again on the next run.
        before = self.server.count(testlib.content_path(digest))
        self.assertEqual(self.run_tool("a"), "shared")
        self.assertEqual(self.server.count(testlib.content_path(digest)),
                         before + 1)

    def test_verify_finds_and_repairs_a_flipped_byte(self):
        digest = self.dist.publish_tool("t", padded_tool("v1"))
        other = self.dist.publish_tool("u", padded_tool("u1"))
        self.run_tool("t")
        self.run_tool("u")
        r = self.tool("verify")
        self.assertEqual((r.status, r.stdout), (0, (
            "checked 2 content files (8.0 KiB): 0 corrupt, 0 links to "
            "missing content\n")))

        path = self.content(digest)
        with open(path, "r+b") as f:
            f.seek(100)
            b = f.read(1)
            f.seek(100)
            f.write(bytes([b[0] ^ 1]))
        with open(path, "rb") as f:
            flipped = testlib.sha256_hex(f.read())
        rel = "sha256/%s/%s" % (digest[:2], digest)
        r = self.tool("verify")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stdout, (
            "corrupt %s: its SHA-256 is %s (used by t)\n"
            "checked 2 content files (8.0 KiB): 1 corrupt, 0 links to "
            "missing content\n") % (rel, flipped))
        self.assertTrue(os.path.exists(path))

        # The same version is downloaded again, and the link leads to it.
        before = self.server.count(testlib.content_path(digest))
        r = self.tool("verify", "--repair")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertIn("removed %s\ndownloaded %s again\n" % (rel, rel),
                      r.stdout)
        self.assertTrue(r.stdout.endswith(
            "; removed 1 file, downloaded 1 again\n"), r.stdout)
        self.assertEqual(self.server.count(testlib.content_path(digest)),
                         before + 1)
        self.assertTrue(os.path.islink(self.link("t")))
        self.server.requests.clear()
        self.assertEqual(self.run_tool("t"), "v1")
        self.assertEqual(self.server.requests, [])
        self.assertEqual(self.tool("verify").status, 0)

        # A link whose content is gone.
        os.unlink(self.content(other))
        r = self.tool("verify", "--repair")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertIn("missing content: bin/u -> sha256/%s/%s\n"
                      % (other[:2], other), r.stdout)
        self.assertIn("downloaded sha256/%s/%s again\n" % (other[:2], other),
                      r.stdout)
        self.assertEqual(self.run_tool("u"), "u1")

        # With the server out of reach the links go instead, so that the
        # next run downloads the tool, and the status says so.
        os.unlink(self.content(other))
        r = self.tool("verify", "--repair", env={
            "LUMBREL_BIN_HOST": "http://127.0.0.1:1", "LUMBREL_TIMEOUT": "1s"})
        self.assertEqual(r.status, 1)
        self.assertIn("removed bin/u\n", r.stdout)
        self.assertIn("lumbrel-cache: u: ", r.stderr)
        self.assertFalse(os.path.lexists(self.link("u")))
        self.assertEqual(self.run_tool("u"), "u1")

    def test_prune(self):
        a1 = self.dist.publish_tool("a", padded_tool("a1"))
        b = self.dist.publish_tool("b", padded_tool("b"))
        self.run_tool("a")
        self.run_tool("b")
        a2 = self.dist.publish_tool("a", padded_tool("a2"))
        self.assertEqual(self.tool("update").status, 0)
        for digest in (a1, a2, b):
            age(self.content(digest), 2 * HOUR)
        # Unreferenced but young content: perhaps about to be linked.
        young = padded_tool("young")
        young_digest = testlib.sha256_hex(young)
        os.makedirs(os.path.dirname(self.content(young_digest)), exist_ok=True)
        with open(self.content(young_digest), "wb") as f:
            f.write(young)
        tmp = os.path.join(self.cache, "tmp")
        for name, seconds in (("a123", 2 * HOUR), ("b456", 60)):
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(b"x" * 1000)
            age(os.path.join(tmp, name), seconds)
        with open(os.path.join(self.cache, "index-42"), "wb") as f:
            f.write(b"{}")
        age(os.path.join(self.cache, "index-42"), 2 * HOUR)
        outside = os.path.join(self.launcher.tmp, "outside")
        with open(outside, "wb") as f:
            f.write(b"keep me")
        os.symlink(outside, self.link("ext"))
        os.symlink(self.content("0" * 64), self.link("dangling"))
        with open(os.path.join(self.cache, "notes"), "w") as f:
            f.write("mine")
        before = files_below(self.cache)

        want = ["bin/dangling (dangling link)",
                "bin/ext (link outside the cache)",
                "sha256/%s/%s (unreferenced content, 4.0 KiB)" % (a1[:2], a1),
                "index-42 (temporary file, 2 B)",
                "tmp/a123 (temporary file, 1000 B)"]
        r = self.tool("prune", "--dry-run")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout, "".join("would remove %s\n" % w
                                           for w in want) +
                         "would free 5.0 KiB\n"
                         "would keep 2 files younger than 1h\n")
        self.assertEqual(files_below(self.cache), before)

        r = self.tool("prune")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout, "".join("removed %s\n" % w for w in want) +
                         "freed 5.0 KiB\nkept 2 files younger than 1h\n")
        self.assertFalse(os.path.exists(self.content(a1)))
        for digest in (a2, b, young_digest):
            self.assertTrue(os.path.exists(self.content(digest)))
        self.assertEqual(sorted(os.listdir(tmp)), ["b456"])
        self.assertFalse(os.path.lexists(self.link("ext")))
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertTrue(os.path.exists(os.path.join(self.cache, "notes")))
        self.assertEqual(self.run_tool("a"), "a2")
        self.assertEqual(self.tool("prune", "-o", "90").stdout,
                         "nothing to remove\nkept 2 files younger than 90s\n")

        # --all empties the cache but for young temporary files and files it
        # does not know; the next run fetches again.
        r = self.tool("prune", "--all")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(files_below(self.cache), ["notes", "tmp/b456"])
        self.assertEqual(os.listdir(os.path.join(self.cache, "bin")), [])
        self.assertEqual(self.run_tool("b"), "b")
        r = self.tool("prune", "--all", "--older-than", "0")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(files_below(self.cache), ["notes"])

    def test_list_json_matches_the_cache(self):
        cur = self.dist.publish_tool("cur", padded_tool("cur"))
        old = self.dist.publish_tool("old", padded_tool("old1", 6000))
        self.dist.publish_tool("unl", padded_tool("unl"))
        brk = self.dist.publish_tool("brk", padded_tool("brk"))
        self.dist.publish_tool("a\tb", padded_tool("tab"))
        for name in ("cur", "old", "unl", "brk", "a\tb"):
            self.run_tool(name)
        new = self.dist.publish_tool("old", padded_tool("old2"))
        del self.dist.programs["unl"]
        self.dist.publish_tool("fresh", padded_tool("fresh"))
        self.run_tool("fresh")  # refreshes the cached index
        os.chmod(self.content(brk), 0o644)
        outside = os.path.join(self.launcher.tmp, "outside")
        with open(outside, "wb") as f:
            f.write(b"out")
        os.symlink(outside, self.link("ext"))
        spare = testlib.sha256_hex(b"spare")
        os.makedirs(os.path.dirname(self.content(spare)), exist_ok=True)
        with open(self.content(spare), "wb") as f:
            f.write(b"spare")
        with open(os.path.join(self.cache, "tmp", "x1"), "wb") as f:
            f.write(b"partial")
        os.makedirs(os.path.join(self.cache, "mine"))

        doc = self.list_json()
        self.assertEqual(doc["dir"], self.cache)
        self.assertEqual(doc["index"], {"present": True, "tools": 5})
        states = {n["name"]: n["state"] for n in doc["names"]}
        self.assertEqual(states, {"a\tb": "current", "brk": "broken",
                                  "cur": "current", "ext": "foreign",
                                  "fresh": "current", "old": "outdated",
                                  "unl": "unlisted"})
        bin_dir = os.path.join(self.cache, "bin")
        self.assertEqual([n["name"] for n in doc["names"]],
                         sorted(os.listdir(bin_dir)))
        for n in doc["names"]:
            target = os.readlink(os.path.join(bin_dir, n["name"]))
            self.assertEqual(n["target"], target)
            self.assertEqual(n["size"], os.stat(
                os.path.join(bin_dir, target)).st_size)
            if n["state"] == "foreign":
                self.assertIsNone(n["digest"])
            else:
                self.assertEqual(n["digest"], os.path.basename(target))
        by_name = {n["name"]: n for n in doc["names"]}
        self.assertEqual(by_name["old"]["digest"], old)
        self.assertEqual(by_name["old"]["indexDigest"], new)
        self.assertEqual(by_name["cur"]["indexDigest"], cur)
        self.assertIsNone(by_name["unl"]["indexDigest"])
        self.assertEqual([(u["digest"], u["path"], u["size"])
                          for u in doc["unreferenced"]],
                         [(spare, "sha256/%s/%s" % (spare[:2], spare), 5)])
        self.assertEqual([(t["path"], t["size"]) for t in doc["temporary"]],
                         [("tmp/x1", 7)])
        self.assertEqual(doc["unknown"], ["mine"])

        def size(rel):
            return os.path.getsize(os.path.join(self.cache, rel))
        contents = [p for p in files_below(self.cache)
                    if p.startswith("sha256/")]
        t = doc["totals"]
        self.assertEqual(t["names"], 7)
        self.assertEqual(t["contentFiles"], len(contents))
        self.assertEqual(t["contentBytes"], sum(size(p) for p in contents))
        self.assertEqual((t["unreferencedFiles"], t["unreferencedBytes"]),
                         (1, 5))
        self.assertEqual((t["temporaryFiles"], t["temporaryBytes"]), (1, 7))
        self.assertEqual(t["indexBytes"], size("index"))
        self.assertEqual(t["bytes"], t["contentBytes"] + 7 + size("index"))

        # The table for people: aligned columns, the tab escaped.
        r = self.tool("list")
        self.assertEqual(r.status, 0, r.stderr)
        digests = {n["name"]: n["digest"] for n in doc["names"]}
        want = [
            "NAME    STATE        SIZE  DIGEST",
            '"a\\tb"  current   4.0 KiB  ' + digests["a\tb"][:12],
            "brk     broken    4.0 KiB  %s  content not executable" % brk[:12],
            "cur     current   4.0 KiB  " + cur[:12],
            "ext     foreign       3 B  -             -> " + outside,
            "fresh   current   4.0 KiB  " + digests["fresh"][:12],
            "old     outdated  5.9 KiB  %s  index has %s" % (old[:12],
                                                          new[:12]),
            "unl     unlisted  4.0 KiB  " + digests["unl"][:12],
        ]
        lines = r.stdout.splitlines()
        self.assertEqual(lines[:3], ["Cache: " + self.cache, "Index: 5 tools",
                                     ""])
        self.assertEqual(lines[3:3 + len(want)], want)
        # Its age is a second or two on a slow or loaded machine.
        self.assertTrue(any(re.fullmatch(r"  7 B  [0-9]s  tmp/x1", line)
                            for line in lines), lines)

    def test_no_cache_and_cache_dir(self):
        for args in (["list"], ["update"], ["verify"], ["prune", "--all"]):
            with self.subTest(args=args):
                r = self.tool(*args)
                self.assertEqual((r.status, r.stdout, r.stderr), (
                    0, "", "lumbrel-cache: no cache at %s yet, nothing to "
                    "do\n" % self.cache))
        doc = self.list_json()
        self.assertEqual((doc["exists"], doc["names"]), (False, []))
        self.assertEqual(self.server.requests, [])
        self.assertFalse(os.path.exists(self.cache))
        # dir makes the directory, as the launcher would.
        r = self.tool("dir")
        self.assertEqual((r.status, r.stdout), (0, self.cache + "\n"))
        self.assertTrue(os.path.isdir(os.path.join(self.cache, "bin")))
        r = self.tool("dir", env={"XDG_CACHE_HOME": None})
        self.assertEqual(r.stdout, os.path.join(
            self.launcher.home, ".cache", "lumbrel") + "\n")

    def test_no_usable_directory(self):
        # "/" read-only and /tmp mounted without execution: no candidate.
        r = testlib.run_without_cache_dir([CACHE_TOOL, "dir"],
                                          self.launcher.env())
        if r is None:
            self.skipTest("no private mount namespace here")
        lines = r.stderr.decode().splitlines()
        self.assertEqual((r.returncode, r.stdout, lines[0]), (
            1, b"", "lumbrel-cache: no usable cache directory: the launcher "
            "would run tools from memory"))
        # Then why, for each candidate.
        self.assertEqual([line.split(": ")[1] for line in lines[1:]], [
            "  $XDG_CACHE_HOME/lumbrel", "  $HOME/.cache/lumbrel",
            "  $TMPDIR/lumbrel", "  /tmp/lumbrel", "  /.lumbrel"])
        self.assertTrue(all(re.search(r"(read-only|noexec|not set)", line)
                            for line in lines[1:]), lines)

    def test_usage(self):
        cases = [
            ([], 2, "lumbrel-cache: no command given\n"),
            (["frob"], 2, "lumbrel-cache: unknown command 'frob'\n"),
            (["list", "--repair"], 2,
             "lumbrel-cache: unknown option --repair\n"),
            # Named whole, as typed, though -n (--dry-run) is an option.
            (["prune", "-nuke"], 2, "lumbrel-cache: unknown option -nuke\n"),
            (["prune", "--older-than"], 2,
             "lumbrel-cache: option --older-than needs a value\n"),
            (["prune", "--older-than", "1w"], 2,
             "lumbrel-cache: invalid duration '1w' (use seconds, or a number "
             "with s, m, h or d)\n"),
            (["verify", "x"], 2,
             "lumbrel-cache: too many arguments for verify\n"),
            (["remove"], 2,
             "lumbrel-cache: too few arguments for remove\n"),
            (["--help"], 0, ""),
            (["-h"], 0, ""),
            (["prune", "--help"], 0, ""),
            (["help", "update"], 0, ""),
        ]
        for args, status, first_line in cases:
            with self.subTest(args=args):
                r = self.tool(*args)
                self.assertEqual(r.status, status, r.stderr)
                if status == 0:
                    self.assertTrue(r.stdout.startswith("Usage: lumbrel-cache"))
                    self.assertEqual(r.stderr, "")
                else:
                    self.assertEqual(r.stderr.splitlines()[0] + "\n",
                                     first_line)
                    self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()
