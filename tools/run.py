#!/usr/bin/env python3
"""Boots a Nimb image in QEMU for `make run`, `make run-uefi` and `make debug`.

The serial line is on the terminal through QEMU's multiplexed monitor, so Ctrl-A X quits
and Ctrl-A C switches between the serial line and the monitor. With a display QEMU opens
a window, whose keyboard is the machine's; without one (HEADLESS=1, or when no display
can be opened) the machine has no screen on this side, and keys reach it through
tools/nimbtype.py over the QMP socket that every run opens.

The kernel's serial banner clears the terminal, so the one-line hint is printed again
right after it: QEMU's output reaches the terminal through this script. With
--plain-log the serial line is also written without its escape codes and control bytes."""

import argparse
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

BANNER = b"### NIMB SERIAL OUTPUT ###\n"
# An escape sequence: ESC [ parameters final byte, or ESC and one byte.
ESCAPE = re.compile(rb"\x1b(\[[0-?]*[ -/]*[@-~]|[^\[])")
# The start of one that may continue in the next chunk.
ESCAPE_START = re.compile(rb"\x1b(\[[0-?]*[ -/]*)?$")
CONTROL = re.compile(rb"[\x00-\x08\x0b-\x1f\x7f]")

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"


def x11_display_opens(display):
    """True when an X server answers at DISPLAY (":0", "host:1.0", "unix:2")."""
    host, _, rest = display.rpartition(":")
    number = rest.split(".")[0]
    if not number.isdigit():
        return False
    if host in ("", "unix"):
        path = "/tmp/.X11-unix/X" + number
        for address in ("\0" + path, path):  # Linux's abstract socket, then the file
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(address)
                return True
            except OSError:
                pass
            finally:
                s.close()
        if host == "unix":
            return False
        host = "localhost"
    try:
        socket.create_connection((host, 6000 + int(number)), timeout=1).close()
        return True
    except OSError:
        return False


def wayland_display_opens(name):
    path = name if name.startswith("/") else os.path.join(os.environ.get("XDG_RUNTIME_DIR", ""), name)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


def display_problem():
    """None when a window can be opened, else why not."""
    wayland = os.environ.get("WAYLAND_DISPLAY", "")
    display = os.environ.get("DISPLAY", "")
    if wayland and wayland_display_opens(wayland):
        return None
    if display and x11_display_opens(display):
        return None
    if display or wayland:
        return "no display answers at %s" % (("DISPLAY=" + display) if display else ("WAYLAND_DISPLAY=" + wayland))
    return "no DISPLAY is set"


def plain_text(pending, chunk):
    """The serial bytes of chunk as plain text, escape codes and control bytes (but
    newlines and tabs) dropped; returns (text, the start of an escape code to keep)."""
    data = pending + chunk
    cut = ESCAPE_START.search(data)
    keep = b""
    if cut:
        data, keep = data[:cut.start()], data[cut.start():]
    return CONTROL.sub(b"", ESCAPE.sub(b"", data)), keep


def follow_plain(raw_path, plain_path, done):
    """Writes the raw serial log as plain text while QEMU runs, and the rest when done."""
    with open(plain_path, "wb") as out:
        pending, offset = b"", 0
        while True:
            finished = done.is_set()
            try:
                with open(raw_path, "rb") as f:
                    f.seek(offset)
                    chunk = f.read()
            except FileNotFoundError:
                chunk = b""
            offset += len(chunk)
            text, pending = plain_text(pending, chunk)
            out.write(text)
            out.flush()
            if finished:
                return
            time.sleep(0.1)


