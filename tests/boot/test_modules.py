"""ACPI and PCI Express discovery, the module loop, the three driver modules and the
end-of-interrupt recipe, on q35 (and on pc, which has no MCFG)."""

import re

from nimbtest import case, screen_text

DONE = b"[Success]\x1b[0m: Modules initialized\n"
LISTING = re.compile(rb"^([0-9a-f]+):([0-9a-f]+):([0-9a-f]+)\.([0-7]) : Vendor ID 0x([0-9A-F]+), device ID 0x([0-9A-F]+)$",
                     re.M)
USB_DEVICES = ("-device", "qemu-xhci", "-device", "ich9-usb-uhci1")
MARK = 0x3FA7FF


def listing(log):
    return {(int(s, 16), int(b, 16), int(d, 16), int(f, 16), int(v, 16), int(i, 16))
            for s, b, d, f, v, i in LISTING.findall(log)}


def qemu_functions(vm):
    """Every function QEMU has on the machine's PCI buses, as (segment, bus, dev, fn, vendor, device)."""
    found = set()

    def walk(bus):
        for dev in bus["devices"]:
            found.add((0, dev["bus"], dev["slot"], dev["function"], dev["id"]["vendor"], dev["id"]["device"]))
            bridge = dev.get("pci_bridge")
            if bridge and "devices" in bridge:
                walk(bridge)

    for bus in vm.command("query-pci"):
        walk(bus)
    return found


def expect_full_listing(vm, firmware):
    log = vm.wait_serial(DONE, timeout=90)
    rsdp = int(re.search(rb"RSDP found at 0x([0-9A-F]+)\n", log).group(1), 16)
    if firmware == "bios":
        assert 0xE0000 <= rsdp < 0x100000 or 0x80000 <= rsdp < 0xA0000, hex(rsdp)  # the legacy scan
    else:
        assert rsdp >= 0x100000, hex(rsdp)  # from the EFI configuration table, in RAM
    order = [log.index(t) for t in (b"RSDP found at", b"PCI Segment, Base: 0xB0000000\n",
                                    b"Listing PCI devices\n", DONE)]
    assert order == sorted(order), order
    assert log.count(b"PCI Segment, Base:") == 1
    listed = listing(log)
    assert len(LISTING.findall(log)) == len(listed), "a function was listed twice"
    assert listed == qemu_functions(vm), (sorted(listed), sorted(qemu_functions(vm)))
    return log


@case(image="default", firmware=("bios", "uefi"), timeout=120)
def pci_listing_matches_qemu(vm):
    expect_full_listing(vm, vm.firmware)


@case(image="default", firmware=("bios", "uefi"), timeout=120, qemu_args=USB_DEVICES)
def usb_controllers_listed_and_reported(vm):
    log = expect_full_listing(vm, vm.firmware)
    functions = qemu_functions(vm)
    xhci = [f for f in functions if (f[4], f[5]) == (0x1B36, 0x000D)]
    uhci = [f for f in functions if (f[4], f[5]) == (0x8086, 0x2934)]
    assert len(xhci) == 1 and len(uhci) == 1, sorted(functions)
    for kind, (s, b, d, f, v, i) in (("xHCI", xhci[0]), ("UHCI", uhci[0])):
        line = "USB: %s controller at %x:%x:%x.%x (vendor 0x%X, device 0x%X)\n" % (kind, s, b, d, f, v, i)
        assert line.encode() in log, line
    assert b"USB: 2 host controllers\n" in log


@case(image="default", firmware="bios", timeout=60)
def no_usb_controller_on_plain_q35(vm):
    log = vm.wait_serial(DONE)
    assert b"USB: 0 host controllers\n" in log


NO_MCFG = b"MCFG ACPI table not found or no PCIe segments\nMake sure PCIe is supported on this computer"


@case(image="default", firmware=("bios", "uefi"), timeout=120, qemu_args=("-machine", "pc"))
def no_mcfg_panics(vm):
    vm.wait_serial(b"Make sure PCIe is supported on this computer", timeout=90)
    log = vm.wait_serial_quiet(1)
    # The message is the whole of the panic's details, and the machine stops after it.
    assert log.endswith(b"Kernel panic!\nCheck screen output for more info.\n" + NO_MCFG), log[-300:]
    assert b"RSDP found at 0x" in log
    assert b"Listing PCI devices" not in log and b"PCI Segment" not in log
    vm.wait_kernel_halted(timeout=10)
    rows = screen_text(vm.screendump())
    at = rows.index("Additional info:")
    assert rows[at + 1:at + 4] == NO_MCFG.decode().split("\n") + [""], rows[at - 4:at + 4]


@case(image="default", firmware=("bios", "uefi"), timeout=120)
def screen_module_marks_the_corner(vm):
    log = vm.wait_serial(DONE, timeout=90)
    screen = vm.screendump()
    assert ("Screen module: %dx%d framebuffer at 0xFFFF800000000000\n" % (screen.width, screen.height)).encode() in log
    w = screen.width
    assert all(screen.pixel(x, y) == MARK for x in (w - 16, w - 1) for y in (0, 1))
    assert screen.pixel(w - 17, 0) != MARK and screen.pixel(w - 1, 2) != MARK


@case(image="mod_kinds", firmware="bios", timeout=60)
def module_kinds(vm):
    # unknown7, hardint, hardint2, exec, notexec, putscr, putscr, usb
    log = vm.wait_serial(DONE)
    assert log.count(b"[Warning]\x1b[0m: Unknown module\n") == 2  # type 7, and "NIMBEXEC1X"
    assert b"A module of unknown kind was started" not in log
    assert b"Test interrupt-controller module started" not in log  # the second one is skipped
    assert log.count(b"8259 PICs at vectors 0x20 and 0x28") == 1
    assert log.count(b"Screen module: ") == 2
    assert b"USB: 0 host controllers\n" in log
    # The type-7 module comes first, the "NIMBEXEC1X" image after the interrupt controller.
    unknown = b"[Warning]\x1b[0m: Unknown module\n"
    first = log.index(unknown)
    assert first < log.index(b"8259 PICs") < log.index(unknown, first + 1)


@case(image="mod_hardint_alone", firmware="bios", timeout=60)
def first_interrupt_controller_module_runs(vm):
    log = vm.wait_serial(DONE)
    assert log.count(b"Test interrupt-controller module started") == 1


@case(image="mod_eleven", firmware="bios", timeout=60)
def eleven_modules_use_ten(vm):
    log = vm.wait_serial(DONE)
    assert b"[Warning]\x1b[0m: Too many boot modules\nUsing the first 10 of 11 boot modules, 1 dropped\n" in log
    assert log.count(b"Screen module: ") == 10


@case(image="mod_state", firmware=("bios", "uefi"), timeout=120)
def end_of_interrupt_follows_the_recipe(vm):
    # The count line is printed after the others; wait until it has ended.
    log, line = vm.wait_serial_line(b"modeoi: 100 ticks", timeout=90)
    assert b"modeoi: start-up windows gone\n" in log
    assert b"modeoi: type 0 port 0x20 value 0x20\n" in log
    assert b"modeoi: masks 0xF8 0xEF\n" in log  # timer, keyboard, cascade; mouse
    assert line == b"modeoi: 100 ticks, GetTimerTicks through the table 100\n", line
    vm.wait_serial(b"Reached KInit_ThreadEntry()", timeout=30)  # the scheduler's tick takes over again
    _, line = vm.wait_serial_line(b"modeoi: under the scheduler GetTimerTicks ", timeout=30)
    assert line == b"modeoi: under the scheduler GetTimerTicks counts every tick\n", line
