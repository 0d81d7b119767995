"""Versions and descriptions of tools: published with lumbrel-publish and
served by nginx, shown by lumbrel-cache (tools, outdated, update), and an
index whose versions and descriptions break their bounds still lists."""

import json
import os
import subprocess
import unittest

import testlib
from test_publish import CACHE_TOOL, ServedTree


def script(marker):
    return ("#!/bin/sh\necho %s\n" % marker).encode()


class PublishedVersionsTest(ServedTree):

    def cache_tool(self, cache, *args, status=0):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "HOME": self.work, "XDG_CACHE_HOME": cache,
               "LUMBREL_BIN_HOST": self.base, "SSL_CERT_FILE": self.ca}
        r = subprocess.run([CACHE_TOOL] + list(args), env=env,
                           capture_output=True, timeout=300,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, status,
                         "%r: %r %r" % (args, r.stdout, r.stderr))
        return r.stdout.decode()

    def listed(self):
        tools = json.loads(self.publish("list", "--json").stdout)["tools"]
        return {t["name"]: (t["version"], t["description"]) for t in tools}

    def test_versions_from_publish_to_update_and_outdated(self):
        jq1 = self.executable("jq1", script("jq1"))
        jq2 = self.executable("jq2", script("jq2"))
        jq3 = self.executable("jq3", script("jq3"))
        rg = self.executable("rg", script("rg"))
        self.publish("add", "jq", jq1, "--version", "1.7.0",
                     "--description", "JSON processor")
        self.publish("add", "rg", rg)
        self.publish("add", "old", rg, "--description", "going away")
        r = self.publish("list")
        self.assertRegex(r.stdout.decode(),
                         r"\n  jq   1\.7\.0  .* [0-9a-f]{64}  JSON processor\n"
                         r"  old  -      .* [0-9a-f]{64}  going away\n"
                         r"  rg   -      .* [0-9a-f]{64}\n$")
        # Each change of content without --version drops the version; the
        # description stays.
        self.publish("add", "jq", jq1)
        self.assertEqual(self.listed()["jq"], ("1.7.0", "JSON processor"))
        self.publish("add", "jq", jq2)
        self.assertEqual(self.listed()["jq"], (None, "JSON processor"))
        self.publish("add", "jq", jq1, "--version", "1.7.0")

        cache = os.path.join(self.work, "cache")
        os.mkdir(cache)
        for name in ("jq", "rg", "old"):
            self.assertEqual(self.launcher(name, cache=cache).returncode, 0)
        d1 = self.index_digest("jq")
        self.assertEqual(self.cache_tool(cache, "outdated"), "")
        self.assertEqual(self.cache_tool(cache, "tools"),
                         "jq   1.7.0  cached  JSON processor\n"
                         "old  -      cached  going away\n"
                         "rg   -      cached\n")

        self.publish("add", "jq", jq2, "--version", "1.7.1")
        rg_old = self.index_digest("rg")
        self.publish("add", "rg", jq3)
        d2, rg_new = self.index_digest("jq"), self.index_digest("rg")
        self.assertEqual(
            self.cache_tool(cache, "update", "jq", "rg"),
            "jq: 1.7.0 -> 1.7.1 (%s -> %s)\nrg: %s -> %s\n2 names updated\n"
            % (d1[:8], d2[:8], rg_old[:8], rg_new[:8]))
        self.assertEqual(self.launcher("jq", cache=cache).stdout, b"jq2\n")

        # Once a newer index is cached (a run of a tool the cache lacks
        # fetches it), outdated tells what update would bring.
        self.publish("add", "jq", jq3, "--version", "1.7.2")
        self.publish("remove", "old")
        self.publish("add", "fd", rg)
        self.assertEqual(self.launcher("fd", cache=cache).returncode, 0)
        d3 = self.index_digest("jq")
        self.assertEqual(self.cache_tool(cache, "outdated", status=1),
                         "jq: ? -> 1.7.2 (%s -> %s)\nold: withdrawn (%s)\n"
                         % (d2[:8], d3[:8], rg_old[:8]))
        self.assertEqual(self.cache_tool(cache, "tools"),
                         "fd   -      cached\n"
                         "jq   1.7.2  outdated   JSON processor\n"
                         "old  -      withdrawn\n"
                         "rg   -      cached\n")
        tools = json.loads(self.cache_tool(cache, "tools", "--json"))
        self.assertTrue(tools["index"])
        by_name = {t["name"]: t for t in tools["tools"]}
        self.assertEqual(by_name["jq"], {
            "name": "jq", "version": "1.7.2", "description": "JSON processor",
            "section": "", "boring": False, "digest": d3,
            "state": "outdated", "linkedDigest": d2})
        self.assertEqual(by_name["old"]["state"], "withdrawn")
        self.assertIsNone(by_name["old"]["digest"])
        self.assertEqual((by_name["fd"]["state"], by_name["fd"]["version"]),
                         ("cached", None))

    def test_publish_refuses_what_launchers_would_drop(self):
        tool = self.executable("t", script("t"))
        cases = [
            (["--version", "1 2"], 'invalid version "1 2" for tool "t": it '
             "contains a blank"),
            (["--version", "7" * 65], "it is longer than 64 bytes"),
            (["--version", "1\x1b[2J"], "it contains a control character"),
            (["--description", "two\nlines"], "it must be one line"),
            (["--description", "d" * 201], "it is longer than 200 bytes"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.publish("add", "t", tool, *args, status=1)
                self.assertIn(message, r.stderr.decode())
                self.assertFalse(os.path.exists(
                    os.path.join(self.pub, "linux-amd64", "-index")))
        manifest = os.path.join(self.work, "tools.manifest")
        with open(manifest, "w") as f:
            f.write("tool t t version=1.0 description=\"a tool\"\n"
                    "tool u t version=\"1 0\"\n")
        r = self.publish("apply", manifest, status=1)
        self.assertEqual(r.stderr.decode(), "lumbrel-publish: %s:2: invalid "
                         "version \"1 0\" for tool \"u\": it contains a "
                         "blank\n" % manifest)
        with open(manifest, "w") as f:
            f.write("tool t t version=1.0 description=\"a tool, \\\"new\\\"\"\n")
        self.publish("apply", manifest)
        self.assertEqual(self.listed(), {"t": ("1.0", 'a tool, "new"')})


class HostileIndexTest(testlib.ServerTestCase):
    """A server's index whose versions and descriptions break their bounds:
    the values are dropped, the tools stay, nothing of them reaches the
    terminal."""

    def cache_tool(self, *args):
        return self.launcher.cache_tool(args)

    def test_values_out_of_bounds_are_dropped(self):
        digest = self.dist.publish_tool("good", script("good"))
        bad = {
            "esc": {"Version": "1\x1b[2J", "Description": "clear\x1b[2J"},
            "long": {"Version": "9" * 65, "Description": "d" * 201},
            "lines": {"Version": "1\n2", "Description": "a\nb\u009b"},
            "typed": {"Version": 17, "Description": ["x"]},
        }
        for name, members in bad.items():
            self.dist.publish_tool(name, script(name))
            self.dist.programs[name].update(members)
        self.dist.programs["good"].update(
            {"Version": "2.0", "Description": "a good tool"})
        self.dist.publish_index()
        r = self.launcher.run(["good"])
        self.assertEqual((r.status, r.stdout), (0, b"good\n"))
        # Every tool of the index still runs.
        self.assertEqual(self.launcher.run(["esc"]).stdout, b"esc\n")

        r = self.cache_tool("tools")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout,
                         "esc    -    cached\n"
                         "good   2.0  cached  a good tool\n"
                         "lines  -\n"
                         "long   -\n"
                         "typed  -\n")
        tools = json.loads(self.cache_tool("tools", "--json").stdout)
        self.assertEqual(
            {t["name"]: (t["version"], t["description"])
             for t in tools["tools"]},
            {"esc": (None, None), "good": ("2.0", "a good tool"),
             "lines": (None, None), "long": (None, None),
             "typed": (None, None)})

        # The launcher's own listing keeps its format.
        r = self.launcher.run([], env={"LUMBREL_PRINT_LIST": "1"})
        self.assertEqual(r.stdout, b"Available tools:\n\n\x1b[34m:\x1b[0m\n"
                         b" esc good lines long typed\n")

        # A replaced tool whose new version is hostile: the line shows what
        # is known, and nothing of the control characters.
        new = self.dist.publish_tool("good", script("good2"))
        self.dist.programs["good"]["Version"] = "3\x1b]0;x\x07"
        self.dist.publish_index()
        r = self.cache_tool("update", "good")
        self.assertEqual((r.status, r.stdout),
                         (0, "good: 2.0 -> ? (%s -> %s)\n1 name updated\n"
                          % (digest[:8], new[:8])))

    def test_outdated_without_a_cached_index(self):
        os.makedirs(os.path.join(self.launcher.cache_dir, "bin"))
        r = self.cache_tool("outdated")
        self.assertEqual((r.status, r.stdout), (0, ""))
        self.assertIn("no cached index yet", r.stderr)
        r = self.cache_tool("tools", "--json")
        self.assertEqual(r.status, 0)
        self.assertFalse(json.loads(r.stdout)["index"])


if __name__ == "__main__":
    unittest.main()
