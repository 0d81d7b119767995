"""The status line on a terminal: the launcher and lumbrel-cache under a
pseudo-terminal, against local servers that trickle bodies or fail first;
and without a terminal, output unchanged byte for byte."""

import base64
import fcntl
import gzip
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time
import tty
import unittest

import testlib
from testlib import Distribution, Launcher, Reply, TestServer

CACHE_TOOL = os.path.realpath(os.path.join(testlib.BUILD_DIR, "lumbrel-cache"))

# A status line is "\r", the text, then erase to the end of the line.
STATUS = re.compile(rb"\r([^\r\n\x1b]*)\x1b\[K")
CSI = re.compile(r"\x1b\[([0-9;]*)([A-Za-z])")


def screen(data, width):
    """The lines a terminal `width` columns wide shows after `data` (the
    output of a terminal in raw mode, so "\\n" also returns the carriage),
    without trailing blanks and trailing empty lines."""
    text = data.decode("utf-8", "replace")
    lines, row, col = [[]], 0, 0
    i = 0
    while i < len(text):
        m = CSI.match(text, i)
        if m:
            if m.group(2) == "K":
                del lines[row][col:]
            i = m.end()
            continue
        c = text[i]
        i += 1
        if c == "\r":
            col = 0
        elif c == "\n":
            row, col = row + 1, 0
            if row == len(lines):
                lines.append([])
        else:
            if col >= width:  # wraps
                row, col = row + 1, 0
                if row == len(lines):
                    lines.append([])
            line = lines[row]
            line.extend(" " * (col + 1 - len(line)))
            line[col] = c
            col += 1
    out = ["".join(line).rstrip() for line in lines]
    while out and not out[-1]:
        out.pop()
    return out


def run_on_terminal(argv, executable, env, width=None, stdout_too=False,
                    timeout=120, on_output=None):
    """Runs `argv` with standard error (and with `stdout_too` standard
    output) on a new pseudo-terminal in raw mode, `width` columns wide when
    given (else the terminal gives no size); `on_output(process, bytes the
    terminal received so far)` is called after each piece that arrives.
    Returns (status, bytes the terminal received, standard output when it
    went to a pipe)."""
    master, slave = pty.openpty()
    try:
        tty.setraw(slave)
        if width:
            fcntl.ioctl(slave, termios.TIOCSWINSZ,
                        struct.pack("HHHH", 24, width, 0, 0))
        p = subprocess.Popen(argv, executable=executable, env=env,
                             stdin=subprocess.DEVNULL, stderr=slave,
                             stdout=slave if stdout_too else subprocess.PIPE)
    finally:
        os.close(slave)
    out_fd = p.stdout.fileno() if p.stdout is not None else None
    got = {master: b""}
    if out_fd is not None:
        got[out_fd] = b""
    open_fds = set(got)
    deadline = time.monotonic() + timeout
    try:
        while open_fds:
            left = deadline - time.monotonic()
            if left <= 0:
                p.kill()
                raise AssertionError("no end of output within %ds" % timeout)
            ready, _, _ = select.select(list(open_fds), [], [], left)
            for fd in ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:  # EIO: every writer of the terminal is gone
                    chunk = b""
                if chunk:
                    got[fd] += chunk
                    if on_output is not None and fd == master:
                        on_output(p, got[master])
                else:
                    open_fds.discard(fd)
        status = p.wait(timeout)
    finally:
        os.close(master)
        if p.stdout is not None:
            p.stdout.close()
    return status, got[master], got.get(out_fd)


def status_lines(raw):
    """The texts of the status lines drawn in `raw`."""
    return [m.group(1).decode() for m in STATUS.finditer(raw)]


def script(size=None):
    """A script tool that prints "tool=t" and its arguments, padded with a
    comment to `size` bytes when given."""
    body = testlib.script_tool("t", env_names=())
    if size:
        body += b"#" * (size - len(body) - 1) + b"\n"
    return body


