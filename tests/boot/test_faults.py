"""CPU tables: the fault report on the serial line for each kind of exception, the quiet
halt of a debug exception, the double panic, a stray interrupt, and the tables as the
processor sees them."""

import re

from nimbtest import case

ERROR_TAG = b"\x1b[0;31m[Error]\x1b[0m: "
WARNING_TAG = b"\x1b[0;33m[Warning]\x1b[0m: "
CRITICAL_TAG = b"\x1b[0;37m\x1b[0;41m[Critical]\x1b[0m: "
HEX = rb"0x([0-9A-F]+)\n"

# Everything a fault puts on the serial line, from the log line to the current thread.
REPORT = re.compile(
    re.escape(ERROR_TAG + b"CPU Fault\n" + CRITICAL_TAG + b"Kernel panic!\n" + b"Check screen output for more info.\n")
    + rb"Interrupt number: (\d+)\nInterrupt frame:\n"
    + rb"    1 \(IP\):    " + HEX
    + rb"    2 \(CS\):    " + HEX
    + rb"    3 \(Flags\): " + HEX
    + rb"    4 \(SP\):    " + HEX
    + rb"    5 \(SS\):    " + HEX
    + rb"    6 \(\?\?\):    " + HEX
    + rb"    \^ Optional\n"
    + rb"    CR2: " + HEX
    + rb"    Current thread: " + HEX)

HALTED = b"The system is now halted. Feel free to inspect the memory, system state, etc\n"
IF_FLAG = 0x200


def fault_report(vm):
    """Waits for the whole report and returns (number, six frame words, CR2, thread)."""
    vm.wait_serial(b"Current thread: 0x", timeout=40)
    for _ in range(50):  # the last line may still be on its way
        m = REPORT.search(vm.serial)
        if m:
            break
        vm.wait_quiet(0.1)
    assert m, "no complete fault report on serial:\n%r" % vm.serial[-1200:]
    assert vm.serial.count(b"CPU Fault") == 1, "more than one fault"
    values = [int(m.group(1))] + [int(g, 16) for g in m.groups()[1:]]
    return values[0], values[1:7], values[7], values[8]


def announced(vm):
    m = re.search(rb"fault test: [^\n]* at 0x([0-9A-F]+)\n", vm.serial)
    assert m, "the test kernel did not announce its faulting instruction"
    return int(m.group(1), 16)


def expect_halted_for_good(vm):
    regs = vm.wait_kernel_halted(timeout=20)
    assert not regs["RFL"] & IF_FLAG, "halted with interrupts enabled"


@case(image="fault_div0", firmware=("bios", "uefi"))
def division_by_zero(vm):
    number, frame, cr2, thread = fault_report(vm)
    assert number == 0
    assert frame[0] == announced(vm), "line 1 is not the faulting RIP"
    assert frame[1] == 0x08 and frame[4] == 0x10, "CS/SS are not the kernel's selectors"
    assert thread == 0
    expect_halted_for_good(vm)


@case(image="fault_page", firmware="bios")
def page_fault(vm):
    number, frame, cr2, thread = fault_report(vm)
    assert number == 14
    assert frame[0] == 0x2, "error code of a supervisor write to a missing page is 2, got %#x" % frame[0]
    assert frame[1] == announced(vm), "line 2 is not the faulting RIP"
    assert frame[2] == 0x08
    assert frame[5] == 0x10, "line 6 (the SS under the error code) is not the kernel data selector"
    assert cr2 == 0x7FF000001000
    expect_halted_for_good(vm)


@case(image="fault_gp", firmware="bios")
def general_protection(vm):
    number, frame, cr2, thread = fault_report(vm)
    assert number == 13
    assert frame[0] == 0x40, "error code is the selector past the GDT, got %#x" % frame[0]
    assert frame[1] == announced(vm)
    assert frame[2] == 0x08
    expect_halted_for_good(vm)


@case(image="fault_vec31", firmware="bios")
def vector_31(vm):
    number, frame, cr2, thread = fault_report(vm)
    assert number == 31
    assert frame[0] == announced(vm), "line 1 is not the address after INT 31"
    assert frame[1] == 0x08
    expect_halted_for_good(vm)


@case(image="fault_debug", firmware="bios")
def debug_exception_halts_quietly(vm):
    log = vm.wait_serial(HALTED, timeout=40)
    tail = log[log.index(b"fault test: single step\n"):]
    assert tail == b"fault test: single step\n" + WARNING_TAG + b"Debug!\n" + HALTED, tail
    expect_halted_for_good(vm)
    log = vm.serial
    assert b"Kernel panic!" not in log and b"CPU Fault" not in log
    assert b"still running" not in log


@case(image="fault_double", firmware="bios")
def fault_during_a_report_is_a_double_panic(vm):
    log = vm.wait_serial(b"Double panic!\n", timeout=40)
    tail = log[log.index(b"fault test: faulting inside a panic report\n"):]
    expected = (b"fault test: faulting inside a panic report\n" + ERROR_TAG + b"CPU Fault\n"
                + CRITICAL_TAG + b"Double panic!\n")
    assert tail == expected, tail
    expect_halted_for_good(vm)
    log = vm.serial
    assert b"Interrupt number" not in log and b"still running" not in log
    assert log.count(b"Kernel panic!") == 1


@case(image="fault_unknown", firmware=("bios", "uefi"))
def unknown_interrupt_warns_and_returns(vm):
    status = vm.wait_exit(timeout=40)
    log = vm.serial
    expected = WARNING_TAG + b"Unknown interrupt\n" + b"fault test: back from vector 40, 0 registers changed\n"
    assert expected in log, log[-400:]
    assert status == 1, "exit status %s" % status
    assert b"CPU Fault" not in log


@case(image="tables_cpu", firmware=("bios", "uefi"))
def tables_as_the_processor_sees_them(vm):
    status = vm.wait_exit(timeout=40)
    log = vm.serial
    checks = re.findall(rb"check ([^:]+): (ok|FAILED) \((0x[0-9A-F]+)\)\n", log)
    failed = [c for c in checks if c[1] != b"ok"]
    assert len(checks) >= 20 and not failed, failed or log[-800:]
    assert b"tables checks done, 0 failed\n" in log
    assert status == 1, "exit status %s" % status
