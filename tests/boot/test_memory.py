"""Memory set-up: the memory map report, the usable total, the page stack line, and the
test kernel's checks of the records, the first allocation and the page stack. The test
kernel prints the loader's memory map before set-up, so the expected report is computed
from the map the kernel was really given."""

import re

from nimbtest import case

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
