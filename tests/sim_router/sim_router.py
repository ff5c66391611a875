#!/usr/bin/env python3
"""Simulated home router for the tests and the demo (standard library only).

Three personalities, differing the way real routers' administration pages differ:

  a  HTTP basic authentication, GET pages, one rule per request; single ports and single ranges
     live in two tables on separate pages; entries are deleted one at a time by id.
  b  form login by POST: the password travels as md5(token + password) with a hidden token of
     the login page; a session cookie must come with every later request; every change needs a
     hidden form key read from the forwarding page first and an X-Requested-With header; one
     entry holds a list of ports (";" between items, ":" inside ranges); delete all at once.
  c  HTTP digest authentication; one POST carries the whole table (numbered fields per entry,
     unused entries switched off); the staged table becomes active only through a commit that
     the router refuses while it is still busy with the apply; delete all at once.

Every router keeps its forwarding table (in memory, and in --state FILE when given) and shows
it without authentication at GET /debug/table as JSON; GET /debug/requests lists the requests
it received and GET /debug/changes every change its table went through, in order (an entry
replaced in its slot is a removal and an addition). /debug/table.txt, /debug/requests.txt and
/debug/changes.txt give the same in plain lines (/debug/changes-timed.txt with the monotonic second
of each change in front), and /debug/calls.txt the requests with their parameters (query and form,
as received):

  <table> <id|-> <proto> <host> <ext items, comma-separated> <internal items> <on|off>
  <method> <path> <status>
  <method> <path> <status> <parameters, form-encoded>
  <add|del> <table> <id|-> <name|-> <proto> <host> <ext items> <internal items>

Each router also shows its forwarding table as an administrator sees it, behind the login:
/fw_table.htm (a), /portfwd.html (b), /forward.html (c). With --drop-add N the router answers
the N-th rule it is given as if it took it, and forgets it; --misbehave makes it a hostile router
(a stall, a trickle, a flood, a redirect loop, a closed connection, or refused or stalled adds);
--delay-ms N makes it answer every page N ms late, as a slow router does, and --close-gaps makes
personality a close the gap a removed entry leaves, as routers whose entries are positions do.

Requests without a valid login are refused as a router would: 401 for basic and digest, a
redirect to the login page for the form router.
"""

import argparse
import base64
import bisect
import hashlib
import html
import ipaddress
import json
import os
import secrets
import sys
import threading
import time
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlencode, urlsplit

PAGE = "<html><head><title>{title}</title></head><body>{body}</body></html>\n"
LOGGED_IN = '<a href="/logout.cgi">Logout</a>'
JSON = [("Content-Type", "application/json")]


class Reply:
    def __init__(self, status=200, body="", headers=None):
        self.status = status
        self.body = body
        self.headers = list(headers or [])


def page(title, body="", status=200, headers=None):
    return Reply(status, PAGE.format(title=html.escape(title), body=body), headers)


def error(status, message):
    return page(f"Error {status}", f"<h1>Error</h1><p>{html.escape(message)}</p>", status)


class BadRequest(Exception):
    pass


def port_no(text):
    try:
        n = int(text, 10)
    except (TypeError, ValueError):
        raise BadRequest(f"bad port {text!r}")
    if not 1 <= n <= 65535:
        raise BadRequest(f"port out of range {text!r}")
    return n


def host_ip(text):
    try:
        ip = ipaddress.IPv4Address(text or "")
    except ValueError:
        raise BadRequest(f"bad address {text!r}")
    if ip.is_unspecified:
        raise BadRequest("address 0.0.0.0")
    return str(ip)


def slot_of(entry):
    return entry["table"], entry["id"]


def span(start, end):
    return str(start) if start == end else f"{start}-{end}"


