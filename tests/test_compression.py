"""Smaller transfers: compressed bodies decoded as they stream in,
conditional index requests, lumbrel-publish's compressed copies served by
nginx, and many cold machines behind a caching proxy (Varnish)."""

import ctypes
import ctypes.util
import gzip
import os
import random
import resource
import shutil
import socket
import subprocess
import tempfile
import time
import types
import unittest
import zlib

from testlib import (INDEX_PATH, LAUNCHER, PUBLISH_TOOL, SIGNATURE_PATH,
                     Launcher, Reply, RunResult, ServerTestCase, SigningKey,
                     content_path, run_without_cache_dir, script_tool,
                     sha256_hex,
                     sign_index, test_tool_binary)
from test_publish import (find_nginx, free_port, make_certificates,
                          start_nginx)

ACCEPT = "zstd, br, gzip"


def header(headers, name):
    for k, v in headers.items():
        if k.lower() == name.lower():
            return v
    return None


def zstd_bytes(data):
    return subprocess.run(["zstd", "-q", "-c", "-19"], input=data,
                          capture_output=True, check=True).stdout


def brotli_bytes(data):
    """`data` compressed with the system's brotli encoder library."""
    lib = ctypes.CDLL(ctypes.util.find_library("brotlienc") or
                      "libbrotlienc.so.1")
    lib.BrotliEncoderMaxCompressedSize.restype = ctypes.c_size_t
    lib.BrotliEncoderMaxCompressedSize.argtypes = [ctypes.c_size_t]
    lib.BrotliEncoderCompress.argtypes = [
        ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_size_t,
        ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t), ctypes.c_char_p]
    size = ctypes.c_size_t(lib.BrotliEncoderMaxCompressedSize(len(data)))
    out = ctypes.create_string_buffer(size.value)
    # Quality 11, a 4 MiB window, generic mode.
    if not lib.BrotliEncoderCompress(11, 22, 0, len(data), data,
                                     ctypes.byref(size), out):
        raise RuntimeError("brotli encoding failed")
    return out.raw[:size.value]


def gzip_zeros(size):
    """`size` zero bytes as one gzip member, made piece by piece."""
    z = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    piece = bytes(1 << 20)
    out = [z.compress(piece) for _ in range(size >> 20)]
    return b"".join(out) + z.flush()


def flip_bit(data, at):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


def limit_memory():
    # Far more than a launcher needs; far less than a decoder per coding
    # of a long Content-Encoding list takes.
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


# Sanitizer builds reserve address space far beyond any such limit.
MEMORY_LIMIT = (None if os.environ.get("LUMBREL_SANITIZED") == "1"
                else limit_memory)