class ProgressTest(unittest.TestCase):
    def setUp(self):
        self.server = TestServer(tls=True)
        self.addCleanup(self.server.stop)
        self.dist = Distribution(self.server)

    def launcher(self):
        l = Launcher(self.server.base_url)
        self.addCleanup(l.cleanup)
        return l

    def on_terminal(self, l, args, env=None, **kw):
        """Runs the launcher of `l` on a terminal with TERM=xterm."""
        env = l.env(dict({"TERM": "xterm"}, **(env or {})))
        return run_on_terminal(["lumbrel-trampoline"] + list(args),
                               testlib.LAUNCHER, env, **kw)

    def trickle_tool(self, name="t"):
        """Publishes a 512 KiB tool whose body takes about 0.8 s."""
        tool = script(512 * 1024)
        digest = self.dist.publish_tool(name, tool)
        self.server.route(testlib.content_path(digest),
                          Reply(200, tool, trickle=(32 * 1024, 0.05)))
        return digest

    def assert_download_status(self, raw, label, total, width):
        """Every status line fits the width; some show the download of
        `label` with its total and a bar (the rate once it has been measured
        over some time: a loaded machine may draw the first line before)."""
        lines = status_lines(raw)
        for s in lines:
            self.assertLessEqual(len(s), width - 1)
        shown = [s for s in lines if s.startswith(label + "  ")]
        self.assertTrue(shown, raw)
        for s in shown:
            self.assertRegex(s, r" / %s  (.*/s  )?\[=*>? *\] +\d+%%$"
                             % re.escape(total))

    # -----------------------------------------------------------------------

    def test_download_shows_status_then_only_the_tool(self):
        self.trickle_tool()
        cases = [
            # (what, window width, COLUMNS, tool output on the terminal)
            ("window size, tool on the terminal", 100, None, True),
            ("COLUMNS, tool output to a pipe", None, "60", False),
        ]
        for what, window, columns, stdout_too in cases:
            with self.subTest(what):
                l = self.launcher()
                width = window or int(columns)
                status, raw, out = self.on_terminal(
                    l, ["t", "a b"], env={"COLUMNS": columns}, width=window,
                    stdout_too=stdout_too)
                self.assertEqual(status, 0, raw)
                self.assert_download_status(raw, "t", "512 KiB", width)
                shown = screen(raw, width)
                if stdout_too:
                    self.assertEqual(shown, ["tool=t", "argv=a b"])
                else:
                    self.assertEqual(shown, [])
                    self.assertEqual(out, b"tool=t\nargv=a b\n")

    def test_compressed_body_shows_progress_on_the_wire(self):
        # Text that compresses somewhat: the bar counts the bytes sent.
        tool = script() + b"#" + base64.b64encode(os.urandom(384 * 1024)) + \
            b"\n"
        packed = gzip.compress(tool, 9)
        digest = self.dist.publish_tool("t", tool)
        self.server.route(testlib.content_path(digest),
                          Reply(200, packed, {"Content-Encoding": "gzip"},
                                trickle=(32 * 1024, 0.05)))
        status, raw, _ = self.on_terminal(self.launcher(), ["t"], width=100,
                                          stdout_too=True)
        self.assertEqual(status, 0, raw)
        total = "%.0f KiB" % (len(packed) / 1024)
        self.assertNotEqual(total, "%.0f KiB" % (len(tool) / 1024))
        self.assert_download_status(raw, "t", total, 100)
        self.assertEqual(screen(raw, 100), ["tool=t"])

    def test_interrupt_erases_status(self):
        self.trickle_tool()
        l = self.launcher()

        def interrupt_once_shown(p, raw):
            if status_lines(raw) and p.returncode is None and \
                    not getattr(p, "interrupted", False):
                p.interrupted = True
                p.send_signal(signal.SIGINT)

        status, raw, out = self.on_terminal(l, ["t"], width=80,
                                            on_output=interrupt_once_shown)
        self.assertEqual(status, -signal.SIGINT, raw)
        self.assertTrue(status_lines(raw), raw)
        self.assertTrue(raw.endswith(b"\r\x1b[K"), raw)
        self.assertEqual(screen(raw, 80), [])
        self.assertEqual(out, b"")
        # No download is left, at most the empty lock file of its turn.
        tmp = os.path.join(l.cache_dir, "tmp")
        for name in os.listdir(tmp):
            self.assertTrue(name.endswith(".lock"), name)
            self.assertEqual(os.path.getsize(os.path.join(tmp, name)), 0)

    def test_waiting_for_another_download(self):
        digest = self.trickle_tool()
        l = self.launcher()
        # The index is cached, and another launcher of the same cache holds
        # the tool's download a while.
        self.assertEqual(l.run(["other"]).status, 255)
        self.server.route(testlib.content_path(digest),
                          Reply(200, script(512 * 1024),
                                trickle=(32 * 1024, 0.1)))
        holder = subprocess.Popen(
            ["lumbrel-trampoline", "t"], executable=testlib.LAUNCHER,
            env=l.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while self.server.count(testlib.content_path(digest)) == 0:
                time.sleep(0.01)
            status, raw, _ = self.on_terminal(l, ["t"], width=80)
        finally:
            holder.wait(60)
        self.assertEqual(status, 0, raw)
        self.assertEqual(self.server.count(testlib.content_path(digest)), 1)
        lines = status_lines(raw)
        self.assertIn("t: waiting for another download of it (0s)", lines)
        self.assertEqual(screen(raw, 80), [])

    def test_retry_status(self):
        tool = script()
        host = "127.0.0.1:%d" % self.server.port
        cases = [
            ("content", "t", None),
            ("index", "index", None),
            ("content, password in the base URL", "t",
             "https://user:hunter2@" + host),
        ]
        for what, label, base in cases:
            with self.subTest(what):
                digest = self.dist.publish_tool("t", tool)
                if what.startswith("index"):
                    path = testlib.INDEX_PATH
                    self.dist.publish_index(Reply(503),
                                            self.dist.index_bytes())
                else:
                    path = testlib.content_path(digest)
                    self.server.route(path, Reply(503), Reply(200, tool))
                l = self.launcher()
                env = {"LUMBREL_BIN_HOST": base} if base else {}
                status, raw, _ = self.on_terminal(l, ["t"], env=env,
                                                  width=300, stdout_too=True)
                self.assertEqual(status, 0, raw)
                url = (base or self.server.base_url).replace(
                    "user:hunter2", "***") + path
                want = ('%s: retrying for 0s after: GET %s failed: '
                        '503 Service Unavailable ("")' % (label, url))
                self.assertIn(want, status_lines(raw))
                self.assertNotIn(b"hunter2", raw)
                self.assertEqual(screen(raw, 300), ["tool=t"])

    def test_message_after_status_stands_alone(self):
        digest = self.dist.publish_tool("t", script())
        path = testlib.content_path(digest)
        self.server.route(path, Reply(503), Reply(404, b"gone\n"))
        l = self.launcher()
        status, raw, _ = self.on_terminal(l, ["t"], width=300)
        self.assertEqual(status, 255)
        self.assertIn(b"t: retrying for 0s after: ", raw)
        self.assertEqual(screen(raw, 300), [
            'GET %s failed: 404 Not Found ("gone\\n")'
            % self.server.url(path)])

    def test_reason_phrase_is_shown_escaped(self):
        # A reason phrase is the server's text: one that would retitle the
        # window and write the clipboard is shown escaped on the status
        # line, in the message and in the trace.
        hostile = "Not Found\x1b]0;owned\x07\x1b]52;c;aGk=\x07"
        shown = '404 "Not Found\\x1b]0;owned\\a\\x1b]52;c;aGk=\\a"'
        digest = self.dist.publish_tool("t", script())
        path = testlib.content_path(digest)
        url = self.server.url(path)
        want = 'GET %s failed: %s ("gone\\n")' % (url, shown)
        self.server.route(path, Reply(503, reason="Busy\x1b]0;owned\x07"),
                          Reply(404, b"gone\n", reason=hostile))
        status, raw, _ = self.on_terminal(self.launcher(), ["t"], width=300)
        self.assertEqual(status, 255, raw)
        self.assertNotIn(b"\x1b]", raw)
        self.assertNotIn(b"\x07", raw)
        self.assertIn('t: retrying for 0s after: GET %s failed: '
                      '503 "Busy\\x1b]0;owned\\a" ("")' % url,
                      status_lines(raw))
        self.assertEqual(screen(raw, 300), [want])

        self.server.route(path, Reply(404, b"gone\n", reason=hostile))
        r = self.launcher().run(["t"], env={"LUMBREL_DEBUG": "1"})
        err = r.stderr.decode()
        self.assertNotIn("\x1b", err)
        self.assertNotIn("\x07", err)
        self.assertIn("debug: GET %s: %s (" % (url, shown), err)
        self.assertTrue(err.endswith("\n" + want + "\n"), err)

    def test_listing_after_status(self):
        self.dist.sections = {"dev": "Developer tools"}
        for i in range(40):
            self.dist.publish_tool("tool%02d" % i, b"%d" % i, section="dev")
        index = self.dist.index_bytes()
        self.dist.publish_index(Reply(200, index, trickle=(256, 0.05)))
        env = {"LUMBREL_PRINT_LIST": "1", "COLUMNS": "50"}
        status, raw, _ = self.on_terminal(self.launcher(), [], env=env,
                                          width=80, stdout_too=True)
        self.assertEqual(status, 0, raw)
        self.assert_download_status(raw, "index", "4.77 KiB", 80)
        self.assertEqual(len(index), 4881)
        plain = self.launcher().run([], env=env)
        self.assertEqual(plain.status, 0)
        self.assertEqual(screen(raw, 80), screen(plain.stdout, 80))

    def test_cache_update_shows_status(self):
        self.dist.publish_tool("t", script())
        l = self.launcher()
        self.assertEqual(l.run(["t"]).status, 0)
        self.trickle_tool()
        env = l.env({"TERM": "xterm"})
        status, raw, out = run_on_terminal(
            ["lumbrel-cache", "update"], CACHE_TOOL, env, width=80)
        self.assertEqual(status, 0, raw)
        self.assert_download_status(raw, "t", "512 KiB", 80)
        self.assertEqual(screen(raw, 80), [])
        self.assertRegex(out.decode(),
                         r"^t: [0-9a-f]{8} -> [0-9a-f]{8}\n1 name updated\n$")

    def test_quiet_without_a_terminal_or_when_turned_off(self):
        tool = script(512 * 1024)
        digest = self.dist.publish_tool("t", tool)
        path = testlib.content_path(digest)

        def scenarios():
            yield "trickled", [Reply(200, tool, trickle=(64 * 1024, 0.05))]
            yield "503 then 200", [Reply(503), Reply(200, tool)]
            yield "503 then 404", [Reply(503), Reply(404, b"gone\n")]

        for what, replies in scenarios():
            with self.subTest(what):
                runs = []
                for env in ({"TERM": "xterm"},
                            {"TERM": "xterm", "LUMBREL_PROGRESS": "0"}):
                    self.server.route(path, *replies)
                    r = self.launcher().run(["t"], env=env)
                    runs.append((r.status, r.stdout, r.stderr))
                self.assertEqual(runs[0], runs[1])
        # On a terminal that asks for none, or that cannot show it.
        for env in ({"LUMBREL_PROGRESS": "0"}, {"TERM": "dumb"},
                    {"TERM": None}):
            with self.subTest(env=env):
                self.server.route(path, Reply(503), Reply(200, tool,
                                  trickle=(64 * 1024, 0.05)))
                l = self.launcher()
                status, raw, out = run_on_terminal(
                    ["lumbrel-trampoline", "t"], testlib.LAUNCHER,
                    l.env(dict({"TERM": "xterm"}, **env)), width=80)
                self.assertEqual((status, raw, out), (0, b"", b"tool=t\n"))


class TerminalEchoTest(unittest.TestCase):
    """The status line in tmux, a terminal that wraps as real ones do, with
    the driver echoing Ctrl-C as "^C" (echoctl): interrupted, the launcher
    leaves the screen as clean as it found it, whatever the width."""

    def setUp(self):
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed (scripts/deps.sh installs it)")
        self.server = TestServer(tls=True)
        self.addCleanup(self.server.stop)
        self.dist = Distribution(self.server)
        self.tmp = tempfile.mkdtemp(prefix="lumbrel-tmux-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        # A server of its own, which ends with the test.
        self.socket = os.path.join(self.tmp, "tmux")
        self.addCleanup(subprocess.run, self.tmux("kill-server"),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def tmux(self, *args):
        return ["tmux", "-S", self.socket, "-f", "/dev/null"] + list(args)

    def screen(self):
        """The lines of the pane, without trailing blank lines."""
        out = subprocess.run(self.tmux("capture-pane", "-p", "-t", "t"),
                             capture_output=True, check=True,
                             timeout=30).stdout.decode()
        return out.rstrip("\n").split("\n") if out.strip() else []

    def wait_for(self, what, timeout=60):
        """Polls the pane until `what(lines)` holds; returns the lines."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.screen()
            if what(lines):
                return lines
            if time.monotonic() > deadline:
                raise AssertionError("pane shows %r" % lines)
            time.sleep(0.05)

    def test_interrupt_leaves_no_trace_at_any_width(self):
        tool = script(512 * 1024)
        digest = self.dist.publish_tool("t", tool)
        # A download of several seconds, drawn on each piece.
        self.server.route(testlib.content_path(digest),
                          Reply(200, tool, trickle=(16 * 1024, 0.2)))
        # The shell survives the interrupt (a trapped signal is back to its
        # default in the launcher) and tells how the launcher ended.
        command = ('trap : INT; stty echoctl; "$0" t; echo "status=$?"; '
                   "exec sleep 600")
        for width in (40, 57, 80, 132):
            with self.subTest(width=width):
                l = Launcher(self.server.base_url)
                self.addCleanup(l.cleanup)
                subprocess.run(
                    self.tmux("new-session", "-d", "-s", "t", "-x", str(width),
                              "-y", "8", "sh", "-c", command,
                              testlib.LAUNCHER),
                    env=l.env({"TERM": "xterm"}), check=True, timeout=30)
                try:
                    shown = self.wait_for(
                        lambda lines: lines and re.match(
                            r"t +[0-9.]+ K?i?B / 512 KiB ", lines[0]))
                    subprocess.run(self.tmux("send-keys", "-t", "t", "C-c"),
                                   check=True, timeout=30)
                    lines = self.wait_for(
                        lambda lines: any("status=" in s for s in lines))
                    self.assertEqual(lines, ["status=130"])
                    self.assertLessEqual(len(shown[0]), width - 3)
                finally:
                    subprocess.run(self.tmux("kill-session", "-t", "t"),
                                   stderr=subprocess.DEVNULL, timeout=30)


class PublishStatusTest(unittest.TestCase):
    """lumbrel-publish's status line, drawn from the start of a publish
    (a test setting) rather than after 300 ms."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lumbrel-publish-status-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.tool = os.path.join(self.tmp, "big")
        with open(self.tool, "wb") as f:
            f.write(script(3 << 20))
        os.chmod(self.tool, 0o755)

    def publish(self, env, terminal=True):
        argv = ["lumbrel-publish", "--dir", os.path.join(self.tmp, "pub"),
                "add", "big", self.tool]
        env = dict(dict(os.environ, TERM="xterm",
                        LUMBREL_TEST_PUBLISH_FIRST_DRAW_MS="0"), **env)
        if terminal:
            return run_on_terminal(argv, testlib.PUBLISH_TOOL, env, width=100,
                                   stdout_too=True)
        r = subprocess.run(argv, executable=testlib.PUBLISH_TOOL, env=env,
                           capture_output=True, timeout=120)
        return r.returncode, r.stderr, r.stdout

    def test_status_line_then_only_the_result(self):
        status, raw, _ = self.publish({})
        self.assertEqual(status, 0, raw)
        lines = [s for s in status_lines(raw) if s]  # not the erasing
        self.assertTrue(any(s.startswith("hashing big  ") for s in lines), raw)
        for s in lines:
            self.assertLessEqual(len(s), 99)
            self.assertRegex(s, r"^(hashing|copying|compressing) big +"
                             r"[0-9.]+ [KMG]?i?B / 3\.00 MiB  "
                             r"\[=*>? *\] +\d+%$")
        # Erased at the end: the terminal shows the result alone.
        self.assertEqual(screen(raw, 100),
                         ["added big " + testlib.sha256_hex(script(3 << 20))])

    def test_none_off_a_terminal_or_when_turned_off(self):
        added = "added big %s\n" % testlib.sha256_hex(script(3 << 20))
        for terminal, env in ((False, {}), (True, {"LUMBREL_PROGRESS": "0"}),
                              (True, {"TERM": "dumb"})):
            with self.subTest(terminal=terminal, env=env):
                shutil.rmtree(os.path.join(self.tmp, "pub"),
                                      ignore_errors=True)
                status, err, out = self.publish(env, terminal)
                self.assertEqual(status, 0, err)
                if terminal:
                    # Standard output went to the terminal as well.
                    self.assertEqual(err, added.encode())
                else:
                    self.assertEqual((err, out), (b"", added.encode()))


if __name__ == "__main__":
    unittest.main()
