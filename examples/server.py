#!/usr/bin/env python3
"""A small local tolvane server for trying the launcher.

Serves HTTP on 127.0.0.1:9124: GET / answers a short JSON body. Each request
line goes to standard output, which the launcher appends to .tolvane.log.
SIGTERM ends it cleanly. Python's standard library only.
"""

import json
import os
import signal
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

ADDRESS = ("127.0.0.1", 9124)


class Handler(BaseHTTPRequestHandler):
    server_version = "tolvane-example/1"

    def do_GET(self):
        if self.path != "/":
            self.send_error(404)
            return
        body = json.dumps({"name": "tolvane", "status": "ok", "pid": os.getpid()}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        print("%s %s" % (self.address_string(), format % args), flush=True)


def main():
    def on_term(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, on_term)
    server = HTTPServer(ADDRESS, Handler)
    print("tolvane example server %d listening on http://%s:%d/" % ((os.getpid(),) + ADDRESS), flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()
        print("tolvane example server %d stopped" % os.getpid(), flush=True)


if __name__ == "__main__":
    sys.exit(main())
