#!/usr/bin/env python3
"""Guest benchmarks: boots Nimb's benchmark images in QEMU (q35, TCG) and prints one line
per figure, each next to its reference measured in the same run.

    tools/bench.py --build build           Nimb's figures (`make bench`)
    tools/bench.py --build build --peer    also Debian's Linux kernel running the same loops
                                           from an initramfs of ours, and the ratios
                                           (`make bench-peer`)

The guests print raw "BENCH" lines on the serial line (tests/kernel/bench.cpp,
tests/programs/bench*/, tests/bench/peer.cpp); this script takes medians and ratios. Figures
that must not be noisy run under `-icount shift=0,sleep=off`: the time-stamp counter then
counts virtual nanoseconds, one per instruction. The boot and the terminal run without it,
because there the host's own time is what a user sees; under TCG the counter then counts
host cycles from the machine's reset.
"""

import argparse
import contextlib
import glob
import io
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ICOUNT = ["-icount", "shift=0,sleep=off"]
BOOT_RUNS = 5
LIVE_POINTS = (10, 100, 1000, 10000)
# The object counts need room: 10^4 blocks and descriptors, and their page tables.
CORE_MEMORY = "1G"
SWITCH_MIB = (0, 1, 16, 256)
# The start-up points the benchmark kernel reads the counter at, and what ends at each.
STAGE_NAMES = ("serial", "tables", "memory", "idle")
STAGE_LABELS = {"serial": "console+serial", "tables": "tables", "memory": "memory set-up",
                "idle": "resources+modules+PCI+scheduler", "user": "then to the first user instruction"}


# -- running a machine ------------------------------------------------------------------------

