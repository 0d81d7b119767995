"""Helpers for the end-to-end tests of the launcher (standard library only).

- `test_ca()`: a certificate authority and a server certificate for 127.0.0.1
  and localhost, made with the openssl command once per process.
- `TestServer`: an HTTP or HTTPS server on 127.0.0.1 (port chosen by the
  kernel) in a background thread. Each path has a sequence of `Reply`s, one
  per request, the last one repeated; a reply can also misbehave: cut its body
  short, reset or close the connection, stall before or in its body, or
  trickle its body. Keeps a
  log of the requests and counts connections; HTTP/1.1 keep-alive.
- `Distribution`: publishes tools and the program index on a `TestServer` the
  way the distribution server lays them out.
- `script_tool()`, `test_tool_binary()`: small executables to publish.
- `Launcher`: runs the launcher binary as a child process with a fresh cache
  directory and the test CA trusted, capturing its output and status.
"""

import atexit
import collections
import hashlib
import json
import os
import select
import shutil
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler

BUILD_DIR = os.environ.get("LUMBREL_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "build")
LAUNCHER = os.path.realpath(os.path.join(BUILD_DIR, "lumbrel-trampoline"))
CACHE_TOOL = os.path.realpath(os.path.join(BUILD_DIR, "lumbrel-cache"))
TEST_TOOL = os.path.realpath(os.path.join(BUILD_DIR, "test_tool"))
PUBLISH_TOOL = os.path.realpath(os.path.join(BUILD_DIR, "lumbrel-publish"))



def _elf_platform(path):
    """The platform whose index a launcher built as `path` reads, by the ELF
    machine of the file (the build's own: x86-64 or aarch64)."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return "linux-amd64"
    machine = struct.unpack_from("<H", head, 18)[0] if len(head) == 20 else 0
    return {62: "linux-amd64", 183: "linux-arm64"}.get(machine, "linux-amd64")


PLATFORM = _elf_platform(LAUNCHER)


# Whether the build's programs are of another machine than this one, and so
# run under an emulator (whose own memory and time count with theirs).
EMULATED = PLATFORM != {"x86_64": "linux-amd64", "aarch64": "linux-arm64"}.get(
    os.uname().machine, PLATFORM)


def _foreign_launcher_problem():
    """Why the build's launcher cannot run on this machine, or None: an
    aarch64 build runs on x86-64 only through qemu registered with
    binfmt_misc (scripts/arm64-test.sh registers it)."""
    if not EMULATED:
        return None
    try:
        subprocess.run([LAUNCHER, "--version"], capture_output=True,
                       timeout=120)
    except OSError as e:
        return ("the %s launcher cannot run on this %s machine (%s): no "
                "qemu registered with binfmt_misc for it" % (
                    PLATFORM, os.uname().machine, e.strerror))
    return None


# Then no test can run: the process ends with the status 77, which ctest
# reports as a skip (SKIP_RETURN_CODE), saying why.
_problem = _foreign_launcher_problem()
if _problem:
    sys.stderr.write("skipped: %s\n" % _problem)
    sys.exit(77)
INDEX_PATH = "/" + PLATFORM + "/-index"
SIGNATURE_PATH = INDEX_PATH + ".sig"


# ---------------------------------------------------------------------------
# Certificates.

class TestCA:
    """A CA certificate (`ca_file`, and in `ca_dir` under its hash name for
    SSL_CERT_DIR) and a server certificate and key for 127.0.0.1 and
    localhost signed by it (`cert_file`, `key_file`)."""

    def __init__(self, directory):
        self.directory = directory
        self.ca_file = os.path.join(directory, "ca.pem")
        self.cert_file = os.path.join(directory, "server.pem")
        self.key_file = os.path.join(directory, "server.key")
        ca_key = os.path.join(directory, "ca.key")
        csr = os.path.join(directory, "server.csr")
        ext = os.path.join(directory, "server.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                    "basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectKeyIdentifier=hash\n"
                    "authorityKeyIdentifier=keyid\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes"]
        _openssl(["req", "-x509"] + ec + [
            "-keyout", ca_key, "-out", self.ca_file, "-days", "3",
            "-subj", "/CN=lumbrel test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        _openssl(["req"] + ec + [
            "-keyout", self.key_file, "-out", csr, "-subj", "/CN=localhost"])
        _openssl(["x509", "-req", "-in", csr, "-CA", self.ca_file,
                  "-CAkey", ca_key, "-CAcreateserial", "-out",
                  self.cert_file, "-days", "3", "-extfile", ext])
        self.ca_dir = os.path.join(directory, "certs")
        os.makedirs(self.ca_dir)
        h = _openssl(["x509", "-hash", "-noout", "-in", self.ca_file])
        shutil.copy(self.ca_file,
                    os.path.join(self.ca_dir, h.decode().strip() + ".0"))

    def server_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert_file, self.key_file)
        return ctx

    def client_context(self):
        return ssl.create_default_context(cafile=self.ca_file)


def _openssl(args):
    r = subprocess.run(["openssl"] + args, capture_output=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], r.stderr))
    return r.stdout


_ca = None
_ca_lock = threading.Lock()


def test_ca():
    """The process's test CA, made on first use, removed at exit."""
    global _ca
    with _ca_lock:
        if _ca is None:
            d = tempfile.mkdtemp(prefix="lumbrel-ca-")
            atexit.register(shutil.rmtree, d, ignore_errors=True)
            _ca = TestCA(d)
        return _ca


# ---------------------------------------------------------------------------
# The server.

class Reply:
    """One response of the test server, or one way of failing to give it.

    status, reason: the status line ("503 Service Unavailable" for 503 with
        no reason given).
    body: the body bytes; headers: extra headers (a dict).
    chunked: send the body with chunked transfer coding, else with
        Content-Length.
    cut_after: send only this many body bytes (the announced length stays
        that of the whole body), then close the connection.
    reset: reset the connection (SO_LINGER 0): at once without a response, or
        after `cut_after` body bytes when that is given too.
    close: close the connection without a response.
    hold: send no response; hold the connection until the client goes away
        or the server stops.
    stall_after: send this many body bytes, then hold the connection without
        sending more until the client goes away or the server stops.
    trickle: (piece, seconds): send the body in pieces of `piece` bytes with a
        pause of `seconds` before each.
    release: with stall_after, a threading.Event: once it is set, the rest
        of the body follows (unless the client went away meanwhile).
    length: the Content-Length to announce, when not the body's.
    """

    def __init__(self, status=200, body=b"", headers=None, reason=None,
                 chunked=False, cut_after=None, reset=False, close=False,
                 hold=False, stall_after=None, trickle=None, release=None,
                 length=None):
        if isinstance(body, str):
            body = body.encode()
        self.status = status
        self.reason = reason
        self.body = body
        self.headers = dict(headers or {})
        self.chunked = chunked
        self.cut_after = cut_after
        self.reset = reset
        self.close = close
        self.hold = hold
        self.stall_after = stall_after
        self.trickle = trickle
        self.release = release
        self.length = length


def redirect(location, status=302):
    """A redirect to `location`."""
    return Reply(status, b"moved\n", {"Location": location})


Request = collections.namedtuple("Request", "method path headers")


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "lumbrel-test"
    sys_version = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self._serve()

    def do_HEAD(self):
        self._serve()

    def _serve(self):
        owner = self.server.owner
        reply = owner._next_reply(Request(self.command, self.path,
                                          dict(self.headers.items())))
        if reply.close or (reply.reset and reply.cut_after is None):
            self._drop(reset=reply.reset)
            return
        if reply.hold:
            self._hold()
            self._drop(reset=False)
            return
        body = reply.body
        reason = reply.reason
        if reason is None:
            reason = self.responses.get(reply.status, ("",))[0]
        head = ["HTTP/1.1 %d %s" % (reply.status, reason)]
        head.append("Content-Type: application/octet-stream")
        if reply.chunked:
            head.append("Transfer-Encoding: chunked")
        else:
            head.append("Content-Length: %d" % (
                len(body) if reply.length is None else reply.length))
        for k, v in reply.headers.items():
            head.append("%s: %s" % (k, v))
        self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode())
        if self.command == "HEAD":
            return
        wire = body
        if reply.chunked and body:
            wire = b"%x\r\n" % len(body) + body + b"\r\n"
        limit = None
        if reply.cut_after is not None:
            limit = reply.cut_after
        elif reply.stall_after is not None:
            limit = reply.stall_after
        if limit is not None and reply.chunked:
            limit += len(b"%x\r\n" % len(body))
        sent = wire if limit is None else wire[:limit]
        if reply.trickle:
            piece, pause = reply.trickle
            for i in range(0, len(sent), piece):
                time.sleep(pause)
                self.wfile.write(sent[i:i + piece])
        else:
            self.wfile.write(sent)
        if reply.cut_after is not None:
            self._drop(reset=reply.reset)
            return
        if reply.stall_after is not None:
            if self._hold(reply.release):
                self.wfile.write(wire[limit:])
                return
            self._drop(reset=False)
            return
        if reply.chunked:
            self.wfile.write(b"0\r\n\r\n")

    def _hold(self, release=None):
        """Waits until the client closes the connection or the server
        stops, or `release` (an Event) is set: whether it was."""
        sock = self.connection
        while not self.server.owner._stopping.is_set():
            if release is not None and release.is_set():
                return True
            r, _, _ = select.select([sock], [], [], 0.1)
            if r:
                try:
                    if not sock.recv(4096):
                        return
                except (OSError, ssl.SSLError):
                    return

    def _drop(self, reset):
        """Closes the connection now, with a reset when asked."""
        self.close_connection = True
        if reset:
            try:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
            except OSError:
                pass
        # The socket only closes once its file objects are closed too.
        for f in (self.rfile, self.wfile):
            try:
                f.close()
            except OSError:
                pass
        try:
            self.connection.close()
        except OSError:
            pass

    def finish(self):
        try:
            super().finish()
        except (OSError, ValueError):
            pass


