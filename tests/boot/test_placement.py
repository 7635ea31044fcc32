"""Where a loader may put things: the kernel and the modules at the loader stage's own
placement, at the shapes a real Limine loader leaves them in, and at placements drawn from
seeds; each boot reaches its programs saying what the default placement says, apart from
addresses and sizes. Also the biggest module a small machine takes."""

import copy
import difflib
import os
import re
import shutil
import tempfile
import threading
import time

from nimbtest import BUILD, Machine, case

# ---- A table of machines and placements ----
#
# The placement test kernel (tests/kernel/placement.cpp) with the default image's modules
# checks the kernel's own regions, the page stack and the kernel's image mapping after
# set-up and then boots on. "default" is the loader stage's own placement, "real" a real
# Limine loader's shape (kernel-high), "real-top" that shape on a machine with memory
# above 4 GiB (modules at its top), "seed-N" a placement drawn from seed N (anywhere the
# protocol allows). Every row but the default ones compares its output with the default
# placement's on the same machine.

BOTH = ("bios", "uefi")
DEFAULT_MODULE_FILES = ["modules/putscr.bin", "modules/hardint.bin", "modules/usb.bin",
                        "programs/hello.bin", "programs/echo.bin", "programs/threads.bin"]
# The seeds of tests/boot/placement.mk: between them a kernel that crosses a 2 MiB
# boundary, one a few pages above one and one well inside its block; modules just below,
# inside, in the block below and above the kernel, and above 4 GiB where there is memory.
SEEDS = (1, 7, 12)
IMAGES = {"default": "placement", "real": "placement_real", "real-top": "placement_real_top"}
IMAGES.update({"seed-%d" % s: "placement_seed_%d" % s for s in SEEDS})
# (placement, memory, firmwares). A 64 MiB UEFI machine is too small for a real loader,
# and OVMF does not start in 32 MiB.
MACHINES = (("64M", ("bios",)), ("128M", BOTH), ("512M", BOTH), ("1G", BOTH), ("4G", BOTH), ("8G", BOTH))
SEED_MACHINES = tuple(m for m in MACHINES if m[0] != "8G")
PLACEMENT_MATRIX = [(placement, memory, firmware) for placement in ("default", "real") for memory, firmware in MACHINES]
PLACEMENT_MATRIX += [("real-top", "4G", BOTH), ("real-top", "8G", BOTH),
                     # 0x2200000, where the page stack goes first, is no RAM at all.
                     ("default", "32M", ("bios",))]
PLACEMENT_MATRIX += [("seed-%d" % s, memory, firmware) for s in SEEDS for memory, firmware in SEED_MACHINES]

EXIT_LINE = re.compile(rb"\[Info\]\x1b\[0m: Process \"[^\"]+\" exited with code \d+\n")
# The end of the default programs' output: its lines are compared up to here.
PROGRAMS_DONE = [re.compile(rb"Process \"threads\" exited with code 0\n"), re.compile(rb"echo: type here[^\n]*\n")]
MIB2 = 0x200000


def checksum(data):
    h = 0xcbf29ce484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def wait_first_exit(vm, timeout, line=EXIT_LINE):
    """The serial log once `line` (the first program's exit) is in it, or start-up has stopped."""
    end = time.monotonic() + timeout
    while True:
        log = vm.serial
        if line.search(log) or b"Kernel panic!" in log:
            return log
        assert time.monotonic() < end and vm.proc.poll() is None, "no program exited:\n%r" % log[-1500:]
        time.sleep(0.1)


def wait_programs_done(vm, timeout):
    end = time.monotonic() + timeout
    for done in PROGRAMS_DONE:
        wait_first_exit(vm, max(1, end - time.monotonic()), done)
    return vm.serial


def expect_clean_boot(log):
    for bad in (b"Kernel panic!", b"CPU Fault", b"placement: FAIL", b"Nimb loader: out of"):
        assert bad not in log, log[max(0, log.index(bad) - 200):][:2000]