class Table:
    """The forwarding table, persisted to the state file after every change, and the log of its
    changes."""

    def __init__(self, path):
        self.path = path
        self.entries = []
        self.changes = []
        self.lock = threading.Lock()
        if path and os.path.exists(path) and os.path.getsize(path) > 0:
            with open(path, encoding="utf-8") as f:
                self.entries = json.load(f).get("entries", [])

    def logged(self, kind, entry):
        self.changes.append({"change": kind, "at": time.monotonic(), **entry})

    def replace_all(self, entries):
        """The whole table at once, as routers that take or clear it whole do (lock held)."""
        for e in self.entries:
            self.logged("del", e)
        for e in entries:
            self.logged("add", e)
        self.entries = entries
        self.save()

    def changes_text(self, timed=False):
        return "".join((f"{c['at']:.6f} " if timed else "") +
                       f"{c['change']} {c['table']} {c['id'] if c['id'] is not None else '-'} {c.get('name') or '-'} "
                       f"{c['proto']} {c['host']} {','.join(c['ext'])} {','.join(c['int'])}\n" for c in self.changes)

    def save(self):
        if not self.path:
            return
        tmp = f"{self.path}.{os.getpid()}"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"entries": self.entries}, f, indent=1)
        os.replace(tmp, self.path)

    def forwards(self):
        out = []
        for e in self.entries:
            if not e.get("enabled", True):
                continue
            for ext, internal in zip(e["ext"], e["int"]):
                out.append([e["proto"], ext, e["host"], internal])
        return sorted(out)


class Router:
    proto_names = {}

    def __init__(self, args):
        self.user = args.user
        self.password = args.password
        self.table = Table(args.state)
        self.fail = args.fail
        self.drop_add = args.drop_add
        self.misbehave = args.misbehave
        self.port_slots_asked = args.port_slots
        self.delay = args.delay_ms / 1000.0
        self.wan_address = args.wan_address
        self.adds = 0

    add_paths = ()
    table_path = None

    def is_add(self, req):
        return req.path in self.add_paths and req.query.get("action", "add") == "add"

    def dropped(self):
        """Counts an add; True for the one the router answers well and silently forgets."""
        self.adds += 1
        return self.adds == self.drop_add

    def protocol(self, text):
        for canonical, name in self.proto_names.items():
            if text == name:
                return canonical
        raise BadRequest(f"bad protocol {text!r}")

    def debug_table(self):
        return {"personality": self.name, "entries": self.table.entries, "forwards": self.table.forwards()}

    def debug_table_text(self):
        return "".join(f"{e['table']} {e['id'] if e['id'] is not None else '-'} {e['proto']} {e['host']} "
                       f"{','.join(e['ext'])} {','.join(e['int'])} {'on' if e.get('enabled', True) else 'off'}\n"
                       for e in self.table.entries)