class _TCPServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, owner, context):
        self.owner = owner
        self.context = context
        super().__init__(("127.0.0.1", 0), _Handler)

    def get_request(self):
        sock, addr = super().get_request()
        with self.owner._lock:
            self.owner.connections += 1
        if self.context is not None:
            # The handshake runs on the handler's thread, on first use.
            sock = self.context.wrap_socket(sock, server_side=True,
                                            do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass  # Clients that go away, failed handshakes: part of the tests.

    def shutdown_request(self, request):
        try:
            request.close()
        except OSError:
            pass


class TestServer:
    """An HTTP (or, with tls=True, HTTPS with the test CA's certificate)
    server on 127.0.0.1. Use as a context manager or call stop().

    Routes: `route(path, *replies)` gives the replies for successive requests
    of `path`, the last one repeated; a reply may be a `Reply`, bytes (200
    with that body) or a function of the `Request` giving either. Paths
    without a route get 404. `requests` logs (method, path) of every request
    in order; `connections` counts accepted connections."""

    def __init__(self, tls=False, ca=None):
        self.tls = tls
        context = (ca or test_ca()).server_context() if tls else None
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._routes = {}
        self.requests = []
        self.request_headers = []
        self.connections = 0
        self._server = _TCPServer(self, context)
        self.port = self._server.server_address[1]
        self.base_url = "%s://127.0.0.1:%d" % ("https" if tls else "http",
                                               self.port)
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(10)

    def url(self, path):
        return self.base_url + path

    def route(self, path, *replies):
        if not replies:
            raise ValueError("a route needs at least one reply")
        with self._lock:
            self._routes[path] = collections.deque(replies)

    def serve(self, path, body, status=200):
        """The same reply for every request of `path`."""
        self.route(path, Reply(status, body))

    def redirect_chain(self, path, hops, target, status=302):
        """`path` redirects to `path`/1, ... `path`/`hops`-1, and that to
        `target`: `hops` redirects in all."""
        stops = [path] + ["%s/%d" % (path, i) for i in range(1, hops)]
        for i, stop in enumerate(stops):
            nxt = stops[i + 1] if i + 1 < len(stops) else target
            self.route(stop, redirect(nxt, status))

    def count(self, path):
        """How many requests `path` has had."""
        with self._lock:
            return sum(1 for _, p in self.requests if p == path)

    def _next_reply(self, request):
        with self._lock:
            self.requests.append((request.method, request.path))
            self.request_headers.append(request.headers)
            queue = self._routes.get(request.path)
            if queue is None:
                return Reply(404, b"404 page not found\n")
            reply = queue[0] if len(queue) == 1 else queue.popleft()
        if callable(reply):
            reply = reply(request)
        if isinstance(reply, (bytes, str)):
            reply = Reply(200, reply)
        return reply


# ---------------------------------------------------------------------------
# The distribution server's layout.

def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def content_path(digest):
    """The path of an executable: /sha256/ab/abcd..."""
    return "/sha256/%s/%s" % (digest[:2], digest)


def index_document(programs, sections=None, version=0):
    """The index JSON for `programs`: name -> digest, or name -> dict of
    program members ("SHA256", "Section", "Boring")."""
    progs = {}
    for name, value in programs.items():
        progs[name] = value if isinstance(value, dict) else {"SHA256": value}
    return json.dumps({"Version": version, "Programs": progs,
                       "Sections": sections or {}},
                      indent=1, sort_keys=True).encode()


class SigningKey:
    """An index signing key made by `lumbrel-publish key generate` in
    `directory`: `path` (the private key file) and `token` (its public
    key)."""

    def __init__(self, directory, name):
        self.path = os.path.join(directory, name)
        r = subprocess.run([PUBLISH_TOOL, "key", "generate", self.path],
                           capture_output=True, check=True)
        self.token = r.stdout.decode().strip()


def sign_index(document, keys, at=None, valid_for=None):
    """The signature file of the index bytes `document` by `keys` (a list
    of SigningKey), made by `lumbrel-publish sign`: signed now, or at `at`
    (seconds since 1970, through the test setting LUMBREL_TEST_NOW), and
    expiring after `valid_for` (such as "30d") when given."""
    with tempfile.TemporaryDirectory(prefix="lumbrel-sign-") as tmp:
        os.makedirs(os.path.join(tmp, PLATFORM))
        with open(os.path.join(tmp, PLATFORM, "-index"), "wb") as f:
            f.write(document)
        args = [PUBLISH_TOOL, "--quiet", "--dir", tmp, "sign"]
        for key in keys:
            args += ["--sign-key", key.path]
        if valid_for is not None:
            args += ["--valid-for", valid_for]
        env = dict(os.environ)
        if at is not None:
            env["LUMBREL_TEST_NOW"] = str(at)
        subprocess.run(args, check=True, capture_output=True, env=env)
        with open(os.path.join(tmp, PLATFORM, "-index.sig"), "rb") as f:
            return f.read()


class Distribution:
    """Tools and an index published on `server`; with `signers` (a list of
    SigningKey) the index's signature file too."""

    def __init__(self, server, signers=()):
        self.server = server
        self.programs = {}
        self.sections = {}
        self.signers = list(signers)
        # The signature file last served.
        self.signature = None

    @property
    def base_url(self):
        return self.server.base_url

    def publish_tool(self, name, content, section="", boring=False,
                     index=True):
        """Serves `content` at its digest's path and, unless index=False,
        lists it under `name` in the index. Returns the digest."""
        digest = sha256_hex(content)
        self.server.serve(content_path(digest), content)
        if index:
            prog = {"SHA256": digest}
            if section:
                prog["Section"] = section
            if boring:
                prog["Boring"] = True
            self.programs[name] = prog
        self.publish_index()
        return digest

    def publish_index(self, *replies):
        """Serves the index of the published tools, or `replies` (for
        misbehaviour) when given."""
        if replies:
            self.server.route(INDEX_PATH, *replies)
        else:
            self.server.serve(INDEX_PATH, self.index_bytes())
            if self.signers:
                self.signature = sign_index(self.index_bytes(), self.signers)
                self.server.serve(SIGNATURE_PATH, self.signature)

    def index_bytes(self):
        return index_document(self.programs, self.sections)


# ---------------------------------------------------------------------------
# Tools.

def script_tool(marker="tool", env_names=("LUMBREL_TRAMPOLINE",)):
    """A /bin/sh script that prints "tool=<marker>", "argv=<arg>" for each
    argument after the script path, and "env=NAME=value" for each of
    `env_names` that is set; then exits with $TEST_TOOL_EXIT (default 0)."""
    lines = ["#!/bin/sh", "printf 'tool=%%s\\n' '%s'" % marker,
             "for a in \"$@\"; do printf 'argv=%s\\n' \"$a\"; done"]
    for name in env_names:
        lines.append("if [ \"${%s+set}\" = set ]; then "
                     "printf 'env=%s=%%s\\n' \"$%s\"; fi" % (name, name, name))
    lines.append("exit ${TEST_TOOL_EXIT:-0}")
    return ("\n".join(lines) + "\n").encode()


def test_tool_binary():
    """The bytes of the build's test_tool, an ELF executable that runs from
    any cache (it prints "argv=" and "env=" lines for all of them)."""
    with open(TEST_TOOL, "rb") as f:
        return f.read()


def parse_output(out):
    """(argv list, env list, marker or None) from a tool's standard
    output."""
    argv, env, marker = [], [], None
    for line in out.decode().splitlines():
        kind, _, value = line.partition("=")
        if kind == "argv":
            argv.append(value)
        elif kind == "env":
            env.append(value)
        elif kind == "tool":
            marker = value
    return argv, env, marker


# ---------------------------------------------------------------------------
# Running the launcher.

def run_without_cache_dir(cmd, env, timeout=120, pass_fds=()):
    """Runs `cmd` in a private mount namespace where no cache candidate is
    usable: "/" read-only and /tmp without execution, while the build
    directory (wherever it lies) stays executable; `pass_fds` are handed
    to it. Returns the CompletedProcess, or None when no mount namespace
    can be had."""
    r = subprocess.run(without_cache_dir(cmd), env=env,
                       capture_output=True, timeout=timeout,
                       stdin=subprocess.DEVNULL, pass_fds=pass_fds)
    if r.returncode == 99 or r.stderr.startswith(b"unshare:"):
        return None
    return r


def without_cache_dir(cmd):
    """The command line that runs `cmd` as run_without_cache_dir does; it
    exits with 99 (or unshare complains) where no mount namespace can be
    had."""
    build = os.path.realpath(BUILD_DIR)
    setup = ('mount -o remount,bind,ro / && mount --bind /tmp /tmp && '
             'mount -o remount,bind,noexec /tmp && '
             'mount --bind "$0" "$0" && mount -o remount,bind,exec "$0" '
             '|| exit 99; exec "$@"')
    return (["unshare", "-m", "--propagation", "private", "sh", "-c", setup,
             build] + list(cmd))


def wait_for_download(pid, tmp, timeout=20):
    """Waits until process `pid` has a file below the directory `tmp` open
    (a download in progress, named or not; not the lock file of its turn to
    download) and returns its path in /proc/PID/fd; None when none shows
    within `timeout` seconds or the process ends."""
    fd_dir = "/proc/%d/fd" % pid
    prefix = os.path.join(tmp, "")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            for fd in os.listdir(fd_dir):
                path = os.path.join(fd_dir, fd)
                try:
                    target = os.readlink(path)
                    if (target.startswith(prefix) and
                            not target.endswith(".lock")):
                        return path
                except OSError:
                    pass
        except OSError:
            return None
        time.sleep(0.01)
    return None


RunResult = collections.namedtuple("RunResult", "status stdout stderr")


class Launcher:
    """Runs the launcher with a fresh temporary home and XDG_CACHE_HOME (so
    the cache is `cache_dir`) and the test CA as SSL_CERT_FILE. Use as a
    context manager or call cleanup()."""

    def __init__(self, base_url=None, ca=None):
        self.tmp = tempfile.mkdtemp(prefix="lumbrel-e2e-")
        self.home = os.path.join(self.tmp, "home")
        self.xdg = os.path.join(self.tmp, "xdg")
        self.cache_dir = os.path.join(self.xdg, "lumbrel")
        os.makedirs(self.home)
        os.makedirs(self.xdg)
        self.base_url = base_url
        self.ca = ca or test_ca()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def env(self, extra=None):
        """The child's environment: PATH, HOME, XDG_CACHE_HOME, TMPDIR,
        SSL_CERT_FILE, LUMBREL_BIN_HOST (when a base URL is set), then
        `extra`, where None removes a variable."""
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CACHE_HOME": self.xdg,
            "TMPDIR": self.tmp,
            "SSL_CERT_FILE": self.ca.ca_file,
            # The machine's settings file (test builds): none, whatever
            # /etc/lumbrel holds.
            "LUMBREL_TEST_SYSTEM_SETTINGS_DIR": os.path.join(self.tmp,
                                                             "etc-lumbrel"),
        }
        if self.base_url is not None:
            env["LUMBREL_BIN_HOST"] = self.base_url
        for k, v in (extra or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def run(self, args, env=None, timeout=120, argv0="lumbrel-trampoline",
            pass_fds=(), cwd=None):
        """Runs the launcher with the arguments `args` (after argv[0]) and
        the environment of env(env), handing it `pass_fds` as well, in the
        directory `cwd` (default: the current one)."""
        r = subprocess.run([argv0] + list(args), executable=LAUNCHER,
                           env=self.env(env), capture_output=True,
                           timeout=timeout, stdin=subprocess.DEVNULL,
                           pass_fds=pass_fds, cwd=cwd)
        return RunResult(r.returncode, r.stdout, r.stderr)

    def cache_tool(self, args, env=None, timeout=120):
        """Runs lumbrel-cache (beside the launcher) with the arguments
        `args` and the environment of env(env); its output as text."""
        r = subprocess.run([CACHE_TOOL] + list(args), env=self.env(env),
                           capture_output=True, timeout=timeout,
                           stdin=subprocess.DEVNULL)
        return RunResult(r.returncode, r.stdout.decode(), r.stderr.decode())


class ServerTestCase(unittest.TestCase):
    """A test with an HTTPS TestServer (`server`), a Distribution on it
    (`dist`) and a Launcher with a fresh cache pointed at it (`launcher`),
    all stopped and removed afterwards."""

    def setUp(self):
        self.server = TestServer(tls=True)
        self.addCleanup(self.server.stop)
        self.dist = Distribution(self.server)
        self.launcher = Launcher(self.server.base_url)
        self.addCleanup(self.launcher.cleanup)
