#!/usr/bin/env python3
"""Writes the gdb command file for `make gdb`: the kernel's symbols, the connection to
QEMU's gdb stub, and with --program or --module that image's symbols and a breakpoint
command `nbreak LOCATION` that stops only while the chosen image runs.

Every program runs at 0x1000 in its own address space, so an address in echo is also an
address in hello. The kernel starts the programs in module order with PIDs 1, 2, ...,
so a program's breakpoints carry the condition `currThread->proc->pid == N`. Every driver
module runs in the one module window during start-up, so a module's breakpoints compare a
few words of the window with the module's own image."""

import argparse
import os
import struct
import sys

PROGRAM_MAGIC = b"NIMBEXEC1\0"
MAX_MODULES = 10          # the kernel takes at most this many boot modules
MODULE_WINDOW = 0xC80000000
PROGRAM_BASE = 0x1000
FINGERPRINT_WORDS = 8


def is_program(path):
    with open(path, "rb") as f:
        return f.read(len(PROGRAM_MAGIC)) == PROGRAM_MAGIC


def image_name(path):
    return os.path.splitext(os.path.basename(path))[0]


def program_condition(modules, name):
    """The PID the kernel gives the program, as a gdb condition."""
    pid = 0
    for path in modules[:MAX_MODULES]:
        if not is_program(path):
            continue
        pid += 1
        if image_name(path) == name:
            return "currThread->proc->pid == %d" % pid, pid
    sys.exit("gdb: no program %s in this image's first %d modules" % (name, MAX_MODULES))


def module_condition(path):
    """Words of the image spread over its length, compared in the module window."""
    with open(path, "rb") as f:
        data = f.read()
    words = max(1, len(data) // 8)
    offsets = sorted({(words - 1) * i // (FINGERPRINT_WORDS - 1) * 8 for i in range(FINGERPRINT_WORDS)})
    terms = ["*(unsigned long long*)0x%x == 0x%x" % (MODULE_WINDOW + off, struct.unpack_from("<Q", data, off)[0])
             for off in offsets if off + 8 <= len(data)]
    return " && ".join(terms)


def module_init(path):
    """The address of the module's init entry: the exports record's first slot."""
    with open(path, "rb") as f:
        data = f.read()
    exports = struct.unpack_from("<Q", data, 12)[0]
    return struct.unpack_from("<Q", data, exports - MODULE_WINDOW)[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--port", default="1234")
    ap.add_argument("--program", default="")
    ap.add_argument("--module", default="")
    ap.add_argument("modules", nargs="*", help="the image's boot modules, in order")
    args = ap.parse_args()
    if args.program and args.module:
        sys.exit("gdb: PROGRAM= or MODULE=, not both")

    lines = ["set confirm off", "set pagination off", "file " + args.kernel,
             "target remote :" + args.port]
    if args.program:
        elf = next((m for m in args.modules if image_name(m) == args.program and is_program(m)), None)
        if elf is None:
            sys.exit("gdb: no program %s in this image" % args.program)
        condition, pid = program_condition(args.modules, args.program)
        lines += ["add-symbol-file %s.elf" % os.path.splitext(elf)[0],
                  "define nbreak", "  break $arg0 if %s" % condition, "end",
                  "document nbreak", "Sets a breakpoint that stops only in %s (PID %d)." % (args.program, pid), "end",
                  "nbreak main",
                  'echo nimb: breakpoint in %s\'s main, PID %d; "nbreak LOCATION" stops only in %s\\n'
                  % (args.program, pid, args.program)]
    elif args.module:
        path = next((m for m in args.modules if image_name(m) == args.module and not is_program(m)), None)
        if path is None:
            sys.exit("gdb: no module %s in this image" % args.module)
        condition = module_condition(path)
        lines += ["add-symbol-file %s.elf" % os.path.splitext(path)[0],
                  "define nbreak", "  break $arg0 if %s" % condition, "end",
                  "document nbreak", "Sets a breakpoint that stops only in the module %s." % args.module, "end",
                  "nbreak *0x%x" % module_init(path),
                  'echo nimb: breakpoint at %s\'s init; "nbreak LOCATION" stops only in %s\\n'
                  % (args.module, args.module)]
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
