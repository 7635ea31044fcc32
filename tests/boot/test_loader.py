"""The loader stage's hand-over, checked from inside by a kernel of its own
(tests/loader/handover.cpp): machine state, page tables, responses and the memory map;
and its refusal of a kernel it cannot start."""

import os
import re
import time

from nimbtest import BUILD, case, read_cell, row_text

MODULES = [
    (b"/boot/modules/module_a.txt", b"handover mod"),
    (b"/boot/modules/module_b.txt", b"handover mod"),
]


def handover(vm):
    log = vm.wait_serial(b"handover: done")
    fails = [line for line in log.split(b"\n") if line.startswith(b"FAIL")]
    assert not fails, b"\n".join(fails)
    assert b"handover: failures=0x0000000000000000" in log
    return log


def field(log, name):
    m = re.search(rb"handover: " + name + rb" (0x[0-9a-f]+)", log)
    assert m, "no %r line" % name
    return int(m.group(1), 16)


def modules(log):
    found = re.findall(rb"handover: module (0x[0-9a-f]+) (0x[0-9a-f]+) path=(\S*) string=\"([^\"]*)\" head=(.{12})"
                       rb" sum=(0x[0-9a-f]+)\r?\n", log)
    return [(int(a, 16), int(s, 16), p, st, h, int(c, 16)) for a, s, p, st, h, c in found]


def checksum(path):
    """FNV-1a over the whole file, as the test kernels compute it over a module."""
    h = 0xcbf29ce484222325
    with open(path, "rb") as f:
        for byte in f.read():
            h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def expect_contents(mods, files):
    """Every module arrived whole: its size and the checksum of all its bytes."""
    assert len(mods) == len(files), (len(mods), files)
    for (addr, size, _, _, _, got), path in zip(mods, files):
        assert size == os.path.getsize(path), (path, size)
        assert got == checksum(path), (path, hex(addr), hex(got))


def expect_modules(log):
    mods = modules(log)
    assert [(p, h) for _, _, p, _, h, _ in mods] == MODULES, mods
    assert all(st == b"" for _, _, _, st, _, _ in mods)
    expect_contents(mods, ["tests/loader/module_a.txt", "tests/loader/module_b.txt"])
    return mods


@case(image="loader_handover", firmware=("bios", "uefi"), memory="512M")
def handover_default_512m(vm):
    log = handover(vm)
    assert b"handover: base revision 0x0000000000000003 0x0000000000000000" in log
    assert field(log, b"firmware") == (2 if vm.firmware == "uefi" else 0)
    assert (b"handover: efi 0x" in log) == (vm.firmware == "uefi")
    assert b"handover: page-table block free" in log
    expect_modules(log)


@case(image="loader_handover", firmware=("bios", "uefi"), memory="2G")
def handover_default_2g(vm):
    log = handover(vm)
    assert b"handover: page-table block free" in log
    expect_modules(log)


# As a real Limine loader places things: the kernel near the top of RAM below 4 GiB, its
# data right below, then the modules downward 0x6000 apart, each whole.
@case(image="loader_handover_high", firmware=("bios", "uefi"), memory="512M")
def handover_kernel_high(vm):
    log = handover(vm)
    kernel = field(log, b"kernel")
    assert 0x19000000 < kernel < 0x20000000, hex(kernel)
    mods = expect_modules(log)
    assert kernel - 0x20000 < mods[0][0] < kernel, [hex(m[0]) for m in mods]
    assert mods[0][0] - mods[1][0] == 0x6000, [hex(m[0]) for m in mods]


# Thirteen 2 MiB modules fill the machine's low memory where GRUB puts them, so the
# kernel and the block below it can only go where some of them lie: the loader must move
# those out, whole, and keep the block free.
@case(image="loader_move_modules", firmware="bios", memory="42M", timeout=90)
def loader_moves_modules_out_of_the_kernels_place(vm):
    log = handover(vm)
    assert b"handover: page-table block free" in log, log[-2000:]
    files = [os.path.join(BUILD, "loader", "big", "big%02d.bin" % i) for i in range(1, 14)]
    expect_contents(modules(log), files)


# A loader that knows only base revision 2 hands over the EFI system table as a
# direct-map pointer; the kernel takes the physical address from it and finds ACPI.
@case(image="bootinfo_efi_hhdm", firmware="uefi")
def efi_system_table_as_direct_map_pointer(vm):
    log = vm.wait_serial(b"RSDP found at", timeout=50)
    copied = re.search(rb"bootinfo: EFISysTableAddr=0x([0-9A-F]+) ", log)
    given = re.search(rb"bootinfo: efi_response=0x([0-9A-F]+)\n", log)
    assert copied and given, log[-600:]
    assert int(given.group(1), 16) >> 47 == 0x1FFFF, given.group(0)
    assert int(copied.group(1), 16) == int(given.group(1), 16) - 0xFFFF800000000000, log[-600:]
    assert b"Kernel panic!" not in log and b"CPU Fault" not in log


@case(image="loader_low_kernel", firmware=("bios", "uefi"))
def loader_refuses_low_kernel(vm):
    why = "Nimb loader: the kernel is not linked in the top 2 GiB"
    vm.wait_serial(why.encode() + b"\r\n")
    end = time.monotonic() + 10
    while vm.registers().get("HLT") != 1:
        assert time.monotonic() < end, "the loader did not halt"
        vm.wait_quiet(0.2)
    screen = vm.screendump()
    assert row_text(screen, 0) == why
    assert read_cell(screen, 0, 0) == (ord("N"), 0xFFFFFF, 0x000000)
    assert b"NIMB SERIAL OUTPUT" not in vm.serial
