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


KERNEL_IMAGE = 0xFFFFFFFF80000000


def expect_kernel_frame(vm, frame, thread, error_code=None):
    """The six lines are the words the processor pushed for a fault in kernel code: the
    error code first where there is one, then RIP, CS, RFLAGS, RSP and SS."""
    if error_code is not None:
        assert frame[0] == error_code, "line 1 is not the error code %#x: %#x" % (error_code, frame[0])
        frame = frame[1:]
    rip, cs, flags, sp, ss = frame[:5]
    assert rip == announced(vm), "the RIP line is %#x" % rip
    assert cs == 0x08 and ss == 0x10, "CS/SS are not the kernel's selectors: %#x/%#x" % (cs, ss)
    assert flags & 2 and flags < 1 << 22, "the flags line is no RFLAGS value: %#x" % flags
    assert sp >= KERNEL_IMAGE, "the stack line is not the kernel's stack: %#x" % sp
    assert thread == 0, "a current thread before the scheduler runs"


def expect_halted_for_good(vm):
    regs = vm.wait_kernel_halted(timeout=20)
    assert not regs["RFL"] & IF_FLAG, "halted with interrupts enabled"


@case(image="fault_div0", firmware=("bios", "uefi"))
def division_by_zero(vm):
    number, frame, cr2, thread = fault_report(vm)
    assert number == 0
    expect_kernel_frame(vm, frame, thread)
    expect_halted_for_good(vm)


@case(image="fault_page", firmware=("bios", "uefi"))
def page_fault(vm):
    number, frame, cr2, thread = fault_report(vm)
    assert number == 14
    # A supervisor write to a missing page.
    expect_kernel_frame(vm, frame, thread, error_code=0x2)
    assert cr2 == 0x7FF000001000
    expect_halted_for_good(vm)


@case(image="fault_gp", firmware=("bios", "uefi"))
def general_protection(vm):
    number, frame, cr2, thread = fault_report(vm)
    assert number == 13
    # The error code is the selector past the GDT.
    expect_kernel_frame(vm, frame, thread, error_code=0x40)
    expect_halted_for_good(vm)


@case(image="fault_vec31", firmware=("bios", "uefi"))
def vector_31(vm):
    number, frame, cr2, thread = fault_report(vm)
    assert number == 31
    # A software interrupt: the RIP line is the address after INT 31.
    expect_kernel_frame(vm, frame, thread)
    expect_halted_for_good(vm)


@case(image="fault_debug", firmware=("bios", "uefi"))
def debug_exception_halts_quietly(vm):
    log = vm.wait_serial(HALTED, timeout=40)
    tail = log[log.index(b"fault test: single step\n"):]
    assert tail == b"fault test: single step\n" + WARNING_TAG + b"Debug!\n" + HALTED, tail
    expect_halted_for_good(vm)
    log = vm.serial
    assert b"Kernel panic!" not in log and b"CPU Fault" not in log
    assert b"still running" not in log


@case(image="fault_double", firmware=("bios", "uefi"))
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
