"""The launcher in a root that holds nothing but its own file: no C library,
no dynamic loader, no certificates, no name service configuration, unless a
test puts them there. Each run is chrooted into such a root in a private
mount namespace (with /proc bound into it); tests skip where that is
refused.

Cold fetches over HTTPS with the trust store at a distribution's path or
named by SSL_CERT_FILE/SSL_CERT_DIR, a warm run with the server gone,
listing, the memory cache (a root mounted without execution), no trust
store at all, a host name resolved by a name server on 127.0.0.1, and the
cache tool on the launcher's cache without /proc."""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

import testlib

TOOL = os.path.realpath(os.path.join(testlib.BUILD_DIR, "test_tool_static"))
CACHE_TOOL = os.path.realpath(os.path.join(testlib.BUILD_DIR, "lumbrel-cache"))
# Where the launcher is in the root, and where it keeps its cache there (no
# HOME, no XDG_CACHE_HOME, no TMPDIR, no /tmp: the first usable candidate is
# /.lumbrel, since /tmp is never made).
ROOT_LAUNCHER = "/lumbrel-trampoline"
ROOT_CACHE_TOOL = "/lumbrel-cache"
ROOT_CACHE = ".lumbrel"


def static_tool():
    with open(TOOL, "rb") as f:
        return f.read()