class BasicRouter(Router):
    """Personality a."""

    name = "a"
    add_paths = ("/fw_port_set.cgi", "/fw_range_set.cgi")
    table_path = "/fw_table.htm"
    realm = "SampleNet Basic100"
    proto_names = {"tcp": "TCP", "udp": "UDP", "both": "BOTH"}
    port_slots = 8
    range_slots = 4

    def __init__(self, args):
        super().__init__(args)
        self.table.entries.sort(key=slot_of)  # find() looks entries up by slot
        self.close_gaps = args.close_gaps

    def authorised(self, req):
        auth = req.headers.get("Authorization", "")
        if not auth.startswith("Basic "):
            return False
        try:
            user, _, pw = base64.b64decode(auth[6:]).decode("utf-8").partition(":")
        except ValueError:
            return False
        return user == self.user and pw == self.password

    def handle(self, req):
        if not self.authorised(req):
            return page("401 Unauthorized", "<h1>Unauthorized</h1>", 401,
                        [("WWW-Authenticate", f'Basic realm="{self.realm}"')])
        if req.method != "GET":
            return error(405, "method not allowed")
        q = req.query
        path = req.path
        if path in ("/", "/index.htm"):
            return page("SampleNet Basic100", "<p>Welcome</p>")
        if path == "/login.cgi":
            # The older firmware also wants the account in the query.
            if "pass" in q and (q.get("user") != self.user or q.get("pass") != self.password):
                return page("Login", "<p>Login failed</p>")
            return page("SampleNet Basic100", "<p>Welcome</p>")
        if path == "/status.htm":
            return page("Status", f"<p>Connected</p><p>WAN IP: <b>{self.wan_address}</b></p>{LOGGED_IN}")
        if path == "/logout.cgi":
            return page("Bye", "<p>Logged out</p>")
        if path == "/fw_table.htm":
            rows = "".join(self.row(e) for e in self.table.entries)
            return page("Forwarding", f"<table>\n{rows}</table>{LOGGED_IN}")
        if path == "/fw_port_set.cgi":
            slot = self.slot(q, self.port_slots_asked or self.port_slots)
            ext, internal = port_no(q.get("ext")), port_no(q.get("int"))
            self.put("port", slot, q, [str(ext)], [str(internal)])
            return page("Saved", "<p>OK</p>")
        if path == "/fw_range_set.cgi":
            slot = self.slot(q, self.range_slots)
            lo, hi, internal = port_no(q.get("ext_start")), port_no(q.get("ext_end")), port_no(q.get("int_start"))
            if lo > hi or internal + hi - lo > 65535:
                raise BadRequest("bad range")
            self.put("range", slot, q, [span(lo, hi)], [span(internal, internal + hi - lo)])
            return page("Saved", "<p>OK</p>")
        if path in ("/fw_port_del.cgi", "/fw_range_del.cgi"):
            kind = "port" if path == "/fw_port_del.cgi" else "range"
            slot = self.slot(q, (self.port_slots_asked or self.port_slots) if kind == "port" else self.range_slots)
            with self.table.lock:
                at = self.find(kind, slot)
                if at is not None:
                    self.table.logged("del", self.table.entries.pop(at))
                    if self.close_gaps:
                        # The later entries of that table move up one place.
                        for e in self.table.entries[at:]:
                            if e["table"] == kind:
                                e["id"] -= 1
                    self.table.save()
            return page("Deleted", "<p>OK</p>")
        return error(404, "not found")

    def row(self, e):
        lo, _, hi = e["ext"][0].partition("-")
        internal = e["int"][0].partition("-")[0]
        return (f'<tr><td>{e["id"]}</td><td>{html.escape(e.get("name", ""))}</td>'
                f'<td class="{e["table"]}">{self.proto_names[e["proto"]]}</td><td>{e["host"]}</td><td>{lo}</td><td>{hi or lo}</td><td>{internal}</td>'
                f'<td>{"on" if e.get("enabled", True) else "off"}</td></tr>\n')

    @staticmethod
    def slot(q, count):
        try:
            n = int(q.get("id", ""), 10)
        except ValueError:
            raise BadRequest("bad id")
        if not 1 <= n <= count:
            raise BadRequest(f"no entry {n}")
        return n

    def find(self, kind, slot):
        """Where the entry of that slot is in the table (kept in slot order), or None."""
        entries = self.table.entries
        at = bisect.bisect_left(entries, (kind, slot), key=slot_of)
        return at if at < len(entries) and slot_of(entries[at]) == (kind, slot) else None

    def put(self, kind, slot, q, ext, internal):
        if self.dropped():
            return
        entry = {"table": kind, "id": slot, "name": q.get("name", ""), "proto": self.protocol(q.get("proto")),
                 "host": host_ip(q.get("host")), "ext": ext, "int": internal, "enabled": q.get("on") == "1"}
        with self.table.lock:
            entries = self.table.entries
            at = self.find(kind, slot)
            if at is not None:
                self.table.logged("del", entries[at])
                entries[at] = entry
            else:
                entries.insert(bisect.bisect_left(entries, (kind, slot), key=slot_of), entry)
            self.table.logged("add", entry)
            self.table.save()


