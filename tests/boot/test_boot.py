"""Start-up: the serial banner, the build banner on screen, the loader conditions that
stop the kernel silently, and what start-up copies from the loader."""

from nimbtest import case, glyph_pixels, row_text

BANNER = b"\x1b[2J\x1b[H### NIMB SERIAL OUTPUT ###\n\x1b[0;34m[Info]\x1b[0m: Starting Nimb\n"
BACKGROUND = 0x24100A


@case(image="default", firmware=("bios", "uefi"))
def serial_banner(vm):
    log = vm.wait_serial(b"Starting Nimb\n")
    start = log.index(b"\x1b[2J\x1b[H###")
    assert log[start:start + len(BANNER)] == BANNER, log[start:start + len(BANNER) + 40]


def expect_cells(screen, row, text, fg, bg=BACKGROUND):
    for col, ch in enumerate(text.encode("cp437")):
        assert screen.cell(col, row) == glyph_pixels(ch, fg, bg), "cell (%d, %d) is not %r" % (col, row, chr(ch))


@case(image="default", firmware=("bios", "uefi"))
def build_banner_and_log_tag(vm):
    vm.wait_serial(b"Starting Nimb\n")
    screen = vm.screendump()
    expect_cells(screen, 0, "Build from ", 0xFFFF00)
    expect_cells(screen, 1, "[Info]", 0x0000FF)
    assert row_text(screen, 1) == "[Info]: Starting Nimb"
    assert screen.pixel(screen.width - 1, screen.height - 1) == BACKGROUND


def expect_silent_halt(vm):
    vm.wait_kernel_halted(timeout=40)
    assert b"NIMB" not in vm.serial and b"Starting" not in vm.serial
    screen = vm.screendump()
    # The console clears the screen to its background first thing; it never ran.
    assert all(screen.pixel(x, y) != BACKGROUND for x, y in ((0, 0), (100, 100), (screen.width - 1, screen.height - 1)))


@case(image="no_base_revision", firmware=("bios", "uefi"))
def base_revision_not_honoured(vm):
    expect_silent_halt(vm)


@case(image="no_framebuffer", firmware="bios")
def no_framebuffer_response(vm):
    expect_silent_halt(vm)


@case(image="fb_count_zero", firmware="bios")
def framebuffer_count_zero(vm):
    expect_silent_halt(vm)


@case(image="default", firmware="bios", serial=False)
def no_serial_port(vm):
    vm.wait_kernel_halted(timeout=40)
    screen = vm.screendump()
    assert row_text(screen, 1) == "[Warning]: Serial hardware not present"
    assert row_text(screen, 2) == "[Info]: Starting Nimb"


@case(image="bootinfo", firmware="uefi")
def efi_system_table_on_uefi(vm):
    log = vm.wait_serial(b"bootinfo: done\n")
    assert b"EFISysTableAddr=0x1 " not in log
    assert b"ModCount=0\n" in log


@case(image="bootinfo", firmware="bios")
def no_efi_system_table_on_bios(vm):
    log = vm.wait_serial(b"bootinfo: done\n")
    assert b"EFISysTableAddr=0x1 ModCount=0\n" in log


@case(image="bootinfo_fw_bios", firmware="uefi")
def firmware_forced_bios_on_uefi(vm):
    log = vm.wait_serial(b"bootinfo: done\n")
    assert b"EFISysTableAddr=0x1 " in log


@case(image="bootinfo_fw_uefi32", firmware="uefi")
def firmware_32bit_uefi(vm):
    log = vm.wait_serial(b"bootinfo: done\n")
    assert b"EFISysTableAddr=0x1 " in log
