#!/usr/bin/env python3
"""A UPnP IGD of the tests that answers what a real daemon here never does.

    hostile_igd.py --port-file FILE [--bind ADDR] [--external TEXT] [--only-permanent]
                   [--pinhole-id TEXT] [--name TEXT] [--garbage TEXT] [--log FILE]

It serves /rootDesc.xml (WANIPConnection:2 and WANIPv6FirewallControl:1, both on itself) and
answers the SOAP actions from a table it keeps:
  --external TEXT     GetExternalIPAddress answers TEXT (empty, a private address, an IPv6 one...)
  --only-permanent    AddPortMapping with a lease other than 0 fails with 725
                      (OnlyPermanentLeasesSupported), as some IGD v1 routers do
  --pinhole-id TEXT   AddPinhole answers this UniqueID whatever it was asked
  --name TEXT         its friendlyName (terminal escapes, say)
  --garbage TEXT      every SOAP action is answered TEXT in a 200, no UPnP answer at all
Every action is appended to --log as "Action name=value ..." lines.
"""
import argparse
import re
import socket
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

WANIP = "urn:schemas-upnp-org:service:WANIPConnection:2"
FC6 = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1"

DESC = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType>
<friendlyName>%s</friendlyName><manufacturer>Tests</manufacturer><modelName>H1</modelName>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:2</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:2</deviceType>
<serviceList>
<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/x.xml</SCPDURL></service>
<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:WANIP6FC1</serviceId>
<controlURL>/ctl/IP6FCtl</controlURL><eventSubURL>/evt/IP6FCtl</eventSubURL><SCPDURL>/y.xml</SCPDURL></service>
</serviceList></device></deviceList></device></deviceList></device></root>
"""


def envelope(service, action, body):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:%sResponse xmlns:u="%s">'
            '%s</u:%sResponse></s:Body></s:Envelope>' % (action, service, body, action)).encode()


def fault(code, text):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
            '<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
            '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
            '<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>'
            % (code, text)).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="text/xml"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/rootDesc.xml":
            return self.send(200, (DESC % (self.server.opts.name, WANIP, FC6)).encode())
        return self.send(404, b"no")

    def do_POST(self):
        opts = self.server.opts
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
        args = dict(re.findall(r"<(New[A-Za-z]+|UniqueID|LeaseTime|RemoteHost|RemotePort|InternalClient|"
                               r"InternalPort|Protocol|LeaseDuration)>([^<]*)</", body))
        with open(opts.log, "a") as f:
            f.write(action + " " + " ".join("%s=%s" % kv for kv in sorted(args.items())) +
                    " from=" + self.client_address[0] + "\n")
        table = self.server.table
        if opts.garbage is not None:
            return self.send(200, opts.garbage.encode(), "text/html")
        svc = FC6 if self.path.endswith("IP6FCtl") else WANIP
        if action == "GetExternalIPAddress":
            return self.send(200, envelope(svc, action, "<NewExternalIPAddress>%s</NewExternalIPAddress>"
                                           % opts.external))
        if action == "AddPortMapping":
            if opts.only_permanent and args.get("NewLeaseDuration", "0") != "0":
                return self.send(500, fault(725, "OnlyPermanentLeasesSupported"))
            key = (args.get("NewProtocol"), args.get("NewExternalPort"))
            table[key] = args
            return self.send(200, envelope(svc, action, ""))
        if action == "GetSpecificPortMappingEntry":
            m = table.get((args.get("NewProtocol"), args.get("NewExternalPort")))
            if m is None:
                return self.send(500, fault(714, "NoSuchEntryInArray"))
            out = "".join("<%s>%s</%s>" % (k, m.get(k, ""), k) for k in
                          ("NewInternalPort", "NewInternalClient", "NewEnabled", "NewPortMappingDescription",
                           "NewLeaseDuration"))
            return self.send(200, envelope(svc, action, out))
        if action == "GetGenericPortMappingEntry":
            i = int(args.get("NewPortMappingIndex", "0") or 0)
            items = list(table.values())
            if i >= len(items):
                return self.send(500, fault(713, "SpecifiedArrayIndexInvalid"))
            m = items[i]
            out = "".join("<%s>%s</%s>" % (k, m.get(k, ""), k) for k in
                          ("NewRemoteHost", "NewExternalPort", "NewProtocol", "NewInternalPort",
                           "NewInternalClient", "NewEnabled", "NewPortMappingDescription", "NewLeaseDuration"))
            return self.send(200, envelope(svc, action, out))
        if action == "DeletePortMapping":
            table.pop((args.get("NewProtocol"), args.get("NewExternalPort")), None)
            return self.send(200, envelope(svc, action, ""))
        if action == "AddPinhole":
            return self.send(200, envelope(svc, action, "<UniqueID>%s</UniqueID>" % opts.pinhole_id))
        if action in ("UpdatePinhole", "DeletePinhole"):
            return self.send(500, fault(704, "NoSuchEntry"))
        return self.send(500, fault(401, "Invalid Action"))


class Server(ThreadingHTTPServer):
    daemon_threads = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--external", default="11.0.0.1")
    p.add_argument("--only-permanent", action="store_true")
    p.add_argument("--pinhole-id", default="7")
    p.add_argument("--name", default="Hostile Gateway")
    p.add_argument("--garbage")
    p.add_argument("--log", default="/dev/null")
    opts = p.parse_args()
    if ":" in opts.bind:
        Server.address_family = socket.AF_INET6
    srv = Server((opts.bind, 0), Handler)
    srv.opts = opts
    srv.table = {}
    with open(opts.port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    import os
    os.rename(opts.port_file + ".tmp", opts.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