class FormRouter(Router):
    """Personality b."""

    name = "b"
    add_paths = ("/portfwd.cgi",)
    table_path = "/portfwd.html"
    proto_names = {"tcp": "tcp", "udp": "udp", "both": "both"}
    max_entries = 16

    def __init__(self, args):
        super().__init__(args)
        self.tokens = deque(maxlen=16)
        self.sessions = {}

    def login_page(self, message=""):
        token = secrets.token_hex(8)
        self.tokens.append(token)
        return page("Login",
                    f"<p>{html.escape(message)}</p>\n"
                    '<form method="post" action="/login.cgi">\n'
                    f'<input type="hidden" name="token" value="{token}">\n'
                    '<input type="text" name="username" value="">\n'
                    '<input type="password" name="digest" value="">\n'
                    "</form>")

    def session(self, req):
        return self.sessions.get(req.cookies.get("SID", ""))

    def handle(self, req):
        path, q = req.path, req.query
        if path in ("/", "/login.html"):
            return self.login_page()
        if path == "/login.cgi":
            if req.method != "POST":
                return error(405, "method not allowed")
            token = q.get("token", "")
            expect = hashlib.md5((token + self.password).encode("utf-8")).hexdigest()
            if token not in self.tokens or q.get("username") != self.user or q.get("digest") != expect:
                return self.login_page("Login failed")
            self.tokens.remove(token)
            sid = secrets.token_hex(16)
            self.sessions[sid] = {"formkey": None}
            return page("Welcome", f"<p>Welcome</p>{LOGGED_IN}", 200,
                        [("Set-Cookie", f"SID={sid}; Path=/; HttpOnly")])
        sess = self.session(req)
        if sess is None:
            return Reply(302, '<html><body><a href="/login.html">Please log in</a></body></html>\n',
                         [("Location", "/login.html")])
        if path == "/status.html":
            return page("Status", f"<p>Connected</p>{LOGGED_IN}")
        if path == "/logout.cgi":
            if req.method != "POST":
                return error(405, "method not allowed")
            self.sessions.pop(req.cookies.get("SID", ""), None)
            return page("Bye", "<p>Logged out</p>")
        if path == "/portfwd.html":
            sess["formkey"] = secrets.token_hex(8)
            rows = "".join(f"<tr><td>{html.escape(e['name'])}</td><td>{self.proto_names[e['proto']]}</td>"
                           f"<td>{e['host']}</td><td>{self.items_text(e['ext'])}</td>"
                           f"<td>{self.items_text(e['int'])}</td></tr>\n"
                           for e in self.table.entries)
            return page("Port forwarding",
                        f'<form method="post" action="/portfwd.cgi">\n'
                        f'<input type="hidden" name="formkey" value="{sess["formkey"]}" />\n'
                        f"<input type='hidden' name='count' value='{len(self.table.entries)}'/>\n"
                        f"</form>\n<table>\n{rows}</table>{LOGGED_IN}")
        if path == "/portfwd.cgi":
            if req.method != "POST":
                return error(405, "method not allowed")
            if req.headers.get("X-Requested-With") != "XMLHttpRequest":
                return error(403, "forbidden")
            key, sess["formkey"] = sess["formkey"], None
            if not key or q.get("formkey") != key:
                return error(403, "invalid form key")
            action = q.get("action")
            if action == "delall":
                with self.table.lock:
                    self.table.replace_all([])
                return page("Deleted", "<p>OK</p>")
            if action == "add":
                return self.add(q)
            raise BadRequest("bad action")
        return error(404, "not found")

    @staticmethod
    def items_text(items):
        return ";".join(i.replace("-", ":") for i in items)

    @staticmethod
    def items(text):
        out = []
        for item in (text or "").split(";"):
            if ":" in item:
                lo, _, hi = item.partition(":")
                lo, hi = port_no(lo), port_no(hi)
                if lo > hi:
                    lo, hi = hi, lo
                out.append((lo, hi))
            else:
                n = port_no(item)
                out.append((n, n))
        return out

    def add(self, q):
        ext, internal = self.items(q.get("ext")), self.items(q.get("int"))
        if len(ext) != len(internal):
            raise BadRequest("port lists differ in length")
        for (a, b), (c, d) in zip(ext, internal):
            if b - a != d - c:
                raise BadRequest("ranges differ in size")
        entry = {"table": "rules", "id": None, "name": q.get("name", ""), "proto": self.protocol(q.get("proto")),
                 "host": host_ip(q.get("host")), "ext": [span(a, b) for a, b in ext],
                 "int": [span(c, d) for c, d in internal], "enabled": True}
        with self.table.lock:
            if len(self.table.entries) >= self.max_entries:
                raise BadRequest("table full")
            if self.dropped():
                return page("Saved", "<p>OK</p>")
            self.table.entries.append(entry)
            self.table.logged("add", entry)
            self.table.save()
        return page("Saved", "<p>OK</p>")


