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
import socket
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
    sys.exit("gdb: program %s is not among the first %d modules of this image, which the kernel starts"
             % (name, MAX_MODULES))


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


def missing(kind, name, image, modules, images_with):
    """The message for a PROGRAM= or MODULE= that the image does not carry."""
    carried = sorted({image_name(m) for m in modules if in_kind_dir(m, kind)})
    text = "gdb: image %s has no %s %s (its %ss: %s). " % (image, kind, name, kind, ", ".join(carried) or "none")
    others = [i for i in images_with.split() if i != image]
    if others:
        text += "%s is in %s: pick one with IMAGE=, as in `make debug IMAGE=%s` and `make gdb IMAGE=%s %s=%s`" % (
            name, ", ".join(others), others[0], others[0], kind.upper(), name)
    else:
        text += "No image carries %s: add it to a NAME_MODULES line (tests/boot/*.mk) and pick that image with " \
                "IMAGE=NAME" % name
    return text


def in_kind_dir(path, kind):
    """Whether the build puts this image among the programs or the modules."""
    parts = os.path.normpath(path).split(os.sep)
    return ("programs" if kind == "program" else "modules") in parts[-3:-1]


def stub_answers(port):
    try:
        socket.create_connection(("127.0.0.1", int(port)), timeout=1).close()
        return True
    except (OSError, ValueError):
        return False


def check(args):
    """What can be told before anything is built: the name, then the stub."""
    for kind, name in (("program", args.program), ("module", args.module)):
        if name and not any(image_name(m) == name and in_kind_dir(m, kind) for m in args.modules):
            sys.exit(missing(kind, name, args.image, args.modules, args.images_with))
    if not stub_answers(args.port):
        image = "" if args.image == "default" else " IMAGE=" + args.image
        sys.exit("gdb: no gdb stub answers on port %s: start `make debug%s%s` in another terminal first, then "
                 "run this `make gdb` again" % (args.port, image, "" if args.port == "1234" else " GDBPORT=" + args.port))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out")
    ap.add_argument("--kernel")
    ap.add_argument("--check", action="store_true", help="only check the names and that a stub answers on --port")
    ap.add_argument("--image", default="default", help="the image's name, for the messages")
    ap.add_argument("--images-with", default="", help="the images that carry the chosen program or module")
    ap.add_argument("--port", default="1234")
    ap.add_argument("--program", default="")
    ap.add_argument("--module", default="")
    ap.add_argument("modules", nargs="*", help="the image's boot modules, in order")
    args = ap.parse_args()
    if args.program and args.module:
        sys.exit("gdb: PROGRAM= or MODULE=, not both")
    if args.check:
        check(args)
        return
    if not args.out or not args.kernel:
        ap.error("--out and --kernel are needed to write the command file")

    lines = ["set confirm off", "set pagination off", "file " + args.kernel,
             "target remote :" + args.port]
    if args.program:
        elf = next((m for m in args.modules if image_name(m) == args.program and is_program(m)), None)
        if elf is None:
            sys.exit(missing("program", args.program, args.image, args.modules, args.images_with))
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
            sys.exit(missing("module", args.module, args.image, args.modules, args.images_with))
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
