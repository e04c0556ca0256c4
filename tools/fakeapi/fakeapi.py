#!/usr/bin/env python3
"""A stand-in for the service API, for tests.

Serves HTTPS (or plain HTTP without --cert) on 127.0.0.1 (or the --bind
addresses, comma-separated, all on one port), records every
request as one JSON line in --log: method, path, headers, the body gunzipped
and decoded as JSON ("json") or, when that fails, as text ("raw").

Replies come from --routes, a JSON file re-read on every request, mapping a
path (query included) or "*" to {"status": int, "body": str, "delay": seconds,
"headers": {name: value}}. Without a route the reply is 200 with no body.
A route may instead ask for a hostile reply with "hostile": "endless" (a
chunked body that never ends), "objects" (about "size" bytes of [{},{},...]),
"nesting" ("size" levels of nested arrays) or "header" (one header of "size"
bytes; "lines": true spreads it over lines of 8 KiB).
The chosen port (--port, or any free one) is written to --port-file once the
server listens.
"""
import argparse
import gzip
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        rec = {"method": self.command, "path": self.path,
               "headers": {k.lower(): v for k, v in self.headers.items()},
               "size": len(raw)}
        data = raw
        if self.headers.get("Content-Encoding") == "gzip":
            try:
                data = gzip.decompress(raw)
            except OSError as e:
                rec["gzip_error"] = str(e)
        if data:
            try:
                rec["json"] = json.loads(data)
            except ValueError:
                rec["raw"] = data.decode("latin-1")
        with LOCK:
            with open(self.server.args.log, "a") as f:
                f.write(json.dumps(rec) + "\n")
        route = {}
        if self.server.args.routes and os.path.exists(self.server.args.routes):
            with open(self.server.args.routes) as f:
                routes = json.load(f)
            route = routes.get(self.path) or routes.get(self.path.split("?")[0]) or routes.get("*") or {}
        if route.get("delay"):
            time.sleep(route["delay"])
        if route.get("hostile"):
            self.hostile(route)
            return
        body = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        if not route.get("chunked"):
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def hostile(self, route):
        kind, size = route["hostile"], int(route.get("size", 0))
        self.send_response(200)
        try:
            if kind == "header":
                if route.get("lines"):
                    for i in range(size // 8192 + 1):
                        self.send_header(f"X-Filler-{i}", "f" * 8180)
                else:
                    self.send_header("X-Filler", "f" * size)
            self.send_header("Connection", "close")
            if kind == "endless":
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                chunk = b"[" + b"0," * 32767
                frame = b"%x\r\n%s\r\n" % (len(chunk), chunk)
                while True:
                    self.wfile.write(frame)
            if kind == "objects":
                body = b"[" + b"{}," * (size // 3) + b"{}]"
            elif kind == "nesting":
                body = b"[" * size + b"]" * size
            else:
                body = b"{}"
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass  # the client gave up, as it should

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any


class Server6(ThreadingHTTPServer):
    address_family = socket.AF_INET6

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()


def make_server(addr, port, args):
    srv = (Server6 if ":" in addr else ThreadingHTTPServer)((addr, port), Handler)
    srv.daemon_threads = True
    srv.args = args
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    return srv


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--log", required=True)
    p.add_argument("--routes")
    p.add_argument("--port-file", required=True)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0: any free port")
    args = p.parse_args()
    servers = []
    for addr in args.bind.split(","):
        port = servers[0].server_address[1] if servers else args.port
        try:
            servers.append(make_server(addr, port, args))
        except OSError:
            # A second address the host lacks (no IPv6 on lo) is left out;
            # the first one must work.
            if not servers:
                raise
    srv = servers[0]
    for extra in servers[1:]:
        threading.Thread(target=extra.serve_forever, daemon=True).start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, args.port_file)
    sys.stdout.close()
    srv.serve_forever()


if __name__ == "__main__":
    main()