class EncodedBodyTest(ServerTestCase):
    def setUp(self):
        super().setUp()
        self.tool = test_tool_binary()

    def test_each_encoding_is_decoded(self):
        encoders = {
            "gzip": lambda d: gzip.compress(d, 9),
            "br": brotli_bytes,
            "zstd": zstd_bytes,
        }
        for coding, encode in encoders.items():
            with self.subTest(coding=coding):
                digest = self.dist.publish_tool("tool", self.tool)
                body = encode(self.tool)
                self.assertLess(len(body), len(self.tool))
                self.server.route(content_path(digest), Reply(
                    200, body, {"Content-Encoding": coding}))
                index = self.dist.index_bytes()
                self.server.route(INDEX_PATH, Reply(
                    200, encode(index), {"Content-Encoding": coding}))
                self.server.request_headers.clear()
                with Launcher(self.server.base_url) as launcher:
                    r = launcher.run(["tool", "x"])
                    self.assertEqual(r.status, 0, r.stderr)
                    with open(os.path.join(launcher.cache_dir, "index"),
                              "rb") as f:
                        self.assertEqual(f.read(), index)
                for headers in self.server.request_headers:
                    self.assertEqual(header(headers, "Accept-Encoding"),
                                     ACCEPT)
                    # Nothing that keeps a shared cache from answering.
                    self.assertIsNone(header(headers, "Cache-Control"))
                    self.assertIsNone(header(headers, "Pragma"))

    def test_body_that_does_not_decode(self):
        packed = gzip.compress(self.tool, 9)
        lies = {
            "plain bytes sent as gzip":
                Reply(200, self.tool, {"Content-Encoding": "gzip"}),
            "truncated gzip stream":
                Reply(200, packed[:len(packed) // 2],
                      {"Content-Encoding": "gzip"}),
            "unknown coding":
                Reply(200, self.tool, {"Content-Encoding": "compress"}),
        }
        for case, lie in lies.items():
            with self.subTest(case=case):
                digest = self.dist.publish_tool("tool", self.tool)
                path = content_path(digest)
                # Asked again without compression, the server tells the
                # truth: the tool runs.
                self.server.route(path, lie, Reply(200, self.tool))
                self.server.request_headers.clear()
                self.server.requests.clear()
                with Launcher(self.server.base_url) as launcher:
                    r = launcher.run(["tool"])
                    self.assertEqual(r.status, 0, r.stderr)
                got = [h for (m, p), h in zip(self.server.requests,
                                              self.server.request_headers)
                       if p == path]
                self.assertEqual(len(got), 2)
                self.assertEqual(header(got[0], "Accept-Encoding"), ACCEPT)
                self.assertIsNone(header(got[1], "Accept-Encoding"))

                # A server that never sends a body that decodes: a clear,
                # final failure, and no tool.
                self.server.route(path, lie)
                self.server.requests.clear()
                with Launcher(self.server.base_url) as launcher:
                    r = launcher.run(["tool"])
                    self.assertEqual(r.status, 255)
                    self.assertIn(b"body does not decode as", r.stderr)
                    self.assertFalse(os.path.exists(
                        os.path.join(launcher.cache_dir, "bin", "tool")))
                self.assertEqual(self.server.count(path), 2)

    def requests_of(self, path):
        return [h for (m, p), h in zip(self.server.requests,
                                       self.server.request_headers)
                if p == path]

    def test_one_coding_at_most(self):
        once = brotli_bytes(self.tool)
        twice = brotli_bytes(once)
        many = ", ".join(["br"] * 20000)
        stacked = {
            "two codings": Reply(200, twice, {"Content-Encoding": "br, br"}),
            "two fields": Reply(200, twice, {"Content-Encoding": "br",
                                             "content-encoding": "br"}),
            "many codings": Reply(200, once, {"Content-Encoding": many}),
        }
        for case, reply in stacked.items():
            with self.subTest(case=case):
                digest = self.dist.publish_tool("tool", self.tool)
                path = content_path(digest)
                self.server.route(path, reply, Reply(200, self.tool))
                self.server.requests.clear()
                self.server.request_headers.clear()
                with Launcher(self.server.base_url) as launcher:
                    r = subprocess.run(
                        ["lumbrel-trampoline", "tool"], executable=LAUNCHER,
                        env=launcher.env({"LUMBREL_DEBUG": "1"}),
                        capture_output=True, timeout=120,
                        stdin=subprocess.DEVNULL, preexec_fn=MEMORY_LIMIT)
                    self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                # Stacked codings do not decode: the body is fetched again
                # without asking for compression.
                self.assertIn(b"body does not decode as \"br\", \"br\"",
                              r.stderr)
                got = self.requests_of(path)
                self.assertEqual(len(got), 2)
                self.assertEqual(header(got[0], "Accept-Encoding"), ACCEPT)
                self.assertIsNone(header(got[1], "Accept-Encoding"))

    def test_decompression_bomb(self):
        # 256 MiB of zeros in 256 KiB: a ratio of 1000.
        bomb = Reply(200, gzip_zeros(256 << 20), {"Content-Encoding": "gzip"})
        digest = self.dist.publish_tool("tool", self.tool)
        path = content_path(digest)

        def in_memory(launcher):
            r = run_without_cache_dir([LAUNCHER, "tool"], launcher.env())
            if r is None:
                self.skipTest("no private mount namespace here")
            return RunResult(r.returncode, r.stdout, r.stderr)
        caches = {
            "directory": lambda launcher: launcher.run(["tool"]),
            "memory": in_memory,
        }
        for cache, run in caches.items():
            with self.subTest(cache=cache):
                # Asked again without compression, the server sends the
                # tool itself.
                self.server.route(path, bomb, Reply(200, self.tool))
                self.server.requests.clear()
                with Launcher(self.server.base_url) as launcher:
                    r = run(launcher)
                    self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(self.server.count(path), 2)

                # A server that sends nothing else: a final failure that
                # says why, without the body decoded whole.
                self.server.route(path, bomb)
                with Launcher(self.server.base_url) as launcher:
                    r = run(launcher)
                    self.assertEqual(r.status, 255)
                    self.assertIn(
                        b"body does not decode as gzip: it expands past "
                        b"64 MiB to more than 100 times its size", r.stderr)

    def test_damaged_compressed_copy(self):
        # A copy compressed from other bytes (gzip's checksum holds), and a
        # brotli stream, which has no checksum at all.
        damaged = flip_bit(self.tool, len(self.tool) // 2)
        copies = {
            "gzip": gzip.compress(damaged, 9),
            "br": brotli_bytes(damaged),
        }
        for coding, body in copies.items():
            with self.subTest(coding=coding):
                digest = self.dist.publish_tool("tool", self.tool)
                path = content_path(digest)
                self.server.route(path, Reply(
                    200, body, {"Content-Encoding": coding}),
                    Reply(200, self.tool))
                self.server.requests.clear()
                self.server.request_headers.clear()
                with Launcher(self.server.base_url) as launcher:
                    r = launcher.run(["tool"])
                    self.assertEqual(r.status, 0, r.stderr)
                got = self.requests_of(path)
                self.assertEqual(len(got), 2)
                self.assertEqual(header(got[0], "Accept-Encoding"), ACCEPT)
                self.assertIsNone(header(got[1], "Accept-Encoding"))

                # Plain bytes with another digest are final.
                self.server.route(path, Reply(200, damaged))
                self.server.requests.clear()
                with Launcher(self.server.base_url) as launcher:
                    r = launcher.run(["tool"])
                    self.assertEqual(r.status, 255)
                    self.assertIn(b"digest mismatch", r.stderr)
                self.assertEqual(self.server.count(path), 1)

    def test_index_revalidated_with_its_validator(self):
        validators = {
            "etag": ({"ETag": '"v1"'}, "If-None-Match", '"v1"'),
            # A date kept only as the server's Date shows it well past.
            "last-modified": (
                {"Last-Modified": "Tue, 15 Dec 2026 10:00:00 GMT",
                 "Date": "Tue, 15 Dec 2026 10:05:00 GMT"},
                "If-Modified-Since", "Tue, 15 Dec 2026 10:00:00 GMT"),
        }
        for kind, (given, field, value) in validators.items():
            with self.subTest(validator=kind):
                self.dist.publish_tool("tool", self.tool)
                index = self.dist.index_bytes()

                def answer(request):
                    if header(request.headers, field) == value:
                        return Reply(304, b"", given)
                    return Reply(200, index, given)
                self.server.route(INDEX_PATH, answer)
                with Launcher(self.server.base_url) as launcher:
                    self.assertEqual(launcher.run(["tool"]).status, 0)
                    self.server.request_headers.clear()
                    self.server.requests.clear()
                    # A name the cached index lacks: the index is asked
                    # for again, and the server confirms the cached one.
                    r = launcher.run(["other"])
                    self.assertEqual(r.status, 255)
                    self.assertEqual(r.stderr,
                                     b"other: command not found\n")
                    self.assertEqual(self.server.requests,
                                     [("GET", INDEX_PATH)])
                    self.assertEqual(
                        header(self.server.request_headers[0], field), value)
                    with open(os.path.join(launcher.cache_dir, "index"),
                              "rb") as f:
                        self.assertEqual(f.read(), index)

                    # A validator kept for other bytes is not used.
                    with open(os.path.join(launcher.cache_dir, "index"),
                              "ab") as f:
                        f.write(b" ")
                    self.server.request_headers.clear()
                    r = launcher.run(["other"])
                    self.assertEqual(r.status, 255)
                    self.assertIsNone(
                        header(self.server.request_headers[0], field))

    def test_signed_index_revalidated(self):
        tmp = tempfile.mkdtemp(prefix="lumbrel-keys-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        key, stranger = SigningKey(tmp, "k"), SigningKey(tmp, "s")
        self.dist.signers = [key]
        self.dist.publish_tool("tool", self.tool)
        index = self.dist.index_bytes()

        def answer(request):
            if header(request.headers, "If-None-Match") == '"s1"':
                return Reply(304, b"", {"ETag": '"s1"'})
            return Reply(200, index, {"ETag": '"s1"'})
        self.server.route(INDEX_PATH, answer)
        env = {"LUMBREL_INDEX_KEYS": key.token}
        with Launcher(self.server.base_url) as launcher:
            self.assertEqual(launcher.run(["tool"], env=env).status, 0)
            self.server.request_headers.clear()
            self.server.requests.clear()
            r = launcher.run(["other"], env=env)
            self.assertEqual(r.stderr, b"other: command not found\n")
            self.assertEqual(self.server.requests,
                             [("GET", INDEX_PATH), ("GET", SIGNATURE_PATH)])
            self.assertEqual(header(self.server.request_headers[0],
                                    "If-None-Match"), '"s1"')

            # The confirmed index is checked like a downloaded one: a
            # signature file that no longer vouches for it rejects it,
            # after one more request for the whole index.
            self.server.serve(SIGNATURE_PATH, sign_index(index, [stranger]))
            self.server.request_headers.clear()
            self.server.requests.clear()
            r = launcher.run(["other"], env=env)
            self.assertEqual(r.status, 255)
            self.assertIn(b"rejected: it is not signed by a trusted key",
                          r.stderr)
            asked = [h for (m, p), h in zip(self.server.requests,
                                            self.server.request_headers)
                     if p == INDEX_PATH]
            self.assertEqual(len(asked), 2)
            self.assertEqual(header(asked[0], "If-None-Match"), '"s1"')
            self.assertIsNone(header(asked[1], "If-None-Match"))


NGINX_CONF = """\
daemon off;
master_process {master};
{user}
{modules}
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format coding '$uri $sent_http_content_encoding';
  access_log {tmp}/access.log coding;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  default_type application/octet-stream;
  gzip_static on;
  {brotli}
  server {{
    listen 127.0.0.1:{port} {tls};
    ssl_certificate {tmp}/server.pem;
    ssl_certificate_key {tmp}/server.key;
    root {root};
    location /sha256/ {{
      add_header Cache-Control "public, max-age=31536000, immutable";
      add_header Vary Accept-Encoding;
    }}
    location /linux-amd64/ {{
      add_header Cache-Control "public, max-age=1";
      add_header Vary Accept-Encoding;
    }}
  }}
}}
"""

BROTLI_MODULE = "/usr/lib/nginx/modules/ngx_http_brotli_static_module.so"


def start_static_nginx(tmp, root, tls=True):
    """nginx serving `root` with gzip_static, and brotli_static when its
    module loads. Returns (process, port, brotli) or raises SkipTest."""
    nginx = find_nginx()
    if nginx is None:
        raise unittest.SkipTest("nginx is not installed")
    tries = [True, False] if os.path.exists(BROTLI_MODULE) else [False]
    reason = "nginx did not start"
    for brotli in tries:
        proc, port = start_nginx(
            nginx, tmp, root, conf=NGINX_CONF, tls="ssl" if tls else "",
            modules=("load_module %s;" % BROTLI_MODULE) if brotli else "",
            brotli="brotli_static on;" if brotli else "")
        if proc is not None:
            return proc, port, brotli
        reason = port
    raise unittest.SkipTest(reason)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    if proc.stderr:
        proc.stderr.close()


def publish(pub, *args):
    r = subprocess.run([PUBLISH_TOOL, "--dir", pub] + list(args),
                       capture_output=True, timeout=300)
    if r.returncode != 0:
        raise AssertionError("lumbrel-publish %r: %r" % (args, r.stderr))
    return r


def executable(directory, name, data):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o755)
    return path


class PublishedCopiesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lumbrel-copies-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        os.chmod(self.tmp, 0o755)
        self.root = os.path.join(self.tmp, "www")
        os.mkdir(self.root)
        os.chmod(self.root, 0o755)
        make_certificates(self.tmp)
        proc, self.port, self.brotli = start_static_nginx(self.tmp, self.root)
        self.addCleanup(stop, proc)
        self.base = "https://127.0.0.1:%d" % self.port

    def codings_served(self):
        with open(os.path.join(self.tmp, "access.log")) as f:
            return [line.split() for line in f]

    def test_served_by_nginx_and_pruned(self):
        tool = test_tool_binary()
        publish(self.root, "add", "tool",
                executable(self.tmp, "tool", tool))
        digest = sha256_hex(tool)
        content = os.path.join(self.root, "sha256", digest[:2], digest)
        index = os.path.join(self.root, "linux-amd64", "-index")
        for path in (content, index):
            for suffix in (".gz", ".br"):
                self.assertLess(os.path.getsize(path + suffix),
                                os.path.getsize(path), path + suffix)
        with open(content + ".gz", "rb") as f:
            self.assertEqual(gzip.decompress(f.read()), tool)

        ca = types.SimpleNamespace(ca_file=os.path.join(self.tmp, "ca.pem"))
        with Launcher(self.base, ca) as launcher:
            r = launcher.run(["tool", "a"])
            self.assertEqual(r.status, 0, r.stderr)
        want = "br" if self.brotli else "gzip"
        served = dict((uri, coding[0] if coding else "")
                      for uri, *coding in self.codings_served())
        self.assertEqual(served["/sha256/%s/%s" % (digest[:2], digest)], want)
        self.assertEqual(served["/linux-amd64/-index"], want)

        # Replaced and pruned: the old content goes with its copies; the
        # index's copies are those of the new index.
        other = tool + b"\0" * 4096
        publish(self.root, "add", "tool",
                executable(self.tmp, "tool2", other))
        with open(index + ".gz", "rb") as g, open(index, "rb") as f:
            self.assertEqual(gzip.decompress(g.read()), f.read())
        r = publish(self.root, "prune")
        self.assertIn(("removed sha256/%s/%s.gz" % (digest[:2], digest))
                      .encode(), r.stdout)
        for suffix in ("", ".gz", ".br"):
            self.assertFalse(os.path.exists(content + suffix))

        # Switched off: no new copies, and none of the old index's stay.
        publish(self.root, "--no-compress", "add", "third",
                executable(self.tmp, "tool3", tool + b"x"))
        self.assertFalse(os.path.exists(index + ".gz"))
        self.assertFalse(os.path.exists(index + ".br"))
        third = sha256_hex(tool + b"x")
        self.assertFalse(os.path.exists(os.path.join(
            self.root, "sha256", third[:2], third + ".gz")))


    def test_copies_only_where_they_save_enough(self):
        # A tool of several gzip pieces, one that would save about 2.5%
        # (under the 5% that a copy must save) and a large incompressible
        # one: only the first keeps copies, and the launcher gets each from
        # nginx, the first in its gzip form.
        noise = random.Random(5).randbytes
        lines = b"".join(b"line %d of the text\n" % (i % 1000)
                         for i in range(150000))
        tools = {
            "packed": test_tool_binary() + lines,
            "thin": script_tool("thin", ()) + noise(3 << 20) +
                    b"\0" * (80 << 10),
            "noise": script_tool("noise", ()) + noise(9 << 20),
        }
        for name, data in tools.items():
            publish(self.root, "add", name,
                    executable(self.tmp, name, data))
        paths = {}
        for name, data in tools.items():
            digest = sha256_hex(data)
            paths[name] = "/sha256/%s/%s" % (digest[:2], digest)
            content = self.root + paths[name]
            for suffix in (".gz", ".br"):
                self.assertEqual(os.path.exists(content + suffix),
                                 name == "packed", name + suffix)
        with open(self.root + paths["packed"] + ".gz", "rb") as f:
            self.assertEqual(gzip.decompress(f.read()), tools["packed"])
        os.remove(self.root + paths["packed"] + ".br")
        publish(self.root, "verify")

        ca = types.SimpleNamespace(ca_file=os.path.join(self.tmp, "ca.pem"))
        with Launcher(self.base, ca) as launcher:
            for name in tools:
                r = launcher.run([name, "a"])
                self.assertEqual(r.status, 0, r.stderr)
                self.assertIn(b"argv=a", r.stdout)
        served = dict((uri, coding[0] if coding else "")
                      for uri, *coding in self.codings_served())
        self.assertEqual(served[paths["packed"]], "gzip")
        self.assertEqual(served[paths["thin"]], "-")
        self.assertEqual(served[paths["noise"]], "-")


    def test_chosen_copies(self):
        # --compress and --compress-level on the command line, and a
        # manifest's tool lines in place of them; the launcher gets each
        # tool from nginx in the coding of the copies there are.
        tool = test_tool_binary()
        variants = {
            "gz": (["--compress=gz"], [".gz"]),
            "br-fast": (["--compress", "br", "--compress-level=fast"],
                        [".br"]),
            "none": (["--compress=none"], []),
            "best": (["--compress-level", "best"], [".gz", ".br"]),
        }
        datas = {}
        index = os.path.join(self.root, "linux-amd64", "-index")
        for i, (name, (options, copies)) in enumerate(variants.items()):
            datas[name] = tool + b"\0" * i
            publish(self.root, *options, "add", name,
                    executable(self.tmp, name, datas[name]))
            for suffix in (".gz", ".br"):
                # The index gets the same copies as the content.
                self.assertEqual(os.path.exists(index + suffix),
                                 suffix in copies, name + suffix)
        manifest = os.path.join(self.tmp, "tools.manifest")
        with open(manifest, "w") as f:
            f.write("tool lined %s compress=gz compress-level=fast\n"
                    "tool plain %s\n" % (
                        executable(self.tmp, "lined", tool + b"\1"),
                        executable(self.tmp, "plain", tool + b"\2")))
        publish(self.root, "--compress=br", "apply", manifest)
        variants["lined"] = ([], [".gz"])
        variants["plain"] = ([], [".br"])
        datas["lined"] = tool + b"\1"
        datas["plain"] = tool + b"\2"
        for name, (_, copies) in variants.items():
            digest = sha256_hex(datas[name])
            content = os.path.join(self.root, "sha256", digest[:2], digest)
            for suffix in (".gz", ".br"):
                self.assertEqual(os.path.exists(content + suffix),
                                 suffix in copies, name + suffix)
        publish(self.root, "verify")

        ca = types.SimpleNamespace(ca_file=os.path.join(self.tmp, "ca.pem"))
        with Launcher(self.base, ca) as launcher:
            for name in variants:
                r = launcher.run([name, "a"])
                self.assertEqual(r.status, 0, r.stderr)
        served = dict((uri, coding[0] if coding else "")
                      for uri, *coding in self.codings_served())
        for name, (_, copies) in variants.items():
            digest = sha256_hex(datas[name])
            uri = "/sha256/%s/%s" % (digest[:2], digest)
            want = ("br" if ".br" in copies and self.brotli else
                    "gzip" if ".gz" in copies else "-")
            self.assertEqual(served[uri], want, name)

    def test_compressible_stub_before_random_bytes(self):
        # A static program followed by a compressed payload (as
        # self-extracting tools are) gets no copies: its samples are judged
        # together, and no copy is even begun. In a tmpfs with room for the
        # content but not for a copy beside it, the publish succeeds.
        with open(os.path.join(os.path.dirname(LAUNCHER),
                               "test_tool_static"), "rb") as f:
            stub = f.read()
        data = stub + random.Random(9).randbytes(40 << 20)
        path = executable(self.tmp, "stubbed", data)
        digest = sha256_hex(data)
        content = os.path.join(self.root, "sha256", digest[:2], digest)
        script = ('mount -t tmpfs -o size=48m,mode=755 none "$1" || exit 99\n'
                  'exec "$2" --quiet --dir "$1" add stubbed "$3"\n')
        r = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", script,
             "sh", self.root, PUBLISH_TOOL, path],
            capture_output=True, timeout=300)
        if r.returncode == 99 or r.stderr.startswith(b"unshare:"):
            # No private mount namespace here: the copies alone.
            publish(self.root, "add", "stubbed", path)
        else:
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            publish(self.root, "add", "stubbed", path)
        for suffix in (".gz", ".br"):
            self.assertFalse(os.path.exists(content + suffix), suffix)

        ca = types.SimpleNamespace(ca_file=os.path.join(self.tmp, "ca.pem"))
        with Launcher(self.base, ca) as launcher:
            r = launcher.run(["stubbed", "a"])
            self.assertEqual(r.status, 0, r.stderr)
            self.assertIn(b"argv=a", r.stdout)