def relay(qemu, hint):
    """Copies QEMU's output to the terminal; after the kernel's banner (which clears the
    terminal) prints the hint again."""
    out = sys.stdout.buffer
    tail = b""
    while True:
        chunk = os.read(qemu.stdout.fileno(), 65536)
        if not chunk:
            return
        seen = tail + chunk
        at = seen.find(BANNER)
        if at >= 0:
            split = at + len(BANNER) - len(tail)
            out.write(chunk[:split] + hint.encode() + b"\n" + chunk[split:])
            tail = b""
        else:
            out.write(chunk)
            tail = seen[-(len(BANNER) - 1):]
        out.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--iso", required=True)
    ap.add_argument("--firmware", choices=("bios", "uefi"), default="bios")
    ap.add_argument("--mem", default="512M")
    ap.add_argument("--headless", default="", help="1 forces the terminal; empty chooses")
    ap.add_argument("--serial-log", default="", help="also write the serial line to this file")
    ap.add_argument("--plain-log", default="", help="also write the serial line without escape codes to this file")
    ap.add_argument("--qemu-flags", default="", help="more QEMU arguments, shell-quoted")
    ap.add_argument("--gdb", default="", help="start halted, gdb stub at this TCP port")
    ap.add_argument("--qmp", default="", help="QMP socket (default BUILD/qmp.sock)")
    args = ap.parse_args()

    if not os.path.exists(args.iso):
        sys.exit("run: %s is missing" % args.iso)
    headless = args.headless not in ("", "0", "no")
    why = "HEADLESS=%s" % args.headless if headless else display_problem()
    headless = why is not None
    qmp = args.qmp or os.path.join(args.build, "qmp.sock")

    raw_log = args.serial_log or (args.plain_log + ".raw" if args.plain_log else "")
    serial = "stdio,id=term,mux=on"
    if raw_log:
        serial += ",logfile=" + raw_log
    cmd = ["qemu-system-x86_64", "-machine", "q35", "-accel", "tcg", "-m", args.mem, "-no-reboot",
           "-chardev", serial, "-serial", "chardev:term", "-mon", "chardev=term,mode=readline",
           "-qmp", "unix:%s,server=on,wait=off" % qmp, "-cdrom", args.iso]
    cmd += ["-display", "none"] if headless else []
    if args.firmware == "uefi":
        vars_copy = os.path.join(args.build, "ovmf-vars.fd")
        shutil.copy(OVMF_VARS, vars_copy)
        cmd += ["-drive", "if=pflash,format=raw,readonly=on,file=" + OVMF_CODE,
                "-drive", "if=pflash,format=raw,file=" + vars_copy]
    if args.gdb:
        cmd += ["-gdb", "tcp::" + args.gdb, "-S"]
    cmd += shlex.split(args.qemu_flags)

    if headless:
        where = "" if qmp == os.path.join("build", "qmp.sock") else " --qmp " + qmp
        hint = ("nimb: headless (%s). Ctrl-A X quits, Ctrl-A C toggles the monitor; type into the "
                "machine from another terminal with: python3 tools/nimbtype.py%s 'text' ret" % (why, where))
    else:
        hint = "nimb: type in the QEMU window; close it or press Ctrl-A X here to quit (Ctrl-A C toggles the monitor)"
    print(hint)
    if args.gdb:
        image = os.path.basename(args.iso)[:-len(".iso")]
        print("nimb: halted for gdb on port %s; in another terminal: make gdb GDBPORT=%s%s "
              "[PROGRAM=name | MODULE=name]" % (args.gdb, args.gdb, "" if image == "default" else " IMAGE=" + image))
    sys.stdout.flush()

    # Ctrl-C on the terminal reaches QEMU, which ends; this script ends after it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    qemu = subprocess.Popen(cmd, stdout=subprocess.PIPE, restore_signals=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    signal.signal(signal.SIGTERM, lambda signum, frame: qemu.terminate())
    done = threading.Event()
    follower = None
    if args.plain_log:
        follower = threading.Thread(target=follow_plain, args=(raw_log, args.plain_log, done))
        follower.start()
    try:
        relay(qemu, hint)
    finally:
        status = qemu.wait()
        done.set()
        if follower is not None:
            follower.join()
    return status


if __name__ == "__main__":
    sys.exit(main())