# What may differ between two placements: the memory map report, addresses (the test
# kernel's, and six hex digits or more elsewhere: PCI identifiers and firmware addresses
# below 1 MiB stay) and sizes.
def comparable(log):
    log = log[log.index(b"Starting Nimb"):]
    log = re.sub(rb"(Adding memory entries\n).*?(Total usable memory)", rb"\1\2", log, flags=re.S)
    log = re.sub(rb"(?m)^(placement: .*)$", lambda m: re.sub(rb"0x[0-9A-F]+", b"0x?", m.group(1)), log)
    log = re.sub(rb"0x[0-9A-F]{6,}", b"0x?", log)
    for unit in (rb"MiB", rb" bytes", rb" entries", rb" pages on the stack"):
        log = re.sub(rb"\d+(" + unit + rb")", rb"?\1", log)
    return log


def split_at_first_thread(log):
    """Up to the first thread the output is fixed; after it the programs' lines interleave
    as the timer falls, so from there to the end of their output it is a set of lines."""
    start = log.index(b"Reached KInit_ThreadEntry()\n") + len(b"Reached KInit_ThreadEntry()\n")
    end = max(p.search(log).end() for p in PROGRAMS_DONE)
    return log[:start], sorted(log[start:end].split(b"\n"))


def expect_same_output(log, reference):
    ours, theirs = split_at_first_thread(comparable(log)), split_at_first_thread(comparable(reference))
    diff = list(difflib.unified_diff(theirs[0].decode("latin-1").split("\n"), ours[0].decode("latin-1").split("\n"),
                                     "default placement", "this placement", n=1, lineterm=""))
    assert not diff, "\n".join(diff)
    assert ours[1] == theirs[1], set(ours[1]) ^ set(theirs[1])


def second_machine(vm, image):
    """Another machine like vm's, booting `image`, for a case that compares two boots."""
    c = copy.copy(vm.case)
    c.image = image
    m = Machine(c, vm.firmware, tempfile.mkdtemp(prefix="nimb-boot-"), vm.deadline)
    m.start()
    return m


# The default placement's log on each machine, booted once for every row that needs it.
_references = {}
_references_lock = threading.Lock()


def default_reference(vm):
    with _references_lock:
        entry = _references.setdefault((vm.case.memory, vm.firmware), {"lock": threading.Lock(), "log": None})
    with entry["lock"]:
        if entry["log"] is None:
            other = second_machine(vm, IMAGES["default"])
            try:
                log = wait_programs_done(other, vm.remaining() - 5)
            finally:
                other.stop()
                shutil.rmtree(other.workdir, ignore_errors=True)
            expect_clean_boot(log)
            entry["log"] = log
        return entry["log"]


def check_placement(vm, placement, memory):
    log = wait_programs_done(vm, vm.remaining() - 5)
    expect_clean_boot(log)
    assert b"placement: checked, 0 failures\n" in log, log[-2000:]
    kernel = int(re.search(rb"placement: map \d+ entries, kernel 0x([0-9A-F]+)\n", log).group(1), 16)
    mods = [(int(a, 16), int(n), int(c, 16)) for a, n, c in
            re.findall(rb"placement: module \d+ at 0x([0-9A-F]+) size (\d+) sum 0x([0-9A-F]+)\n", log)]
    assert len(mods) == len(DEFAULT_MODULE_FILES), mods
    for (addr, size, got), name in zip(mods, DEFAULT_MODULE_FILES):
        with open(os.path.join(BUILD, name), "rb") as f:
            data = f.read()
        assert (size, got) == (len(data), checksum(data)), (name, hex(addr))
    regions = re.search(rb"placement: page-table region 0x([0-9A-F]+), page stack 0x([0-9A-F]+)\n", log)
    tables, stack = int(regions.group(1), 16), int(regions.group(2), 16)
    first = (kernel - MIB2) & ~(MIB2 - 1)  # where the page-table region is tried first
    if placement == "default":
        # The loader keeps that block free, and the kernel takes it.
        assert tables == first, (hex(kernel), hex(tables))
        assert (stack == 0x2200000) == (memory != "32M"), hex(stack)
        return
    # Where a module lies there, the region has moved to a place that passed the same checks.
    if any(first <= a < first + MIB2 for a, _, _ in mods):
        assert tables != first, hex(tables)
    if placement == "real-top":
        assert all(a >= 1 << 32 for a, _, _ in mods), [hex(a) for a, _, _ in mods]
    expect_same_output(log, default_reference(vm))


