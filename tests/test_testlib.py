"""The end-to-end test library's own server works as the tests expect."""

import http.client
import json
import os
import urllib.error
import urllib.request
import unittest

import testlib
from testlib import Reply


def fetch(url, context=None):
    try:
        with urllib.request.urlopen(url, timeout=10, context=context) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class TestServerTest(unittest.TestCase):
    def test_routes_sequences_and_log(self):
        with testlib.TestServer() as s:
            s.route("/seq", Reply(503), Reply(503, b"busy"), b"ok")
            s.serve("/x", b"hello")
            self.assertEqual(fetch(s.url("/x")), (200, b"hello"))
            got = [fetch(s.url("/seq")) for _ in range(4)]
            self.assertEqual(got, [(503, b""), (503, b"busy"), (200, b"ok"),
                                   (200, b"ok")])
            self.assertEqual(fetch(s.url("/none"))[0], 404)
            self.assertEqual(s.requests[:2], [("GET", "/x"), ("GET", "/seq")])
            self.assertEqual(s.count("/seq"), 4)

    def test_redirect_chain_and_keep_alive(self):
        with testlib.TestServer() as s:
            s.serve("/end", b"end")
            s.redirect_chain("/r", 3, "/end")
            self.assertEqual(fetch(s.url("/r")), (200, b"end"))
            self.assertEqual([p for _, p in s.requests],
                             ["/r", "/r/1", "/r/2", "/end"])
            before = s.connections
            conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
            for _ in range(3):
                conn.request("GET", "/end")
                self.assertEqual(conn.getresponse().read(), b"end")
            conn.close()
            self.assertEqual(s.connections, before + 1)

    def test_misbehaviour(self):
        with testlib.TestServer() as s:
            s.route("/cut", Reply(body=b"x" * 100, cut_after=10))
            s.route("/chunked-cut", Reply(body=b"y" * 100, chunked=True,
                                          cut_after=10))
            s.route("/reset", Reply(reset=True))
            s.route("/close", Reply(close=True))
            s.route("/trickle", Reply(body=b"abcdef", trickle=(2, 0.01)))
            s.route("/stall", Reply(body=b"z" * 100, stall_after=5))
            self.assertEqual(fetch(s.url("/trickle")), (200, b"abcdef"))
            for path in ("/cut", "/chunked-cut"):
                with self.assertRaises(http.client.IncompleteRead):
                    fetch(s.url(path))
            with self.assertRaises((ConnectionResetError,
                                    urllib.error.URLError)) as cm:
                fetch(s.url("/reset"))
            if isinstance(cm.exception, urllib.error.URLError):
                self.assertIsInstance(cm.exception.reason,
                                      ConnectionResetError)
            with self.assertRaises(http.client.RemoteDisconnected):
                fetch(s.url("/close"))
            conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=0.3)
            conn.request("GET", "/stall")
            r = conn.getresponse()
            self.assertEqual(r.read(5), b"zzzzz")
            with self.assertRaises(TimeoutError):
                r.read(1)
            conn.close()

    def test_tls_with_test_ca(self):
        ca = testlib.test_ca()
        with testlib.TestServer(tls=True) as s:
            s.serve("/x", b"secure")
            self.assertEqual(fetch(s.url("/x"), ca.client_context()),
                             (200, b"secure"))
            self.assertEqual(
                fetch("https://localhost:%d/x" % s.port, ca.client_context()),
                (200, b"secure"))
            with self.assertRaises(urllib.error.URLError):
                fetch(s.url("/x"))  # not trusted by the system store

    def test_distribution_layout(self):
        with testlib.TestServer() as s:
            d = testlib.Distribution(s)
            tool = testlib.script_tool("one")
            digest = d.publish_tool("t", tool, section="s")
            d.sections["s"] = "Section S"
            d.publish_index()
            status, body = fetch(s.url(testlib.INDEX_PATH))
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body), {
                "Version": 0, "Sections": {"s": "Section S"},
                "Programs": {"t": {"SHA256": digest, "Section": "s"}}})
            self.assertEqual(
                fetch(s.url("/sha256/%s/%s" % (digest[:2], digest))),
                (200, tool))

    def test_launcher_env(self):
        with testlib.Launcher("http://127.0.0.1:9") as l:
            env = l.env({"EXTRA": "1", "SSL_CERT_FILE": None})
            self.assertEqual(env["XDG_CACHE_HOME"], l.xdg)
            self.assertEqual(env["LUMBREL_BIN_HOST"], "http://127.0.0.1:9")
            self.assertEqual(env["EXTRA"], "1")
            self.assertNotIn("SSL_CERT_FILE", env)
            self.assertTrue(os.path.isdir(l.xdg))


if __name__ == "__main__":
    unittest.main()
