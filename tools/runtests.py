#!/usr/bin/env python3
"""Runs Nimb's tests: the host unit tests (GoogleTest binaries) and the boot tests
(tests/boot/test_*.py), and ends with the line "N passed, N failed"."""

import argparse
import concurrent.futures
import glob
import importlib.util
import os
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLOUR = sys.stdout.isatty() and os.environ.get("TERM") != "dumb" and "NO_COLOR" not in os.environ


def paint(text, colour):
    """Green or red on a terminal, plain in a pipe or a log."""
    codes = {"green": "32", "red": "31"}
    return "\033[%sm%s\033[0m" % (codes[colour], text) if COLOUR else text


def visible(raw):
    """A serial log as text whose escape codes and control bytes are shown, not obeyed:
    ESC becomes \\e, other control bytes \\xNN, so a FAIL line is never cleared away."""
    out = []
    for byte in raw:
        if byte == 0x1B:
            out.append("\\e")
        elif byte in (0x0A, 0x09) or 0x20 <= byte < 0x7F:
            out.append(chr(byte))
        else:
            out.append("\\x%02x" % byte)
    return "".join(out)


def run_host(build, names):
    passed = failed = 0
    for name in names:
        binary = os.path.join(build, "host", name)
        proc = subprocess.run([binary], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        out = proc.stdout
        ok = re.search(r"\[  PASSED  \] (\d+) test", out)
        bad = re.search(r"\[  FAILED  \] (\d+) test", out)
        p = int(ok.group(1)) if ok else 0
        f = int(bad.group(1)) if bad else 0
        if proc.returncode != 0 and f == 0:
            f = 1  # crashed or a sanitizer stopped it
        passed += p
        failed += f
        print("host %-24s %s" % (name, paint("%d passed, %d failed" % (p, f), "red" if f else "green")))
        if proc.returncode != 0:
            print(out[-6000:])
    return passed, failed


_LOADED = []


def load_boot_cases(pattern, firmware=""):
    sys.path.insert(0, os.path.join(ROOT, "tests", "boot"))
    import nimbtest
    if not _LOADED:  # every test file registers its cases once
        for path in sorted(glob.glob(os.path.join(ROOT, "tests", "boot", "test_*.py"))):
            spec = importlib.util.spec_from_file_location(os.path.basename(path)[:-3], path)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
        _LOADED.append(True)
    cases = nimbtest.CASES
    if pattern:
        cases = [(c, fw) for c, fw in cases if re.search(pattern, c.name)]
    if firmware:
        cases = [(c, fw) for c, fw in cases if fw == firmware]
    return nimbtest, cases


def run_boot(build, pattern, firmware, jobs, keep):
    os.environ["NIMB_BUILD"] = build
    nimbtest, cases = load_boot_cases(pattern, firmware)
    passed = failed = 0
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(nimbtest.run_case, c, fw, keep): (c, fw) for c, fw in cases}
        for fut in concurrent.futures.as_completed(futures):
            c, fw = futures[fut]
            ok, message, log, kept = fut.result()
            label = "%s[%s]" % (c.name, fw)
            if ok:
                passed += 1
                print("boot %s %s" % (paint("PASS", "green"), label))
            else:
                failed += 1
                print("boot %s %s: %s" % (paint("FAIL", "red"), label, message))
                tail = visible(log[-3000:])
                print("  serial log (last 3000 bytes):\n  " + tail.replace("\n", "\n  "))
            if kept:
                print("  kept: %s" % kept)
            sys.stdout.flush()
    print("boot tests took %.0f s" % (time.monotonic() - started))
    return passed, failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--host", nargs="*", default=[])
    ap.add_argument("--only-host", action="store_true")
    ap.add_argument("--only-boot", action="store_true")
    ap.add_argument("--filter", default="", help="regular expression over case and host test names")
    ap.add_argument("--firmware", default="", choices=("", "bios", "uefi"), help="boot cases of one firmware")
    ap.add_argument("--keep", action="store_true", help="keep each boot case's serial log, QEMU log and screenshots")
    ap.add_argument("--qemu-flags", default="", help="more QEMU arguments for every boot case, shell-quoted")
    ap.add_argument("--needs", action="store_true", help="print the files the chosen tests need, and stop")
    ap.add_argument("--images", nargs="*", default=None,
                    help="the images the makefiles declare; --needs leaves out others (their cases fail)")
    ap.add_argument("--no-build", action="store_true",
                    help="run what is built; by default, run by hand, the chosen tests' images are brought up to date first")
    ap.add_argument("--jobs", type=int, default=max(2, min(8, os.cpu_count() or 2)))
    args = ap.parse_args()

    os.environ["NIMB_QEMUFLAGS"] = args.qemu_flags
    hosts = [h for h in args.host if re.search(args.filter, h)] if args.filter else args.host
    needs = [] if args.only_boot else [os.path.join(args.build, "host", h) for h in hosts]
    if not args.only_host:
        _, cases = load_boot_cases(args.filter, args.firmware)
        images = sorted({c.image for c, _ in cases if c.image and (args.images is None or c.image in args.images)})
        needs += [os.path.join(args.build, "iso", i + ".iso") for i in images]
    if args.needs:
        print(" ".join(needs))
        return 0
    # make test has just built them; by hand, an image that no longer matches its list
    # would boot stale.
    if "MAKELEVEL" not in os.environ and not args.no_build:
        build = subprocess.run(["make", "-s", "--no-print-directory", "-j%d" % (os.cpu_count() or 2), "-k",
                                "BUILD=" + args.build, "all"] + needs, cwd=ROOT)
        if build.returncode != 0:
            print("the build failed")
            return 1

    passed = failed = 0
    if not args.only_boot:
        p, f = run_host(args.build, hosts)
        passed, failed = passed + p, failed + f
    if not args.only_host:
        p, f = run_boot(args.build, args.filter, args.firmware, args.jobs, args.keep)
        passed, failed = passed + p, failed + f
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