class DigestRouter(Router):
    """Personality c."""

    name = "c"
    add_paths = ("/commit.cgi",)
    table_path = "/forward.html"
    realm = "SampleNet Batch300"
    proto_names = {"tcp": "1", "udp": "2", "both": "3"}
    slots = 6
    settle = 0.5  # seconds the router stays busy after an apply

    def __init__(self, args):
        super().__init__(args)
        self.nonces = deque(maxlen=64)
        self.staged = None
        self.staged_at = 0.0

    def challenge(self):
        nonce = secrets.token_hex(16)
        self.nonces.append(nonce)
        return page("401 Unauthorized", "<h1>Unauthorized</h1>", 401,
                    [("WWW-Authenticate",
                      f'Digest realm="{self.realm}", qop="auth", nonce="{nonce}", algorithm=MD5')])

    def authorised(self, req):
        auth = req.headers.get("Authorization", "")
        if not auth.startswith("Digest "):
            return False
        fields = {}
        for part in auth[7:].split(","):
            k, _, v = part.strip().partition("=")
            fields[k.strip()] = v.strip().strip('"')
        if fields.get("username") != self.user or fields.get("nonce") not in self.nonces:
            return False
        if fields.get("uri") != req.target:
            return False

        def md5(s):
            return hashlib.md5(s.encode("utf-8")).hexdigest()

        ha1 = md5(f"{self.user}:{self.realm}:{self.password}")
        ha2 = md5(f"{req.method}:{fields['uri']}")
        if fields.get("qop") == "auth":
            expect = md5(f"{ha1}:{fields['nonce']}:{fields.get('nc', '')}:{fields.get('cnonce', '')}:auth:{ha2}")
        else:
            expect = md5(f"{ha1}:{fields['nonce']}:{ha2}")
        return fields.get("response") == expect

    def handle(self, req):
        if not self.authorised(req):
            return self.challenge()
        path, q = req.path, req.query
        if path in ("/", "/index.html"):
            return page("SampleNet Batch300", "<p>Welcome</p>")
        if path == "/status.html":
            return page("Status", f"<p>Connected</p>{LOGGED_IN}")
        if path == "/logout.cgi":
            return page("Bye", "<p>Logged out</p>")
        if path == "/forward.html":
            rows = "".join(f"<tr><td>{e['id']}</td><td>{self.proto_names[e['proto']]}</td><td>{e['host']}</td>"
                           f"<td>{e['ext'][0].partition('-')[0]}</td>"
                           f"<td>{e['ext'][0].partition('-')[2] or e['ext'][0]}</td>"
                           f"<td>{e['int'][0].partition('-')[0]}</td></tr>\n" for e in self.table.entries)
            return page("Forwarding", f"<table>\n{rows}</table>{LOGGED_IN}")
        if path == "/apply.cgi":
            if req.method != "POST":
                return error(405, "method not allowed")
            if q.get("page") != "forward":
                raise BadRequest("bad page")
            if q.get("action") == "clear":
                with self.table.lock:
                    self.staged = None
                    self.table.replace_all([])
                return page("Cleared", "<p>OK</p>")
            self.staged = self.parse_table(q)
            self.staged_at = time.monotonic()
            return page("Applied", "<p>Saved; commit to activate</p>")
        if path == "/commit.cgi":
            if self.staged is None:
                raise BadRequest("nothing to commit")
            if time.monotonic() - self.staged_at < self.settle:
                return error(503, "busy, try again")
            with self.table.lock:
                staged, self.staged = self.staged, None
                self.table.replace_all(staged)
            return page("Committed", "<p>OK</p>")
        return error(404, "not found")

    def parse_table(self, q):
        entries = []
        for i in range(1, self.slots + 1):
            if f"en{i}" not in q:
                raise BadRequest(f"entry {i} missing")
            if q[f"en{i}"] != "on":
                continue
            lo, hi = port_no(q.get(f"ext_start{i}")), port_no(q.get(f"ext_end{i}"))
            internal = port_no(q.get(f"int{i}"))
            if lo > hi or internal + hi - lo > 65535:
                raise BadRequest(f"bad range in entry {i}")
            if self.dropped():
                continue
            entries.append({"table": "rules", "id": i, "name": q.get(f"name{i}", ""),
                            "proto": self.protocol(q.get(f"proto{i}")), "host": host_ip(q.get(f"ip{i}")),
                            "ext": [span(lo, hi)], "int": [span(internal, internal + hi - lo)], "enabled": True})
        return entries