class EmptyRoot:
    """A directory that serves as the root of the launcher's runs: the
    launcher's file, an empty /proc (bound to the system's in each run),
    /etc/hosts, and what a test adds."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="lumbrel-root-")
        shutil.copy(testlib.LAUNCHER, self.path(ROOT_LAUNCHER))
        os.makedirs(self.path("/proc"))
        self.add("/etc/hosts", b"127.0.0.1 localhost\n::1 localhost\n")

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, inside):
        return os.path.join(self.dir, inside.lstrip("/"))

    def add(self, inside, data):
        p = self.path(inside)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)

    def files(self):
        """Every file and link below the root, as paths inside it."""
        out = []
        for top, dirs, names in os.walk(self.dir):
            dirs[:] = [d for d in dirs if top != self.dir or d != "proc"]
            for n in names:
                out.append("/" + os.path.relpath(os.path.join(top, n),
                                                 self.dir))
        return sorted(out)

    def run(self, args, env, noexec=False, proc=True, timeout=120,
            program=ROOT_LAUNCHER):
        """Runs the launcher (or `program`, a path inside the root)
        chrooted into the root with exactly `env` (a dict) and the
        arguments `args`. With noexec the root is mounted without
        execution, all but the launcher's own file; without proc its /proc
        stays empty. Skips the test when no private mount namespace or
        chroot can be had."""
        setup = ""
        if noexec:
            setup = ('mount --bind "$0" "$0" && '
                     'mount -o remount,bind,noexec "$0" && '
                     'mount --bind "$1" "$0%s" && ' % ROOT_LAUNCHER)
        if proc:
            setup += 'mount --rbind /proc "$0/proc" || exit 99; '
        setup += 'shift; exec chroot "$0" "$@"'
        r = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", setup,
             self.dir, testlib.LAUNCHER, program] + list(args),
            env=env, capture_output=True, timeout=timeout,
            stdin=subprocess.DEVNULL)
        if (r.returncode == 99 or r.stderr.startswith(b"unshare:") or
                r.stderr.startswith(b"chroot:")):
            raise unittest.SkipTest("no private mount namespace and chroot "
                                    "here: %r" % r.stderr)
        return r


@unittest.skipIf(os.environ.get("LUMBREL_SANITIZED") == "1",
                 "the sanitizer build links the C library dynamically")
class EmptyRootTest(unittest.TestCase):
    def setUp(self):
        self.ca = testlib.test_ca()
        with open(self.ca.ca_file, "rb") as f:
            self.ca_pem = f.read()

    def new_root(self):
        root = EmptyRoot()
        self.addCleanup(root.cleanup)
        return root

    def serve(self, tls=True):
        server = testlib.TestServer(tls=tls)
        self.addCleanup(server.stop)
        dist = testlib.Distribution(server)
        dist.sections = {"s": "Tools"}
        dist.publish_tool("t", static_tool(), section="s")
        return server, dist

    def assertToolRan(self, r, argv):
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(testlib.parse_output(r.stdout)[0], argv)

    def test_cold_warm_and_listing(self):
        server, _ = self.serve()
        root = self.new_root()
        root.add("/etc/ssl/certs/ca-certificates.crt", self.ca_pem)
        env = {"LUMBREL_BIN_HOST": server.base_url}
        self.assertToolRan(root.run(["t", "a", ""], env), ["t", "a", ""])
        self.assertIn("/%s/bin/t" % ROOT_CACHE, root.files())
        r = root.run([], dict(env, LUMBREL_PRINT_LIST="1"))
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertIn(b"Tools:", r.stdout)
        self.assertIn(b" t", r.stdout)
        requests = len(server.requests)
        server.stop()
        self.assertToolRan(root.run(["t", "b"], env), ["t", "b"])
        self.assertEqual(len(server.requests), requests)

    def test_shared_directories_not_made(self):
        # $TMPDIR and /tmp are used when they exist, never made: a /tmp of
        # the user's alone would be unusable to everyone else.
        server, _ = self.serve()
        cases = [
            ("no /tmp", {}, [], "/.lumbrel"),
            ("missing TMPDIR", {"TMPDIR": "/scratch"}, [], "/.lumbrel"),
            ("missing TMPDIR, existing /tmp", {"TMPDIR": "/scratch"},
             ["/tmp"], "/tmp/lumbrel"),
            ("existing TMPDIR", {"TMPDIR": "/scratch"}, ["/scratch"],
             "/scratch/lumbrel"),
        ]
        for name, extra, made, cache in cases:
            with self.subTest(name):
                root = self.new_root()
                root.add("/etc/ssl/certs/ca-certificates.crt", self.ca_pem)
                for d in made:
                    os.makedirs(root.path(d), mode=0o1777)
                    os.chmod(root.path(d), 0o1777)
                env = dict(extra, LUMBREL_BIN_HOST=server.base_url)
                self.assertToolRan(root.run(["t"], env), ["t"])
                self.assertIn(cache + "/bin/t", root.files())
                for d in ["/tmp", "/scratch"]:
                    self.assertEqual(os.path.isdir(root.path(d)), d in made,
                                     d)
                for d in made:
                    self.assertEqual(os.stat(root.path(d)).st_mode & 0o7777,
                                     0o1777, d)

    def test_without_proc(self):
        # The launcher reads its own path from /proc in every mode; without
        # it every run fails the same way, a cached tool's too.
        server, _ = self.serve()
        root = self.new_root()
        root.add("/etc/ssl/certs/ca-certificates.crt", self.ca_pem)
        env = {"LUMBREL_BIN_HOST": server.base_url}
        self.assertToolRan(root.run(["t"], env), ["t"])
        want = (b"lumbrel-trampoline: cannot find its own executable: "
                b"readlink /proc/self/exe: no such file or directory "
                b"(is /proc mounted? mount -t proc proc /proc)\n")
        for name, args, extra in [("cached tool", ["t"], {}),
                                  ("listing", [], {"LUMBREL_PRINT_LIST": "1"})]:
            with self.subTest(name):
                r = root.run(args, dict(env, **extra), proc=False)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (255, b"", want))

    def test_cache_tool_without_proc(self):
        # The cache tool works on the cache directory through its
        # descriptor alone: without /proc it lists, verifies and prunes.
        server, _ = self.serve()
        root = self.new_root()
        root.add("/etc/ssl/certs/ca-certificates.crt", self.ca_pem)
        shutil.copy(CACHE_TOOL, root.path(ROOT_CACHE_TOOL))
        env = {"LUMBREL_BIN_HOST": server.base_url}
        self.assertToolRan(root.run(["t"], env), ["t"])
        root.add("/%s/tmp/left" % ROOT_CACHE, b"x")
        cases = [
            (["list"], b"\nt     current"),
            (["verify"], b"checked 1 content file"),
            (["prune", "--older-than", "0s"], b"removed tmp/left"),
        ]
        for args, want in cases:
            with self.subTest(args[0]):
                r = root.run(args, env, proc=False, program=ROOT_CACHE_TOOL)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertIn(want, r.stdout)
        self.assertNotIn("/%s/tmp/left" % ROOT_CACHE, root.files())
        self.assertIn("/%s/bin/t" % ROOT_CACHE, root.files())

    def test_trust_stores(self):
        server, _ = self.serve()
        hashed = os.listdir(self.ca.ca_dir)[0]
        cases = [
            ("first bundle", {}, "/etc/ssl/certs/ca-certificates.crt"),
            ("another bundle", {},
             "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"),
            ("the directory", {}, "/etc/ssl/certs/" + hashed),
            ("SSL_CERT_FILE", {"SSL_CERT_FILE": "/my/ca.pem"}, "/my/ca.pem"),
            ("SSL_CERT_DIR", {"SSL_CERT_DIR": "/my"}, "/my/" + hashed),
        ]
        for name, extra, ca_path in cases:
            with self.subTest(name):
                root = self.new_root()
                root.add(ca_path, self.ca_pem)
                env = dict(extra, LUMBREL_BIN_HOST=server.base_url)
                self.assertToolRan(root.run(["t", name], env), ["t", name])

    def test_no_trust_store(self):
        server, _ = self.serve()
        root = self.new_root()
        r = root.run(["t"], {"LUMBREL_BIN_HOST": server.base_url})
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn(b"SSL_CERT_FILE", r.stderr)
        self.assertIn(b"/etc/ssl/certs/ca-certificates.crt", r.stderr)
        # Given up before any connection: no retries.
        self.assertEqual(server.connections, 0)

    def test_memory_cache(self):
        server, dist = self.serve()
        root = self.new_root()
        root.add("/etc/ssl/certs/ca-certificates.crt", self.ca_pem)
        env = {"LUMBREL_BIN_HOST": server.base_url}
        before = root.files()
        for i in range(2):
            self.assertToolRan(root.run(["t", str(i)], env, noexec=True),
                               ["t", str(i)])
        self.assertEqual(root.files(), before)
        self.assertEqual(server.count(testlib.INDEX_PATH), 2)

    def test_name_from_local_resolver(self):
        name = "tools.lumbrel.test"
        try:
            dns = NameServer({name: "127.0.0.1"})
        except OSError as e:
            self.skipTest("cannot serve DNS on 127.0.0.1:53: %s" % e)
        self.addCleanup(dns.stop)
        server, _ = self.serve(tls=False)
        root = self.new_root()
        root.add("/etc/resolv.conf", b"nameserver 127.0.0.1\n")
        env = {"LUMBREL_BIN_HOST": "http://%s:%d" % (name, server.port)}
        self.assertToolRan(root.run(["t"], env), ["t"])
        self.assertIn((name, 1), dns.queries)


class NameServer:
    """A name server on 127.0.0.1:53 (UDP) that answers A queries for the
    names in `hosts` (name -> IPv4 address), other queries for them with no
    records, and every other name with NXDOMAIN. Logs (name, type) of each
    query in `queries`."""

    def __init__(self, hosts):
        self.hosts = {k.lower(): v for k, v in hosts.items()}
        self.queries = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.sock.bind(("127.0.0.1", 53))
        except OSError:
            self.sock.close()
            raise
        self.sock.settimeout(0.1)
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def stop(self):
        self._stopping.set()
        self._thread.join(10)
        self.sock.close()

    def _serve(self):
        while not self._stopping.is_set():
            try:
                data, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            reply = self._answer(data)
            if reply:
                self.sock.sendto(reply, peer)

    def _answer(self, data):
        if len(data) < 12:
            return None
        qid, flags, qdcount = struct.unpack_from("!HHH", data)
        if qdcount != 1:
            return None
        labels, at = [], 12
        while at < len(data) and data[at] != 0:
            n = data[at]
            labels.append(data[at + 1:at + 1 + n].decode("ascii", "replace"))
            at += 1 + n
        question_end = at + 5
        if question_end > len(data):
            return None
        qtype, = struct.unpack_from("!H", data, at + 1)
        name = ".".join(labels).lower()
        self.queries.append((name, qtype))
        address = self.hosts.get(name)
        answers = b""
        rcode = 3  # NXDOMAIN
        if address is not None:
            rcode = 0
            if qtype == 1:  # A
                answers = (struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) +
                           socket.inet_aton(address))
        header = struct.pack("!HHHHHH", qid,
                             0x8000 | 0x0400 | (flags & 0x0100) | 0x0080 |
                             rcode, 1, 1 if answers else 0, 0, 0)
        return header + data[12:question_end] + answers


if __name__ == "__main__":
    unittest.main()
