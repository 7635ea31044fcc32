#!/usr/bin/env python3
"""Types into a running `make run` (or `make debug`) through QEMU's QMP socket, as if on
the machine's PS/2 keyboard, so that the echo program can be driven from a terminal or a
script when there is no window.

    python3 tools/nimbtype.py 'hello world' ret       # text, then the Enter key
    python3 tools/nimbtype.py backspace key:f1        # key names; key:QCODE for any other
    printf 'one\\ntwo\\n' | python3 tools/nimbtype.py -  # standard input, newlines as Enter

An argument that is one of the key names (KEY_NAMES in tools/nimbkeys.py), or key:QCODE
(QEMU's names, such as key:kp_enter), is one key; text:WORDS types WORDS even when they
look like a key name; every other argument is typed character by character (US layout)."""

import argparse
import json
import socket
import sys
import time

from nimbkeys import chords, press


class Qmp:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self.sock.connect(path)
        except OSError as e:
            raise SystemExit("nimbtype: cannot reach QEMU at %s (%s); is `make run` running?" % (path, e))
        self.buf = b""
        self.read()  # the greeting
        self.execute("qmp_capabilities")

    def read(self):
        while True:
            while b"\n" not in self.buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise SystemExit("nimbtype: QEMU closed the connection")
                self.buf += chunk
            line, self.buf = self.buf.split(b"\n", 1)
            msg = json.loads(line)
            if "event" not in msg:
                return msg

    def execute(self, name, **arguments):
        msg = {"execute": name}
        if arguments:
            msg["arguments"] = arguments
        self.sock.sendall(json.dumps(msg).encode() + b"\n")
        reply = self.read()
        if "error" in reply:
            raise SystemExit("nimbtype: %s: %s" % (name, reply["error"].get("desc", reply["error"])))
        return reply.get("return")


def connect_qmp(path, proc, timeout=20, who="nimbtype"):
    """QEMU's QMP at `path`, once the machine that `proc` runs is up: tries again until
    `timeout` seconds have passed or QEMU has ended."""
    end = time.monotonic() + timeout
    while True:
        try:
            return Qmp(path)
        except SystemExit:
            if time.monotonic() > end or proc.poll() is not None:
                raise SystemExit("%s: cannot reach QEMU's QMP socket" % who)
            time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    ap.add_argument("--qmp", default="build/qmp.sock", help="QEMU's QMP socket (make run: QMP=, default %(default)s)")
    ap.add_argument("--delay", type=float, default=0.1, help="seconds between keys (default %(default)s)")
    ap.add_argument("items", nargs="+", help="text, key names, or - for standard input")
    args = ap.parse_args()

    items = []
    for item in args.items:
        items += [sys.stdin.read()] if item == "-" else [item]
    qmp = Qmp(args.qmp)
    for chord in chords(items):
        press(qmp.execute, chord, 30)
        time.sleep(args.delay)


if __name__ == "__main__":
    main()