def placement_case(placement, memory, firmware):
    def run(vm):
        check_placement(vm, placement, memory)
    run.__name__ = "placement_%s_%s" % (placement.replace("-", "_"), memory.lower())
    big = memory in ("4G", "8G")
    case(image=IMAGES[placement], firmware=firmware, memory=memory, timeout=200 if big else 150)(run)


for row in PLACEMENT_MATRIX:
    placement_case(*row)


# The program test images reach their first program's exit under both placements. They
# differ from the default image only in their modules, so three of the machines do: the
# smallest, the middle one and one with memory above 4 GiB. (The table takes any row of
# MACHINES.)
PROGRAM_IMAGES = ("conform", "interleave", "hostile", "exit_state")
PROGRAM_MACHINES = tuple(m for m in MACHINES if m[0] in ("64M", "512M", "8G"))
PROGRAM_MATRIX = [(suffix, memory, firmware) for suffix in ("", "_real") for memory, firmware in PROGRAM_MACHINES]


def program_case(image, memory, firmware):
    def run(vm):
        expect_clean_boot(wait_first_exit(vm, timeout=vm.remaining() - 5))
    run.__name__ = "placement_programs_%s_%s" % (image, memory.lower())
    case(image=image, firmware=firmware, memory=memory, timeout=150 if memory == "8G" else 120)(run)


for image in PROGRAM_IMAGES:
    for suffix, memory, firmware in PROGRAM_MATRIX:
        program_case(image + suffix, memory, firmware)


# Under a real loader's placement the shipped kernel says exactly what it says under the
# loader stage's own, but for addresses and sizes.
@case(image="default", firmware=BOTH, memory="512M", timeout=120)
def real_loader_placement_changes_no_output(vm):
    other = second_machine(vm, "kernel_high_modules")
    try:
        logs = [wait_programs_done(m, 100) for m in (vm, other)]
    finally:
        other.stop()
        shutil.rmtree(other.workdir, ignore_errors=True)
    for log in logs:
        expect_clean_boot(log)
    expect_same_output(logs[1], logs[0])


# ---- The biggest module a small machine takes ----

HUGE = 64 << 20
LIMIT = 0x1000000  # IPROGS_MAX_IMAGE_SIZE


# A 64 MiB program on 128 MiB: nothing the kernel takes lies under it, so the loader
# leaves it where GRUB put it, and the kernel skips it with its warning as it does under
# a real loader.
@case(image="prog_huge", firmware="bios", memory="128M", timeout=120)
def huge_module_on_a_small_machine_is_skipped(vm):
    log = vm.wait_serial(b"Hello from a Nimb program!\n", timeout=100)
    warning = (b"\x1b[0;33m[Warning]\x1b[0m: Program too large to start\n"
               b"Module 3: a program of %d bytes, over the limit of %d; skipped\n" % (HUGE, LIMIT))
    assert warning in log, log[-2000:]
    expect_clean_boot(log)


# A placement that must copy it finds no second 64 MiB, and the loader says what it could
# not place and how much that asked for.
@case(image="prog_huge_seeded", firmware="bios", memory="128M", timeout=120)
def out_of_memory_names_what_and_how_much(vm):
    why = b"Nimb loader: out of memory for module /boot/modules/huge.bin: %d bytes asked for\r\n" % HUGE
    log = vm.wait_serial(why, timeout=100)
    assert b"NIMB SERIAL OUTPUT" not in log
