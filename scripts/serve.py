#!/usr/bin/env python3
"""Serves a directory over HTTPS (or HTTP without --cert) on 127.0.0.1.

Prints the port on its first line of output once it listens."""

import argparse
import functools
import http.server
import os
import ssl
import sys


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("directory")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert", help="PEM file with the certificate chain")
    p.add_argument("--key", help="PEM file with the private key")
    args = p.parse_args()

    class Quiet(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def send_head(self):
            # The publisher's own record is not part of the served tree.
            rel = os.path.relpath(self.translate_path(self.path),
                                  self.directory)
            if rel.split(os.sep)[0] == ".lumbrel-publish":
                self.send_error(404)
                return None
            return super().send_head()

    handler = functools.partial(Quiet, directory=args.directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
