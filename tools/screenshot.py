#!/usr/bin/env python3
"""Boots the default image, waits until start-up is done and the programs are quiet, and saves the console as a PNG
(docs/console.png for the README). Usage: screenshot.py [OUT.png] [WAIT_TEXT]"""

import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "boot"))
import nimbtest  # noqa: E402


def write_png(screen, path):
    raw = bytearray()
    for y in range(screen.height):
        raw.append(0)
        start = y * screen.width * 3
        raw += screen.data[start:start + screen.width * 3]

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", screen.width, screen.height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "docs/console.png"
    wait_for = (sys.argv[2] if len(sys.argv) > 2 else "Reached KInit_ThreadEntry()").encode()
    shot = {}

    def take(vm):
        vm.wait_serial(wait_for, timeout=50)
        vm.wait_serial_quiet(1.5)
        shot["screen"] = vm.screendump()
        write_png(shot["screen"], out)

    c = nimbtest.Case(take, "default", "bios", "512M", 60, (), True)
    ok, message = nimbtest.run_case(c, "bios")[:2]
    if not ok:
        print(message)
        return 1
    print("wrote", out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
