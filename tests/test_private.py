"""Private servers: credentials from a netrc file (basic authentication)
and from a credential helper (header fields), each sent only to the server
it was given for. nginx serves the tree on 127.0.0.1 twice: one server
requires basic authentication and sends contents on to the other, which
requires a bearer token; both log the Authorization field they receive."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import testlib
from test_publish import find_nginx, free_port, start_nginx

LOGIN, PASSWORD = "alice", "pw-s3cret"
TOKEN = "Bearer t0ken-s3cret"
# What no message, trace line or status line may show.
SECRETS = [b"s3cret", b"YWxpY2U6"]  # base64 of "alice:" starts so

NGINX_CONF = """\
daemon off;
master_process {master};
{user}
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format auth '$server_port $status "$http_authorization"';
  access_log {tmp}/access.log auth;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  default_type application/octet-stream;
  map $http_authorization $bearer_ok {{ "{token}" 1; default 0; }}
  server {{
    listen 127.0.0.1:{port};
    root {root};
    auth_basic "private";
    auth_basic_user_file {tmp}/htpasswd;
    location /sha256/ {{
      return 302 http://127.0.0.1:{bearer_port}$request_uri;
    }}
  }}
  server {{
    listen 127.0.0.1:{bearer_port};
    root {root};
    location / {{
      if ($bearer_ok = 0) {{ return 401; }}
    }}
  }}
}}
"""

HELPER = """\
#!{python}
import json, sys
request = json.load(sys.stdin)
with open({log!r}, "a") as f:
    f.write(sys.argv[1] + " " + request["uri"] + "\\n")
if "//127.0.0.1:{bearer_port}/" in request["uri"]:
    print(json.dumps({{"headers": {{"Authorization": [{token!r}]}}}}))
else:
    print("{{}}")
