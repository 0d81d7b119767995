"""Many launchers sharing one cache directory at once, without locks: every
one runs its tool, and the cache ends up whole. Cache maintenance (update
and prune at any age) in loops beside launchers in loops, against nginx
publishing new versions: no run fails."""

import collections
import concurrent.futures
import json
import os
import subprocess
import tempfile
import threading
import time
import unittest

import testlib
import test_publish as served
from testlib import Distribution, Launcher, TestServer

LAUNCHERS = 32
ROUNDS = int(os.environ.get(
    "LUMBREL_STRESS_ROUNDS",
    "5" if os.environ.get("LUMBREL_SANITIZED") == "1" else "20"))


class StressTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = TestServer(tls=True)
        cls.dist = Distribution(cls.server)
        base = testlib.test_tool_binary()
        # Eight tools with distinct contents (an ELF runs with bytes appended).
        cls.tools = {}
        for i in range(8):
            name = "tool%d" % i
            cls.tools[name] = cls.dist.publish_tool(
                name, base + b"\0" * (i + 1) + os.urandom(1 << 16))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def start(self, launcher, name):
        return subprocess.Popen(
            ["lumbrel-trampoline", name, "x"], executable=testlib.LAUNCHER,
            env=launcher.env(), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def check_cache(self, cache, index_required=True):
        names = os.listdir(os.path.join(cache, "bin"))
        for name in names:
            self.assertTrue(os.access(os.path.join(cache, "bin", name),
                                      os.X_OK), name)
        contents = []
        for fan in os.listdir(os.path.join(cache, "sha256")):
            for digest in os.listdir(os.path.join(cache, "sha256", fan)):
                path = os.path.join(cache, "sha256", fan, digest)
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o755)
                with open(path, "rb") as f:
                    self.assertEqual(testlib.sha256_hex(f.read()), digest)
                contents.append(digest)
        self.assertEqual(len(contents), len(set(contents)))
        self.assertEqual(os.listdir(os.path.join(cache, "tmp")), [])
        entries = set(os.listdir(cache))
        # Nothing but these: no temporary file is left beside the index.
        self.assertEqual(entries - {"index"}, {"bin", "sha256", "tmp"})
        if index_required or "index" in entries:
            with open(os.path.join(cache, "index"), "rb") as f:
                self.assertIn("Programs", json.load(f))
        return set(names), set(contents)

    def round(self, names, replace_index=False):
        with Launcher(self.server.base_url) as l:
            procs = []
            for i in range(LAUNCHERS):
                if replace_index and i % 4 == 0:
                    # Runs that see no cached index download it again and
                    # replace the index file while others read it.
                    try:
                        os.unlink(os.path.join(l.cache_dir, "index"))
                    except FileNotFoundError:
                        pass
                procs.append((names[i % len(names)],
                              self.start(l, names[i % len(names)])))
            for name, p in procs:
                out, err = p.communicate(timeout=300)
                self.assertEqual(p.returncode, 0, err)
                self.assertEqual(testlib.parse_output(out)[0], [name, "x"])
            # The test itself removes the index; a launcher that finds its
            # name linked already needs none and does not bring it back.
            got_names, got_contents = self.check_cache(
                l.cache_dir, index_required=not replace_index)
            self.assertEqual(got_names, set(names))
            self.assertEqual(got_contents, {self.tools[n] for n in names})

    def test_same_tool(self):
        for _ in range(ROUNDS):
            self.round(["tool0"])

    def test_eight_tools(self):
        for _ in range(ROUNDS):
            self.round(sorted(self.tools))

    def test_index_replaced_meanwhile(self):
        for _ in range(max(1, ROUNDS // 2)):
            self.round(sorted(self.tools), replace_index=True)


# How long the maintenance stress runs, in seconds.
MAINTENANCE_SECONDS = float(os.environ.get(
    "LUMBREL_STRESS_SECONDS",
    "8" if os.environ.get("LUMBREL_SANITIZED") == "1" else "20"))


class MaintenanceStressTest(served.ServedTree):
    """nginx publishes a new version of a tool every 0.7 s while four
    launchers run it in loops and lumbrel-cache update and
    lumbrel-cache prune --older-than 0s run in loops on the same cache."""

    def test_runs_survive_update_and_prune(self):
        self.publish("section", "demo", "Demo")
        with open(served.TOOL, "rb") as f:
            tool = f.read()
        versions = [0]

        def publish_next():
            versions[0] += 1
            path = self.executable("t-v%d" % versions[0], tool + b"\0v%d" %
                                   versions[0] + os.urandom(1 << 16))
            self.publish("add", "t", path, "--section", "demo")
            os.unlink(path)

        publish_next()
        cache = tempfile.mkdtemp(dir=self.work)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "HOME": self.work, "XDG_CACHE_HOME": cache,
               "LUMBREL_BIN_HOST": self.base, "SSL_CERT_FILE": self.ca}
        stop = threading.Event()
        failures = collections.Counter()
        runs = collections.Counter()
        guard = threading.Lock()

        def loop(kind, args):
            while not stop.is_set():
                r = subprocess.run(args, env=env, capture_output=True,
                                   stdin=subprocess.DEVNULL, timeout=120)
                ok = r.returncode == 0 and (
                    kind != "launch" or b"argv=x\n" in r.stdout)
                with guard:
                    runs[kind] += 1
                    if not ok:
                        failures[(kind, r.stderr.decode(
                            errors="replace").strip())] += 1

        loops = [("launch", [served.LAUNCHER, "t", "x"])] * 4 + [
            ("update", [served.CACHE_TOOL, "update"]),
            ("prune", [served.CACHE_TOOL, "prune", "--older-than", "0s"])]
        threads = [threading.Thread(target=loop, args=a) for a in loops]
        for t in threads:
            t.start()
        try:
            deadline = time.monotonic() + MAINTENANCE_SECONDS
            while not stop.wait(0.7) and time.monotonic() < deadline:
                publish_next()
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(dict(failures), {}, dict(runs))
        for kind in ("launch", "update", "prune"):
            self.assertGreater(runs[kind], 0, kind)
        r = subprocess.run([served.CACHE_TOOL, "verify"], env=env,
                           capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
