"""The tool listing from end to end."""

import os
import unittest

import testlib
from testlib import Launcher, Reply, TestServer

BLUE, RESET = "\x1b[34m", "\x1b[0m"


class ListTest(unittest.TestCase):
    def test_cached_index_needs_no_server(self):
        index = testlib.index_document(
            {"zed": {"SHA256": "", "Section": "b"},
             "alpha": {"SHA256": "", "Section": "b"},
             "Beta": {"SHA256": "", "Section": "b"},
             "quiet": {"SHA256": "", "Section": "a", "Boring": True},
             "misc": {"SHA256": ""}},
            {"b": "Main tools", "a": "Hidden"})
        with Launcher("https://127.0.0.1:9") as l:
            os.makedirs(l.cache_dir)
            with open(os.path.join(l.cache_dir, "index"), "wb") as f:
                f.write(index)
            cases = [
                ({}, ":" + RESET + "\n misc\n" + BLUE + "Main tools:" +
                 RESET + "\n Beta alpha zed\n"),
                ({"COLUMNS": "11"}, ":" + RESET + "\n misc\n" + BLUE +
                 "Main tools:" + RESET + "\n Beta alpha\n zed\n"),
                ({"LUMBREL_PRINT_LIST_BORING": "y"}, ":" + RESET +
                 "\n misc\n" + BLUE + "Hidden:" + RESET + "\n quiet\n" +
                 BLUE + "Main tools:" + RESET + "\n Beta alpha zed\n"),
            ]
            for env, want in cases:
                with self.subTest(env=env):
                    env = dict(env, LUMBREL_PRINT_LIST="1")
                    r = l.run(["ignored", "args"], env=env)
                    self.assertEqual(r.status, 0, r.stderr)
                    self.assertEqual(r.stderr, b"")
                    self.assertEqual(r.stdout.decode(),
                                     "Available tools:\n\n" + BLUE + want)

    def test_no_color(self):
        index = testlib.index_document({"t": {"SHA256": "", "Section": "s"}},
                                       {"s": "Tools"})
        with Launcher("https://127.0.0.1:9") as l:
            os.makedirs(l.cache_dir)
            with open(os.path.join(l.cache_dir, "index"), "wb") as f:
                f.write(index)
            cases = [("1", "Tools:\n t\n"),
                     ("", BLUE + "Tools:" + RESET + "\n t\n")]
            for value, want in cases:
                with self.subTest(NO_COLOR=value):
                    r = l.run([], env={"LUMBREL_PRINT_LIST": "1",
                                       "NO_COLOR": value})
                    self.assertEqual((r.status, r.stderr), (0, b""))
                    self.assertEqual(r.stdout.decode(),
                                     "Available tools:\n\n" + want)

    def test_hostile_index_is_printed_escaped(self):
        """Names and titles that would move the cursor, clear the screen or
        retitle the terminal are printed as quoted literals, and wrap by
        their printed width."""
        index = testlib.index_document(
            {"\x1b[2J": {"SHA256": "", "Section": "s"},
             "bel\x07": {"SHA256": "", "Section": "s"},
             "cr\rX": {"SHA256": "", "Section": "s"},
             "ok": {"SHA256": "", "Section": "s"},
             "\u009b31m": {"SHA256": "", "Section": "t"}},
            {"s": "\x1b]0;pwned\x07Tools", "t": "T\r"})
        with Launcher("https://127.0.0.1:9") as l:
            os.makedirs(l.cache_dir)
            with open(os.path.join(l.cache_dir, "index"), "wb") as f:
                f.write(index)
            r = l.run([], env={"LUMBREL_PRINT_LIST": "1", "COLUMNS": "20"})
            self.assertEqual(r.status, 0, r.stderr)
            self.assertEqual(r.stderr, b"")
            out = r.stdout.decode()
            self.assertEqual(out, "".join([
                "Available tools:\n\n",
                BLUE, r'"\x1b]0;pwned\aTools":', RESET, "\n",
                r' "\x1b[2J" "bel\a"', "\n", r' "cr\rX" ok', "\n",
                BLUE, r'"T\r":', RESET, "\n", r' "\u009b31m"', "\n"]))
            # The colour codes are the only control characters left.
            rest = out.replace(BLUE, "").replace(RESET, "")
            self.assertEqual([c for c in rest if ord(c) < 0x20 and c != "\n"
                              or 0x7f <= ord(c) < 0xa0], [])

    def test_download_when_none_cached_and_failure(self):
        with TestServer(tls=True) as server, Launcher(server.base_url) as l:
            dist = testlib.Distribution(server)
            dist.publish_index(Reply(404))
            r = l.run([], env={"LUMBREL_PRINT_LIST": "1"})
            self.assertEqual((r.status, r.stdout, r.stderr), (1, b"", (
                b"unable to download current index of programs, "
                b"bailing out\n")))
            dist.publish_tool("t", b"x", section="s")
            r = l.run([], env={"LUMBREL_PRINT_LIST": "1"})
            self.assertEqual(r.status, 0, r.stderr)
            self.assertEqual(r.stdout.decode(), "Available tools:\n\n" +
                             BLUE + ":" + RESET + "\n t\n")
            self.assertEqual(server.count(testlib.INDEX_PATH), 2)
            # The downloaded index is the cached one now.
            server.stop()
            r = l.run([], env={"LUMBREL_PRINT_LIST": "1"})
            self.assertEqual(r.status, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
