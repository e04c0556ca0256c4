#!/usr/bin/python3
"""A stand-in for the parameter store and the instance metadata service.

POST / answers AmazonSSM.GetParametersByPath after checking the request's
AWS Signature V4 with botocore's own signer (the secret key is known here).
Pages come from --pages, a JSON file re-read on each request:
{"<path>": [page, page, ...]} where each page is the JSON reply to send; a
request's NextToken "p<N>" asks for page N (the first page has no token).

The metadata service (IMDSv2) is served under /latest/: a PUT of
/latest/api/token gives a session token, and the credential documents need
it. Its credentials are --imds-key / --imds-secret / --imds-token.

Every request is logged as one JSON line in --log.
"""
import argparse
import datetime
import json
import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

LOCK = threading.Lock()
IMDS_SESSION = "imds-session-token-1"


def verify(handler, body):
    """Returns an error text, or "" when the signature is right."""
    a = handler.server.args
    auth = handler.headers.get("Authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return "missing SigV4 authorization"
    parts = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    key, date, region, service, term = parts["Credential"].split("/")
    signed = parts["SignedHeaders"].split(";")
    if service != "ssm" or term != "aws4_request":
        return "bad credential scope " + parts["Credential"]
    if region != a.region:
        return "wrong region " + region
    keys = {a.access_key: (a.secret_key, None), a.imds_key: (a.imds_secret, a.imds_token)}
    if key not in keys:
        return "unknown access key " + key
    secret, token = keys[key]
    need = ["host", "x-amz-date", "x-amz-target", "content-type"]
    if token is not None:
        need.append("x-amz-security-token")
        if handler.headers.get("X-Amz-Security-Token") != token:
            return "wrong session token"
    for h in need:
        if h not in signed:
            return "header not signed: " + h
    headers = {h: handler.headers.get(h) for h in signed if h != "host"}
    host = handler.headers.get("Host")
    req = AWSRequest(method=handler.command, url="http://" + host + handler.path, data=body, headers=headers)
    amzdate = handler.headers.get("X-Amz-Date")
    req.context["timestamp"] = amzdate
    signer = SigV4Auth(Credentials(key, secret, token), "ssm", region)
    canonical = signer.canonical_request(req)
    sts = signer.string_to_sign(req, canonical)
    want = signer.signature(sts, req)
    if want != parts["Signature"]:
        return ("signature mismatch; canonical request was:\n" + canonical + "\nheaders: " +
                json.dumps(dict(handler.headers.items())) + "\nbody: " + repr(body))
    when = datetime.datetime.strptime(amzdate, "%Y%m%dT%H%M%SZ")
    if abs((datetime.datetime.utcnow() - when).total_seconds()) > 300:
        return "request too old"
    return ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, ctype="application/x-amz-json-1.1"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("x-amzn-RequestId", "req-1")
        self.end_headers()
        self.wfile.write(data)

    def log_rec(self, rec):
        with LOCK:
            with open(self.server.args.log, "a") as f:
                f.write(json.dumps(rec) + "\n")

    def imds(self):
        rec = {"kind": "imds", "method": self.command, "path": self.path}
        self.log_rec(rec)
        if self.command == "PUT" and self.path == "/latest/api/token":
            if not self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
                return self.reply(400, "", "text/plain")
            return self.reply(200, IMDS_SESSION, "text/plain")
        if self.headers.get("X-aws-ec2-metadata-token") != IMDS_SESSION:
            return self.reply(401, "", "text/plain")
        base = "/latest/meta-data/iam/security-credentials/"
        if self.path == base:
            return self.reply(200, "test-role", "text/plain")
        if self.path == base + "test-role":
            a = self.server.args
            doc = {"Code": "Success", "AccessKeyId": a.imds_key, "SecretAccessKey": a.imds_secret,
                   "Token": a.imds_token, "Expiration": "2099-01-01T00:00:00Z"}
            return self.reply(200, json.dumps(doc), "text/plain")
        return self.reply(404, "", "text/plain")

    def do_GET(self):
        self.imds()

    def do_PUT(self):
        self.imds()

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n)
        err = verify(self, body)
        req = json.loads(body or b"{}")
        self.log_rec({"kind": "ssm", "target": self.headers.get("X-Amz-Target"), "body": req,
                      "content_type": self.headers.get("Content-Type"), "error": err})
        if err:
            return self.reply(403, json.dumps({"__type": "InvalidSignatureException", "message": err}))
        if self.headers.get("X-Amz-Target") != "AmazonSSM.GetParametersByPath":
            return self.reply(400, json.dumps({"__type": "UnknownOperationException", "message": "?"}))
        with open(self.server.args.pages) as f:
            pages = json.load(f)
        path = req.get("Path", "")
        if path not in pages:
            return self.reply(400, json.dumps({"__type": "ValidationException", "message": "no such path " + path}))
        tok = req.get("NextToken")
        idx = int(tok[1:]) if tok else 0
        page = pages[path][idx]
        self.reply(200, page if isinstance(page, str) else json.dumps(page))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--pages", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--region", default="eu-west-1")
    p.add_argument("--access-key", default="AKIDTEST")
    p.add_argument("--secret-key", default="secret/test/key")
    p.add_argument("--imds-key", default="ASIAIMDS")
    p.add_argument("--imds-secret", default="imds/secret")
    p.add_argument("--imds-token", default="imds-session-credential-token")
    args = p.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.args = args
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, args.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
