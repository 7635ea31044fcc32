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
        print("host %-24s %d passed, %d failed" % (name, p, f))
        if proc.returncode != 0:
            print(out[-6000:])
    return passed, failed


def load_boot_cases(pattern):
    sys.path.insert(0, os.path.join(ROOT, "tests", "boot"))
    import nimbtest
    for path in sorted(glob.glob(os.path.join(ROOT, "tests", "boot", "test_*.py"))):
        spec = importlib.util.spec_from_file_location(os.path.basename(path)[:-3], path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    cases = nimbtest.CASES
    if pattern:
        cases = [(c, fw) for c, fw in cases if re.search(pattern, c.name)]
    return nimbtest, cases


def run_boot(build, pattern, jobs):
    os.environ["NIMB_BUILD"] = build
    nimbtest, cases = load_boot_cases(pattern)
    passed = failed = 0
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(nimbtest.run_case, c, fw): (c, fw) for c, fw in cases}
        for fut in concurrent.futures.as_completed(futures):
            c, fw = futures[fut]
            ok, message, log = fut.result()
            label = "%s[%s]" % (c.name, fw)
            if ok:
                passed += 1
                print("boot PASS %s" % label)
            else:
                failed += 1
                print("boot FAIL %s: %s" % (label, message))
                tail = log[-3000:].decode("latin-1")
                print("  serial log (last 3000 bytes):\n  " + tail.replace("\n", "\n  "))
            sys.stdout.flush()
    print("boot tests took %.0f s" % (time.monotonic() - started))
    return passed, failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--host", nargs="*", default=[])
    ap.add_argument("--only-host", action="store_true")
    ap.add_argument("--only-boot", action="store_true")
    ap.add_argument("--filter", default="")
    ap.add_argument("--jobs", type=int, default=max(2, min(8, os.cpu_count() or 2)))
    args = ap.parse_args()

    passed = failed = 0
    if not args.only_boot:
        p, f = run_host(args.build, args.host)
        passed, failed = passed + p, failed + f
    if not args.only_host:
        p, f = run_boot(args.build, args.filter, args.jobs)
        passed, failed = passed + p, failed + f
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
