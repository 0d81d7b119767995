"""Publishing: lumbrel-publish writes a tree that nginx serves over HTTPS,
and the launcher runs and lists the tools from it. Bad input changes
nothing in the tree."""

import grp
import gzip
import hashlib
import json
import os
import pwd
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BUILD = os.environ.get("LUMBREL_BUILD_DIR", os.path.join(
    os.path.dirname(__file__), "..", "build"))
PUBLISH = os.path.realpath(os.path.join(BUILD, "lumbrel-publish"))
LAUNCHER = os.path.realpath(os.path.join(BUILD, "lumbrel-trampoline"))
TOOL = os.path.realpath(os.path.join(BUILD, "test_tool"))
CACHE_TOOL = os.path.realpath(os.path.join(BUILD, "lumbrel-cache"))

NGINX_CONF = """\
daemon off;
master_process {master};
{user}
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {tmp}/server.pem;
    ssl_certificate_key {tmp}/server.key;
    root {root};
  }}
}}
"""


def find_nginx():
    """The nginx binary, installing Debian's package when missing and
    possible; None otherwise."""
    for path in (shutil.which("nginx"), "/usr/sbin/nginx"):
        if path and os.access(path, os.X_OK):
            return path
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        return None
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends",
                    "nginx"], env=env, capture_output=True, timeout=600)
    return "/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificates(tmp):
    """A certificate authority (ca.pem) and a server certificate for
    127.0.0.1 (server.pem, server.key) that it signed."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=tmp, check=True,
                       capture_output=True, timeout=120)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=lumbrel test CA", "-keyout", "ca.key",
            "-out", "ca.pem")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(tmp, "ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem",
            "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
            "-extfile", "ext", "-out", "server.pem")


def unprivileged_user():
    """'user nobody nogroup;' when running as root and both exist, so that
    the serving worker reads the tree without privileges."""
    if os.geteuid() != 0:
        return ""
    try:
        pwd.getpwnam("nobody")
        grp.getgrnam("nogroup")
    except KeyError:
        return ""
    return "user nobody nogroup;"


def start_nginx(nginx, tmp, root, conf=NGINX_CONF, **fields):
    """Starts nginx in the foreground on a free loopback port with the
    configuration `conf` (filled in with the user, directories, port and
    `fields`); returns the process and the port, or None and a reason."""
    user = unprivileged_user()
    reason = "nginx did not start"
    for _ in range(5):
        port = free_port()
        with open(os.path.join(tmp, "nginx.conf"), "w") as f:
            f.write(conf.format(master="on" if user else "off", user=user,
                                tmp=tmp, port=port, root=root, **fields))
        proc = subprocess.Popen(
            [nginx, "-p", tmp, "-c", os.path.join(tmp, "nginx.conf"),
             "-e", os.path.join(tmp, "error.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                return proc, port
            except OSError:
                time.sleep(0.05)
        if proc.poll() is None:
            proc.kill()
        _, err = proc.communicate()
        reason = "nginx did not start: " + err.decode(errors="replace")
        if b"in use" not in err:
            break
    return None, reason


def snapshot(root):
    """Every path below `root` with its mode and, for files, its bytes."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            data = None
            if not os.path.isdir(path):
                with open(path, "rb") as f:
                    data = f.read()
            out[os.path.relpath(path, root)] = (st.st_mode, data)
    return out


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ServedTree(unittest.TestCase):
    """nginx serving a tree over HTTPS in which each test publishes into a
    directory of its own (`pub`, served at `base`)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lumbrel-publish-e2e-")
        # The server may read the tree as an unprivileged user.
        os.chmod(cls.tmp, 0o755)
        cls.root = os.path.join(cls.tmp, "www")
        os.mkdir(cls.root)
        os.chmod(cls.root, 0o755)
        cls.nginx = None
        nginx = find_nginx()
        if nginx is None:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise unittest.SkipTest("nginx is not installed and cannot be")
        make_certificates(cls.tmp)
        cls.nginx, cls.port = start_nginx(nginx, cls.tmp, cls.root)
        if cls.nginx is None:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise unittest.SkipTest(cls.port)
        cls.ca = os.path.join(cls.tmp, "ca.pem")

    @classmethod
    def tearDownClass(cls):
        if cls.nginx is not None:
            cls.nginx.terminate()
            try:
                cls.nginx.wait(30)
            except subprocess.TimeoutExpired:
                cls.nginx.kill()
                cls.nginx.wait()
            cls.nginx.stderr.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        # Each test publishes into its own directory of the served tree.
        name = self.id().rsplit(".", 1)[-1]
        self.pub = os.path.join(self.root, name)
        self.base = "https://127.0.0.1:%d/%s" % (self.port, name)
        self.work = tempfile.mkdtemp(prefix="lumbrel-publish-work-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.pub, ignore_errors=True)

    def publish(self, *args, status=0, umask=0o077):
        """Runs lumbrel-publish on this test's directory; a strict umask
        shows that the modes of the tree do not depend on it."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "LUMBREL_PUBLISH_DIR": self.pub}
        r = subprocess.run([PUBLISH] + list(args), env=env,
                           capture_output=True, timeout=120, umask=umask)
        self.assertEqual(r.returncode, status,
                         "%r: %r %r" % (args, r.stdout, r.stderr))
        return r

    def launcher(self, *args, cache=None, extra=None, program=LAUNCHER):
        """Runs the launcher (or `program`) against the served tree, with a
        fresh cache unless `cache` names one."""
        if cache is None:
            cache = tempfile.mkdtemp(dir=self.work)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "HOME": self.work, "XDG_CACHE_HOME": cache,
               "LUMBREL_BIN_HOST": self.base, "SSL_CERT_FILE": self.ca,
               "COLUMNS": "200"}
        env.update(extra or {})
        return subprocess.run([program] + list(args), env=env,
                              capture_output=True, timeout=300)

    def get(self, path):
        """The HTTP status nginx answers for `path` below this test's base."""
        ctx = ssl.create_default_context(cafile=self.ca)
        try:
            with urllib.request.urlopen(self.base + "/" + path, context=ctx,
                                        timeout=60) as r:
                r.read()
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    def executable(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o755)
        return path

    def index_digest(self, name, platform="linux-amd64"):
        with open(os.path.join(self.pub, platform, "-index")) as f:
            return json.load(f)["Programs"][name]["SHA256"]


