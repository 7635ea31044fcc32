#!/usr/bin/env python3
"""Nimb's trace, on the host: boots a traced image, reads the kernel's trace ring out of
the guest's memory, and draws the timeline.

    nimbtrace.py record --iso ISO --kernel ELF --out PREFIX [--seconds N | --until LINE] [MODULE...]
        boots ISO in QEMU (q35, TCG, BIOS), lets it run N seconds or until LINE reaches
        the serial line, stops the machine, reads the ring through QMP (memsave at the
        addresses of the kernel's TraceHeader and TraceRing symbols), and writes PREFIX.trace.json (the
        records, named with the kernel's symbols and the programs' among MODULE...),
        PREFIX.serial.log, and the timeline PREFIX.png and PREFIX.svg (`make trace`)
    nimbtrace.py render TRACE.json --out PREFIX
        draws PREFIX.png and PREFIX.svg from a trace file

The ring's layout is TraceLogHeader and TraceRecord in include/trace.h. The timeline has one lane per thread,
grouped by process: a bar for each turn on the processor, marks for system calls
(coloured by call), sleeps (a dotted line to the tick they are due), wake-ups, faults and
exits; below it a table of each thread's share of the processor, its calls by kind and
the longest of them.
"""

import argparse
import json
import os
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

from nimbtype import connect_qmp

# -- the ring's layout (include/trace.h) ----------------------------------------------------

MAGIC = b"NIMBTRC2"
HEADER = struct.Struct("<8sIIQ")         # TraceLogHeader
RECORD = struct.Struct("<QQIIBBHIQQ")    # TraceRecord
NO_ID = 0xFFFFFFFF
KINDS = {1: "switch", 2: "call", 3: "sleep", 4: "wake", 5: "thread_start", 6: "thread_end",
         7: "proc_start", 8: "proc_end", 9: "name", 10: "fault", 11: "exit", 12: "module", 13: "work_tick",
         14: "put_piece"}
WHY = {0: "tick", 1: "sleep", 2: "yield", 3: "exit", 4: "fault"}
MODULE_KINDS = {0: "screen", 1: "interrupt controller", 2: "USB"}
CALL_OTHER = 0xFF  # a call number beyond the table (the call is refused)
assert HEADER.size == 24 and RECORD.size == 48


# -- symbols ----------------------------------------------------------------------------------