class SerialFile:
    """The serial line in a file: QEMU makes one host write per byte the guest sends."""

    def __init__(self, workdir):
        self.path = os.path.join(workdir, "serial.log")

    def args(self):
        return ["-serial", "file:" + self.path]

    def connect(self, proc):
        pass

    def read(self):
        """Everything sent so far; "" before the file exists."""
        try:
            with open(self.path, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def close(self):
        pass


class SerialInMemory:
    """The serial line in QEMU's own memory (a ring chardev), read through QMP: a byte costs
    the guest's port write and the UART model, and no host system call."""

    RING_BYTES = 16 << 20

    def __init__(self, workdir):
        self.qmp_path = os.path.join(workdir, "qmp.sock")
        self.qmp = None
        self.text = ""

    def args(self):
        return ["-chardev", "ringbuf,id=line,size=%d" % self.RING_BYTES, "-serial", "chardev:line",
                "-qmp", "unix:%s,server=on,wait=off" % self.qmp_path]

    def connect(self, proc):
        from nimbtype import connect_qmp
        self.qmp = connect_qmp(self.qmp_path, proc, who="bench")

    def read(self):
        if self.qmp is not None:
            try:
                self.text += self.qmp.execute("ringbuf-read", device="line", size=self.RING_BYTES, format="utf8")
            except (OSError, SystemExit):
                self.qmp = None  # QEMU has gone: what was read is all there is
        return self.text

    def close(self):
        if self.qmp is not None:
            self.qmp.sock.close()
            self.qmp = None


def run_machine(args, done, timeout, stall=None, progress=None, line=SerialFile):
    """Boots QEMU with `args`, the serial line as `line` makes it (a file by default).
    Returns (serial text, how it ended): "done" when `done` appeared, "stalled" when no
    `progress` text came for `stall` seconds, "timeout", or "exited"."""
    workdir = tempfile.mkdtemp(prefix="nimb-bench-")
    serial = line(workdir)
    cmd = ["qemu-system-x86_64", "-machine", "q35", "-accel", "tcg", "-no-reboot", "-display", "none"] + \
        serial.args() + args
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    start = last_progress = time.monotonic()
    seen = 0
    ended = "timeout"
    text = ""
    try:
        serial.connect(proc)
        while time.monotonic() - start < timeout:
            time.sleep(0.2)
            text = serial.read()
            if done in text:
                ended = "done"
                break
            if proc.poll() is not None:
                ended = "exited"
                break
            if progress is not None:
                count = text.count(progress)
                if count != seen:
                    seen, last_progress = count, time.monotonic()
                elif stall is not None and time.monotonic() - last_progress > stall:
                    ended = "stalled"
                    break
    finally:
        text = serial.read()  # a line in QEMU's memory goes with QEMU
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        text = serial.read() or text  # a file has all by now
        serial.close()
        shutil.rmtree(workdir, ignore_errors=True)
    return text, ended


# Where the benchmark images are: build/bench, or build/bench/trace for the traced kernel.
IMAGES = ["bench"]


def nimb(build, image, memory, icount):
    iso = os.path.join(build, *IMAGES, image + ".iso")
    if not os.path.exists(iso):
        sys.exit("bench: %s is missing (make bench builds it)" % iso)
    return ["-m", memory, "-cdrom", iso] + (ICOUNT if icount else [])


# -- reading the lines ------------------------------------------------------------------------

LINE = re.compile(r"BENCH (\w+)((?: [\w-]+(?:=[\w,.-]*)?)*)")


def records(text, kind):
    """The BENCH lines of one kind, as dicts of their fields (a bare word maps to True)."""
    out = []
    for line in text.splitlines():
        m = LINE.search(line)
        if not m or m.group(1) != kind:
            continue
        fields = {}
        for word in m.group(2).split():
            key, eq, value = word.partition("=")
            fields[key] = value if eq else True
        out.append(fields)
    return out


def number(rec, key):
    return int(rec[key])


def numbers(rec, key):
    return [int(v) for v in rec[key].split(",") if v]


def tick_period(text):
    ticks = records(text, "tick")
    if not ticks:
        return None
    return number(ticks[0], "tsc") / number(ticks[0], "ticks")


def panic_tail(text):
    at = text.find("Kernel panic")
    if at < 0:
        at = text.find("[Critical]")
    return "" if at < 0 else " (kernel: %s)" % " ".join(text[at:at + 200].split())


# Figures of the run under way, (name, value).
FIGURES = []


def figure(name, value):
    FIGURES.append((name, value))
    print("  %-44s %s" % (name, value))


COUNT = re.compile(r"(-?\d+(?:\.\d+)?) (?:counts|instructions)")
FIRST_NUMBER = re.compile(r"-?\d+(?:\.\d+)?")


def main_number(value):
    """A figure's count, or else its first number."""
    m = COUNT.search(value) or FIRST_NUMBER.search(value)
    return m.group(1) if m and m.re is COUNT else (m.group() if m else None)


def traced(build, group):
    """Runs one group of figures, then again on the traced kernel, and prints what tracing
    costs: each figure's first number with tracing on, beside the one without."""
    del FIGURES[:]
    result = group()
    plain = list(FIGURES)
    del FIGURES[:]
    IMAGES.append("trace")
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            group()
    finally:
        IMAGES.pop()
    with_trace = dict(FIGURES)
    print("  with tracing on (the traced kernel, same figures):")
    for name, value in plain:
        a, b = main_number(value), main_number(with_trace.get(name, ""))
        if a is None or b is None:
            continue
        x, y = float(a), float(b)
        change = " (%+.1f%%)" % (100 * (y - x) / x) if x else ""
        print("    %-42s %s, untraced %s%s" % (name.strip(), b, a, change))
    return result


def tracing_off(build):
    """The shipped and benchmark kernels carry no trace code: the hooks compile to nothing."""
    for elf in (os.path.join(build, "kernel.elf"), os.path.join(build, "bench", "kernel.elf")):
        if not os.path.exists(elf):
            continue
        names = subprocess.run(["nm", elf], stdout=subprocess.PIPE, text=True).stdout.split()
        count = sum(1 for n in names if n.startswith("Trace"))
        if count == 0:
            print("Tracing off: %s has no trace symbol (its hooks compile to nothing)" % elf)
        else:
            print("Tracing off: WARNING: %s has %d trace symbols: a hook is left in the shipped code" % (elf, count))


# -- the figures --------------------------------------------------------------------------------

def bench_boot(build):
    """Kernel share of a whole BIOS boot at 512 MiB, and terminal lines per second."""
    shares, kernel_ms, total_ms, ticks, term, termlines, fbcopy = [], [], [], [], [], [], []
    stage_ms = {}
    lines = 0
    for _ in range(BOOT_RUNS):
        text, ended = run_machine(nimb(build, "bench_boot", "512M", False), "BENCH done", 120)
        entry, user, tick = records(text, "entry"), records(text, "user"), tick_period(text)
        if not entry or not user or number(entry[0], "tsc") == 0:
            print("  boot run ended %s without its figures%s" % (ended, panic_tail(text)))
            continue
        e, u = number(entry[0], "tsc"), number(user[0], "tsc")
        shares.append((u - e) / u)
        if tick:
            ticks.append(tick)
            kernel_ms.append((u - e) / tick)
            total_ms.append(u / tick)
            # Where the kernel's part goes: from one start-up point to the next.
            stages = records(text, "stages")
            if stages:
                marks = [("entry", e)] + [(k, number(stages[0], k)) for k in STAGE_NAMES] + [("user", u)]
                for (_, a), (name, b) in zip(marks, marks[1:]):
                    stage_ms.setdefault(name, []).append((b - a) / tick)
        lines = collect_terminal(text, term, termlines, fbcopy) or lines
    print("Boot and terminal (BIOS, 512 MiB, plain TCG; median of %d boots):" % len(shares))
    if shares:
        share = statistics.median(shares)
        ms = ""
        if kernel_ms:
            ms = " (%.0f ms of %.0f ms)" % (statistics.median(kernel_ms), statistics.median(total_ms))
        figure("kernel entry to first user instruction", "%.3f of the whole boot%s; firmware + loader %.3f"
               % (share, ms, 1 - share))
        # The spread says how much of the median is the host: the first store into a 2 MiB
        # block of guest memory that the host has never backed costs milliseconds.
        figure("  spread over the boots", "%.3f to %.3f" % (min(shares), max(shares)))
        if stage_ms:
            figure("  kernel part by stage, ms", ", ".join("%s %.1f" % (STAGE_LABELS[k], statistics.median(v))
                                                           for k, v in stage_ms.items()))
    terminal_figures(lines, term, termlines, fbcopy, ticks)
    bench_terminal_in_memory(build)


def collect_terminal(text, term, termlines, fbcopy):
    """Adds one boot's terminal and copy samples to the lists; returns its line count (0
    without)."""
    lines = 0
    for rec in records(text, "term"):
        lines = number(rec, "lines")
        term.append(number(rec, "tsc"))
    termlines += [number(rec, "tsc") for rec in records(text, "termlines")]
    fbcopy += [number(rec, "tsc") for rec in records(text, "fbcopy")]
    return lines


def terminal_figures(lines, term, termlines, fbcopy, ticks, where=""):
    """The terminal's figures; `where` tells runs of another serial line apart by name."""
    if not fbcopy:
        return
    copy = statistics.median(fbcopy)
    per_ms = statistics.median(ticks) if ticks else None
    for samples, label in ((term, "%d-line put" % lines), (termlines, "%d puts of one line" % lines)):
        if samples:
            terminal_figure(where + label, statistics.median(samples) / lines, copy, per_ms)


# Boots of the terminal figures with the serial line in QEMU's memory.
TERMINAL_RUNS = 3


def bench_terminal_in_memory(build):
    """The terminal figures with the serial line in QEMU's memory. With the line in a file,
    QEMU makes one host system call per byte sent, which is most of a line's time: what
    the kernel does per line shows only without it."""
    term, termlines, fbcopy, ticks = [], [], [], []
    lines = 0
    for _ in range(TERMINAL_RUNS):
        text, ended = run_machine(nimb(build, "bench_boot", "512M", False), "BENCH done", 120, line=SerialInMemory)
        if ended != "done":
            print("  terminal run ended %s%s" % (ended, panic_tail(text)))
        tick = tick_period(text)
        if tick:
            ticks.append(tick)
        lines = collect_terminal(text, term, termlines, fbcopy) or lines
    print("Terminal, the serial line in QEMU's memory (no host write per byte; median of %d boots):"
          % TERMINAL_RUNS)
    terminal_figures(lines, term, termlines, fbcopy, ticks, "line in memory, ")


def terminal_figure(label, per_line, copy, per_ms):
    absolute = ""
    if per_ms:
        absolute = " (%.0f lines/s; a copy per line would allow %.0f/s)" % (per_ms * 1000 / per_line,
                                                                           per_ms * 1000 / copy)
    figure("terminal lines/s, " + label, "%.2fx a bare full-screen copy per line%s" % (copy / per_line, absolute))


def share_of(rec):
    cal = number(rec, "caltsc") / number(rec, "calrounds")
    shares = [w * cal / t for w, t in zip(numbers(rec, "work"), numbers(rec, "tsc"))]
    return statistics.median(shares)


def mode(icount):
    return "-icount: 1 count = 1 instruction" if icount else "plain TCG: counts are host cycles"


def bench_core(build, icount=True):
    text, ended = run_machine(nimb(build, "bench_core", CORE_MEMORY, icount), "BENCH done", 600)
    print("Calls, hand-over, processor share, object counts (%siB, %s):" % (CORE_MEMORY, mode(icount)))
    if ended != "done":
        print("  run ended %s before its last figure%s" % (ended, panic_tail(text)))
    return core_figures(text, "sleep(0)", icount)


def core_figures(text, handover, icount):
    results = {}
    calls = records(text, "call")
    if calls:
        cheapest = min(calls, key=lambda r: number(r, "tsc"))
        results["call"] = number(cheapest, "tsc")
        others = ", ".join("%s %s" % (r["name"], r["tsc"]) for r in calls if r is not cheapest)
        figure("cheapest call", "%s: %d counts%s" % (cheapest["name"], results["call"],
                                                     " (others: %s)" % others if others else ""))
    for rec in records(text, "roundtrip"):
        if "tsc" in rec:
            results["roundtrip"] = number(rec, "tsc")
            tick = tick_period(text)
            ticks = " = %.3g tick periods" % (results["roundtrip"] / tick) if tick else ""
            ran = ""
            if "partner" in rec and number(rec, "partner") + 1 < number(rec, "trips"):
                ran = "; NOT A ROUND TRIP: the other thread ran %s times in %s" % (rec["partner"], rec["trips"])
            figure("%s round trip, two threads" % handover, "%d counts%s%s" % (results["roundtrip"], ticks, ran))
    # Without -icount the calibration and the windows see different host loads: too noisy.
    for rec in records(text, "share") if icount else ():
        if "work" in rec:
            s = share_of(rec)
            results["share%s" % rec["threads"]] = s
            figure("processor share, %s busy thread(s)" % rec["threads"], "%.3f of the calibrated rate" % s)
    for kind, name in (("ualloc", "ualloc"), ("getdesc", "GetDesc")):
        base = None
        for rec in records(text, kind):
            n = number(rec, "n")
            if "refused" in rec:
                figure("%s at %d live" % (name, n), "refused after %s" % rec["refused"])
                continue
            cost = number(rec, "tsc")
            if n == LIVE_POINTS[0]:
                base = cost
            ratio = " = %.2fx the cost at %d" % (cost / base, LIVE_POINTS[0]) if base else ""
            figure("%s at %d live" % (name, n), "%d counts%s" % (cost, ratio))
    return results


def bench_switch(build):
    """Switch cost between two user processes while one holds 0 to 256 MiB."""
    text, ended = run_machine(nimb(build, "bench_switch", "1G", True), "BENCH done", 900, stall=90,
                              progress="role=holder")
    print("Process switch, one process holding memory (1 GiB, -icount):")
    tick = tick_period(text)
    if tick is None:
        print("  no tick period reported%s" % panic_tail(text))
        return {}
    holder = records(text, "switch")
    partner = [r for r in holder if r.get("role") == "partner" and "gaps" in r]
    base = None
    for mib in SWITCH_MIB:
        lines = [r for r in holder if r.get("role") == "holder" and r.get("mib") == str(mib)]
        if any("refused" in r for r in lines):
            figure("switch, %d MiB held" % mib, "ualloc refused the block")
            continue
        held = any("held" in r for r in lines)
        allocated = any("allocated" in r for r in lines)
        lines = [r for r in lines if "gaps" in r]
        if not lines:
            how = "stalled" if ended == "stalled" else "ended (%s)" % ended
            if held:
                where = "with the block held and touched, before the holder ran again"
            elif allocated:
                where = "while the holder touched its new block page by page"
            else:
                where = "before ualloc returned the block"
            figure("switch, %d MiB held" % mib, "no figure: the run %s %s%s" % (how, where, panic_tail(text)))
            continue
        low, high = number(lines[0], "from"), number(lines[-1], "to")
        # The part of each gap beyond whole tick periods: from the tick to the first
        # instruction of the process that comes in.
        into_holder = [g % tick for r in lines for g in numbers(r, "gaps")]
        into_partner = [g % tick for r in partner for at, g in zip(numbers(r, "at"), numbers(r, "gaps"))
                        if low <= at and at + g <= high]
        costs = [statistics.median(into_holder)]
        detail = "into the holder %.0f" % costs[0]
        if into_partner:
            costs.append(statistics.median(into_partner))
            detail += ", into the other %.0f" % costs[1]
        else:
            detail += ", the other process did not run within the holder's window"
        cost = statistics.mean(costs)
        if mib == 0:
            base = cost
        ratio = "%.2fx the 0 MiB cost; " % (cost / base) if base else ""
        figure("switch, %d MiB held" % mib, "%s%.0f instructions (%s)" % (ratio, cost, detail))
    return {}


# Machines of the latency figures. Every large call is tried on each, and reported as
# refused where the kernel's limits do not let it run. 8 GiB boots slowly under TCG; it is
# left out unless asked for.
LATENCY_MACHINES = ("1G", "2G", "4G")


# A process that ends gives back what it held within this many ticks (a 256 MiB block
# takes about 15); nothing else runs beside the pacer then.
LEAVE_WINDOW_TICKS = 150


def overlapping_silence(gaps, start, end):
    """The longest of the pacer's reported silences that overlaps [start, end], or None."""
    hits = [g for at, g in gaps if at < end and at + g > start]
    return max(hits) if hits else None


def silence_text(gaps, start, end, usual, tick):
    """The pacer's longest silence over [start, end], in ticks, as a figure's text."""
    longest = overlapping_silence(gaps, start, end)
    if longest is not None:
        return "%.2f ticks" % (longest / tick)
    return "at most %.2f ticks (none above twice the usual)" % (2 * usual[0] / tick) if usual else "none"


def bench_latency(build, machines=LATENCY_MACHINES):
    """The pacer's longest silence beside each large call, and ualloc + first touch against
    bare page clears."""
    print("Latency: a pacer (sleep(1) each round) beside one large call (-icount):")
    touch_done = False
    for memory in machines:
        text, ended = run_machine(nimb(build, "bench_latency", memory, True), "BENCH done", 900, stall=120,
                                  progress="BENCH")
        tick = tick_period(text)
        if tick is None:
            print("  %s: no tick period reported (%s)%s" % (memory, ended, panic_tail(text)))
            continue
        if not touch_done:
            for rec in records(text, "touch"):
                if "pages" not in rec:
                    continue
                if "refused" in rec:
                    figure("ualloc+touch %s pages" % rec["pages"], "refused")
                    continue
                figure("ualloc+touch %s pages" % rec["pages"], "%.2fx %s bare page clears (%s machine)"
                       % (number(rec, "alloc") / number(rec, "clear"), rec["pages"], memory))
            touch_done = True
        usual = [number(r, "usual") for r in records(text, "pace") if "usual" in r]
        gaps = [(number(r, "at"), number(r, "gap")) for r in records(text, "pace") if "gap" in r]
        base = " (the pacer's usual silence %.2f ticks)" % (usual[0] / tick) if usual else ""
        print("  %s machine%s:" % (memory, base))
        for rec in records(text, "heavy"):
            name = "%s %s MiB" % (rec["call"], rec["mib"])
            refused = {"ualloc": "0", "addThread": "-1"}.get(rec["call"])
            if rec["result"] == refused:
                figure("  " + name, "refused on this machine")
                continue
            start, end = number(rec, "from"), number(rec, "to")
            silence = silence_text(gaps, start, end, usual, tick)
            took = (end - start) / tick
            figure("  " + name, "longest silence %s; the call took %.1f ticks" % (silence, took))
        for rec in records(text, "leave"):
            name = "%s with %s MiB held" % (rec["call"], rec["mib"])
            if rec["result"] == "0":
                figure("  " + name, "refused on this machine")
                continue
            start = number(rec, "from")
            silence = silence_text(gaps, start, start + LEAVE_WINDOW_TICKS * tick, usual, tick)
            figure("  " + name, "longest silence %s in the %d ticks from the call" % (silence, LEAVE_WINDOW_TICKS))
        if ended != "done":
            print("  %s: run ended %s before its last figure%s" % (memory, ended, panic_tail(text)))


def turn_costs(rec, tick):
    """The part of each gap beyond whole tick periods: from the tick to the thread's first
    instruction."""
    return [g % tick for g in numbers(rec, "gaps")]


def bench_tick(build):
    """A tick with nobody due at 1, 64 and 1024 threads (all but one asleep), and a turn
    after a full rotation of 1024 busy threads against one of 2."""
    text, ended = run_machine(nimb(build, "bench_tick", CORE_MEMORY, True), "BENCH done", 900, stall=120,
                              progress="BENCH ")
    print("Tick and turn as threads grow (%siB, -icount):" % CORE_MEMORY)
    if ended != "done":
        print("  run ended %s before its last figure%s" % (ended, panic_tail(text)))
    base = None
    for rec in records(text, "tickcost"):
        if "error" in rec:
            figure("tick, %s threads" % rec["threads"], "not measured: %s" % rec["error"])
            continue
        cost = statistics.median(numbers(rec, "gaps"))
        if rec["threads"] == "1":
            base = cost
        ratio = " = %.2fx the cost at 1" % (cost / base) if base else ""
        figure("tick, %s thread(s), all but one asleep" % rec["threads"], "%.0f instructions%s" % (cost, ratio))
    tick = tick_period(text)
    if tick is None:
        print("  no tick period reported%s" % panic_tail(text))
        return {}
    base = None
    for rec in records(text, "turn"):
        if "error" in rec or not rec.get("gaps"):
            figure("turn, %s busy threads" % rec["threads"], "not measured")
            continue
        cost = statistics.median(turn_costs(rec, tick))
        if rec["threads"] == "2":
            base = cost
        ratio = " = %.2fx the turn with 2" % (cost / base) if base else ""
        figure("turn after a rotation of %s busy threads" % rec["threads"], "%.0f instructions%s" % (cost, ratio))
    return {}


def bench_peer(build, icount=True):
    kernels = sorted(glob.glob("/boot/vmlinuz-*"))
    initrd = os.path.join(build, "bench", "peer.cpio")
    if not kernels or not os.path.exists(initrd) or os.path.getsize(initrd) == 0:
        sys.exit("bench: no Linux kernel in /boot, or %s is missing or empty (make bench-peer installs and "
                 "builds them)" % initrd)
    args = ["-m", CORE_MEMORY, "-kernel", kernels[-1], "-initrd", initrd,
            "-append", "console=ttyS0 quiet panic=-1"] + (ICOUNT if icount else [])
    text, ended = run_machine(args, "BENCH done", 600)
    print("Linux peer (%s, same machine, %s):" % (os.path.basename(kernels[-1]), mode(icount)))
    if ended != "done":
        print("  run ended %s before its last figure" % ended)
    figures = core_figures(text, "sched_yield", icount)
    if not figures:
        sys.exit("bench: the Linux peer gave no figures (its run ended %s); its serial output:\n%s"
                 % (ended, text[-2000:]))
    return figures


def compare(ours, peer, icount):
    print("Nimb against the Linux peer (%s):" % mode(icount))
    if "roundtrip" in ours and "roundtrip" in peer:
        figure("sleep(0) round trip / sched_yield round trip", "%.2fx" % (ours["roundtrip"] / peer["roundtrip"]))
    if "call" in ours and "call" in peer:
        figure("cheapest call / getppid", "%.2fx" % (ours["call"] / peer["call"]))
    for n in (1, 2, 8, 64):
        key = "share%d" % n
        if key in ours and key in peer:
            figure("processor share, %d busy thread(s)" % n, "%.3f against %.3f" % (ours[key], peer[key]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--peer", action="store_true", help="run the Linux peer and print the ratios")
    parser.add_argument("--latency-machines", default=",".join(LATENCY_MACHINES),
                        help="memory sizes of the latency runs, e.g. 1G,2G,4G,8G")
    parser.add_argument("--only", choices=("boot", "core", "switch", "tick", "latency"), help="one group of figures")
    args = parser.parse_args()
    # A stopped run still kills its machine (run_machine's finally).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if args.peer:
        # Instruction counts are the figures; host cycles show what TCG makes of them
        # (page-table reloads, for one, cost far more there than one instruction).
        for icount in (True, False):
            ours = bench_core(args.build, icount)
            peer = bench_peer(args.build, icount)
            compare(ours, peer, icount)
        return
    tracing_off(args.build)
    if args.only in (None, "boot"):
        traced(args.build, lambda: bench_boot(args.build))
    if args.only in (None, "core"):
        traced(args.build, lambda: bench_core(args.build))
    if args.only in (None, "switch"):
        traced(args.build, lambda: bench_switch(args.build))
    if args.only in (None, "tick"):
        traced(args.build, lambda: bench_tick(args.build))
    if args.only in (None, "latency"):
        bench_latency(args.build, args.latency_machines.split(","))


if __name__ == "__main__":
    main()
