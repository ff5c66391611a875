#!/usr/bin/env python3
"""Simulated home router for the tests and the demo (standard library only).

Four personalities, differing the way real routers' administration pages differ:

  a  HTTP basic authentication, GET pages, one rule per request; single ports and single ranges
     live in two tables on separate pages; entries are deleted one at a time by id.
  b  form login by POST: the password travels as md5(token + password) with a hidden token of
     the login page; a session cookie must come with every later request; every change needs a
     hidden form key read from the forwarding page first and an X-Requested-With header; one
     entry holds a list of ports (";" between items, ":" inside ranges); delete all at once.
  c  HTTP digest authentication; one POST carries the whole table (numbered fields per entry,
     unused entries switched off); the staged table becomes active only through a commit that
     the router refuses while it is still busy with the apply; delete all at once.
  d  form login by POST with the password as typed: the login page sets a cookie that the login
     POST must bring back, with a hidden token tied to it; the login answers with a redirect and a
     session cookie; every form carries a token of the session; one rule per POST, answered with
     a redirect to the table; an entry is deleted by a GET link on the table, and the entries
     after it move up one place.

Each personality also has the pages a person clicks through in a browser: a login form where it
has one, the forwarding page with a form that adds one entry (sending what the models send),
links or buttons that delete, and a logout link or button.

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
/fw_table.htm (a), /portfwd.html (b), /forward.html (c), /nat.html (d). With --drop-add N the router answers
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
            return page("SampleNet Basic100", f"<p>Welcome</p>{self.NAV}")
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
            return page("Forwarding", f"{self.add_form()}<table>\n{rows}</table>{LOGGED_IN}")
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

    NAV = '<p><a href="/fw_table.htm">Port forwarding</a> <a href="/status.htm">Status</a></p>'

    def add_form(self):
        slots = "".join(f'<option value="{n}">{n}</option>' for n in range(1, (self.port_slots_asked or self.port_slots) + 1))
        return ('<form method="get" action="/fw_port_set.cgi">\n'
                f'Entry <select name="id">{slots}</select>\n'
                'Name <input type="text" name="name" value="">\n'
                'External port <input type="text" name="ext" value="">\n'
                'Internal port <input type="text" name="int" value="">\n'
                'Host <input type="text" name="host" value="">\n'
                'Protocol <select name="proto"><option value="TCP">TCP</option><option value="UDP">UDP</option>'
                '<option value="BOTH">TCP and UDP</option></select>\n'
                'Enabled <input type="checkbox" name="on" value="1" checked>\n'
                '<button type="submit">Add</button>\n</form>\n')

    def row(self, e):
        lo, _, hi = e["ext"][0].partition("-")
        internal = e["int"][0].partition("-")[0]
        remove = "/fw_port_del.cgi" if e["table"] == "port" else "/fw_range_del.cgi"
        return (f'<tr><td>{e["id"]}</td><td>{html.escape(e.get("name", ""))}</td>'
                f'<td class="{e["table"]}">{self.proto_names[e["proto"]]}</td>'
                f'<td>{e["host"]}</td><td>{lo}</td><td>{hi or lo}</td><td>{internal}</td>'
                f'<td>{"on" if e.get("enabled", True) else "off"}</td>'
                f'<td><a href="{remove}?id={e["id"]}">Delete</a></td></tr>\n')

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


MD5_JS = r"""function md5(text) {
  var b = unescape(encodeURIComponent(text)), n = b.length, w = [], i;
  for (i = 0; i < n; i++) w[i >> 2] |= b.charCodeAt(i) << ((i % 4) * 8);
  w[n >> 2] |= 0x80 << ((n % 4) * 8);
  var words = (((n + 8) >> 6) + 1) * 16;
  for (i = w.length; i < words; i++) w[i] = w[i] | 0;
  w[words - 2] = n * 8;
  var s = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21], k = [];
  for (i = 0; i < 64; i++) k[i] = Math.floor(Math.abs(Math.sin(i + 1)) * 4294967296) | 0;
  var h = [0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476];
  for (var o = 0; o < words; o += 16) {
    var a = h[0], bb = h[1], c = h[2], d = h[3];
    for (i = 0; i < 64; i++) {
      var f, g, r = i >> 4;
      if (r == 0) { f = (bb & c) | (~bb & d); g = i; }
      else if (r == 1) { f = (d & bb) | (~d & c); g = (5 * i + 1) % 16; }
      else if (r == 2) { f = bb ^ c ^ d; g = (3 * i + 5) % 16; }
      else { f = c ^ (bb | ~d); g = (7 * i) % 16; }
      var t = d; d = c; c = bb;
      var x = (a + f + k[i] + w[o + g]) | 0, sh = s[r * 4 + i % 4];
      bb = (bb + ((x << sh) | (x >>> (32 - sh)))) | 0; a = t;
    }
    h[0] = (h[0] + a) | 0; h[1] = (h[1] + bb) | 0; h[2] = (h[2] + c) | 0; h[3] = (h[3] + d) | 0;
  }
  var out = "";
  for (i = 0; i < 16; i++) out += ((h[i >> 2] >>> ((i % 4) * 8)) & 255).toString(16).padStart(2, "0");
  return out;
}"""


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

    # The page sends md5(token + password) in place of the password, as such routers' scripts do.
    MD5_SCRIPT = """<script>
