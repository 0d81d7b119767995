"""Validators that a request cannot carry back (an ETag or Last-Modified
with a control character) are never kept: not from a server that sends one,
for the index or for a cut download, and not from the cache of an older
version that kept one. The request then goes out plainly, and once the
server is honest again everything works as before."""

import os
import shutil
import unittest

import testlib
from testlib import INDEX_PATH, Reply

BAD_TAGS = ['"v\x01"', '"v\x1b[2J"', '"v\x7f"']
HONEST = '"v2"'


def header(headers, name):
    for k, v in headers.items():
        if k.lower() == name.lower():
            return v
    return None


class IndexValidatorTest(testlib.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.tool = testlib.test_tool_binary()
        self.dist.publish_tool("t", self.tool)
        self.index = self.dist.index_bytes()
        self.validator = os.path.join(self.launcher.cache_dir,
                                      "index.validator")

    def serve_index(self, etag):
        """The index with `etag`; 304 to a request that names it."""
        def answer(request):
            if header(request.headers, "If-None-Match") == etag:
                return Reply(304, b"", {"ETag": etag})
            return Reply(200, self.index, {"ETag": etag})
        self.server.route(INDEX_PATH, answer)

    def refresh(self):
        """A run for a name the cached index lacks, which asks for the
        index again; returns the If-None-Match it sent."""
        self.server.request_headers.clear()
        self.server.requests.clear()
        r = self.launcher.run(["other"])
        self.assertEqual((r.status, r.stderr),
                         (255, b"other: command not found\n"))
        self.assertEqual(self.server.requests, [("GET", INDEX_PATH)])
        return header(self.server.request_headers[0], "If-None-Match")

    def assert_honest_again(self):
        """The server turned honest: its validator is kept and used."""
        self.serve_index(HONEST)
        self.assertIsNone(self.refresh())
        self.assertEqual(self.refresh(), HONEST)

    def test_tag_from_the_server_is_not_kept(self):
        for bad in BAD_TAGS:
            with self.subTest(etag=bad):
                shutil.rmtree(self.launcher.cache_dir, ignore_errors=True)
                self.serve_index(bad)
                self.assertEqual(self.launcher.run(["t"]).status, 0)
                self.assertFalse(os.path.exists(self.validator))
                # Asked plainly, not failed at once for good.
                self.assertIsNone(self.refresh())
                self.assert_honest_again()

    def test_tag_kept_by_an_older_version_is_dropped(self):
        for bad in BAD_TAGS:
            with self.subTest(etag=bad):
                shutil.rmtree(self.launcher.cache_dir, ignore_errors=True)
                self.serve_index(HONEST)
                self.assertEqual(self.launcher.run(["t"]).status, 0)
                with open(self.validator, "rb") as f:
                    kept = f.read()
                self.assertIn(b"etag " + HONEST.encode() + b"\n", kept)
                with open(self.validator, "wb") as f:
                    f.write(kept.replace(HONEST.encode(), bad.encode()))
                self.serve_index(bad)
                self.assertIsNone(self.refresh())
                # Replaced by what the whole index came with: nothing.
                self.assertFalse(os.path.exists(self.validator))
                self.assert_honest_again()


class ResumeValidatorTest(testlib.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.tool = testlib.test_tool_binary()
        self.digest = self.dist.publish_tool("t", self.tool)
        self.path = testlib.content_path(self.digest)
        self.tmp = os.path.join(self.launcher.cache_dir, "tmp")

    def asked(self):
        """The Range and If-Range of each request for the content."""
        return [(header(h, "Range"), header(h, "If-Range"))
                for (_, p), h in zip(self.server.requests,
                                     self.server.request_headers)
                if p == self.path]

    def assert_ran(self, r):
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(testlib.parse_output(r.stdout)[0], ["t", "ran"])
        self.assertEqual(os.listdir(self.tmp), [])

    def test_cut_download_with_a_bad_validator_starts_over(self):
        half = len(self.tool) // 2
        date = "Tue, 15 Dec 2026 09:00:00 GMT"
        for field, bad in [("ETag", t) for t in BAD_TAGS] + [
                ("Last-Modified", date + "\x01")]:
            with self.subTest(field=field, value=bad):
                shutil.rmtree(self.launcher.cache_dir,
                                      ignore_errors=True)
                self.server.requests.clear()
                self.server.request_headers.clear()
                # Cut once with the bad value, then honest.
                self.server.route(
                    self.path,
                    Reply(200, self.tool, {field: bad}, cut_after=half),
                    Reply(200, self.tool, {"ETag": HONEST}))
                self.assert_ran(self.launcher.run(["t", "ran"]))
                self.assertEqual(self.asked(), [(None, None), (None, None)])

    def test_record_kept_by_an_older_version_is_dropped(self):
        half = len(self.tool) // 2
        for bad in BAD_TAGS:
            with self.subTest(etag=bad):
                shutil.rmtree(self.launcher.cache_dir,
                                      ignore_errors=True)
                self.assertEqual(self.launcher.run(["other"]).status, 255)
                # What an older version kept of a cut download.
                record = ("lumbrel partial 1\nsha256 %s\nlength %d\n"
                          "etag %s\n" % (self.digest, len(self.tool), bad))
                for name, data in ((".resume", record.encode()),
                                   (".partial", self.tool[:half])):
                    fd = os.open(os.path.join(self.tmp, self.digest + name),
                                 os.O_WRONLY | os.O_CREAT, 0o600)
                    os.write(fd, data)
                    os.close(fd)
                self.server.requests.clear()
                self.server.request_headers.clear()
                self.server.route(self.path,
                                  Reply(200, self.tool, {"ETag": HONEST}))
                self.assert_ran(self.launcher.run(["t", "ran"]))
                # Asked for everything, without the kept value.
                self.assertEqual(self.asked(), [(None, None)])


if __name__ == "__main__":
    unittest.main()
