#!/usr/bin/env python3
"""A UPnP IGD whose mapping list never ends (standard library only), on 127.0.0.1.

  igd_router.py --ready FILE [--list-delay-ms N]

Serves its description at /rootDesc.xml and answers the WANIPConnection actions at /ctl: every
index of GetGenericPortMappingEntry is another host's mapping (after N ms), there is no such
entry for GetSpecificPortMappingEntry, and adding or deleting succeeds. FILE gets the port once
it listens.
"""
import argparse
import http.server
import os
import re
import time

SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>Endless Gateway</friendlyName><manufacturer>Test</manufacturer><modelName>Endless</modelName>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>
""" % SERVICE


def envelope(inner):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s</s:Body></s:Envelope>' % inner)


def answer(action, values):
    fields = "".join("<%s>%s</%s>" % (k, v, k) for k, v in values)
    return envelope('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>' % (action, SERVICE, fields, action))


def fault(code, text):
    return envelope('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
                    '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
                    '<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault>' % (code, text))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def send(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.send(200 if self.path == "/rootDesc.xml" else 404, DESCRIPTION if self.path == "/rootDesc.xml" else "")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")
        action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
        if action == "GetExternalIPAddress":
            self.send(200, answer(action, [("NewExternalIPAddress", "11.0.0.1")]))
        elif action == "GetGenericPortMappingEntry":
            time.sleep(self.server.delay)
            index = int(re.search(r"<NewPortMappingIndex>(\d+)<", body).group(1))
            self.send(200, answer(action, [("NewRemoteHost", ""), ("NewExternalPort", 10000 + index % 50000),
                                           ("NewProtocol", "TCP"), ("NewInternalPort", 10000 + index % 50000),
                                           ("NewInternalClient", "192.168.1.99"), ("NewEnabled", "1"),
                                           ("NewPortMappingDescription", "another host"), ("NewLeaseDuration", "0")]))
        elif action == "GetSpecificPortMappingEntry":
            self.send(500, fault(714, "NoSuchEntryInArray"))
        else:
            self.send(200, answer(action, []))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ready", required=True)
    parser.add_argument("--list-delay-ms", type=int, default=0)
    opts = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.delay = opts.list_delay_ms / 1000.0
    with open(opts.ready + ".tmp", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(opts.ready + ".tmp", opts.ready)
    server.serve_forever()


if __name__ == "__main__":
    main()
