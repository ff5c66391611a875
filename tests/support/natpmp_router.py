#!/usr/bin/env python3
"""A NAT-PMP router that grants what a test says (standard library only), on 127.0.0.1:5351.

  natpmp_router.py --ready FILE [--epoch N] [--cap PORT=SECONDS ...]

Every mapping asked for is granted on the port asked, for the lifetime asked, except that
--cap PORT=SECONDS grants a mapping of outside port PORT for at most SECONDS. The epoch starts
at --epoch and counts seconds; SIGUSR1 restarts the router: its epoch starts again from 0.
The external address is 11.0.0.1. FILE is written once it listens.
"""
import argparse
import signal
import socket
import struct
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ready", required=True)
    parser.add_argument("--epoch", type=int, default=0)
    parser.add_argument("--cap", action="append", default=[])
    opts = parser.parse_args()
    caps = {int(p): int(s) for p, s in (c.split("=") for c in opts.cap)}
    state = {"start": time.monotonic(), "base": opts.epoch}

    def restart(*_):
        state["start"] = time.monotonic()
        state["base"] = 0

    signal.signal(signal.SIGUSR1, restart)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 5351))
    with open(opts.ready, "w") as f:
        f.write("ready\n")
    while True:
        try:
            data, peer = sock.recvfrom(64)
        except InterruptedError:
            continue
        epoch = state["base"] + int(time.monotonic() - state["start"])
        if len(data) >= 2 and data[0] == 0 and data[1] == 0:
            sock.sendto(struct.pack("!BBHI4s", 0, 128, 0, epoch, socket.inet_aton("11.0.0.1")), peer)
        elif len(data) >= 12 and data[0] == 0 and data[1] in (1, 2):
            internal, external, lifetime = struct.unpack("!HHI", data[4:12])
            if lifetime > 0 and external in caps:
                lifetime = min(lifetime, caps[external])
            sock.sendto(struct.pack("!BBHIHHI", 0, 128 + data[1], 0, epoch, internal, external, lifetime), peer)


if __name__ == "__main__":
    main()
