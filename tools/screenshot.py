#!/usr/bin/env python3
"""Saves the screen of a running Nimb machine (`make run`, `make debug`) as a PNG, through
its QMP socket: `make screenshot` or `python3 tools/screenshot.py [--qmp SOCKET] [OUT.png]`.
With --boot it boots the default image itself, waits until start-up is done and the
programs are quiet, and saves the console (docs/console.png for the README)."""

import argparse
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "boot"))
import nimbtest  # noqa: E402


def shoot_running(qmp, out):
    if not os.path.exists(qmp):
        return "no machine is running with its QMP socket at %s: start one with `make run` (or give the QMP= " \
               "it was started with)" % qmp
    try:
        link = nimbtest.QmpLink(qmp, timeout=5)
    except (OSError, nimbtest.BootTestError) as e:
        return "no machine answers at %s (%s): is `make run` still running, and is no other tool connected " \
               "to it?" % (qmp, e)
    with tempfile.TemporaryDirectory() as scratch:
        try:
            screen = link.screendump(os.path.join(scratch, "screen.ppm"))
        finally:
            link.close()
        screen.save_png(out)
    return None


def shoot_boot(out, wait_for):
    def take(vm):
        vm.wait_serial(wait_for.encode(), timeout=50)
        vm.wait_serial_quiet(1.5)
        vm.screendump().save_png(out)

    c = nimbtest.Case(take, "default", "bios", "512M", 60, (), True)
    ok, message = nimbtest.run_case(c, "bios")[:2]
    return None if ok else message


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", nargs="?", default=None,
                    help="the PNG file (default build/screenshot.png; docs/console.png with --boot)")
    ap.add_argument("--qmp", default=os.path.join("build", "qmp.sock"), help="the running machine's QMP socket")
    ap.add_argument("--boot", action="store_true", help="boot the default image and shoot its console")
    ap.add_argument("--wait", default="Reached KInit_ThreadEntry()", help="with --boot: the serial text to wait for")
    args = ap.parse_args()
    out = args.out or ("docs/console.png" if args.boot else os.path.join("build", "screenshot.png"))
    problem = shoot_boot(out, args.wait) if args.boot else shoot_running(args.qmp, out)
    if problem:
        print("screenshot: " + problem, file=sys.stderr)
        return 1
    print("screenshot: wrote", out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
