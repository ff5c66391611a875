#!/usr/bin/env python3
"""Small HTTP server for tests, on 127.0.0.1 (standard library only).

Paths:
  /basic/...    needs HTTP basic authentication with the configured account
  /digest/...   needs HTTP digest authentication (MD5, qop=auth) with the configured account
  /login        sets the session cookie "sid"
  /private/...  needs the session cookie, else 403
  /page/NAME    the file NAME of the page directory
  /big/N        N bytes of a repeating pattern
  anything else "ok METHOD TARGET"
Behind /basic and /digest the rest of the path is served as above.

Every request is written to the log directory as N.request: lines "method M", "target T",
"status S", "header name: value" (names lower case), then a line "body" and the raw body.
"""
import argparse
import base64
import hashlib
import http.server
import os
import re
import secrets
import sys
import threading

SESSION = secrets.token_hex(8)
NONCE = secrets.token_hex(8)


def md5(text):
    return hashlib.md5(text.encode("utf-8", "surrogateescape")).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    counter = 0
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self, status, body):
        with Handler.lock:
            Handler.counter += 1
            n = Handler.counter
        lines = ["method " + self.command, "target " + self.path, "status %d" % status]
        for name, value in self.headers.items():
            lines.append("header %s: %s" % (name.lower(), value))
        lines.append("body")
        data = ("\n".join(lines) + "\n").encode("utf-8", "surrogateescape") + body
        path = os.path.join(self.server.opts.log_dir, "%d.request" % n)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.rename(path + ".tmp", path)

    def reply(self, status, body, headers=(), request_body=b""):
        self.record(status, request_body)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def basic_ok(self):
        opts = self.server.opts
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Basic "):
            return False
        try:
            given = base64.b64decode(auth[6:]).decode("utf-8", "surrogateescape")
        except ValueError:
            return False
        return given == "%s:%s" % (opts.user, opts.password)

    def digest_ok(self):
        opts = self.server.opts
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Digest "):
            return False
        fields = dict((k, v1 or v2) for k, v1, v2 in
                      re.findall(r'(\w+)=(?:"((?:[^"\\]|\\.)*)"|([^,\s]+))', auth[7:]))
        if fields.get("username") != opts.user or fields.get("nonce") != NONCE:
            return False
        ha1 = md5("%s:%s:%s" % (opts.user, opts.realm, opts.password))
        ha2 = md5("%s:%s" % (self.command, fields.get("uri", "")))
        want = md5(":".join([ha1, NONCE, fields.get("nc", ""), fields.get("cnonce", ""),
                             fields.get("qop", ""), ha2]))
        return fields.get("response") == want

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        request_body = self.rfile.read(length) if length else b""
        path = self.path
        if path.startswith("/basic/"):
            if not self.basic_ok():
                return self.reply(401, b"need basic\n",
                                  [("WWW-Authenticate", 'Basic realm="%s"' % self.server.opts.realm)],
                                  request_body)
            path = path[len("/basic"):]
        elif path.startswith("/digest/"):
            if not self.digest_ok():
                challenge = 'Digest realm="%s", qop="auth", nonce="%s", algorithm=MD5' % (
                    self.server.opts.realm, NONCE)
                return self.reply(401, b"need digest\n", [("WWW-Authenticate", challenge)], request_body)
            path = path[len("/digest"):]
        if path.startswith("/login"):
            return self.reply(200, b"welcome\n", [("Set-Cookie", "sid=%s; Path=/" % SESSION)], request_body)
        if path.startswith("/private/"):
            if "sid=%s" % SESSION not in self.headers.get("Cookie", ""):
                return self.reply(403, b"no session\n", (), request_body)
            return self.reply(200, ("private %s\n" % path).encode(), (), request_body)
        if path.startswith("/page/"):
            name = os.path.basename(path[len("/page/"):].split("?")[0])
            try:
                with open(os.path.join(self.server.opts.root, name), "rb") as f:
                    body = f.read()
            except OSError:
                return self.reply(404, b"missing\n", (), request_body)
            return self.reply(200, body, [("Content-Type", "text/html")], request_body)
        if path.startswith("/big/"):
            n = int(path[len("/big/"):].split("?")[0])
            pattern = b"0123456789abcdef"
            body = (pattern * (n // len(pattern) + 1))[:n]
            return self.reply(200, body, (), request_body)
        return self.reply(200, ("ok %s %s\n" % (self.command, self.path)).encode(), (), request_body)

    do_GET = handle_any
    do_POST = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log-dir", required=True)
    parser.add_argument("--root", default=".")
    # The account comes from a file: a test may look for its password in command lines.
    parser.add_argument("--account-file")
    parser.add_argument("--realm", default="tovu-test")
    opts = parser.parse_args()
    opts.user, opts.password = "", ""
    if opts.account_file:
        with open(opts.account_file, encoding="utf-8", errors="surrogateescape") as f:
            lines = f.read().split("\n")
        opts.user, opts.password = lines[0], (lines[1] if len(lines) > 1 else "")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.opts = opts
    with open(opts.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(opts.port_file + ".tmp", opts.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