class PublishTest(ServedTree):

    def test_publish_run_and_list(self):
        self.publish("section", "demo", "Demo tools")
        self.publish("section", "extra", "Extra tools")
        r = self.publish("add", "hello", TOOL, "--section", "demo")
        digest = sha256_file(TOOL)
        self.assertEqual(r.stdout.decode(), "added hello %s\n" % digest)
        self.publish("add", "--boring", "hidden", TOOL, "-s", "extra")
        self.publish("--quiet", "add", "publisher", PUBLISH, "-s", "extra")

        # Readable by an unprivileged server despite the publisher's umask;
        # the publisher's record is for the publisher alone.
        for rel, (mode, _) in snapshot(self.pub).items():
            private = rel.startswith(".lumbrel-publish")
            self.assertEqual(mode & 0o7777,
                             (0o700 if private else 0o755)
                             if os.path.isdir(os.path.join(self.pub, rel))
                             else (0o600 if private else 0o644), rel)
        self.assertEqual(self.get("sha256/%s/%s" % (digest[:2], digest)), 200)
        if unprivileged_user():
            self.assertEqual(self.get(".lumbrel-publish/record"), 403)

        r = self.launcher("hello", "from", "nginx")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([l for l in r.stdout.decode().splitlines()
                          if l.startswith("argv=")],
                         ["argv=hello", "argv=from", "argv=nginx"])
        r = self.launcher("publisher", "--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Usage: lumbrel-publish", r.stdout)

        r = self.launcher(extra={"LUMBREL_PRINT_LIST": "1"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(),
                         "Available tools:\n\n"
                         "\x1b[34mDemo tools:\x1b[0m\n hello\n"
                         "\x1b[34mExtra tools:\x1b[0m\n publisher\n")
        r = self.launcher(extra={"LUMBREL_PRINT_LIST": "1",
                                 "LUMBREL_PRINT_LIST_BORING": "1"})
        self.assertIn(" hidden publisher\n", r.stdout.decode())

        # A name that a shell passes only quoted is taken, and runs as given.
        self.publish("add", "my $tool", TOOL)
        r = self.launcher("my $tool", "a b")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("argv=my $tool\nargv=a b\n", r.stdout.decode())

    def test_replace_keeps_old_content_until_prune(self):
        self.publish("section", "demo", "Demo")
        self.publish("add", "hello", TOOL, "--section", "demo")
        old = sha256_file(TOOL)
        first_cache = tempfile.mkdtemp(dir=self.work)
        self.assertEqual(self.launcher("hello", cache=first_cache).returncode,
                         0)

        # Bytes after the end of an ELF file do not stop it from running.
        with open(TOOL, "rb") as f:
            v2 = self.executable("hello-v2", f.read() + b"\0version 2\n")
        new = sha256_file(v2)
        r = self.publish("add", "hello", v2)
        self.assertEqual(r.stdout.decode(),
                         "replaced hello %s (was %s)\n" % (new, old))
        self.assertEqual(self.index_digest("hello"), new)
        old_rel = "sha256/%s/%s" % (old[:2], old)
        new_rel = "sha256/%s/%s" % (new[:2], new)
        self.assertEqual(self.get(old_rel), 200)

        cache = tempfile.mkdtemp(dir=self.work)
        r = self.launcher("hello", "again", cache=cache)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"argv=again\n", r.stdout)
        self.assertTrue(os.path.exists(os.path.join(
            cache, "lumbrel", new_rel)))
        # The section was kept although the replacement named none.
        r = self.launcher(extra={"LUMBREL_PRINT_LIST": "1"})
        self.assertIn("Demo:", r.stdout.decode())

        # The old content goes with its compressed copies.
        gone = [old_rel, old_rel + ".br", old_rel + ".gz"]
        r = self.publish("prune", "--dry-run")
        self.assertEqual(r.stdout.decode(),
                         "".join("would remove %s\n" % p for p in gone))
        self.assertEqual(self.get(old_rel), 200)
        r = self.publish("prune")
        self.assertEqual(r.stdout.decode(),
                         "".join("removed %s\n" % p for p in gone))
        self.assertEqual(self.get(old_rel), 404)
        self.assertEqual(self.get(new_rel), 200)
        self.assertEqual(self.publish("prune").stdout, b"")
        # A launcher that cached the tool before still runs it offline.
        self.assertEqual(self.launcher("hello", cache=first_cache).returncode,
                         0)

    def test_index_replaced_within_its_second_is_fetched_again(self):
        # nginx's Last-Modified counts whole seconds, and its ETag is made
        # of that second and the size. An index replaced within the second
        # it was served in, by one of the same size (another digest), has
        # the old one's validator: such a validator is not kept, so neither
        # lumbrel-cache update nor the refresh for a name that the cached
        # index lacks takes the old index for the current one.
        index = os.path.join(self.pub, "linux-amd64", "-index")
        second = int(time.time())

        def publish_in_that_second(*args):
            self.publish(*args)
            os.utime(index, (second, second))

        one = self.executable("one", b"#!/bin/sh\necho one\n")
        two = self.executable("two", b"#!/bin/sh\necho two\n")
        cache = tempfile.mkdtemp(dir=self.work)
        publish_in_that_second("add", "t", one)
        size = os.path.getsize(index)
        r = self.launcher("t", cache=cache)
        self.assertEqual((r.returncode, r.stdout), (0, b"one\n"), r.stderr)

        publish_in_that_second("add", "t", two)
        self.assertEqual(os.path.getsize(index), size)
        r = self.launcher("update", cache=cache, program=CACHE_TOOL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.endswith(b"\n1 name updated\n"), r.stdout)
        self.assertEqual(self.launcher("t", cache=cache).stdout, b"two\n")

        publish_in_that_second("remove", "t")
        publish_in_that_second("add", "u", one)
        self.assertEqual(os.path.getsize(index), size)
        r = self.launcher("u", cache=cache)
        self.assertEqual((r.returncode, r.stdout), (0, b"one\n"), r.stderr)

    def test_damaged_content_is_replaced(self):
        self.publish("add", "hello", TOOL)
        digest = sha256_file(TOOL)
        rel = "sha256/%s/%s" % (digest[:2], digest)
        content = os.path.join(self.pub, rel)
        # Zeros of the right size, as a power loss can leave a file.
        size = os.path.getsize(content)
        with open(content, "wb") as f:
            f.write(b"\0" * size)
        r = self.publish("add", "hello", TOOL)
        self.assertEqual(r.stdout.decode(), "unchanged hello\n"
                         "repaired content %s\n" % digest)
        self.assertEqual(sha256_file(content), digest)
        self.assertEqual(os.stat(content).st_mode & 0o7777, 0o644)
        # Its compressed copies are made anew from the repaired content.
        self.assertEqual(sorted(os.listdir(os.path.dirname(content))),
                         [digest, digest + ".br", digest + ".gz"])
        with open(content + ".gz", "rb") as f:
            self.assertEqual(hashlib.sha256(gzip.decompress(f.read()))
                             .hexdigest(), digest)
        r = self.launcher("hello", "again")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"argv=again\n", r.stdout)
        # Intact content is left as it is.
        inode = os.stat(content).st_ino
        r = self.publish("add", "hello", TOOL)
        self.assertEqual(r.stdout.decode(), "unchanged hello\n")
        self.assertEqual(os.stat(content).st_ino, inode)

    def test_apply_manifest(self):
        os.mkdir(os.path.join(self.work, "bin"))
        shutil.copy(TOOL, os.path.join(self.work, "bin", "t"))
        manifest = os.path.join(self.work, "tools.manifest")
        with open(manifest, "w") as f:
            f.write("# sample tools\n"
                    "section demo \"Demo tools\"\n"
                    "section misc Other things\n"
                    "tool one bin/t section=demo\n"
                    "tool two %s section=misc\n"
                    "tool three bin/t section=misc boring\n" % TOOL)
        r = self.publish("apply", manifest)
        digest = sha256_file(TOOL)
        self.assertEqual(r.stdout.decode().splitlines(), [
            "section demo: Demo tools", "section misc: Other things",
            "added one " + digest, "added two " + digest,
            "added three " + digest])
        self.assertEqual(os.listdir(os.path.join(self.pub, "sha256")),
                         [digest[:2]])
        r = self.launcher(extra={"LUMBREL_PRINT_LIST": "1"})
        self.assertEqual(r.stdout.decode(),
                         "Available tools:\n\n"
                         "\x1b[34mDemo tools:\x1b[0m\n one\n"
                         "\x1b[34mOther things:\x1b[0m\n two\n")

        # Applying again changes nothing; --exact drops what is not listed.
        index = os.path.join(self.pub, "linux-amd64", "-index")
        before = os.stat(index)
        r = self.publish("apply", manifest)
        self.assertEqual(os.stat(index).st_ino, before.st_ino)
        with open(manifest, "w") as f:
            f.write("section demo Demo\ntool one bin/t section=demo\n")
        r = self.publish("apply", "--exact", manifest)
        self.assertEqual(r.stdout.decode().splitlines(), [
            "section demo: Demo", "dropped section misc", "unchanged one",
            "removed three", "removed two"])
        r = self.launcher("two")
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stderr, b"two: command not found\n")
        self.assertEqual(self.launcher("one").returncode, 0)

    def test_apply_reports_every_faulty_line_at_once(self):
        self.publish("section", "demo", "Demo")
        manifest = os.path.join(self.work, "faults.manifest")
        missing = os.path.join(self.work, "missing")
        with open(manifest, "w") as f:
            f.write("tool good %s section=demo\n"
                    "tool \"open\n"
                    "tool gone %s\n"
                    "tool lost %s section=nope\n"
                    "frob x\n"
                    "tool far %s section=away\n"
                    % (TOOL, missing, TOOL, TOOL))
        before = snapshot(self.pub)
        r = self.publish("apply", manifest, status=1)
        lines = [line for line in r.stderr.decode().splitlines()
                 if not line.startswith("lumbrel-publish: warning: ")]
        self.assertEqual(len(lines), 5, lines)
        for line, (number, text) in zip(lines, [
                (2, "missing closing quote"),
                (5, 'unknown line kind "frob"'),
                (3, missing),
                (4, 'unknown section "nope" for tool "lost"'),
                (6, 'unknown section "away" for tool "far"')]):
            self.assertIn("%s:%d: " % (manifest, number), line)
            self.assertIn(text, line)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(snapshot(self.pub), before)

    def test_bad_input_changes_nothing(self):
        self.publish("section", "demo", "Demo")
        self.publish("add", "hello", TOOL, "--section", "demo")
        plain = os.path.join(self.work, "plain")
        with open(plain, "wb") as f:
            f.write(b"not executable")
        os.chmod(plain, 0o644)
        bad_manifest = os.path.join(self.work, "bad.manifest")
        with open(bad_manifest, "w") as f:
            f.write("tool good %s\ntool bad %s\n" % (TOOL, self.work))
        odd_manifest = os.path.join(self.work, "odd.manifest")
        with open(odd_manifest, "w") as f:
            f.write("tool good %s\ntool a/b %s\n" % (TOOL, TOOL))
        section_manifest = os.path.join(self.work, "section.manifest")
        with open(section_manifest, "w") as f:
            f.write("tool good %s section=nope\n" % TOOL)
        # Names and titles that would drive a terminal in the listing.
        control_manifests = []
        for i, text in enumerate([
                "tool \x1b]0;x\x07 %s\n" % TOOL,
                ('section demo "Demo\rtools"\n'  # a blank unless quoted
                 "tool good %s section=demo\n" % TOOL),
                "section \"d\\\"\x1b[2J\" Demo\n"]):
            path = os.path.join(self.work, "control%d.manifest" % i)
            with open(path, "w") as f:
                f.write(text)
            control_manifests.append(path)
        # Content of a tool not yet published, to show it is not stored.
        other = self.executable("other", b"#!/bin/sh\necho other\n")

        cases = [
            (["add", "", TOOL], 1, 'invalid tool name "": it is empty'),
            (["add", "a/b", TOOL], 1,
             'invalid tool name "a/b": it contains "/"'),
            (["add", ".", TOOL], 1, 'invalid tool name ".":'),
            (["add", "..", TOOL], 1, 'invalid tool name "..":'),
            (["remove", "a/b"], 1, 'invalid tool name "a/b"'),
            (["add", "x", plain], 1,
             plain + ": not executable (no execute permission bit set)"),
            (["add", "x", self.work], 1,
             self.work + ": is a directory, not a file"),
            (["add", "x", os.path.join(self.work, "missing")], 1,
             "no such file or directory"),
            (["add", "x", other, "--section", "nope"], 1,
             'unknown section "nope" for tool "x"'),
            (["remove", "hello", "nope"], 1, 'no tool "nope" in the index'),
            (["apply", bad_manifest], 1,
             self.work + ": is a directory, not a file"),
            (["apply", odd_manifest], 1,
             odd_manifest + ':2: invalid tool name "a/b"'),
            (["apply", section_manifest], 1, 'unknown section "nope"'),
            (["add", "a\x1b[2J", TOOL], 1, 'invalid tool name "a\\x1b[2J": '
             "it contains a control character"),
            (["add", "x", TOOL, "--section", "demo\t"], 1,
             'section key "demo\\t" contains a control character'),
            (["section", "demo", "Demo\x07"], 1,
             'section title "Demo\\a" contains a control character'),
            (["section", "\r", "Demo"], 1,
             'section key "\\r" contains a control character'),
            (["apply", control_manifests[0]], 1, control_manifests[0] +
             ':1: invalid tool name "\\x1b]0;x\\a": it contains a control '
             "character"),
            (["apply", control_manifests[1]], 1,
             'section title "Demo\\rtools" contains a control character'),
            (["apply", control_manifests[2]], 1,
             'section key "d\\"\\x1b[2J" contains a control character'),
            (["add", "x"], 2, "too few arguments for add"),
            (["add", "x", TOOL, "extra"], 2, "too many arguments for add"),
            (["add", "x", TOOL, "--colour"], 2, "unknown option --colour"),
            # Named whole, as typed: -b is --boring, yet "-bad" is no option.
            (["add", "x", TOOL, "-bad"], 2, "unknown option -bad\n"),
            (["add", "x", TOOL, "--section"], 2,
             "option --section needs a value"),
            (["frobnicate"], 2, "unknown command 'frobnicate'"),
            ([], 2, "no command given"),
        ]
        before = snapshot(self.pub)
        for args, status, message in cases:
            r = self.publish(*args, status=status)
            err = r.stderr.decode()
            self.assertTrue(err.startswith("lumbrel-publish: "), err)
            self.assertIn(message, err, args)
            self.assertFalse(set(err) & set("\x1b\x07\r\t"), err)
            if status == 2:
                self.assertIn("--help'.", err)
            self.assertEqual(r.stdout, b"", args)
            self.assertEqual(snapshot(self.pub), before, args)

        # An index that does not decode is never overwritten.
        index = os.path.join(self.pub, "linux-amd64", "-index")
        for document in (b"", b"{\"Programs\": [1]}", b"{\"Version\": 7}",
                         b"{\"Programs\": {"):
            with open(index, "wb") as f:
                f.write(document)
            before = snapshot(self.pub)
            for args in (["add", "x", other], ["section", "a", "A"],
                         ["prune"]):
                r = self.publish(*args, status=1)
                self.assertIn(index + ": the existing index does not decode",
                              r.stderr.decode())
                self.assertEqual(snapshot(self.pub), before, args)

    def test_help(self):
        r = self.publish("--help")
        self.assertIn(b"Usage: lumbrel-publish [--dir DIR] COMMAND", r.stdout)
        for command in ("add", "remove", "section", "apply", "prune"):
            for args in ([command, "--help"], ["help", command]):
                r = self.publish(*args)
                self.assertTrue(r.stdout.startswith(
                    b"Usage: lumbrel-publish " + command.encode()), args)
        self.assertFalse(os.path.exists(self.pub))


if __name__ == "__main__":
    unittest.main()