class CachingProxyTest(unittest.TestCase):
    """Many cold machines behind Varnish: the origin sends each content
    file once, and the index no longer than its Cache-Control allows."""

    MACHINES = 6

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lumbrel-varnish-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        os.chmod(self.tmp, 0o755)
        varnishd = shutil.which("varnishd") or (
            "/usr/sbin/varnishd" if os.path.exists("/usr/sbin/varnishd")
            else None)
        if varnishd is None:
            self.skipTest("varnishd is not installed")
        self.root = os.path.join(self.tmp, "www")
        os.mkdir(self.root)
        os.chmod(self.root, 0o755)
        make_certificates(self.tmp)
        origin, origin_port, _ = start_static_nginx(self.tmp, self.root,
                                                    tls=False)
        self.addCleanup(stop, origin)
        self.port = self.start_varnish(varnishd, origin_port)
        self.base = "http://127.0.0.1:%d" % self.port

    def start_varnish(self, varnishd, origin_port):
        workdir = os.path.join(self.tmp, "varnish")
        reason = "varnishd did not start"
        for _ in range(3):
            port = free_port()
            args = [varnishd, "-F", "-n", workdir, "-a",
                    "127.0.0.1:%d" % port, "-b",
                    "127.0.0.1:%d" % origin_port, "-s", "malloc,64m",
                    "-p", "default_grace=0", "-p", "default_keep=60",
                    "-T", "none"]
            if os.geteuid() == 0:
                args += ["-j", "none"]
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", port), 1).close()
                    self.addCleanup(stop, proc)
                    return port
                except OSError:
                    time.sleep(0.1)
            if proc.poll() is None:
                proc.kill()
            _, err = proc.communicate()
            reason = "varnishd did not start: " + err.decode(
                errors="replace")[-500:]
        self.skipTest(reason)

    def origin_requests(self, uri):
        with open(os.path.join(self.tmp, "access.log")) as f:
            return sum(1 for line in f if line.split()[0] == uri)

    def cold_run(self, name):
        with Launcher(self.base) as launcher:
            r = launcher.run([name, "hello"])
            self.assertEqual(r.status, 0, r.stderr)
            return r.stdout

    def test_cold_machines_behind_varnish(self):
        tool = test_tool_binary()
        publish(self.root, "add", "tool",
                executable(self.tmp, "tool", tool))
        digest = sha256_hex(tool)
        for _ in range(self.MACHINES):
            self.cold_run("tool")
        uri = "/sha256/%s/%s" % (digest[:2], digest)
        self.assertEqual(self.origin_requests(uri), 1)

        # A new index: the next cold machine sees it once the origin's
        # max-age (1 s) has passed, however many machines came before.
        publish(self.root, "add", "newer",
                executable(self.tmp, "newer", tool + b"\n"))
        time.sleep(2.5)
        self.cold_run("newer")
        self.assertEqual(self.origin_requests(uri), 1)
