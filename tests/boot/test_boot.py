"""Start-up: the serial banner, the build banner on screen, the loader conditions that
stop the kernel silently, and what start-up copies from the loader."""

import os
import re
import time

from nimbtest import BUILD, case, glyph_pixels, read_cell, row_text, screen_text

BANNER = b"\x1b[2J\x1b[H### NIMB SERIAL OUTPUT ###\n\x1b[0;34m[Info]\x1b[0m: Starting Nimb\n"
BACKGROUND = 0x24100A
YELLOW, BLUE, WHITE = 0xFFFF00, 0x0000FF, 0xFFFFFF


@case(image="default", firmware=("bios", "uefi"))
def serial_banner(vm):
    log = vm.wait_serial(b"Starting Nimb\n")
    start = log.index(b"\x1b[2J\x1b[H###")
    assert log[start:start + len(BANNER)] == BANNER, log[start:start + len(BANNER) + 40]
    assert log.count(b"### NIMB SERIAL OUTPUT ###") == 1
    # SeaBIOS and GRUB leave the line alone (OVMF's console does not), and neither the
    # loader nor the kernel sends anything before the banner.
    if vm.firmware == "bios":
        assert start == 0, log[:start]


def expect_cells(screen, row, text, fg, bg=BACKGROUND, first=0):
    for col, ch in enumerate(text.encode("cp437"), first):
        assert screen.cell(col, row) == glyph_pixels(ch, fg, bg), "cell (%d, %d) is not %r" % (col, row, chr(ch))


def build_banner_text():
    """The banner's text as compiled into the kernel: "Build from <date>/<time>"."""
    with open(os.path.join(BUILD, "kernel.elf"), "rb") as f:
        image = f.read()
    m = re.search(rb"\x1b\[0;33m(Build from [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}/[0-9]{2}:[0-9]{2}:[0-9]{2})\x1b\[0m\n\0",
                  image)
    assert m, "no build banner in the kernel image"
    return m.group(1).decode()


@case(image="default", firmware=("bios", "uefi"))
def build_banner_and_log_tag(vm):
    vm.wait_serial(b"Starting Nimb\n")
    screen = vm.screendump()
    banner = build_banner_text()
    expect_cells(screen, 0, banner, YELLOW)
    assert read_cell(screen, len(banner), 0) == (32, None, BACKGROUND)  # the colours were reset
    expect_cells(screen, 1, "[Info]", BLUE)
    expect_cells(screen, 1, ": Starting Nimb", WHITE, first=len("[Info]"))
    assert row_text(screen, 1) == "[Info]: Starting Nimb"
    assert screen.pixel(screen.width - 1, screen.height - 1) == BACKGROUND


def has_pixel(screen, colour):
    wanted = bytes(((colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF))
    at = screen.data.find(wanted)
    while at >= 0:
        if at % 3 == 0:
            return True
        at = screen.data.find(wanted, at + 1)
    return False


def expect_silent_halt(vm):
    regs = vm.wait_kernel_halted(timeout=40)
    assert regs["RFL"] & 0x200 == 0, "halted with interrupts on: RFLAGS %#x" % regs["RFL"]
    vm.wait_quiet(0.5)
    log = vm.serial
    if vm.firmware == "bios":
        assert log == b"", log[-200:]
    else:
        # OVMF's console echoes GRUB to the line; nothing may follow GRUB's last words.
        assert b"Booting `Nimb'" in log, log[-200:]
        assert log.rsplit(b"Booting `Nimb'", 1)[1].strip() == b"", log[-200:]
    # The console clears the screen to its background first thing; it never ran.
    assert not has_pixel(vm.screendump(), BACKGROUND)


@case(image="no_base_revision", firmware=("bios", "uefi"))
def base_revision_not_honoured(vm):
    expect_silent_halt(vm)


@case(image="no_framebuffer", firmware=("bios", "uefi"))
def no_framebuffer_response(vm):
    expect_silent_halt(vm)


@case(image="fb_count_zero", firmware=("bios", "uefi"))
def framebuffer_count_zero(vm):
    expect_silent_halt(vm)


def wait_screen_line(vm, text, timeout, rows=48):
    """Waits for a line among the top rows of the console (start-up never fills more)."""
    end = time.monotonic() + timeout
    while True:
        screen = vm.screendump()
        lines = screen_text(screen, rows)
        if text in lines:
            return screen
        assert time.monotonic() < end, "%r never appeared on the screen:\n%s" % (text, "\n".join(lines))
        vm.wait_quiet(1)


@case(image="default", firmware=("bios", "uefi"), serial=False, timeout=100)
def no_serial_port(vm):
    # Start-up runs to its end: the kernel's first thread reports in.
    screen = wait_screen_line(vm, "[Info]: Reached KInit_ThreadEntry()", timeout=80)
    assert row_text(screen, 1) == "[Warning]: Serial hardware not present"
    expect_cells(screen, 1, "[Warning]", YELLOW)
    assert row_text(screen, 2) == "[Info]: Starting Nimb"


def bootinfo(vm, firmware_type):
    log = vm.wait_serial(b"bootinfo: done\n")
    assert b"bootinfo: firmware_type=%d\n" % firmware_type in log, log[-400:]
    copied = re.search(rb"bootinfo: EFISysTableAddr=0x([0-9A-F]+) ModCount=([0-9]+)\n", log)
    assert copied, log[-400:]
    efi = re.search(rb"bootinfo: efi_response=0x([0-9A-F]+)\n", log)
    return int(copied.group(1), 16), int(copied.group(2)), efi and int(efi.group(1), 16)


@case(image="bootinfo", firmware="uefi")
def efi_system_table_on_uefi(vm):
    addr, modules, efi = bootinfo(vm, 2)
    assert efi is not None and efi not in (0, 1), efi
    assert addr == efi, (hex(addr), hex(efi))
    assert modules == 0


@case(image="bootinfo", firmware="bios")
def no_efi_system_table_on_bios(vm):
    assert bootinfo(vm, 0)[:2] == (1, 0)


# On UEFI the loader still answers the EFI system table request; the kernel must not
# take the address from firmware that it is told is not 64-bit UEFI.
@case(image="bootinfo_fw_bios", firmware="uefi")
def firmware_forced_bios_on_uefi(vm):
    addr, _, efi = bootinfo(vm, 0)
    assert efi not in (None, 1)
    assert addr == 1


@case(image="bootinfo_fw_uefi32", firmware="uefi")
def firmware_32bit_uefi(vm):
    addr, _, efi = bootinfo(vm, 1)
    assert efi not in (None, 1)
    assert addr == 1
