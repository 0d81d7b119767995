"""Tools by their own names: links made by `lumbrel-cache shims` lead to the
launcher, which runs the tool of the link's name with all of its arguments,
from bash through PATH, cold and warm."""

import os
import shutil
import subprocess
import unittest

import testlib



def mark(directory):
    """Marks `directory` as one of shims, as lumbrel-cache shims does."""
    open(os.path.join(directory, ".lumbrel-shims"), "w").close()


class ShimTest(testlib.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.shims = os.path.join(self.launcher.tmp, "shims")

    def cache_tool(self, *args):
        return self.launcher.cache_tool(args)

    def bash(self, script, env=None):
        """Runs `script` in bash with the shim directory first in PATH."""
        extra = {"PATH": self.shims + ":" + os.environ.get("PATH", "/bin")}
        extra.update(env or {})
        r = subprocess.run(["bash", "-c", script], env=self.launcher.env(extra),
                           capture_output=True, timeout=120,
                           stdin=subprocess.DEVNULL)
        return testlib.RunResult(r.returncode, r.stdout, r.stderr)

    def test_tools_run_by_their_names_cold_and_warm(self):
        self.dist.publish_tool("jq", testlib.test_tool_binary())
        self.dist.publish_tool("rg", testlib.script_tool("rg"))
        r = self.cache_tool("shims", self.shims, "jq", "rg")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout, "jq: made\nrg: made\n")
        launcher = os.path.realpath(testlib.LAUNCHER)
        for name in ("jq", "rg"):
            self.assertEqual(os.readlink(os.path.join(self.shims, name)),
                             launcher)
        # Cold (fetched first), then warm: the same arguments each time,
        # options of the launcher's own included, and the tool's own name
        # first even when the shim is run by its path. Listing mode is the
        # launcher's, never a shim's.
        for run in ("cold", "warm", "warm"):
            r = self.bash(
                'jq --version "a b" && "%s"/jq -h && rg --help' % self.shims,
                env={"LUMBREL_PRINT_LIST": "1"})
            self.assertEqual(r.status, 0, r.stderr)
            argv = [line for line in r.stdout.decode().splitlines()
                    if line.startswith(("argv=", "tool="))]
            self.assertEqual(argv, ["argv=jq", "argv=--version", "argv=a b",
                                    "argv=jq", "argv=-h",
                                    "tool=rg", "argv=--help"], run)
        self.assertTrue(os.path.islink(
            os.path.join(self.launcher.cache_dir, "bin", "jq")))

    def test_the_executed_link_names_the_tool_never_argv0(self):
        """The launcher's own file run under any program name is the
        launcher (argv[0] is only counted), and so is a renamed copy of it;
        a symbolic link named after a tool runs that tool when it lies in a
        directory marked as one of shims, and is the launcher elsewhere.
        Cold and warm."""
        for name in ("jq", "rg"):
            self.dist.publish_tool(name, testlib.script_tool(name))
        os.makedirs(self.shims)
        mark(self.shims)
        jq = os.path.join(self.shims, "jq")
        os.symlink(testlib.LAUNCHER, jq)
        unmarked = os.path.join(self.launcher.tmp, "plain", "jq")
        os.makedirs(os.path.dirname(unmarked))
        os.symlink(testlib.LAUNCHER, unmarked)
        copy = os.path.join(self.launcher.tmp, "lt")
        shutil.copy(testlib.LAUNCHER, copy)
        launcher_runs_rg = ["tool=rg", "argv=1"]
        cases = [
            # (the file executed, argv[0], what runs)
            (testlib.LAUNCHER, "jq", launcher_runs_rg),
            (testlib.LAUNCHER, jq, launcher_runs_rg),
            (testlib.LAUNCHER, "x", launcher_runs_rg),
            (copy, "jq", launcher_runs_rg),
            (unmarked, "jq", launcher_runs_rg),
            (jq, "x", ["tool=jq", "argv=rg", "argv=1"]),
            (jq, "lumbrel-trampoline", ["tool=jq", "argv=rg", "argv=1"]),
        ]
        for run in ("cold", "warm"):
            for path, argv0, want in cases:
                with self.subTest(run=run, path=path, argv0=argv0):
                    if run == "cold":
                        shutil.rmtree(self.launcher.cache_dir,
                                      ignore_errors=True)
                    r = subprocess.run([argv0, "rg", "1"], executable=path,
                                       env=self.launcher.env(),
                                       capture_output=True, timeout=120,
                                       stdin=subprocess.DEVNULL)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout.decode().splitlines(), want)

    def test_link_chain_and_launcher_names(self):
        self.dist.publish_tool("jq", testlib.script_tool("jq"))
        os.makedirs(self.shims)
        mark(self.shims)
        other = os.path.join(self.launcher.tmp, "other")
        os.makedirs(other)
        # shim -> a link of the user's -> the launcher; and the launcher
        # under a variant of its own name, which stays the launcher.
        os.symlink(testlib.LAUNCHER, os.path.join(other, "lt"))
        os.symlink(os.path.join(other, "lt"), os.path.join(self.shims, "jq"))
        os.symlink(testlib.LAUNCHER,
                   os.path.join(self.shims, "lumbrel-trampoline-old"))
        r = self.bash("jq x && lumbrel-trampoline-old jq y")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout.decode().splitlines(),
                         ["tool=jq", "argv=x", "tool=jq", "argv=y"])
        # A link that already leads to the launcher is left as it is.
        r = self.cache_tool("shims", self.shims, "jq")
        self.assertEqual((r.status, r.stdout), (0, ""), r.stderr)
        self.assertEqual(os.readlink(os.path.join(self.shims, "jq")),
                         os.path.join(other, "lt"))

    def test_every_tool_of_the_index_and_other_files_left_alone(self):
        for name in ("jq", "rg", "fd", "bat"):
            self.dist.publish_tool(name, testlib.script_tool(name))
        self.dist.publish_tool("lumbrel-trampoline", testlib.script_tool("x"))
        r = self.cache_tool("shims", self.shims)
        self.assertEqual(r.status, 1)
        self.assertIn("no cached index", r.stderr)
        self.assertEqual(self.launcher.run(["jq"]).status, 0)

        os.makedirs(self.shims, exist_ok=True)
        # A shim of a launcher that was moved (dangling), a file and a link
        # of the user's.
        os.symlink("/opt/gone/lumbrel-trampoline",
                   os.path.join(self.shims, "rg"))
        with open(os.path.join(self.shims, "fd"), "w") as f:
            f.write("mine\n")
        os.symlink("/bin/true", os.path.join(self.shims, "bat"))
        r = self.cache_tool("shims", self.shims)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stdout.splitlines(), [
            "jq: made",
            "rg: replaced the shim that led to /opt/gone/lumbrel-trampoline"])
        self.assertIn("bat: left alone", r.stderr)
        self.assertIn("fd: left alone", r.stderr)
        self.assertIn('lumbrel-trampoline: no shim', r.stderr)
        self.assertEqual(os.readlink(os.path.join(self.shims, "bat")),
                         "/bin/true")
        with open(os.path.join(self.shims, "fd")) as f:
            self.assertEqual(f.read(), "mine\n")
        self.assertEqual(sorted(os.listdir(self.shims)),
                         [".lumbrel-shims", "bat", "fd", "jq", "rg"])
        r = self.bash("rg 1")
        self.assertEqual(r.stdout.decode().splitlines(), ["tool=rg", "argv=1"])

    def test_no_shims_in_the_cache(self):
        self.dist.publish_tool("jq", testlib.script_tool("jq"))
        self.assertEqual(self.launcher.run(["jq"]).status, 0)
        bin_dir = os.path.join(self.launcher.cache_dir, "bin")
        r = self.cache_tool("shims", bin_dir, "jq")
        self.assertEqual(r.status, 1)
        self.assertIn("lies in the cache directory", r.stderr)
        self.assertFalse(os.path.samefile(os.path.join(bin_dir, "jq"),
                                          testlib.LAUNCHER))

    def test_launcher_published_as_the_tool_does_not_run_itself(self):
        with open(testlib.LAUNCHER, "rb") as f:
            self.dist.publish_tool("jq", f.read())
        self.assertEqual(self.cache_tool("shims", self.shims, "jq").status, 0)
        # Executed by the launcher, the copy is run by a descriptor's path,
        # no link: it is the launcher, which takes "x" for the tool.
        for run in ("cold", "warm"):
            r = self.bash("jq x")
            self.assertEqual((r.status, r.stderr),
                             (255, b"x: command not found\n"), run)
        # The cache's own link of the tool is named after it, but lies in no
        # directory of shims: run directly, the copy is the launcher too.
        r = self.bash(os.path.join(self.launcher.cache_dir, "bin", "jq") +
                      " x")
        self.assertEqual((r.status, r.stderr),
                         (255, b"x: command not found\n"))


if __name__ == "__main__":
    unittest.main()
