"""Memory set-up: the memory map report, the usable total, the page stack line, and the
test kernel's checks of the records, the first allocation and the page stack. The test
kernel prints the loader's memory map before set-up, so the expected report is computed
from the map the kernel was really given."""

import copy
import os
import re
import shutil
import tempfile
import time

from nimbtest import BUILD, Machine, case

NAMES = ["Usable", "Reserved", "ACPI reclaimable", "ACPI NVS", "Bad memory",
         "Bootloader reclaimable", "Core/Module", "Framebuffer"]
FREE_TYPES = (0, 5)
BRIGHT_GREEN = 0x55FF55


def loader_map(log):
    return [(int(b, 16), int(l, 16), int(t))
            for b, l, t in re.findall(rb"memtest: map 0x([0-9A-F]+) 0x([0-9A-F]+) (\d+)\n", log)]


def reserved_lines(entries):
    return ['0x%X - 0x%X: "%s"' % (b, b + l, NAMES[t] if t < 8 else "Unknown")
            for b, l, t in entries if t not in FREE_TYPES]


def expected_report(entries):
    total = sum(l for b, l, t in entries if t in FREE_TYPES)
    pages = (total + 0xFFF) >> 12
    return ("\x1b[0;34m[Info]\x1b[0m: Adding memory entries\n" + "".join(reserved_lines(entries))
            + "Total usable memory: %dMiB\n" % (total >> 20)
            + "PagesStack initialized at 0xFFFF800040000000, %d bytes\n" % (pages * 8)
            + "\x1b[0;32m[Success]\x1b[0m: Memory setup completed\n").encode()


def check_report_and_kernel_checks(vm):
    log, done = vm.wait_serial_line(b"memtest: done", timeout=90)
    entries = loader_map(log)
    assert entries, log[-2000:]
    assert any(t not in FREE_TYPES for b, l, t in entries)
    assert any(t >= len(NAMES) for b, l, t in entries), "no entry of a type without a name"
    report = expected_report(entries)
    assert report in log, "expected report:\n%r\nserial:\n%r" % (report, log[-3000:])
    assert b"memtest: FAIL" not in log, log[log.index(b"memtest: PASS"):]
    assert done == b"memtest: done, 0 failures\n", done


@case(image="memory", firmware=("bios", "uefi"), memory="512M", timeout=120)
def memory_report_512m(vm):
    check_report_and_kernel_checks(vm)


@case(image="memory", firmware=("bios", "uefi"), memory="2G", timeout=120)
def memory_report_2g(vm):
    check_report_and_kernel_checks(vm)


# On screen each non-usable entry is a line of its own, in bright green, and the total
# follows in the default colour. Rows are read by colour and by the cells that hold a
# glyph, so the check does not depend on decoding the font.
def row_colours(screen, row):
    return {screen.pixel(x, row * 8 + y) for x in range(screen.width) for y in range(8)}