def symbols(elf):
    """{name: (address, size)} of an ELF's defined symbols, names demangled to their bare
    function name."""
    out = subprocess.run(["nm", "-S", "-C", "--defined-only", elf], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4:
            addr, size, _, name = parts
        elif len(parts) == 3:
            addr, _, name = parts
            size = "0"
        else:
            continue
        table[name.split("(")[0]] = (int(addr, 16), int(size, 16))
    return table


def name_at(table, address):
    """The symbol whose range holds address (or that starts there), else its hex form."""
    best = None
    for name, (start, size) in table.items():
        if start == address or start <= address < start + size:
            if best is None or start > table[best][0]:
                best = name
    return best if best is not None else "0x%x" % address


def elf_bytes(elf, address, size):
    """size bytes at virtual address in an ELF64 file's loaded segments."""
    with open(elf, "rb") as f:
        data = f.read()
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for i in range(phnum):
        ptype, _, offset, vaddr, _, filesz, _, _ = struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
        if ptype == 1 and vaddr <= address and address + size <= vaddr + filesz:
            at = offset + (address - vaddr)
            return data[at:at + size]
    raise SystemExit("nimbtrace: 0x%x is not in a loaded segment of %s" % (address, elf))


def call_names(elf, table):
    """The system calls by number: the handlers the kernel's Handlers table points at."""
    address, size = table["Handlers"]
    words = struct.unpack("<%dQ" % (size // 8), elf_bytes(elf, address, size))
    return [name_at(table, w) for w in words]


def program_elfs(modules):
    """The programs among the boot modules, in module order (the kernel gives them PIDs 1,
    2, ... in that order): their ELF files, beside the flat images."""
    out = []
    for path in modules:
        try:
            with open(path, "rb") as f:
                is_program = f.read(10) == b"NIMBEXEC1\0"
        except OSError:
            continue
        elf = path[:-len(".bin")] + ".elf" if path.endswith(".bin") else None
        if is_program:
            out.append(elf if elf and os.path.exists(elf) else None)
    return out


# -- decoding ---------------------------------------------------------------------------------

def decode(header, raw, kernel_elf, modules=()):
    """The trace file's content from the bytes of TraceHeader and TraceRing."""
    magic, record_size, capacity, written = HEADER.unpack_from(header, 0)
    if magic != MAGIC:
        raise SystemExit("nimbtrace: no trace ring in this kernel's memory (magic %r)" % magic)
    if record_size != RECORD.size:
        raise SystemExit("nimbtrace: records of %d bytes, this tool reads %d" % (record_size, RECORD.size))
    table = symbols(kernel_elf)
    calls = call_names(kernel_elf, table)
    programs = program_elfs(modules)
    program_tables = {}
    first = dropped = max(0, written - capacity)  # the records before it were overwritten
    records, names = [], {}
    for n in range(first, written):
        fields = RECORD.unpack_from(raw, (n % capacity) * RECORD.size)
        tsc, tick, pid, thread, kind, detail, flags, arg, value, value2 = fields
        rec = {"n": n, "kind": KINDS.get(kind, "kind%d" % kind), "tsc": tsc, "tick": tick,
               "pid": None if pid == NO_ID else pid, "thread": None if thread == NO_ID else thread}
        k = rec["kind"]
        if k == "switch":
            rec["why"] = WHY.get(detail, str(detail))
            fp, ft = value & 0xFFFFFFFF, value >> 32  # the thread before, as a record's pid and thread
            rec["from_pid"] = None if fp == NO_ID else fp
            rec["from_thread"] = None if ft == NO_ID else ft
        elif k == "call":
            # Written at the call's end: the counter then, and its low half at the entry.
            rec["cycles"] = (tsc - arg) & 0xFFFFFFFF
            rec["tsc"] = tsc - rec["cycles"]
            rec["number"] = min(value2, CALL_OTHER)
            rec["call"] = calls[value2] if value2 < len(calls) else "unknown"
            rec["result"] = struct.unpack("<q", struct.pack("<Q", value))[0]
        elif k == "put_piece":
            rec["done"] = value
            rec["length"] = value2
        elif k == "sleep":
            rec["ticks_asked"] = value
            rec["due"] = value2
        elif k == "wake":
            rec["due"] = value
        elif k == "thread_start":
            rec["ring"] = detail
            rec["entry"] = value
            if detail == 0:
                rec["entry_name"] = name_at(table, value)
            elif rec["pid"] is not None and 0 < rec["pid"] <= len(programs) and programs[rec["pid"] - 1]:
                elf = programs[rec["pid"] - 1]
                program_tables.setdefault(elf, symbols(elf))
                rec["entry_name"] = name_at(program_tables[elf], value)
        elif k == "proc_start":
            rec["ring"] = detail
        elif k == "name":
            part = struct.pack("<QQ", value, value2)
            rec["part"] = detail
            rec["text"] = part.split(b"\0")[0].decode("latin-1")
            whole = names.get(pid, "")
            names[pid] = (whole[:16 * detail] + rec["text"]) if detail else rec["text"]
            rec["name"] = names[pid]
        elif k == "fault":
            rec["vector"] = detail
            rec["rip"] = value
            rec["cr2"] = value2
        elif k == "exit":
            rec["code"] = value
        elif k == "module":
            rec["module"] = MODULE_KINDS.get(detail, str(detail))
            rec["size"] = value
        records.append(rec)
    return {"written": written, "dropped": dropped, "capacity": capacity, "calls": calls,
            "tsc_per_tick": tsc_per_tick(records), "records": records}


def tsc_per_tick(records):
    """Counter counts per tick, fitted over the switches the tick made (taken right at a
    tick); None when the trace spans fewer than two ticks."""
    points = [(r["tick"], r["tsc"]) for r in records if r["kind"] == "switch" and r["why"] == "tick"]
    if len({t for t, _ in points}) < 2:
        points = [(r["tick"], r["tsc"]) for r in records]
    if len({t for t, _ in points}) < 2:
        return None
    n = len(points)
    mt = sum(t for t, _ in points) / n
    mc = sum(c for _, c in points) / n
    var = sum((t - mt) ** 2 for t, _ in points)
    return sum((t - mt) * (c - mc) for t, c in points) / var


# -- what the picture shows -------------------------------------------------------------------

class Model:
    """Threads, their turns and their events, with times in ticks."""

    def __init__(self, trace):
        self.trace = trace
        recs = trace["records"]
        self.period = trace["tsc_per_tick"] or 1.0
        # Each tick's earliest record stands for its start: a record's time is its tick
        # and, from the counter, how far into that tick it was made. Under emulation the
        # counter does not keep step with the timer, so it gives only the fractions.
        self.anchor = {}
        for r in recs:
            self.anchor[r["tick"]] = min(self.anchor.get(r["tick"], r["tsc"]), r["tsc"])
        self.names = {}
        self.threads = {}   # (pid, thread) -> {"entry": name, "turns": [(start, end)], ...}
        for r in recs:
            if r["kind"] == "name":
                self.names[r["pid"]] = r["name"]
            if r["kind"] == "thread_start":
                self.thread(r["pid"], r["thread"])["entry"] = r.get("entry_name", "")
        self.start = self.at(recs[0]) if recs else 0
        self.end = self.at(recs[-1]) if recs else 0
        running, since = None, None
        for r in recs:
            if r["kind"] == "switch":
                if running is not None:
                    self.thread(*running)["turns"].append((since, self.at(r)))
                running, since = (r["pid"], r["thread"]), self.at(r)
            elif r["kind"] in ("call", "sleep", "wake", "fault", "exit", "thread_end") and r["pid"] is not None:
                self.thread(r["pid"], r["thread"])["events"].append(r)
        if running is not None:
            self.thread(*running)["turns"].append((since, self.end))

    def at(self, rec):
        """The record's time in ticks (fractional, from the counter)."""
        into = (rec["tsc"] - self.anchor[rec["tick"]]) / self.period
        return rec["tick"] + min(max(into, 0.0), 0.98)

    def thread(self, pid, thread):
        return self.threads.setdefault((pid, thread), {"entry": "", "turns": [], "events": []})

    def lanes(self):
        """(pid, thread) of every thread, grouped by process, in order of appearance."""
        return sorted(self.threads, key=lambda k: (k[0] if k[0] is not None else -1, k[1] if k[1] is not None else -1))

    def label(self, pid, thread):
        name = self.names.get(pid, "?")
        entry = self.threads[(pid, thread)]["entry"]
        return "%s (PID %s) · T%s%s" % (name, pid, thread, " " + entry if entry else "")

    def stats(self, key):
        """Share of the processor, turns, calls by kind, longest call (name, cycles)."""
        t = self.threads[key]
        span = max(self.end - self.start, 1e-9)
        busy = sum(b - a for a, b in t["turns"])
        kinds, longest = {}, None
        for e in t["events"]:
            if e["kind"] != "call":
                continue
            kinds[e["call"]] = kinds.get(e["call"], 0) + 1
            if longest is None or e["cycles"] > longest["cycles"]:
                longest = e
        return busy / span, len(t["turns"]), kinds, longest


# Turns in light colours, one per process; call marks in strong ones, one per call.
PROCESS_COLOURS = ["#aec7e8", "#ffbb78", "#98df8a", "#c5b0d5", "#c49c94", "#f7b6d2", "#dbdb8d", "#9edae5"]
CALL_COLOURS = ["tab:blue", "tab:orange", "tab:green", "tab:red", "tab:purple", "tab:brown", "tab:pink",
                "tab:olive", "tab:cyan", "black"]


def render(trace, prefix):
    """Draws PREFIX.png and PREFIX.svg; returns the lanes, (pid, thread) each."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.ticker import MultipleLocator

    m = Model(trace)
    lanes = m.lanes()
    rows = len(lanes)
    # Inches: the title and legend, the lanes, the axis label, the table's rows.
    top, lane, label, row = 0.8, 0.45, 0.6, 0.24
    fig_h = top + lane * rows + label + row * (rows + 1) + 0.2
    fig = plt.figure(figsize=(15, fig_h))
    ax = fig.add_axes([0.2, 1 - (top + lane * rows) / fig_h, 0.78, lane * rows / fig_h])
    table_ax = fig.add_axes([0.02, 0.1 / fig_h, 0.96, row * (rows + 1) / fig_h])
    table_ax.axis("off")
    procs = sorted({p for p, _ in lanes}, key=lambda p: -1 if p is None else p)
    shade = {p: i % 2 for i, p in enumerate(procs)}
    used_calls = set()
    for y, key in enumerate(lanes):
        pid, tid = key
        t = m.threads[key]
        if shade[pid]:
            ax.axhspan(y - 0.5, y + 0.5, color="0.94", zorder=0)
        idle = pid == 0 and tid == 0
        colour = "0.78" if idle else PROCESS_COLOURS[(pid or 0) % len(PROCESS_COLOURS)]
        bars = ax.broken_barh([(a, max(b - a, 1e-3)) for a, b in t["turns"]], (y - 0.3, 0.6),
                              facecolors=colour, edgecolors="none", zorder=2)
        bars.set_gid("lane-%s-%s" % (pid, tid))
        for e in t["events"]:
            x = m.at(e)
            k = e["kind"]
            if k == "call":
                used_calls.add(e["number"])
                ax.plot([x], [y + 0.38], marker="v", markersize=4, color=CALL_COLOURS[min(e["number"], 9)],
                        zorder=4)
            elif k == "sleep":
                ax.plot([x, e["due"]], [y, y], linestyle=":", color="0.3", linewidth=1, zorder=3)
                ax.plot([x], [y], marker="o", markersize=4, markerfacecolor="white", color="0.3", zorder=4)
            elif k == "wake":
                ax.plot([x], [y], marker="^", markersize=6, color="tab:green", zorder=5)
            elif k == "fault":
                ax.plot([x], [y], marker="X", markersize=11, color="red", zorder=6)
            elif k in ("exit", "thread_end"):
                ax.plot([x], [y], marker="s" if k == "exit" else "x", markersize=7, color="black", zorder=6)
    ax.set_yticks(range(rows))
    ax.set_yticklabels([m.label(*k) for k in lanes], fontsize=8)
    ax.set_ylim(rows - 0.5, -0.5)
    ax.set_xlim(m.start, m.end)
    ax.set_xlabel("time in timer ticks (1 ms each; the counter gives the fractions)")
    ax.grid(axis="x", color="0.85", linewidth=0.5, zorder=1)
    if m.end - m.start <= 200:
        ax.xaxis.set_minor_locator(MultipleLocator(1))  # every tick
    ax.set_title("Nimb: which thread had the processor, tick by tick (%d records%s)"
                 % (len(trace["records"]), ", %d older ones overwritten" % trace["dropped"] if trace["dropped"] else ""),
                 fontsize=10, pad=22)
    legend = [Line2D([], [], marker="v", linestyle="", color=CALL_COLOURS[min(n, 9)], label=trace["calls"][n]
                     if n < len(trace["calls"]) else "unknown call") for n in sorted(used_calls)]
    legend += [Line2D([], [], marker="o", linestyle=":", color="0.3", markerfacecolor="white", label="sleep, until due"),
               Line2D([], [], marker="^", linestyle="", color="tab:green", label="wake-up"),
               Line2D([], [], marker="X", linestyle="", color="red", label="fault"),
               Line2D([], [], marker="s", linestyle="", color="black", label="exit"),
               Line2D([], [], marker="x", linestyle="", color="black", label="thread ends")]
    ax.legend(handles=legend, loc="lower left", bbox_to_anchor=(0, 1.0), ncol=len(legend), fontsize=7, frameon=False)
    cells = []
    for key in lanes:
        share, turns, kinds, longest = m.stats(key)
        calls = ", ".join("%s %d" % (k, v) for k, v in sorted(kinds.items(), key=lambda kv: -kv[1])) or "-"
        long_text = "-"
        if longest:
            long_text = "%s: %d cycles (%.3f ticks)" % (longest["call"], longest["cycles"], longest["cycles"] / m.period)
        cells.append([m.label(*key), "%.1f %%" % (100 * share), str(turns), calls, long_text])
    table = table_ax.table(cellText=cells, colLabels=["thread", "processor", "turns", "calls by kind", "longest call"],
                           loc="upper center", cellLoc="left", bbox=[0, 0, 1, 1], colWidths=[0.27, 0.07, 0.05, 0.36, 0.25])
    table.auto_set_font_size(False)
    table.set_fontsize(8)
    fig.savefig(prefix + ".png", dpi=110)
    fig.savefig(prefix + ".svg")
    plt.close(fig)
    return lanes


# -- reading the ring out of a running machine ------------------------------------------------

def read_ring(command, kernel_elf, workdir):
    """The bytes of TraceHeader and of TraceRing, read with QMP's memsave through `command`
    (a function that runs one QMP command) while the machine is stopped. Both lie in the
    kernel's half, which every address space maps."""
    table = symbols(kernel_elf)
    out = []
    for name in ("TraceHeader", "TraceRing"):
        address, size = table[name]
        path = os.path.join(workdir, name + ".bin")
        # QMP takes the address as a signed 64-bit number.
        signed = address - (1 << 64) if address >= 1 << 63 else address
        command("memsave", val=signed, size=size, filename=path)
        with open(path, "rb") as f:
            out.append(f.read())
    return out


def record(args):
    workdir = tempfile.mkdtemp(prefix="nimb-trace-")
    serial = args.out + ".serial.log"
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    qmp_path = os.path.join(workdir, "qmp.sock")
    cmd = ["qemu-system-x86_64", "-machine", "q35", "-accel", "tcg", "-m", args.mem, "-no-reboot",
           "-display", "none", "-cdrom", args.iso, "-serial", "file:" + serial,
           "-qmp", "unix:%s,server=on,wait=off" % qmp_path] + shlex.split(args.qemu_flags)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        qmp = connect_qmp(qmp_path, proc, who="nimbtrace")
        until = args.until.encode() if args.until else None
        limit = args.timeout if until else args.seconds
        start = time.monotonic()
        while time.monotonic() - start < limit and proc.poll() is None:
            time.sleep(0.05)
            if until:
                try:
                    with open(serial, "rb") as f:
                        if until in f.read():
                            break
                except FileNotFoundError:
                    pass
        else:
            if until:
                raise SystemExit("nimbtrace: %r did not reach the serial line in %d s" % (args.until, limit))
        if proc.poll() is not None:
            raise SystemExit("nimbtrace: QEMU ended before the ring could be read")
        qmp.execute("stop")
        header, raw = read_ring(qmp.execute, args.kernel, workdir)
        qmp.execute("quit")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        shutil.rmtree(workdir, ignore_errors=True)
    trace = decode(header, raw, args.kernel, args.modules)
    trace["image"] = os.path.basename(args.iso)
    with open(args.out + ".trace.json", "w") as f:
        json.dump(trace, f, indent=0)
    lanes = render(trace, args.out)
    print("nimbtrace: %d records (%d overwritten), %d threads: %s.trace.json, %s.png, %s.svg"
          % (len(trace["records"]), trace["dropped"], len(lanes), args.out, args.out, args.out))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="what", required=True)
    rec = sub.add_parser("record")
    rec.add_argument("--iso", required=True)
    rec.add_argument("--kernel", required=True, help="the traced kernel ELF of the image")
    rec.add_argument("--mem", default="512M")
    rec.add_argument("--seconds", type=float, default=3, help="how long to let it run without --until")
    rec.add_argument("--until", default="", help="stop once this text reaches the serial line")
    rec.add_argument("--timeout", type=float, default=120, help="longest wait for --until")
    rec.add_argument("--qemu-flags", default="")
    rec.add_argument("--out", required=True, help="prefix of the files written")
    rec.add_argument("modules", nargs="*", help="the image's boot modules, to name the programs' threads")
    ren = sub.add_parser("render")
    ren.add_argument("trace")
    ren.add_argument("--out", required=True)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if args.what == "record":
        record(args)
    else:
        with open(args.trace) as f:
            render(json.load(f), args.out)


if __name__ == "__main__":
    main()