"""


class PrivateServerTest(unittest.TestCase):
    def setUp(self):
        nginx = find_nginx()
        if nginx is None:
            self.skipTest("nginx is not installed")
        self.tmp = tempfile.mkdtemp(prefix="lumbrel-private-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        os.chmod(self.tmp, 0o755)
        root = os.path.join(self.tmp, "www")
        self.tool = testlib.test_tool_binary()
        digest = testlib.sha256_hex(self.tool)
        for path, data in [
                (testlib.INDEX_PATH,
                 testlib.index_document({"t": {"SHA256": digest}})),
                (testlib.content_path(digest), self.tool)]:
            full = root + path
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        for dirpath, _, files in os.walk(root):
            os.chmod(dirpath, 0o755)
            for name in files:
                os.chmod(os.path.join(dirpath, name), 0o644)
        with open(os.path.join(self.tmp, "htpasswd"), "w") as f:
            f.write("%s:{PLAIN}%s\n" % (LOGIN, PASSWORD))
        os.chmod(os.path.join(self.tmp, "htpasswd"), 0o644)
        self.bearer_port = free_port()
        proc, port = start_nginx(nginx, self.tmp, root, conf=NGINX_CONF,
                                 bearer_port=self.bearer_port, token=TOKEN)
        if proc is None:
            self.skipTest(port)
        self.addCleanup(stop, proc)
        self.port = port
        # A host name of its own: the netrc entry is for it, not for
        # 127.0.0.1, the other server's host.
        self.base = "http://localhost:%d" % port
        self.launcher = testlib.Launcher(self.base)
        self.addCleanup(self.launcher.cleanup)
        self.helper_log = os.path.join(self.launcher.tmp, "helper.log")
        self.helper = self.write_helper("helper", HELPER.format(
            python=sys.executable, log=self.helper_log,
            bearer_port=self.bearer_port, token=TOKEN))

    def write_helper(self, name, text, mode=0o700):
        path = os.path.join(self.launcher.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def write_netrc(self, password=PASSWORD, mode=0o600):
        path = os.path.join(self.launcher.home, ".netrc")
        with open(path, "w") as f:
            f.write("machine other.example login x password y\n"
                    "machine localhost\n  login %s\n  password \"%s\"\n"
                    % (LOGIN, password))
        os.chmod(path, mode)
        return path

    def served(self):
        """(port, status, Authorization field) of each request nginx
        served, in order."""
        try:
            with open(os.path.join(self.tmp, "access.log")) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            port, status, auth = line.split(" ", 2)
            out.append((int(port), int(status), auth.strip('"')))
        return out

    def helper_runs(self):
        try:
            with open(self.helper_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def run_traced(self, args, env):
        r = self.launcher.run(args, env=dict(env, LUMBREL_DEBUG="1"))
        for secret in SECRETS:
            self.assertNotIn(secret, r.stderr)
            self.assertNotIn(secret, r.stdout)
        return r

    def test_each_server_gets_its_own_credentials(self):
        self.write_netrc()
        env = {"LUMBREL_CREDENTIAL_HELPER": self.helper}
        r = self.run_traced(["t", "hello"], env)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn(b"argv=hello", r.stdout)
        served = self.served()
        index = [s for s in served if s[0] == self.port]
        content = [s for s in served if s[0] == self.bearer_port]
        self.assertTrue(index and content, served)
        # The index and the redirect came from the first server, with the
        # netrc file's login; the content from the second, with the
        # helper's token and never the first server's login.
        for _, status, auth in index:
            self.assertTrue(auth.startswith("Basic "), served)
        for _, status, auth in content:
            self.assertEqual((status, auth), (200, TOKEN), served)
        # The helper ran once for each server.
        self.assertEqual(self.helper_runs(), [
            "get " + self.base + testlib.INDEX_PATH,
            "get http://127.0.0.1:%d%s" % (
                self.bearer_port,
                testlib.content_path(testlib.sha256_hex(self.tool)))])
        self.assertIn(b"credentials for http://localhost:%d: from ~/.netrc"
                      % self.port, r.stderr)

        # A warm start reads neither source: both broken now.
        os.chmod(os.path.join(self.launcher.home, ".netrc"), 0o666)
        os.chmod(self.helper, 0o777)
        r = self.launcher.run(["t", "again"], env=env)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(len(self.helper_runs()), 2)

        # lumbrel-cache asks the servers with the same credentials.
        os.chmod(os.path.join(self.launcher.home, ".netrc"), 0o600)
        os.chmod(self.helper, 0o700)
        c = self.launcher.cache_tool(["update"], env=env)
        self.assertEqual(c.status, 0, c.stderr)

    def test_refusals_and_failures_are_final_and_say_why(self):
        netrc = os.path.join(self.launcher.home, ".netrc")
        server = "localhost:%d" % self.port
        silent = self.write_helper("silent", "#!/bin/sh\necho '{}'\n")
        cases = [
            # (name, netrc password or None, netrc mode, environment,
            #  expected message, requests expected)
            ("wrong password", "wrong-s3cret", 0o600, {},
             "credentials from ~/.netrc for %s were refused (401)" % server,
             1),
            ("wrong password, NETRC", "wrong-s3cret", 0o600,
             {"NETRC": netrc},
             "credentials from %s for %s were refused (401)"
             % (netrc, server), 1),
            ("none anywhere", None, 0, {},
             "%s requires credentials (401); none found in ~/.netrc (no "
             "such file), and no credential helper is set "
             "(LUMBREL_CREDENTIAL_HELPER)" % server, 1),
            ("helper without an answer for the host", None, 0,
             {"LUMBREL_CREDENTIAL_HELPER": silent},
             "%s requires credentials (401); none found in ~/.netrc (no "
             "such file) or from the credential helper %s"
             % (server, silent), 1),
            ("group-writable netrc", PASSWORD, 0o620, {},
             "refusing netrc file ~/.netrc: writable by its group or "
             "others (chmod 600 it)", 0),
        ]
        for name, password, mode, env, message, requests in cases:
            with self.subTest(name):
                if os.path.exists(netrc):
                    os.unlink(netrc)
                if password is not None:
                    self.write_netrc(password, mode)
                before = len(self.served())
                r = self.run_traced(["t"], env)
                self.assertNotEqual(r.status, 0, r.stderr)
                self.assertIn(message.encode(), r.stderr)
                # Final: not asked again.
                self.assertEqual(len(self.served()) - before, requests,
                                 r.stderr)
                self.assertIn(b"final failure, not retried", r.stderr)

    def test_failing_helpers_are_named_and_not_quoted(self):
        self.write_netrc()
        cases = [
            ("exits 3", "#!/bin/sh\necho s3cret\nexit 3\n", 0o700,
             "exited with status 3"),
            ("malformed", "#!/bin/sh\necho '{\"headers\": \"s3cret\"}'\n",
             0o700, "malformed answer"),
            ("hangs", "#!/bin/sh\nexec sleep 60\n", 0o700,
             "no answer within 300ms; killed"),
            ("writable by others", "#!/bin/sh\necho '{}'\n", 0o722,
             "refused: writable by its group or others"),
        ]
        for name, text, mode, why in cases:
            with self.subTest(name):
                runs = len(self.helper_runs())
                text = text.replace("\n", "\necho run >> %s\n" %
                                    self.helper_log, 1)
                helper = self.write_helper("h-" + name.replace(" ", "-"),
                                           text, mode)
                os.chmod(helper, mode)
                r = self.run_traced(["t"], {
                    "LUMBREL_CREDENTIAL_HELPER": helper,
                    "LUMBREL_TEST_CREDENTIAL_HELPER_TIMEOUT_MS": "300"})
                self.assertNotEqual(r.status, 0, r.stderr)
                self.assertIn(("credential helper %s: %s" % (helper, why))
                              .encode(), r.stderr)
                # Run once at most (a refused one not at all), and the
                # failure is final.
                self.assertEqual(len(self.helper_runs()) - runs,
                                 0 if mode & 0o022 else 1)
                self.assertIn(b"final failure, not retried", r.stderr)

    def test_nothing_over_plain_http_through_a_proxy(self):
        """Plain http to another host than this machine, here through a
        proxy: the credentials are not even looked up, and the message says
        why."""
        self.write_netrc()
        proxy = testlib.TestServer()
        self.addCleanup(proxy.stop)
        target = "http://private.example:8080"
        proxy.route(target + testlib.INDEX_PATH, testlib.Reply(401))
        with open(os.path.join(self.launcher.home, ".netrc"), "a") as f:
            f.write("machine private.example login %s password %s\n"
                    % (LOGIN, PASSWORD))
        r = self.run_traced(["t"], {
            "LUMBREL_BIN_HOST": target,
            "http_proxy": proxy.base_url, "HTTP_PROXY": proxy.base_url,
            "LUMBREL_CREDENTIAL_HELPER": self.helper})
        self.assertNotEqual(r.status, 0, r.stderr)
        self.assertIn(b"private.example:8080 requires credentials (401); "
                      b"none are sent over plain http but to this machine: "
                      b"use https", r.stderr)
        self.assertEqual(proxy.count(target + testlib.INDEX_PATH), 1)
        for headers in proxy.request_headers:
            self.assertNotIn("authorization",
                             [k.lower() for k in headers])
        self.assertEqual(self.helper_runs(), [])

    def test_forbidden_without_credentials_keeps_the_answer(self):
        """A 403 to a request without credentials may have other causes:
        the server's answer stays, and where none were found follows."""
        server = testlib.TestServer()
        self.addCleanup(server.stop)
        server.route(testlib.INDEX_PATH, testlib.Reply(403, b"no"))
        r = self.run_traced(["t"], {"LUMBREL_BIN_HOST": server.base_url})
        self.assertEqual(r.stderr.decode().splitlines()[-1],
                         'GET %s failed: 403 Forbidden ("no"); no credentials '
                         'for 127.0.0.1:%d found in ~/.netrc (no such file), '
                         'and no credential helper is set '
                         '(LUMBREL_CREDENTIAL_HELPER)'
                         % (server.url(testlib.INDEX_PATH), server.port))
        self.assertEqual(server.count(testlib.INDEX_PATH), 1)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    if proc.stderr:
        proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
