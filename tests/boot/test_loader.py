"""The loader stage's hand-over, checked from inside by a kernel of its own
(tests/loader/handover.cpp): machine state, page tables, responses and the memory map;
and its refusal of a kernel it cannot start."""

import re
import time

from nimbtest import case, read_cell, row_text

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
    found = re.findall(rb"handover: module (0x[0-9a-f]+) (0x[0-9a-f]+) path=(\S*) string=\"([^\"]*)\" head=(.{12})", log)
    return [(int(a, 16), int(s, 16), p, st, h) for a, s, p, st, h in found]


def expect_modules(log):
    mods = modules(log)
    assert [(p, h) for _, _, p, _, h in mods] == MODULES, mods
    assert all(st == b"" for _, _, _, st, _ in mods)
    return mods


@case(image="loader_handover", firmware=("bios", "uefi"), memory="512M")
def handover_default_512m(vm):
    log = handover(vm)
    assert b"handover: base revision 0x0000000000000003 0x0000000000000000" in log
    assert field(log, b"firmware") == (2 if vm.firmware == "uefi" else 0)
    assert (b"handover: efi 0x" in log) == (vm.firmware == "uefi")
    assert b"handover: fixed regions free" in log
    expect_modules(log)


@case(image="loader_handover", firmware=("bios", "uefi"), memory="2G")
def handover_default_2g(vm):
    log = handover(vm)
    assert b"handover: fixed regions free" in log
    expect_modules(log)


@case(image="loader_handover_high", firmware=("bios", "uefi"), memory="512M")
def handover_kernel_high(vm):
    log = handover(vm)
    kernel = field(log, b"kernel")
    assert kernel % 0x1000 == 0 and kernel % 0x200000 != 0, hex(kernel)
    assert kernel > 0x1F000000, hex(kernel)
    mods = expect_modules(log)
    # Modules directly below the kernel, the first one closest.
    assert kernel - 0x10000 < mods[0][0] < kernel, [hex(m[0]) for m in mods]
    assert mods[1][0] < mods[0][0]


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
