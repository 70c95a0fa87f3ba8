#!/usr/bin/env python3
"""A small HTTP and S3-compatible server for the remote-file tests and the
remote benchmark, on 127.0.0.1 only, over the standard library alone.

  server.py ROOT [--delay MS] [--tls CERT KEY] [--key ACCESS_KEY --secret SECRET]

Prints the port it listens on as its first line and serves until its
standard input closes (the test that started it ends).

  /files/PATH              ROOT/PATH, with Range requests (206)
  /public/KEY              ROOT/KEY as an anonymous S3 bucket
  /private/KEY             ROOT/KEY as a bucket that needs a valid AWS
                           Signature Version 4 (checked here, independently
                           of the library), else 403 SignatureDoesNotMatch
  /fault/KIND/PATH         ROOT/PATH served with a fault:
      500once, resetonce   the first request for the path fails, later ones not
      500, 403             every request answers so, with an S3-style body
      reset                headers and part of the body, then the connection drops
      slow                 waits 5 s before answering
      norange              Range ignored: 200 and the whole object
      redirect             302 to /files/PATH
  /_stats                  {"requests": N, "bytes": B} since the last /_reset
"""
import datetime
import email.utils
import hashlib
import hmac
import http.server
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

ROOT = sys.argv[1]
args = sys.argv[2:]
DELAY = 0.0
TLS = None
ACCESS_KEY = SECRET = None
while args:
    option = args.pop(0)
    if option == "--delay":
        DELAY = float(args.pop(0)) / 1000.0
    elif option == "--tls":
        TLS = (args.pop(0), args.pop(0))
    elif option == "--key":
        ACCESS_KEY = args.pop(0)
    elif option == "--secret":
        SECRET = args.pop(0)
    else:
        sys.exit("server.py: unknown option " + option)

lock = threading.Lock()
stats = {"requests": 0, "bytes": 0}
seen = {}


def signing_key(secret, day, region, service):
    key = ("AWS4" + secret).encode()
    for part in (day, region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return key


def signature_problem(handler):
    """None when the request carries a valid signature, else why not."""
    auth = handler.headers.get("Authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return "no AWS4-HMAC-SHA256 Authorization header"
    fields = {}
    for part in auth[len("AWS4-HMAC-SHA256 "):].split(","):
        name, _, value = part.strip().partition("=")
        fields[name] = value
    credential = fields.get("Credential", "").split("/")
    if len(credential) != 5 or credential[0] != ACCESS_KEY or credential[3] != "s3" or credential[4] != "aws4_request":
        return "the credential scope is wrong: " + fields.get("Credential", "")
    amz_date = handler.headers.get("x-amz-date", "")
    try:
        when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return "x-amz-date is missing or malformed"
    if abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()) > 900:
        return "the request is older than 15 minutes"
    if credential[1] != amz_date[:8]:
        return "the scope's day is not the request's"
    signed = fields.get("SignedHeaders", "").split(";")
    if "host" not in signed or "x-amz-date" not in signed or "x-amz-content-sha256" not in signed:
        return "host, x-amz-date or x-amz-content-sha256 is not signed"
    path, _, query = handler.path.partition("?")
    canonical_headers = "".join(
        name + ":" + " ".join((handler.headers.get(name) or "").split()) + "\n" for name in signed)
    payload = handler.headers.get("x-amz-content-sha256", "")
    canonical = "\n".join(["GET", path, query, canonical_headers, ";".join(signed), payload])
    scope = "/".join(credential[1:])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = signing_key(SECRET, credential[1], credential[2], "s3")
    expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, fields.get("Signature", "")):
        return "the signature does not match"
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def s3_error(self, status, code, message):
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s</Message></Error>"
                % (code, message)).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def count(self, sent):
        with lock:
            stats["bytes"] += sent

    def do_GET(self):
        path = urllib.parse.unquote(self.path.partition("?")[0])
        if path == "/_stats":
            body = json.dumps(stats).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if path == "/_reset":
            with lock:
                stats["requests"] = stats["bytes"] = 0
                seen.clear()
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with lock:
            stats["requests"] += 1
            first_time = path not in seen
            seen[path] = True
        if DELAY:
            time.sleep(DELAY)
        parts = path.split("/", 3)
        fault = None
        if path.startswith("/files/"):
            relative = path[len("/files/"):]
        elif path.startswith("/public/"):
            relative = path[len("/public/"):]
        elif path.startswith("/private/"):
            relative = path[len("/private/"):]
            problem = signature_problem(self)
            if problem:
                self.s3_error(403, "SignatureDoesNotMatch", problem)
                return
        elif path.startswith("/fault/") and len(parts) == 4:
            fault, relative = parts[2], parts[3]
        else:
            self.s3_error(404, "NoSuchBucket", "The specified bucket does not exist")
            return
        if fault == "redirect":
            self.send_response(302)
            self.send_header("Location", "/files/" + relative)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if fault == "500" or (fault == "500once" and first_time):
            self.s3_error(500, "InternalError", "We encountered an internal error. Please try again.")
            return
        if fault == "403":
            self.s3_error(403, "AccessDenied", "Access Denied")
            return
        if fault == "slow":
            time.sleep(5)
        local = os.path.join(ROOT, relative)
        if ".." in relative.split("/") or not os.path.isfile(local):
            self.s3_error(404, "NoSuchKey", "The specified key does not exist.")
            return
        size = os.path.getsize(local)
        first, last = 0, size - 1
        ranged = False
        spec = self.headers.get("Range")
        if spec and fault != "norange":
            unit, _, span = spec.partition("=")
            a, _, b = span.partition("-")
            first = int(a)
            last = min(int(b), size - 1) if b else size - 1
            if unit != "bytes" or first >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            ranged = True
        length = last - first + 1
        self.send_response(206 if ranged else 200)
        if ranged:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.send_header("Content-Length", str(length))
        self.send_header("Last-Modified", email.utils.formatdate(os.path.getmtime(local), usegmt=True))
        self.end_headers()
        with open(local, "rb") as f:
            f.seek(first)
            data = f.read(length)
        if fault == "reset" or (fault == "resetonce" and first_time):
            # Part of the body, then a reset (no orderly close).
            self.wfile.write(data[: max(1, len(data) // 2)])
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        self.wfile.write(data)
        self.count(len(data))

    def do_HEAD(self):
        self.send_response(405)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # Clients that drop a connection on purpose (a refused 200) are no news.
        pass


server = Server(("127.0.0.1", 0), Handler)
if TLS:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(TLS[0], TLS[1])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
# Ends with the process that started it.
sys.stdin.read()
server.shutdown()