def inked_cells(screen, row, bg):
    return sum(1 for col in range(screen.width // 8)
               if any(p != bg for line in screen.cell(col, row) for p in line))


def check_report_on_screen(vm):
    log, done = vm.wait_serial_line(b"memtest: done", timeout=90)
    entries = loader_map(log)
    lines = reserved_lines(entries)
    screen = vm.screendump()
    bg = screen.pixel(screen.width - 1, screen.height - 1)
    # Build banner, "Starting Nimb", the test kernel's map lines, "Adding memory entries".
    first = 2 + len(entries) + 1
    assert BRIGHT_GREEN not in row_colours(screen, first - 1)
    for i, text in enumerate(lines):
        assert row_colours(screen, first + i) == {bg, BRIGHT_GREEN}, (first + i, text)
        assert inked_cells(screen, first + i, bg) == len(text.replace(" ", "")), (first + i, text)
    assert row_colours(screen, first + len(lines)) == {bg, 0xFFFFFF}
    assert inked_cells(screen, first + len(lines), bg) == len("Total usable memory: %dMiB" % (
        sum(l for b, l, t in entries if t in FREE_TYPES) >> 20)) - 3


@case(image="memory", firmware=("bios", "uefi"), memory="512M", timeout=120)
def memory_report_on_screen(vm):
    check_report_on_screen(vm)


@case(image="memory", firmware=("bios", "uefi"), memory="2G", timeout=120)
def memory_report_on_screen_2g(vm):
    check_report_on_screen(vm)


# The shipped kernel reaches the end of memory set-up with the same report shape.
@case(image="default", firmware=("bios", "uefi"), memory="2G", timeout=90)
def shipped_kernel_sets_up_memory(vm):
    log = vm.wait_serial(b"Memory setup completed\n", timeout=80)
    m = re.search(rb"Adding memory entries\n((?:0x[0-9A-F]+ - 0x[0-9A-F]+: \"[^\"]+\")*)"
                  rb"Total usable memory: (\d+)MiB\nPagesStack initialized at 0xFFFF800040000000, (\d+) bytes\n", log)
    assert m, log[-2000:]
    assert 1900 <= int(m.group(2)) < 2048
    assert int(m.group(3)) % 8 == 0 and int(m.group(3)) // 8 * 4096 >= int(m.group(2)) << 20


# The kernel near the top of RAM at a base that is not 2 MiB aligned, as a real Limine
# loader places it: set-up copes, and every check of the test kernel holds.
@case(image="memory_kernel_high", firmware=("bios", "uefi"), memory="512M", timeout=120)
def kernel_high_unaligned(vm):
    log, done = vm.wait_serial_line(b"memtest: done", timeout=90)
    kernel = [b for b, l, t in loader_map(log) if t == 6]
    assert kernel and max(kernel) % 0x200000 != 0 and max(kernel) > 0x10000000, [hex(b) for b in kernel]
    check_report_and_kernel_checks(vm)


@case(image="kernel_high_modules", firmware=("bios", "uefi"), memory="512M", timeout=90)
def kernel_high_with_modules(vm):
    vm.wait_serial(b"Memory setup completed\n", timeout=80)


# A memory map of 600 entries (the loader cuts usable memory into single pages) is
# copied, reported and used whole.
@case(image="memory_long_map", firmware=("bios", "uefi"), memory="512M", timeout=120)
def memory_map_of_600_entries(vm):
    log, _ = vm.wait_serial_line(b"memtest: done", timeout=100)
    assert len(loader_map(log)) == 600, len(loader_map(log))
    check_report_and_kernel_checks(vm)


# ---- Where a loader may put things: a table of machines and placements ----
#
# The placement test kernel (tests/kernel/placement.cpp) with the default image's modules
# checks the fixed regions and the page stack after set-up and then boots on; each case
# waits for the first program's exit line. "default" is the loader stage's own placement,
# "real" a real Limine loader's (modules right below the kernel), "real-top" a real
# loader's on a machine with memory above 4 GiB (modules at its top).

BOTH = ("bios", "uefi")
DEFAULT_MODULE_FILES = ["modules/putscr.bin", "modules/hardint.bin", "modules/usb.bin",
                        "programs/hello.bin", "programs/echo.bin", "programs/threads.bin"]
IMAGES = {"default": "placement", "real": "placement_real", "real-top": "placement_real_top"}
# (placement, memory, firmwares). A 64 MiB UEFI machine is too small for a real loader,
# and OVMF does not start in 32 MiB.
MACHINES = (("64M", ("bios",)), ("128M", BOTH), ("512M", BOTH), ("1G", BOTH), ("4G", BOTH), ("8G", BOTH))
PLACEMENT_MATRIX = [(placement, memory, firmware) for placement in ("default", "real") for memory, firmware in MACHINES]
PLACEMENT_MATRIX += [("real-top", "4G", BOTH), ("real-top", "8G", BOTH),
                     # 0x2200000, where the page stack goes first, is no RAM at all.
                     ("default", "32M", ("bios",))]

EXIT_LINE = re.compile(rb"\[Info\]\x1b\[0m: Process \"[^\"]+\" exited with code \d+\n")
HHDM = 0xFFFF800000000000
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


def expect_clean_boot(log):
    for bad in (b"Kernel panic!", b"CPU Fault", b"placement: FAIL"):
        assert bad not in log, log[log.index(bad) - 200:][:2000]


def check_placement(vm, placement, memory):
    log = wait_first_exit(vm, timeout=vm.remaining() - 5)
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
    formula = (kernel - MIB2) & ~(MIB2 - 1)
    if placement == "default":
        assert tables == formula, (hex(kernel), hex(tables))
        assert (stack == 0x2200000) == (memory != "32M"), hex(stack)
        return
    assert kernel % MIB2 == (0x3A000 if vm.firmware == "uefi" else 0xE000), hex(kernel)
    below = [a for a, _, _ in mods if a < kernel]
    if placement == "real-top":
        assert all(a >= 1 << 32 for a, _, _ in mods), [hex(a) for a, _, _ in mods]
    else:
        assert len(below) == len(mods) and kernel - max(below) <= 0x13000, [hex(a) for a in below]
    # Where a module lies in the first place tried for the page-table region, the 2 MiB
    # block below the kernel's, the region has moved to one that passed the same checks.
    if any(formula <= a < formula + MIB2 for a, _, _ in mods):
        assert tables != formula, hex(tables)


def placement_case(placement, memory, firmware):
    def run(vm):
        check_placement(vm, placement, memory)
    run.__name__ = "placement_%s_%s" % (placement.replace("-", "_"), memory.lower())
    big = memory in ("4G", "8G")
    case(image=IMAGES[placement], firmware=firmware, memory=memory, timeout=150 if big else 90)(run)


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
# loader stage's own, but for the memory map, the page-stack size and the framebuffer
# address. Up to the first thread the output is compared byte for byte. After it the
# programs' lines interleave as the timer falls, differently from one boot to the next,
# so from there to the end of the shipped programs' output the lines are compared as a
# whole set.
PROGRAMS_DONE = [re.compile(rb"Process \"threads\" exited with code 0\n"), re.compile(rb"echo: type here[^\n]*\n")]


def comparable(log):
    log = log[log.index(b"Starting Nimb"):]
    log = re.sub(rb"(Adding memory entries\n).*?(Total usable memory)", rb"\1\2", log, flags=re.S)
    log = re.sub(rb"PagesStack initialized at (0x[0-9A-F]+), \d+ bytes", rb"PagesStack initialized at \1", log)
    return re.sub(rb"framebuffer at 0x[0-9A-F]+", b"framebuffer at", log)


def split_at_first_thread(log):
    start = log.index(b"Reached KInit_ThreadEntry()\n") + len(b"Reached KInit_ThreadEntry()\n")
    end = max(p.search(log).end() for p in PROGRAMS_DONE)
    return log[:start], sorted(log[start:end].split(b"\n"))


@case(image="default", firmware=BOTH, memory="512M", timeout=120)
def real_loader_placement_changes_no_output(vm):
    other = second_machine(vm, "kernel_high_modules")
    try:
        logs = []
        for m in (vm, other):
            for done in PROGRAMS_DONE:
                wait_first_exit(m, 100, done)
            logs.append(m.serial)
    finally:
        other.stop()
        shutil.rmtree(other.workdir, ignore_errors=True)
    for log in logs:
        expect_clean_boot(log)
    ours, real = (split_at_first_thread(comparable(log)) for log in logs)
    assert ours[0] == real[0], (ours[0], real[0])
    assert ours[1] == real[1], (ours[1], real[1])


def second_machine(vm, image):
    """Another machine like vm's, booting `image`, for a case that compares two boots."""
    c = copy.copy(vm.case)
    c.image = image
    m = Machine(c, vm.firmware, tempfile.mkdtemp(prefix="nimb-boot-"), vm.deadline)
    m.start()
    return m
