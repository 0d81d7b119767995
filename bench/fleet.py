"""Shared parts of the download benchmarks (bench/concurrent, bench/resume):
a plain HTTP test server on 127.0.0.1 that serves one large tool, counts the
body bytes it sends, honours Range with If-Range and may cut every response
short or stall the first; and fresh caches to run the launcher in."""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tests"))
import testlib  # noqa: E402
from testlib import Reply  # noqa: E402

MIB = 1024 * 1024
ETAG = '"bench"'


def large_tool(size):
    """The build's test tool padded to `size` bytes."""
    tool = testlib.test_tool_binary()
    return tool + os.urandom(size - len(tool))


class ToolServer:
    """Serves `content` as a published tool named "big" over plain HTTP.
    Every response body is cut after `cut` bytes when `cut` is set; the
    first one of all stalls after `stall` bytes when that is set."""

    def __init__(self, content, cut=None, stall=None):
        self.content = content
        self.cut = cut
        self.stall = stall
        self.sent = 0
        self.requests = 0
        self.server = testlib.TestServer(tls=False)
        self.dist = testlib.Distribution(self.server)
        digest = self.dist.publish_tool("big", content)
        self.path = testlib.content_path(digest)
        self.server.route(self.path, self._reply)

    def _reply(self, request):
        self.requests += 1
        headers = {"ETag": ETAG}
        start, status = 0, 200
        wanted = request.headers.get("Range")
        if wanted and request.headers.get("If-Range") == ETAG:
            start = int(re.fullmatch(r"bytes=(\d+)-", wanted).group(1))
            status = 206
            headers["Content-Range"] = "bytes %d-%d/%d" % (
                start, len(self.content) - 1, len(self.content))
        body = memoryview(self.content)[start:]
        if self.stall is not None:
            n, self.stall = self.stall, None
            self.sent += n
            return Reply(status, body, headers, stall_after=n)
        n = len(body) if self.cut is None else min(self.cut, len(body))
        self.sent += n
        return Reply(status, body, headers,
                     cut_after=None if n == len(body) else n)

    def reset(self):
        self.sent = 0
        self.requests = 0

    def stop(self):
        self.server.stop()


def start_launchers(base_url, cache_parent, n):
    """Starts `n` launchers of "big" on one fresh cache below
    `cache_parent`."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "HOME": cache_parent, "XDG_CACHE_HOME": cache_parent,
           "LUMBREL_BIN_HOST": base_url}
    return [subprocess.Popen(["lumbrel-trampoline", "big"],
                             executable=testlib.LAUNCHER, env=env,
                             stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL) for _ in range(n)]


def run_launchers(base_url, cache_parent, n):
    """Runs `n` launchers at once; returns the wall time until all ended.
    Fails when one of them does."""
    start = time.monotonic()
    procs = start_launchers(base_url, cache_parent, n)
    for p in procs:
        _, err = p.communicate()
        if p.returncode != 0:
            sys.exit("launcher failed (%d): %s" % (p.returncode,
                                                   err.decode().strip()))
    return time.monotonic() - start