%s
document.getElementById("login").onsubmit = function () {
  this.digest.value = md5(this.token.value + document.getElementById("pw").value);
};
</script>""" % MD5_JS
    LOGOUT = ('<form method="post" action="/logout.cgi"><input type="hidden" name="action" value="logout">'
              '<button type="submit">Log out</button></form>')
    # Changes go by XMLHttpRequest with the header the router asks for; the page then reloads.
    FORWARD_SCRIPT = """<script>
function send(body) {
  var x = new XMLHttpRequest();
  x.open("POST", "/portfwd.cgi");
  x.setRequestHeader("X-Requested-With", "XMLHttpRequest");
  x.setRequestHeader("Content-Type", "application/x-www-form-urlencoded");
  x.onload = function () {
    document.getElementById("answer").innerHTML = x.responseText;
    setTimeout(function () { location.reload(); }, 300);
  };
  x.send(body);
}
document.getElementById("add").onsubmit = function (e) {
  e.preventDefault();
  send(new URLSearchParams(new FormData(this)).toString());
};
document.getElementById("clear").onsubmit = function (e) {
  e.preventDefault();
  send("action=delall&formkey=" + encodeURIComponent(document.querySelector("#add [name=formkey]").value));
};
</script>"""

    def login_page(self, message=""):
        token = secrets.token_hex(8)
        self.tokens.append(token)
        return page("Login",
                    f"<p>{html.escape(message)}</p>\n"
                    '<form id="login" method="post" action="/login.cgi">\n'
                    f'<input type="hidden" name="token" value="{token}">\n'
                    'User <input type="text" name="username" value="">\n'
                    'Password <input type="password" id="pw" value="">\n'
                    '<input type="hidden" name="digest" value="">\n'
                    '<button type="submit">Log in</button>\n'
                    f"</form>\n{self.MD5_SCRIPT}")

    NAV = '<p><a href="/portfwd.html">Port forwarding</a></p>'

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
            return page("Welcome", f"<p>Welcome</p>{self.NAV}{LOGGED_IN}{self.LOGOUT}", 200,
                        [("Set-Cookie", f"SID={sid}; Path=/; HttpOnly")])
        sess = self.session(req)
        if sess is None:
            return Reply(302, '<html><body><a href="/login.html">Please log in</a></body></html>\n',
                         [("Location", "/login.html")])
        if path == "/status.html":
            return page("Status", f"<p>Connected</p>{self.NAV}{LOGGED_IN}{self.LOGOUT}")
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
                        '<form id="add" method="post" action="/portfwd.cgi">\n'
                        '<input type="hidden" name="action" value="add">\n'
                        f'<input type="hidden" name="formkey" value="{sess["formkey"]}" />\n'
                        'Name <input type="text" name="name" value="">\n'
                        'External ports <input type="text" name="ext" value="">\n'
                        'Internal ports <input type="text" name="int" value="">\n'
                        'Host <input type="text" name="host" value="">\n'
                        'Protocol <select name="proto"><option value="tcp">TCP</option><option value="udp">UDP</option>'
                        '<option value="both">TCP and UDP</option></select>\n'
                        '<button type="submit">Add</button>\n</form>\n'
                        '<form id="clear">\n'
                        f"<input type='hidden' name='count' value='{len(self.table.entries)}'/>\n"
                        '<button type="submit">Delete all</button>\n'
                        f"</form>\n<div id=\"answer\"></div>\n<table>\n{rows}</table>{LOGGED_IN}{self.LOGOUT}\n{self.FORWARD_SCRIPT}")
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
            return page("SampleNet Batch300", '<p>Welcome</p><p><a href="/forward.html">Port forwarding</a></p>')
        if path == "/status.html":
            return page("Status", f"<p>Connected</p>{LOGGED_IN}")
        if path == "/logout.cgi":
            return page("Bye", "<p>Logged out</p>")
        if path == "/forward.html":
            rows = "".join(f"<tr><td>{e['id']}</td><td>{self.proto_names[e['proto']]}</td><td>{e['host']}</td>"
                           f"<td>{e['ext'][0].partition('-')[0]}</td>"
                           f"<td>{e['ext'][0].partition('-')[2] or e['ext'][0]}</td>"
                           f"<td>{e['int'][0].partition('-')[0]}</td></tr>\n" for e in self.table.entries)
            return page("Forwarding", f"{self.table_form()}<table>\n{rows}</table>{LOGGED_IN}")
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
            return page("Applied", "<p>Saved; commit to activate</p>\n"
                        '<form method="post" action="/commit.cgi"><input type="hidden" name="page" value="forward">'
                        '<button type="submit">Commit</button></form>')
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

    def table_form(self):
        """The whole table as one form, a row of fields per entry, the live entries filled in."""
        live = {e["id"]: e for e in self.table.entries}
        rows = []
        for i in range(1, self.slots + 1):
            e = live.get(i)
            lo, _, hi = e["ext"][0].partition("-") if e else ("0", "", "")
            proto = self.proto_names[e["proto"]] if e else "1"
            protos = "".join(f'<option value="{v}"{" selected" if v == proto else ""}>{label}</option>'
                             for v, label in (("1", "TCP"), ("2", "UDP"), ("3", "TCP and UDP")))
            on = e is not None
            rows.append(f"<tr><td>{i}</td>"
                        f'<td><input type="text" name="name{i}" value="{html.escape(e["name"]) if e else ""}"></td>'
                        f'<td><input type="text" name="ext_start{i}" value="{lo}"></td>'
                        f'<td><input type="text" name="ext_end{i}" value="{hi or lo}"></td>'
                        f'<td><input type="text" name="int{i}" value="{e["int"][0].partition("-")[0] if e else "0"}"></td>'
                        f'<td><input type="text" name="ip{i}" value="{e["host"] if e else "0.0.0.0"}"></td>'
                        f'<td><select name="proto{i}">{protos}</select></td>'
                        f'<td><select name="en{i}"><option value="off"{"" if on else " selected"}>off</option>'
                        f'<option value="on"{" selected" if on else ""}>on</option></select></td></tr>\n')
        return ('<form method="post" action="/apply.cgi">\n<input type="hidden" name="page" value="forward">\n'
                f'<table class="edit">\n{"".join(rows)}</table>\n<button type="submit">Apply</button>\n</form>\n'
                '<form method="post" action="/apply.cgi"><input type="hidden" name="page" value="forward">'
                '<input type="hidden" name="action" value="clear"><button type="submit">Delete all</button></form>\n'
                '<p><a href="/forward.html">Port forwarding</a></p>\n')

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


class SessionRouter(Router):
    """Personality d."""

    name = "d"
    add_paths = ("/nat_add.cgi",)
    table_path = "/nat.html"
    proto_names = {"tcp": "6", "udp": "17", "both": "any"}
    labels = {"tcp": "TCP", "udp": "UDP", "both": "TCP/UDP"}
    max_entries = 16
    NAV = '<p><a href="/nat.html">Port forwarding</a> <a href="/status.html">Status</a></p>'

    def __init__(self, args):
        super().__init__(args)
        self.pre = {}       # cookie of the login page -> the token its form carries
        self.sessions = {}  # session cookie -> the token every form of the session carries

    def login_page(self, req, message=""):
        # A browser that comes back (a reload, its icon's redirect) keeps its cookie and token.
        cookie = req.cookies.get("pre", "")
        if cookie not in self.pre:
            cookie = secrets.token_hex(12)
            if len(self.pre) > 64:
                self.pre.pop(next(iter(self.pre)))
            self.pre[cookie] = secrets.token_hex(8)
        token = self.pre[cookie]
        return page("Login",
                    f"<p>{html.escape(message)}</p>\n"
                    '<form method="post" action="/login.cgi">\n'
                    f'<input type="hidden" name="ltoken" value="{token}">\n'
                    'User <input type="text" name="user" value="">\n'
                    'Password <input type="password" name="pw" value="">\n'
                    '<button type="submit">Log in</button>\n</form>',
                    200, [("Set-Cookie", f"pre={cookie}; Path=/")])

    @staticmethod
    def back_to(path):
        return Reply(302, f'<html><body><a href="{path}">{path}</a></body></html>\n', [("Location", path)])

    def renumber(self):
        for i, e in enumerate(self.table.entries, 1):
            e["id"] = i

    def handle(self, req):
        path, q = req.path, req.query
        if path in ("/", "/login.html"):
            return self.login_page(req)
        if path == "/login.cgi":
            if req.method != "POST":
                return error(405, "method not allowed")
            # The login form's token belongs to the cookie its page set: without that cookie the
            # login is refused, whatever the account.
            token = self.pre.pop(req.cookies.get("pre", ""), None)
            if token is None or q.get("ltoken") != token:
                return self.login_page(req, "Your session expired, log in again")
            if q.get("user") != self.user or q.get("pw") != self.password:
                return self.login_page(req, "Login failed")
            sid = secrets.token_hex(16)
            self.sessions[sid] = secrets.token_hex(10)
            reply = self.back_to("/status.html")
            reply.headers.append(("Set-Cookie", f"session={sid}; Path=/; HttpOnly"))
            return reply
        csrf = self.sessions.get(req.cookies.get("session", ""))
        if csrf is None:
            return self.back_to("/login.html")
        if path == "/status.html":
            return page("Status", f"<p>Connected</p>{self.NAV}{LOGGED_IN}")
        if path == "/logout.cgi":
            self.sessions.pop(req.cookies.get("session", ""), None)
            return page("Bye", "<p>Logged out</p>")
        if path == "/nat.html":
            if req.method != "GET":
                return error(405, "method not allowed")
            return page("Port forwarding", self.nat_page(csrf))
        if path in ("/nat_add.cgi", "/nat_del.cgi"):
            if req.method != ("POST" if path == "/nat_add.cgi" else "GET"):
                return error(405, "method not allowed")
            if q.get("csrf") != csrf:
                return error(403, "invalid session token")
            if path == "/nat_add.cgi":
                self.add(q)
            else:
                self.delete(q)
            return self.back_to("/nat.html")
        return error(404, "not found")

    def nat_page(self, csrf):
        protos = "".join(f'<option value="{self.proto_names[p]}">{self.labels[p]}</option>' for p in ("tcp", "udp", "both"))
        rows = "".join(f'<tr class="entry"><td>{e["id"]}</td><td>{html.escape(e["name"])}</td>'
                       f'<td>{self.labels[e["proto"]]}</td><td>{e["ext"][0]}</td><td>{e["host"]}</td>'
                       f'<td>{e["int"][0]}</td><td><a href="/nat_del.cgi?idx={e["id"]}&amp;csrf={csrf}">Delete</a></td></tr>\n'
                       for e in self.table.entries)
        return ('<form method="post" action="/nat_add.cgi">\n'
                f'<input type="hidden" name="csrf" value="{csrf}">\n'
                'Description <input type="text" name="desc" value="">\n'
                f'Protocol <select name="proto">{protos}</select>\n'
                'External port <input type="text" name="wan_port" value="">\n'
                'Host <input type="text" name="lan_ip" value="">\n'
                'Internal port <input type="text" name="lan_port" value="">\n'
                '<button type="submit">Add</button>\n</form>\n'
                f"<table>\n{rows}</table>\n{LOGGED_IN}")

    def add(self, q):
        ext, internal = port_no(q.get("wan_port")), port_no(q.get("lan_port"))
        entry = {"table": "nat", "id": None, "name": q.get("desc", ""), "proto": self.protocol(q.get("proto")),
                 "host": host_ip(q.get("lan_ip")), "ext": [str(ext)], "int": [str(internal)], "enabled": True}
        with self.table.lock:
            if len(self.table.entries) >= self.max_entries:
                raise BadRequest("table full")
            if self.dropped():
                return
            self.table.entries.append(entry)
            self.renumber()
            self.table.logged("add", entry)
            self.table.save()

    def delete(self, q):
        try:
            n = int(q.get("idx", ""), 10)
        except ValueError:
            raise BadRequest("bad entry number")
        with self.table.lock:
            if not 1 <= n <= len(self.table.entries):
                raise BadRequest(f"no entry {n}")
            # The entries after it move up one place.
            self.table.logged("del", self.table.entries.pop(n - 1))
            self.renumber()
            self.table.save()


PERSONALITIES = {"a": BasicRouter, "b": FormRouter, "c": DigestRouter, "d": SessionRouter}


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
