#!/usr/bin/env python3
"""Runs Nimb's tests: the host unit tests (GoogleTest binaries) and the boot tests
(tests/boot/test_*.py), and ends with the line "N passed, N failed".

Each host test binary runs under a time limit. Boot cases run in parallel, at most
--jobs machines at once (QEMU_JOBS). Ctrl-C, a SIGTERM, or a SIGINT sent to the make
that started the run stops every machine at once and prints what ran."""

import argparse
import concurrent.futures
import glob
import importlib.util
import os
import re
import signal
import subprocess
import sys
import threading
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


def default_jobs():
    """Machines at once: one per two cores, and one per GiB of memory available (a boot
    case's machine takes up to 1 GiB with QEMU's own), at most 8."""
    cores = os.cpu_count() or 2
    available = 0
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    available = int(line.split()[1]) // (1024 * 1024)
    except OSError:
        available = 2
    return max(1, min(8, max(1, cores // 2), max(1, available)))


class Tally:
    """What ran so far, for the closing line and for the summary of a stopped run."""

    def __init__(self):
        self.passed = self.failed = 0
        self.lock = threading.Lock()
        self.running = {}  # label: start time
        self.waiting = 0


TALLY = Tally()


def run_host(build, names, limit):
    for name in names:
        binary = os.path.join(build, "host", name)
        with TALLY.lock:
            TALLY.running[name] = time.monotonic()
        try:
            proc = subprocess.run([binary], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  errors="replace", timeout=limit)
            out, status = proc.stdout, proc.returncode
        except subprocess.TimeoutExpired as e:  # subprocess.run has killed it
            out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
            out += "\nhost %s: did not finish within its time limit of %g s (HOST_TIMEOUT), killed\n" % (name, limit)
            status = None
        finally:
            with TALLY.lock:
                TALLY.running.pop(name, None)
        ok = re.search(r"\[  PASSED  \] (\d+) test", out)
        bad = re.search(r"\[  FAILED  \] (\d+) test", out)
        p = int(ok.group(1)) if ok else 0
        f = int(bad.group(1)) if bad else 0
        if status != 0 and f == 0:
            f = 1  # crashed, timed out, or a sanitizer stopped it
        with TALLY.lock:
            TALLY.passed += p
            TALLY.failed += f
        verdict = "%d passed, %d failed" % (p, f) + ("" if status is not None else ", timed out")
        print("host %-24s %s" % (name, paint(verdict, "red" if f else "green")))
        if status != 0:
            print(out[-6000:])
        sys.stdout.flush()


_LOADED = []
# The test files; NIMB_BOOT_CASES (a glob under the checkout) names others, as the
# runner's own tests do with their small fixture cases.
CASE_FILES = os.environ.get("NIMB_BOOT_CASES") or "tests/boot/test_*.py"


def load_boot_cases(pattern, firmware=""):
    sys.path.insert(0, os.path.join(ROOT, "tests", "boot"))
    import nimbtest
    if not _LOADED:  # every test file registers its cases once
        for path in sorted(glob.glob(os.path.join(ROOT, CASE_FILES))):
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


def run_boot(nimbtest, cases, jobs, keep):
    started = time.monotonic()

    def run(c, fw):
        label = "%s[%s]" % (c.name, fw)
        with TALLY.lock:
            TALLY.waiting -= 1
            TALLY.running[label] = time.monotonic()
        try:
            return nimbtest.run_case(c, fw, keep)
        finally:
            with TALLY.lock:
                TALLY.running.pop(label, None)

    TALLY.waiting = len(cases)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
    try:
        futures = {pool.submit(run, c, fw): (c, fw) for c, fw in cases}
        for fut in concurrent.futures.as_completed(futures):
            c, fw = futures[fut]
            ok, message, log, kept = fut.result()
            label = "%s[%s]" % (c.name, fw)
            with TALLY.lock:
                if ok:
                    TALLY.passed += 1
                else:
                    TALLY.failed += 1
            if ok:
                print("boot %s %s" % (paint("PASS", "green"), label))
            else:
                print("boot %s %s: %s" % (paint("FAIL", "red"), label, message))
                tail = visible(log[-3000:])
                print("  serial log (last 3000 bytes):\n  " + tail.replace("\n", "\n  "))
            if kept:
                print("  kept: %s" % kept)
            sys.stdout.flush()
    finally:
        pool.shutdown(wait=False, cancel_futures=True)
    print("boot tests took %.0f s" % (time.monotonic() - started))


def stop_run(nimbtest, started):
    """After Ctrl-C: kills every machine at once, says what ran, and ends the runner
    without waiting for the cases' threads."""
    # What ran is read first: a case whose machine the kill ends leaves the list at once.
    with TALLY.lock:
        running = sorted(TALLY.running)
        summary = "%d passed, %d failed" % (TALLY.passed, TALLY.failed)
        waiting = max(0, TALLY.waiting)
    killed = nimbtest.stop_all() if nimbtest is not None else 0
    print("\nstopped after %.0f s: %s, %d stopped while running%s, %d not started; killed %d QEMU or tool processes"
          % (time.monotonic() - started, summary, len(running), (" (%s)" % ", ".join(running)) if running else "",
             waiting, killed))
    sys.stdout.flush()
    os._exit(130)


def caught_sigint(pid):
    """Whether process pid has a handler for SIGINT; None when it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)))
    except (OSError, ValueError):
        return None
    return False


def calling_makes():
    """The make processes that run this runner (through shells), with a SIGINT handler.
    On SIGINT a make sets its handler back to the default and waits for its children:
    the change is how the runner learns that only the make was interrupted."""
    makes, pid = [], os.getppid()
    while pid > 1:
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read()
        except OSError:
            break
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        if comm == "make" and caught_sigint(pid):
            makes.append(pid)
        elif comm not in ("sh", "dash", "bash"):
            break
        pid = parent
    return makes


def watch_makes(makes):
    """Turns a SIGINT that reached only the calling make into one of the runner's own."""
    def watch():
        while True:
            time.sleep(0.2)
            if any(not caught_sigint(pid) for pid in makes):
                os.kill(os.getpid(), signal.SIGINT)
                return
    if makes:
        threading.Thread(target=watch, daemon=True).start()


def raise_interrupt(signum, frame):
    # Once: a Ctrl-C reaches both the runner and its make, whose reset handler the watcher
    # then turns into a second SIGINT, which would break into the summary.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise KeyboardInterrupt


def bad_pattern(pattern):
    """Why the FILTER pattern is no regular expression, or None."""
    try:
        re.compile(pattern)
    except re.error as e:
        return "FILTER=%s is not a regular expression: %s" % (pattern, e)
    return None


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
    ap.add_argument("--jobs", type=int, default=0,
                    help="boot machines at once (QEMU_JOBS); by default fitted to the cores and memory")
    ap.add_argument("--host-timeout", type=float, default=float(os.environ.get("HOST_TIMEOUT") or 300),
                    help="seconds each host test binary may run (HOST_TIMEOUT)")
    args = ap.parse_args()
    jobs = args.jobs or int(os.environ.get("QEMU_JOBS") or 0) or default_jobs()
    if jobs < 1:
        print("QEMU_JOBS=%d: at least one machine must run" % jobs)
        return 1

    problem = bad_pattern(args.filter)
    if problem:
        if not args.needs:  # the run that follows --needs says it once
            print(problem)
        return 1
    os.environ["NIMB_QEMUFLAGS"] = args.qemu_flags
    os.environ["NIMB_BUILD"] = args.build
    hosts = [h for h in args.host if re.search(args.filter, h)] if args.filter else args.host
    hosts = [] if args.only_boot else hosts
    needs = [os.path.join(args.build, "host", h) for h in hosts]
    nimbtest, cases = None, []
    if not args.only_host:
        nimbtest, cases = load_boot_cases(args.filter, args.firmware)
        images = sorted({c.image for c, _ in cases if c.image and (args.images is None or c.image in args.images)})
        needs += [os.path.join(args.build, "iso", i + ".iso") for i in images]
    if args.needs:
        print(" ".join(needs))
        return 0
    if not hosts and not cases:
        kinds = "host test" if args.only_host else "boot case" if args.only_boot else "boot case or host test"
        print("FILTER=%s%s matches no %s: it is a regular expression over names such as serial_banner "
              "(the functions of tests/boot/test_*.py) and mem_physmap (tests/host/*.mk)"
              % (args.filter, " FIRMWARE=" + args.firmware if args.firmware else "", kinds))
        return 1
    # make test has just built them; by hand, an image that no longer matches its list
    # would boot stale.
    if "MAKELEVEL" not in os.environ and not args.no_build:
        build = subprocess.run(["make", "-s", "--no-print-directory", "-j%d" % (os.cpu_count() or 2), "-k",
                                "BUILD=" + args.build, "all"] + needs, cwd=ROOT)
        if build.returncode != 0:
            print("the build failed")
            return 1

    started = time.monotonic()
    signal.signal(signal.SIGTERM, raise_interrupt)
    signal.signal(signal.SIGINT, raise_interrupt)
    watch_makes(calling_makes())
    try:
        run_host(args.build, hosts, args.host_timeout)
        if cases:
            run_boot(nimbtest, cases, jobs, args.keep)
    except KeyboardInterrupt:
        stop_run(nimbtest, started)
    print("%d passed, %d failed" % (TALLY.passed, TALLY.failed))
    return 0 if TALLY.failed == 0 and TALLY.passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