PERSONALITIES = {"a": BasicRouter, "b": FormRouter, "c": DigestRouter}


class Request:
    def __init__(self, handler, body):
        self.method = handler.command
        self.target = handler.path
        parts = urlsplit(handler.path)
        self.path = parts.path
        self.headers = handler.headers
        self.query = {}
        for text in (parts.query, body):
            for k, v in parse_qs(text, keep_blank_values=True).items():
                self.query[k] = v[0]
        self.cookies = {}
        for header in handler.headers.get_all("Cookie") or []:
            for part in header.split(";"):
                k, _, v = part.strip().partition("=")
                if k:
                    self.cookies[k] = v


def make_handler(router, log, verbose):
    class Handler(BaseHTTPRequestHandler):
        server_version = "SampleNetHTTPd/1.0"

        def log_message(self, fmt, *args):
            if verbose:
                sys.stderr.write("sim_router: " + (fmt % args) + "\n")

        def send(self, reply):
            body = reply.body.encode("utf-8")
            self.send_response(reply.status)
            for k, v in reply.headers:
                self.send_header(k, v)
            if not any(k == "Content-Type" for k, _ in reply.headers):
                self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def serve(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            if self.path == "/debug/table":
                return self.send(Reply(200, json.dumps(router.debug_table(), indent=1) + "\n", JSON))
            if self.path == "/debug/requests":
                return self.send(Reply(200, json.dumps(list(log), indent=1) + "\n", JSON))
            if self.path == "/debug/table.txt":
                return self.send(Reply(200, router.debug_table_text(), [("Content-Type", "text/plain")]))
            if self.path == "/debug/requests.txt":
                return self.send(Reply(200, "".join(f"{r['method']} {r['path']} {r['status']}\n" for r in log),
                                       [("Content-Type", "text/plain")]))
            if self.path == "/debug/calls.txt":
                return self.send(Reply(200, "".join(f"{r['method']} {r['path']} {r['status']} "
                                                    f"{urlencode(r['params'])}\n" for r in log),
                                       [("Content-Type", "text/plain")]))
            if self.path == "/debug/changes":
                return self.send(Reply(200, json.dumps(router.table.changes, indent=1) + "\n", JSON))
            if self.path in ("/debug/changes.txt", "/debug/changes-timed.txt"):
                return self.send(Reply(200, router.table.changes_text(self.path.endswith("-timed.txt")),
                                       [("Content-Type", "text/plain")]))
            if router.delay > 0:
                time.sleep(router.delay)
            req = Request(self, body)
            mode = router.misbehave
            if mode == "first-add-400" and router.is_add(req) and not getattr(router, "refused_once", False):
                router.refused_once = True
                mode = "add-400"
            if req.path == router.table_path and mode in ("table-error", "table-login"):
                log.append({"method": req.method, "path": req.path, "params": req.query, "status": mode})
                # A broken table page, or the login form a router shows once it forgot the session.
                return self.send(error(500, "busy") if mode == "table-error" else
                                 page("Login", '<form method="post" action="/login.cgi"></form>'))
            if mode in ("stall", "trickle", "flood", "redirect", "close") or \
                    (mode in ("add-400", "add-500", "stall-add") and router.is_add(req)) or \
                    (mode == "stall-table" and req.path == router.table_path and router.adds > 0) or \
                    (mode == "stall-logout" and req.path == "/logout.cgi"):
                log.append({"method": req.method, "path": req.path, "params": req.query, "status": mode})
                return self.misbehave(mode)
            if router.fail == "error":
                reply = page("Error", "<h1>500 Internal Server Error</h1><p>The router is busy</p>", 500)
            else:
                try:
                    reply = router.handle(req)
                except BadRequest as e:
                    reply = error(400, str(e))
            log.append({"method": req.method, "path": req.path, "params": req.query, "status": reply.status})
            self.send(reply)

        def misbehave(self, mode):
            if mode in ("stall", "stall-add", "stall-table", "stall-logout"):
                time.sleep(3600)
            elif mode == "close":
                self.close_connection = True
                self.connection.shutdown(2)
            elif mode == "redirect":
                self.send(Reply(302, "", [("Location", self.path)]))
            elif mode in ("add-400", "add-500"):
                self.send(error(int(mode[4:]), "refused"))
            else:
                # An answer without end and without a length: one byte a second, or as fast as
                # the wire takes it.
                self.close_connection = True
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                block = b"x" * (1 if mode == "trickle" else 65536)
                try:
                    while True:
                        self.wfile.write(block)
                        self.wfile.flush()
                        if mode == "trickle":
                            time.sleep(1)
                except OSError:
                    pass

        do_GET = serve
        do_POST = serve

    return Handler


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--personality", choices=sorted(PERSONALITIES), required=True)
    ap.add_argument("--address", default="127.0.0.1", help="loopback address to listen on")
    ap.add_argument("--port", type=int, default=8080, help="0 picks a free port")
    ap.add_argument("--state", help="JSON file holding the forwarding table (read at start, kept up to date)")
    ap.add_argument("--user", default="admin")
    ap.add_argument("--password", default="admin")
    ap.add_argument("--fail", choices=["none", "error"], default="none",
                    help="error: answer every administration request with an error page")
    ap.add_argument("--drop-add", type=int, default=0, metavar="N",
                    help="answer the N-th rule added as if it were taken, and forget it")
    ap.add_argument("--port-slots", type=int, default=0, metavar="N",
                    help="entries of the single-port table of personality a (default 8)")
    ap.add_argument("--misbehave", default="none",
                    choices=["none", "stall", "trickle", "flood", "redirect", "close", "add-400", "add-500", "stall-add",
                             "first-add-400", "stall-table", "stall-logout", "table-error", "table-login"],
                    help="answer as a hostile router would: every request (stall, trickle, flood, redirect, "
                         "close), every add (add-400, add-500, stall-add), the first (first-add-400), or the "
                         "forwarding table page once a rule was added (stall-table), or the logout (stall-logout); "
                         "answer the table page with an error (table-error) or a login form (table-login)")
    ap.add_argument("--close-gaps", action="store_true",
                    help="personality a: removing an entry moves the later entries of its table up one place")
    ap.add_argument("--delay-ms", type=int, default=0, metavar="N",
                    help="answer every page (not the debug pages) N ms late, as a slow router does")
    ap.add_argument("--wan-address", default="11.0.0.1", help="the outside address its status page shows")
    ap.add_argument("--ready-file", help="written with the port number once the router listens")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    router = PERSONALITIES[args.personality](args)
    log = []
    server = ThreadingHTTPServer((args.address, args.port), make_handler(router, log, args.verbose))
    port = server.server_address[1]
    if args.ready_file:
        tmp = f"{args.ready_file}.{os.getpid()}"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.ready_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
