"""Settings files: /etc/lumbrel/settings (a directory of the test's own in
test builds), then the user's $XDG_CONFIG_HOME/lumbrel/settings (else
~/.config/lumbrel/settings), then the environment, later winning. A
malformed file or one that another user could write stops every program;
lumbrel-cache settings shows what is in effect and where it comes from. The
warm path honours LUMBREL_MAX_AGE from a file."""

import json
import os
import subprocess
import time
import unittest

import testlib
from testlib import INDEX_PATH

HOUR = 3600


class SettingsTest(testlib.ServerTestCase):
    def setUp(self):
        super().setUp()
        env = self.launcher.env()
        self.system_dir = env["LUMBREL_TEST_SYSTEM_SETTINGS_DIR"]
        self.user_dir = os.path.join(self.launcher.home, ".config", "lumbrel")
        # A second server, whose tool "t" says "other": which one a run
        # asked shows in what runs.
        self.other = testlib.TestServer(tls=True)
        self.addCleanup(self.other.stop)
        testlib.Distribution(self.other).publish_tool(
            "t", testlib.script_tool("other", env_names=()))

    def write(self, where, text, mode=0o644):
        """Writes `text` as the settings file of the directory `where`
        (made when missing); returns its path."""
        os.makedirs(where, mode=0o755, exist_ok=True)
        path = os.path.join(where, "settings")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def run_tool(self, name, env=None):
        # No server in the environment unless the test gives one; a run
        # that goes astray ends within seconds.
        extra = {"LUMBREL_BIN_HOST": None, "LUMBREL_TIMEOUT": "5s"}
        extra.update(env or {})
        r = self.launcher.run([name], env=extra, timeout=60)
        return r.status, testlib.parse_output(r.stdout)[2], r.stderr

    def settings(self, args=(), env=None):
        extra = {"LUMBREL_BIN_HOST": None}
        extra.update(env or {})
        return self.launcher.cache_tool(["settings"] + list(args), env=extra)

    # -----------------------------------------------------------------------

    def test_files_and_environment_in_their_order(self):
        self.dist.publish_tool("t", testlib.script_tool("v1", env_names=()))
        url, other = self.server.base_url, self.other.base_url
        cases = [
            # (system file, user file, environment, the tool that runs)
            ("LUMBREL_BIN_HOST = %s\n" % url, None, {}, "v1"),
            (None, "# mine\nLUMBREL_BIN_HOST=%s\r\n" % url, {}, "v1"),
            ("LUMBREL_BIN_HOST = %s\n" % other,
             "LUMBREL_BIN_HOST = %s\n" % url, {}, "v1"),
            ("LUMBREL_BIN_HOST = %s\n" % url,
             "LUMBREL_BIN_HOST = %s\n" % other, {}, "other"),
            (None, "LUMBREL_BIN_HOST = %s\n" % other,
             {"LUMBREL_BIN_HOST": url}, "v1"),
        ]
        for system, user, env, runs in cases:
            with self.subTest(system=system, user=user, env=env):
                for where, text in ((self.system_dir, system),
                                    (self.user_dir, user)):
                    path = os.path.join(where, "settings")
                    if text is None:
                        if os.path.exists(path):
                            os.unlink(path)
                    else:
                        self.write(where, text)
                subprocess.run(["rm", "-rf", self.launcher.cache_dir],
                               check=True)
                self.assertEqual(self.run_tool("t", env), (0, runs, b""))

    def test_xdg_config_home_comes_before_the_home(self):
        self.dist.publish_tool("t", testlib.script_tool("v1", env_names=()))
        other = self.other.base_url
        self.write(self.user_dir, "LUMBREL_BIN_HOST = %s\n" % other)
        xdg = os.path.join(self.launcher.tmp, "config")
        self.write(os.path.join(xdg, "lumbrel"),
                   "LUMBREL_BIN_HOST = %s\n" % self.server.base_url)
        self.assertEqual(self.run_tool("t", {"XDG_CONFIG_HOME": xdg}),
                         (0, "v1", b""))
        # An empty or a relative one counts as unset: the home's file.
        for unset in ("", "config"):
            subprocess.run(["rm", "-rf", self.launcher.cache_dir], check=True)
            self.assertEqual(self.run_tool("t", {"XDG_CONFIG_HOME": unset}),
                             (0, "other", b""))

    def test_malformed_file_stops_every_program(self):
        self.dist.publish_tool("t", testlib.script_tool("v1", env_names=()))
        # Linked first: the warm path too leaves a malformed file to the
        # full launcher, which reports it.
        self.assertEqual(
            self.run_tool("t", {"LUMBREL_BIN_HOST": self.server.base_url}),
            (0, "v1", b""))
        path = self.write(self.user_dir,
                          "LUMBREL_MAX_AGE = 1h\nLUMBREL_BIN_HOST\n")
        want = "%s:2: expected NAME = value" % path
        self.assertEqual(self.run_tool("t"),
                         (255, None,
                          ("lumbrel-trampoline: %s\n" % want).encode()))
        r = self.launcher.cache_tool(["list"])
        self.assertEqual((r.status, r.stdout, r.stderr),
                         (1, "", "lumbrel-cache: %s\n" % want))
        r = subprocess.run([testlib.PUBLISH_TOOL, "list"],
                           env=self.launcher.env(), capture_output=True,
                           text=True, timeout=60,
                           cwd=self.launcher.tmp)
        self.assertEqual((r.returncode, r.stderr),
                         (1, "lumbrel-publish: %s\n" % want))

    def test_file_another_user_could_write_is_refused(self):
        self.dist.publish_tool("t", testlib.script_tool("v1", env_names=()))
        self.assertEqual(
            self.run_tool("t", {"LUMBREL_BIN_HOST": self.server.base_url}),
            (0, "v1", b""))
        path = os.path.join(self.user_dir, "settings")
        cases = [
            (0o664, 0o755, None,
             "settings file %s refused: it is writable by its group (mode "
             "0664), so another user could change it; fix: chmod go-w %s"
             % (path, path)),
            (0o644, 0o757, None,
             "the directory of the settings file %s refused: it is writable "
             "by others (mode 0757), so another user could change it; fix: "
             "chmod go-w %s" % (self.user_dir, self.user_dir)),
        ]
        uid = os.geteuid()
        if uid == 0:
            cases.append(
                (0o644, 0o755, 65534,
                 "settings file %s refused: it belongs to user 65534, "
                 "neither to root nor to this user (0), so another user "
                 "could change it; fix: chown 0 %s (as root), or remove it"
                 % (path, path)))
        for mode, dir_mode, owner, want in cases:
            with self.subTest(mode=oct(mode), dir_mode=oct(dir_mode),
                              owner=owner):
                self.write(self.user_dir, "LUMBREL_MAX_AGE = 1h\n", mode)
                os.chmod(self.user_dir, dir_mode)
                if owner is not None:
                    os.chown(path, owner, -1)
                try:
                    self.assertEqual(
                        self.run_tool("t"),
                        (255, None,
                         ("lumbrel-trampoline: %s\n" % want).encode()))
                    r = self.settings()
                    self.assertEqual((r.status, r.stderr),
                                     (1, "lumbrel-cache: %s\n" % want))
                finally:
                    os.chmod(self.user_dir, 0o755)
                    os.unlink(path)

    def test_settings_shows_values_and_origins(self):
        system = self.write(self.system_dir,
                            "LUMBREL_TIMEOUT = 3m\n"
                            "LUMBREL_BIN_HOST = https://sys.example\n")
        user = self.write(self.user_dir,
                          "# the user's\n"
                          "LUMBREL_BIN_HOST = https://me:s3cret@h.example/p\n"
                          "LUMBREL_OFFLINE =\n"
                          "LUMBREL_FROBNICATE = 1\n"
                          "LUMBREL_PRINT_LIST = 1\n")
        r = self.settings(env={"LUMBREL_MAX_AGE": "2h"})
        self.assertEqual(r.status, 0, r.stderr)
        self.assertNotIn("s3cret", r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        for want in [
                "%s:2\tLUMBREL_BIN_HOST=https://***@h.example/p" % user,
                "%s:1\tLUMBREL_TIMEOUT=3m" % system,
                "environment\tLUMBREL_MAX_AGE=2h",
                "%s:3\tLUMBREL_OFFLINE=" % user,
                "built in\tLUMBREL_LOCK (unset)",
                "built in\tLUMBREL_PRINT_LIST (unset)"]:
            self.assertIn(want, lines)
        self.assertEqual(
            r.stderr,
            "lumbrel-cache: warning: %s:4: unknown setting LUMBREL_FROBNICATE "
            "(ignored)\n"
            "lumbrel-cache: warning: %s:5: LUMBREL_PRINT_LIST is not a "
            "setting for a file, only for the environment (ignored)\n"
            % (user, user))
        # Every setting of the table, once; none set: the built-in server.
        os.unlink(user)
        os.unlink(system)
        r = self.settings(["--json"])
        self.assertEqual((r.status, r.stderr), (0, ""))
        doc = json.loads(r.stdout)
        self.assertEqual(doc["LUMBREL_BIN_HOST"]["origin"], "built in")
        self.assertTrue(doc["LUMBREL_BIN_HOST"]["value"].startswith("http"))
        self.assertEqual(doc["LUMBREL_TIMEOUT"],
                         {"value": None, "origin": "built in", "file": True})
        self.assertFalse(doc["LUMBREL_PRINT_LIST"]["file"])

    def test_max_age_in_a_file_refreshes_an_old_index_on_a_warm_start(self):
        index_file = os.path.join(self.launcher.cache_dir, "index")
        url = {"LUMBREL_BIN_HOST": self.server.base_url}
        self.dist.publish_tool("t", testlib.script_tool("v1", env_names=()))
        self.assertEqual(self.run_tool("t", url), (0, "v1", b""))
        new = self.dist.publish_tool("t",
                                     testlib.script_tool("v2", env_names=()))
        t = time.time() - 2 * HOUR
        os.utime(index_file, (t, t))
        self.server.requests.clear()
        # A file that sets other things only, or an environment that
        # allows an older index: the linked name runs with no request.
        self.write(self.system_dir, "LUMBREL_TIMEOUT = 5s\n")
        self.write(self.user_dir, "LUMBREL_PROGRESS = 0\n")
        self.assertEqual(self.run_tool("t", url), (0, "v1", b""))
        self.write(self.system_dir, "LUMBREL_MAX_AGE = 1h\n")
        self.assertEqual(self.run_tool("t", dict(url, LUMBREL_MAX_AGE="3h")),
                         (0, "v1", b""))
        self.assertEqual(self.server.requests, [])
        # The machine's limit, then the user's over it.
        self.write(self.user_dir, "LUMBREL_MAX_AGE = 3h\n")
        self.assertEqual(self.run_tool("t", url), (0, "v1", b""))
        self.assertEqual(self.server.requests, [])
        os.unlink(os.path.join(self.user_dir, "settings"))
        self.assertEqual(self.run_tool("t", url), (0, "v2", b""))
        self.assertEqual(self.server.requests,
                         [("GET", INDEX_PATH),
                          ("GET", testlib.content_path(new))])

    def test_lock_settings_in_a_file_hold_on_a_warm_start(self):
        url = {"LUMBREL_BIN_HOST": self.server.base_url}
        self.dist.publish_tool("t", testlib.script_tool("v1", env_names=()))
        self.assertEqual(self.run_tool("t", url), (0, "v1", b""))
        lock = os.path.join(self.launcher.tmp, "empty.lock")
        with open(lock, "w") as f:
            f.write("# pins nothing\n")
        self.write(self.user_dir,
                   "LUMBREL_LOCK = %s\nLUMBREL_LOCKED = 1\n" % lock)
        # Linked, yet refused: the warm path too takes both from the file.
        self.assertEqual(
            self.run_tool("t", url),
            (255, None,
             ("lumbrel-trampoline: t is not pinned in %s\n" % lock).encode()))
        self.assertEqual(
            self.run_tool("t", dict(url, LUMBREL_LOCKED="0")), (0, "v1", b""))


if __name__ == "__main__":
    unittest.main()
