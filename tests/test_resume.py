"""Content transfers that are cut off continue where they stopped when the
server can tell that it still has the same bytes, and start over when it
cannot."""

import os
import re
import unittest

import testlib
from testlib import Reply

MIB = 1024 * 1024
ETAG = '"v1"'
DATE = "Tue, 15 Dec 2026 09:00:00 GMT"


def large_tool(size=6 * MIB):
    """The test tool, padded to `size` bytes."""
    tool = testlib.test_tool_binary()
    return tool + os.urandom(size - len(tool))


class CuttingServer:
    """Replies for one content path: every response body is cut after `cut`
    bytes (None: never) for the first `cuts` responses. `validators` gives
    the validator headers per request number; `ranges` says how a Range
    request is answered: "honour" (206 when If-Range matches the current
    validators, else 200), "ignore" (always 200), "refuse" (416), or
    "always" (206 whatever If-Range says). Counts the body bytes sent and
    keeps the Range and If-Range of each request."""

    def __init__(self, content, cut, cuts, validators, ranges):
        self.content = content
        self.cut = cut
        self.cuts = cuts
        self.validators = validators
        self.ranges = ranges
        self.sent = 0
        self.asked = []

    def __call__(self, request):
        n = len(self.asked)
        headers = dict(self.validators(n))
        wanted = request.headers.get("Range")
        condition = request.headers.get("If-Range")
        self.asked.append((wanted, condition))
        start = 0
        status = 200
        if wanted is not None:
            if self.ranges == "refuse":
                return Reply(416, b"")
            current = headers.get("ETag", headers.get("Last-Modified"))
            if self.ranges == "always" or (self.ranges == "honour" and
                                           condition == current):
                start = int(re.fullmatch(r"bytes=(\d+)-", wanted).group(1))
                status = 206
                headers["Content-Range"] = "bytes %d-%d/%d" % (
                    start, len(self.content) - 1, len(self.content))
        body = self.content[start:]
        cut = self.cut if n < self.cuts else None
        self.sent += len(body) if cut is None else min(cut, len(body))
        return Reply(status, body, headers, cut_after=cut)


class ResumeTest(testlib.ServerTestCase):
    def test_cut_transfers(self):
        tool = large_tool()
        size = len(tool)
        etag = lambda n: {"ETag": ETAG}
        cases = [
            # (what, cut, cuts, validators, ranges, Range of each request,
            #  body bytes sent)
            ("etag", 2 * MIB, 10, etag, "honour",
             [None, "bytes=2097152-", "bytes=4194304-"], size),
            ("last-modified", 2 * MIB, 10, lambda n: {"Last-Modified": DATE},
             "honour", [None, "bytes=2097152-", "bytes=4194304-"], size),
            ("weak etag and no date", 2 * MIB, 1, lambda n: {"ETag": 'W/"w"'},
             "honour", [None, None], 2 * MIB + size),
            ("no validators", 2 * MIB, 1, lambda n: {}, "honour",
             [None, None], 2 * MIB + size),
            ("range ignored", 2 * MIB, 1, etag, "ignore",
             [None, "bytes=2097152-"], 2 * MIB + size),
            ("range refused", 2 * MIB, 1, etag, "refuse",
             [None, "bytes=2097152-", None], 2 * MIB + size),
            ("etag changed", 2 * MIB, 1,
             lambda n: {"ETag": ETAG if n == 0 else '"v2"'}, "honour",
             [None, "bytes=2097152-"], 2 * MIB + size),
            ("etag changed, range sent anyway", 2 * MIB, 1,
             lambda n: {"ETag": ETAG if n == 0 else '"v2"'}, "always",
             [None, "bytes=2097152-", None], 2 * MIB + (size - 2 * MIB) + size),
        ]
        for what, cut, cuts, validators, ranges, asked, sent in cases:
            with self.subTest(what), \
                    testlib.Launcher(self.server.base_url) as l:
                digest = self.dist.publish_tool("t", tool)
                server = CuttingServer(tool, cut, cuts, validators, ranges)
                self.server.route(testlib.content_path(digest), server)
                r = l.run(["t", "ran"])
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(testlib.parse_output(r.stdout)[0], ["t", "ran"])
                self.assertEqual([a[0] for a in server.asked], asked)
                for wanted, condition in server.asked:
                    if wanted is not None:
                        self.assertIn(condition, (ETAG, DATE))
                self.assertEqual(server.sent, sent)
                self.assertEqual(os.listdir(os.path.join(l.cache_dir, "tmp")),
                                 [])

    def test_failed_resumed_download_leaves_nothing(self):
        tool = large_tool(3 * MIB)
        digest = self.dist.publish_tool("t", tool)
        # The continuation is of other bytes under the same tag: the digest
        # check at the end decides, and nothing is filed.
        other = tool[:MIB] + os.urandom(len(tool) - MIB)
        replies = [Reply(200, tool, {"ETag": ETAG}, cut_after=MIB),
                   Reply(206, other[MIB:],
                         {"ETag": ETAG,
                          "Content-Range": "bytes %d-%d/%d" % (
                              MIB, len(tool) - 1, len(tool))})]
        self.server.route(testlib.content_path(digest), *replies)
        r = self.launcher.run(["t"])
        self.assertEqual(r.status, 255)
        self.assertIn(b"digest mismatch", r.stderr)
        cache = self.launcher.cache_dir
        self.assertEqual(os.listdir(os.path.join(cache, "tmp")), [])
        self.assertFalse(os.path.exists(os.path.join(cache, "bin", "t")))


if __name__ == "__main__":
    unittest.main()
