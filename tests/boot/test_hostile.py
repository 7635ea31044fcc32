"""Containment: hostile calls answered as they must be, user faults that end only their
process, descriptors that can be opened for ever, private stacks, cleared memory, and
large requests that answer instead of panicking. With NIMB_SOAK set (make soak), the
long suites instead, each booted under the soak_state kernel, which checks that the
kernel holds nothing more after the programs than before them."""

import os
import re
import shutil
import tempfile
import time

import nimbtest
from nimbtest import case

PANIC = b"Kernel panic!"
INFO = b"\x1b[0;34m[Info]\x1b[0m: "
ERROR = b"\x1b[0;31m[Error]\x1b[0m: "
SOAK = bool(os.environ.get("NIMB_SOAK"))


def prefixed(name, text):
    return b"\x1b[0;36m[" + name + b"]\x1b[0m: " + text


def exit_line(name, code):
    return INFO + b"Process \"" + name + b"\" exited with code " + str(code).encode() + b"\n"


def fault_line(name):
    """The pattern of a user fault's log line: vector, error code, RIP, and CR2 if any."""
    return re.compile(re.escape(ERROR + b"Process \"" + name + b"\" faulted: ") +
                      rb"vector (\d+), error code 0x([0-9A-F]+), RIP 0x([0-9A-F]+)(?:, CR2 0x([0-9A-F]+))?\n")


def wait(vm, text, timeout=None):
    """Waits for `text` on serial, as vm.wait_serial does, but gives up at once on a panic."""
    end = time.monotonic() + vm.remaining(timeout)
    while True:
        log = vm.serial
        if text in log:
            return log
        at = log.find(PANIC)
        if at >= 0:
            time.sleep(0.5)  # the report's rest
            log = vm.serial
            raise nimbtest.BootTestError("kernel panic while waiting for %r: %r" % (text, log[at - 300:at + 900]))
        if time.monotonic() >= end or vm.proc.poll() is not None:
            raise nimbtest.BootTestError("no %r on serial; it ends: %r" % (text, log[-900:]))
        time.sleep(0.05)


def wait_line(vm, start, timeout=None):
    """Waits for a whole line that begins with `start`; returns (log, that line)."""
    wait(vm, start, timeout)
    return vm.wait_serial_line(start, timeout=10)


def left_over(vm):
    """Waits for the soak_state kernel's verdict; returns (records, pages, small objects)
    left over."""
    log, line = wait_line(vm, b"soak_state: left over: ")
    m = re.match(rb"soak_state: left over: (\d+) records, (\d+) pages, (\d+) small objects\n", line)
    assert m, line
    assert PANIC not in log, log[-1500:]
    return int(m.group(1)), int(m.group(2)), int(m.group(3))


def expect_nothing_left(vm):
    got = left_over(vm)
    assert got == (0, 0, 0), vm.serial[vm.serial.rfind(b"soak_state: start"):].decode("latin-1")
    assert vm.wait_exit(30) == 1  # KTest_Exit(0)


def run_fuzz(vm, calls, timeout):
    wait(vm, prefixed(b"holder", b"holder: descriptor 3\n"), timeout=60)
    wait(vm, prefixed(b"fuzz", b"fuzz: seed"), timeout=60)
    wait(vm, b" answered ", timeout=timeout)
    time.sleep(0.3)  # the rest of the line
    log = vm.serial
    fails = re.findall(rb"FAIL - [^\n]*", log)
    kinds = re.findall(rb"fuzz: ([a-zA-Z ]+): (\d+) calls, (\d+) failed\n", log)
    m = re.search(rb"fuzz: (\d+) calls, (\d+) passed, (\d+) failed\n", log)
    assert m, log[-1500:]
    assert int(m.group(1)) >= calls and m.group(3) == b"0", (m.group(0), kinds, fails[:12])
    assert len(kinds) == 10 and all(int(n) > 0 for _, n, _ in kinds), kinds  # every kind was made
    assert prefixed(b"fuzz", b"fuzz: every call answered as it must\n") in log
    wait(vm, exit_line(b"fuzz", 0))
    vm.send_key("a")  # the holder leaves
    wait(vm, exit_line(b"holder", 0))
    expect_nothing_left(vm)


# ---- User faults ------------------------------------------------------------------------

# Program, vector, error codes, CR2 (None: not a page fault; "at": the address the program
# printed), and the line in which the program prints where it faults. For int 0x80 the
# processor names the gate in the error code (0x402); QEMU's TCG gives its byte offset in
# the 16-byte-gate table (0x802). An instruction fetch from a missing page has bit 4 set
# when no-execute is on.
USER_FAULTS = [
    (b"nullload", 14, (0x4,), 0, b"nullload: faulting at 0x"),
    (b"kernelload", 14, (0x5,), 0xFFFFFFFF80000000, b"kernelload: faulting at 0x"),
    (b"halter", 13, (0x0,), None, b"halter: faulting at 0x"),
    (b"intn", 13, (0x402, 0x802), None, b"intn: faulting at 0x"),
    (b"badentry", 14, (0x14, 0x4), "at", b"badentry: thread entry at 0x"),
    (b"trapflag", 1, (0x0,), None, b"trapflag: trap after 0x"),
]
# Clearing the interrupt flag would stop every tick: ring 3 may not change it (nor reach
# I/O ports). Booted only beside the pacer, for want of module slots.
INTERRUPTS_OFF = (b"intoff", 13, (0x0,), None, b"intoff: faulting at 0x")
# An x87 division by zero with the exception unmasked: a fault (#MF) at the next waiting
# x87 instruction, not an interrupt line. Also only beside the pacer.
X87_FAULT = (b"x87fault", 16, (0x0,), None, b"x87fault: faulting at 0x")


def expect_fault(vm, name, vector, codes, cr2, announce):
    log, line = wait_line(vm, prefixed(name, announce), timeout=60)
    at = int(re.search(rb"0x([0-9A-F]+)\n", line).group(1), 16)
    wait_line(vm, ERROR + b"Process \"" + name + b"\" faulted: ", timeout=30)
    log, ended = wait_line(vm, INFO + b"Process \"" + name + b"\" exited with code ")
    assert ended == exit_line(name, 128 + vector), ended
    m = fault_line(name).search(log)
    assert m, log[log.index(ERROR + b"Process \"" + name):][:300]
    assert int(m.group(1)) == vector and int(m.group(2), 16) in codes, m.group(0)
    assert int(m.group(3), 16) == at, (m.group(0), hex(at))
    if cr2 is None:
        assert m.group(4) is None, m.group(0)
    else:
        assert m.group(4) is not None and int(m.group(4), 16) == (at if cr2 == "at" else cr2), m.group(0)
    # The log line comes first, then the exit line, and the program never runs again.
    assert log.index(m.group(0)) < log.index(exit_line(name, 128 + vector))
    assert name + b": still running" not in log
    return log


def fault_case(name, vector, codes, cr2, announce):
    def run(vm):
        expect_fault(vm, name, vector, codes, cr2, announce)
        # The other program goes on: two more of its lines after the fault.
        log = vm.serial
        last = int(re.findall(rb"pacer (\d+)\n", log)[-1]) if re.search(rb"pacer (\d+)\n", log) else 0
        log = wait(vm, prefixed(b"pacer", b"pacer %d\n" % (last + 2)), timeout=30)
        assert PANIC not in log
        vm.wait_quiet(0.5)
        assert name + b": still running" not in vm.serial

    run.__name__ = "user_fault_ends_only_its_process_" + name.decode()
    return case(image="ufault_" + name.decode(), firmware="bios", timeout=90)(run)


@case(image="ufault_all", firmware=("bios", "uefi"), timeout=120)
def every_user_fault_at_once_and_nothing_left_over(vm):
    for name, vector, codes, cr2, announce in USER_FAULTS:
        expect_fault(vm, name, vector, codes, cr2, announce)
    log = wait(vm, exit_line(b"walker", 0), timeout=60)
    assert prefixed(b"walker", b"walker 24\n") in log
    expect_nothing_left(vm)


@case(image="panic_quiet", firmware=("bios", "uefi"), timeout=60)
def ring0_fault_gives_a_whole_report_then_silence(vm):
    log, line = wait_line(vm, b"panic_quiet: faulting at 0x", timeout=40)
    rip = re.search(rb"0x([0-9A-F]+)\n", line).group(1)
    log, last = vm.wait_serial_line(b"    Current thread: 0x", timeout=15)
    vm.wait_quiet(2.0)
    after = vm.serial[vm.serial.index(line):]
    assert b"chatter" in log[:log.index(line)]  # the program was printing until then
    assert b"chatter" not in after and b"still running" not in after, after
    assert after.endswith(last), after[-300:]  # the report's last line is the last of all
    assert b"    2 (CS):    0x" + rip + b"\n" in after  # a page fault: line 2 holds the RIP


# ---- Descriptors --------------------------------------------------------------------------

@case(image="descloop", firmware=("bios", "uefi"), timeout=150)
def after_100000_descriptor_pairs_another_still_opens_one(vm):
    log, line = wait_line(vm, prefixed(b"descloop", b"descloop: 100000 pairs, "), timeout=130)
    assert b", 0 failed, " in line, re.findall(rb"descloop: pair [^\n]*", log)[:5] + [line]
    log = wait(vm, exit_line(b"descloop", 0))
    done = log.index(exit_line(b"descloop", 0))
    # The next round of the second program, after the first has gone.
    end = time.monotonic() + 20
    while True:
        log = wait(vm, b"descafter: round", timeout=20)
        later = re.search(rb"descafter: round \d+: GetDesc gave (-?\d+), RemDesc (-?\d+)\n", log[done:])
        if later:
            break
        assert time.monotonic() < end, "descafter printed nothing after descloop ended"
        time.sleep(0.2)
    assert int(later.group(1)) >= 3 and later.group(2) == b"0", later.group(0)
    assert PANIC not in log


# ---- Address spaces ---------------------------------------------------------------------

@case(image="stackiso", firmware=("bios", "uefi"), timeout=90)
def a_program_cannot_reach_another_programs_stack(vm):
    log, line = wait_line(vm, prefixed(b"stackprober", b"stackprober: own stack from 0x"))
    base = int(re.search(rb"0x([0-9A-F]+),", line).group(1), 16)
    log = wait(vm, INFO + b"Process \"stackkeeper\" exited", timeout=80)
    assert prefixed(b"stackkeeper", b"stackkeeper: pattern unchanged\n") in log, log[-600:]
    assert b"found the pattern" not in log
    m = fault_line(b"stackprober").search(log)
    assert m and m.group(1) == b"14", log[-1500:]
    cr2 = int(m.group(4), 16)
    assert base - 0x40000 <= cr2 < base, (m.group(0), hex(base))  # a read below its own stack
    assert exit_line(b"stackprober", 142) in log


@case(image="overflow", firmware="bios", timeout=90)
def a_thread_that_runs_past_its_stack_ends_its_process_and_says_so(vm):
    log = wait(vm, exit_line(b"overflow", 142), timeout=80)
    assert prefixed(b"overflow", b"overflow: recursing on an 8 KiB stack\n") in log, log[-800:]
    m = fault_line(b"overflow").search(log)
    assert m and m.group(1) == b"14", log[-1500:]
    # The line after the fault's names the overflow, then comes the exit line.
    tail = log[m.end():]
    assert re.match(re.escape(ERROR) + rb'Process "overflow": stack overflow in thread \d+ '
                    rb"\(the guard page below its stack\)\n", tail), tail[:300]
    count = log.count(prefixed(b"pacer", b"pacer "))
    log = wait(vm, prefixed(b"pacer", b"pacer %d\n" % (count + 1)), timeout=30)
    assert PANIC not in log


@case(image="bigcalls", firmware="bios", timeout=150)
def a_pacer_runs_beside_the_largest_ualloc_and_addThread(vm):
    log = wait(vm, prefixed(b"bigcalls", b"bigcalls: done, the thread "), timeout=140)
    assert prefixed(b"bigcalls", b"bigcalls: done, the thread runs\n") in log, log[-800:]
    for call in (b"ualloc", b"addThread"):
        m = re.search(re.escape(prefixed(b"bigcalls", b"bigcalls: " + call + b" of ")) + rb"(\d+) MiB returned\n", log)
        assert m, (call, log[-1500:])
        start = log.rfind(prefixed(b"bigcalls", b"bigcalls: %s of %s MiB starts\n" % (call, m.group(1))), 0, m.start())
        # Others ran while the call was under way: the pacer printed in between.
        during = log[start:m.start()].count(prefixed(b"quickpacer", b"quickpacer "))
        assert during >= 2, (call, m.group(1), during)
    assert re.search(re.escape(prefixed(b"bigcalls", b"bigcalls: ufree of ")) + rb"\d+ MiB gives 0\n", log)
    assert PANIC not in log


@case(image="zeroed", firmware="bios", timeout=120)
def new_blocks_stacks_and_image_tails_read_as_zero(vm):
    log = wait(vm, exit_line(b"zerocheck", 0), timeout=110)
    assert exit_line(b"dirtier", 0) in log
    assert re.search(rb"dirtier: 30 rounds of dirty blocks freed, 4 stacks filled\n", log), log[-800:]
    tail = re.search(rb"zerocheck: image tail of (\d+) bytes, (\d+) non-zero\n", log)
    assert tail and tail.group(2) == b"0", tail and tail.group(0)
    m = re.search(rb"zerocheck: (\d+) blocks and (\d+) stacks checked, (\d+) non-zero bytes\n", log)
    assert m and m.group(1) == b"240" and m.group(2) == b"6" and m.group(3) == b"0", \
        (m and m.group(0), re.findall(rb"zerocheck: new [^\n]*", log)[:6])


def pacer_gaps(vm, until, timeout, limit=None):
    """Waits for `until` on serial, timing the pacer's lines meanwhile; returns the log and
    the longest wait between two of them, in seconds (and fails once one passes `limit`)."""
    end = time.monotonic() + timeout
    seen, last, longest = 0, time.monotonic(), 0.0
    while True:
        log = vm.serial
        count = log.count(prefixed(b"pacer", b"pacer "))
        now = time.monotonic()
        if count != seen:
            seen, last = count, now
        longest = max(longest, now - last)
        if limit is not None and longest >= limit:
            raise nimbtest.BootTestError("the pacer was silent for %.1f s after %d lines" % (longest, seen))
        if until in log:
            return log, longest
        if PANIC in log:
            wait(vm, until, 1)  # reports the panic
        if now > end or vm.proc.poll() is not None:
            raise nimbtest.BootTestError("timed out waiting for %r (pacer lines: %d)" % (until, seen))
        time.sleep(0.05)


@case(image="bigblocks", firmware="bios", memory="1G", timeout=180)
def blocks_up_to_65536_pages_while_a_pacer_keeps_its_pace(vm):
    wait(vm, prefixed(b"pacer", b"pacer 1\n"), timeout=30)
    log, longest = pacer_gaps(vm, exit_line(b"bigblocks", 0), timeout=160, limit=5.0)
    for pages in (16 << k for k in range(13)):
        assert prefixed(b"bigblocks", b"bigblocks: %d pages ok\n" % pages) in log, (pages, log[-800:])
    # One line per 250 ticks: a gap of several seconds means the machine stalled.
    assert longest < 5.0, longest
    assert PANIC not in log


def big_request_case(memory):
    def run(vm):
        log, longest = pacer_gaps(vm, prefixed(b"bigask", b"bigask: still here\n"), timeout=200)
        block = re.search(rb"bigask: ualloc\(1500 MiB\) gives (0|a block that works)\n", log)
        stack = re.search(rb"bigask: addThread with a 1 GiB stack gives (-1|a thread that runs)\n", log)
        assert block and stack, log[-1500:]
        log = wait(vm, exit_line(b"bigask", 0))
        # The kernel goes on: the pacer keeps printing.
        count = log.count(prefixed(b"pacer", b"pacer "))
        log = wait(vm, prefixed(b"pacer", b"pacer %d\n" % (count + 2)), timeout=30)
        assert PANIC not in log

    run.__name__ = "large_ualloc_and_addThread_answer_on_a_%s_machine" % memory
    return case(image="bigask", firmware="bios", memory=memory, timeout=240)(run)


# ---- Isolation ----------------------------------------------------------------------------

def pacer_count(log):
    return log.count(prefixed(b"pacer", b"pacer "))


def pacer_goes_on(vm, lines=2):
    """The pacer prints `lines` more lines, each within its period's bounds."""
    wait(vm, prefixed(b"pacer", b"pacer 1\n"), timeout=30)
    log, _ = pacer_gaps(vm, prefixed(b"pacer", b"pacer %d\n" % (pacer_count(vm.serial) + lines)), timeout=30,
                        limit=5.0)
    assert PANIC not in log
    return log


def ends_beside_the_pacer(vm, faults):
    """Each fault (as in USER_FAULTS) ends its program alone, while the pacer never falls
    silent for 5 s (a reprogrammed timer or a masked interrupt line would do that)."""
    wait(vm, prefixed(b"pacer", b"pacer 1\n"), timeout=40)
    for name, vector, *_ in faults:
        pacer_gaps(vm, exit_line(name, 128 + vector), timeout=60, limit=5.0)
    for f in faults:
        expect_fault(vm, *f)
    pacer_goes_on(vm)


# The port programs: one fixture built per operation and port, in the order of
# tests/boot/isolation.mk, six to an image beside a pacer. Every one is a general
# protection fault at the port instruction; none may reach its port.
PORTS = [b"20", b"21", b"40", b"43", b"60", b"64", b"70", b"80", b"A1", b"CF8", b"CF9", b"3F8", b"FFFF"]
PORT_PROGRAMS = [op + port for port in PORTS for op in (b"in", b"out")] + [b"ins80", b"outs80"]
PORTS_PER_IMAGE = 6


def port_case(group):
    names = PORT_PROGRAMS[group * PORTS_PER_IMAGE:(group + 1) * PORTS_PER_IMAGE]

    def run(vm):
        ends_beside_the_pacer(vm, [(n, 13, (0x0,), None, n + b": faulting at 0x") for n in names])

    run.__name__ = "ring3_ports_%s_to_%s_end_only_their_programs" % (names[0].decode(), names[-1].decode())
    return case(image="ports%d" % (group + 1), firmware="bios", timeout=150)(run)


@case(image="ntflag", firmware=("bios", "uefi"), timeout=90)
def nested_task_flag_before_sleep_and_exit_stays_the_programs(vm):
    wait(vm, prefixed(b"pacer", b"pacer 1\n"), timeout=40)
    log, _ = pacer_gaps(vm, exit_line(b"ntflag", 7), timeout=60, limit=5.0)
    assert prefixed(b"ntflag", b"ntflag: NT kept over 6 of 6 calls and ticks\n") in log, log[-800:]
    assert ERROR + b"Process \"ntflag\" faulted" not in log
    pacer_goes_on(vm)


@case(image="x87mine", firmware=("bios", "uefi"), timeout=120)
def x87_registers_are_each_threads_own(vm):
    wait(vm, prefixed(b"pacer", b"pacer 1\n"), timeout=40)
    for seed in (b"1", b"2"):
        name = b"x87mine" + seed
        log, _ = pacer_gaps(vm, exit_line(name, 0), timeout=100, limit=5.0)
        line = name + b": clean at start yes, new thread clean yes, 0 of 120 rounds wrong\n"
        assert prefixed(name, line) in log, re.findall(rb"x87mine\d: [^\n]*", log)
    pacer_goes_on(vm)


@case(image="sysret_edge", firmware=("bios", "uefi"), timeout=90)
def a_return_address_past_the_lower_half_ends_only_its_program(vm):
    wait(vm, prefixed(b"pacer", b"pacer 1\n"), timeout=40)
    for name in (b"edgeufree", b"edgesleep"):
        log, _ = pacer_gaps(vm, exit_line(name, 141), timeout=60, limit=5.0)
        m = fault_line(name).search(log)
        assert m, log[-1500:]
        assert (m.group(1), m.group(2), m.group(3), m.group(4)) == (b"13", b"0", b"800000000000", None), m.group(0)
    pacer_goes_on(vm)


@case(image="cr2_storm", firmware="bios", timeout=150)
def every_page_fault_line_names_its_own_address(vm):
    wait(vm, prefixed(b"pacer", b"pacer 1\n"), timeout=40)
    pacer_gaps(vm, b"cr2_storm: 200 programs started\n", timeout=120, limit=5.0)
    log, _ = pacer_gaps(vm, exit_line(b"pf199", 142), timeout=30, limit=5.0)
    faults = re.findall(re.escape(ERROR) + rb'Process "pf(\d+)" faulted: vector (\d+), error code 0x4, '
                        rb"RIP 0x100A, CR2 0x([0-9A-F]+)\n", log)
    wrong = [f for f in faults if f[1] != b"14" or int(f[2], 16) != 0x7F0000000000 + int(f[0]) * 0x1010]
    assert len(faults) == 200 and not wrong, (len(faults), wrong[:5])
    assert all(exit_line(b"pf%d" % i, 142) in log for i in range(200))
    pacer_goes_on(vm)


# ---- The suites ---------------------------------------------------------------------------

if not SOAK:
    @case(image="fuzz", firmware="bios", timeout=240)
    def hostile_calls_answered_and_nothing_left_over(vm):
        run_fuzz(vm, 100000, timeout=200)

    for f in USER_FAULTS + [INTERRUPTS_OFF, X87_FAULT]:
        fault_case(*f)
    for group in range((len(PORT_PROGRAMS) + PORTS_PER_IMAGE - 1) // PORTS_PER_IMAGE):
        port_case(group)
    for mem in ("2G", "4G"):
        big_request_case(mem)
else:
    # make soak picks these out by their names.
    def boot(vm_case, firmware):
        """A fresh machine for another round of a suite."""
        workdir = tempfile.mkdtemp(prefix="nimb-soak-")
        machine = nimbtest.Machine(vm_case, firmware, workdir, time.monotonic() + vm_case.timeout)
        machine.start()
        return machine, workdir

    @case(image="soak_fuzz", firmware="bios", timeout=1500)
    def soak_hostile_calls_1000000(vm):
        run_fuzz(vm, 1000000, timeout=1400)

    @case(image="soak_alloc", firmware="bios", timeout=900)
    def soak_ualloc_ufree_2x100000_pairs(vm):
        log = wait(vm, b"soak_state: left over", timeout=850)
        lines = re.findall(rb"allocsoak: 100000 pairs, (\d+) failed\n", log)
        assert lines == [b"0", b"0"], re.findall(rb"allocsoak: pair [^\n]*", log)[:10]
        expect_nothing_left(vm)

    @case(image="soak_desc", firmware="bios", timeout=600)
    def soak_descriptor_2x100000_pairs(vm):
        log = wait(vm, b"soak_state: left over", timeout=550)
        lines = re.findall(rb"descloop: 100000 pairs, (\d+) failed", log)
        assert lines == [b"0", b"0"], re.findall(rb"descloop: [^\n]*", log)[:10]
        expect_nothing_left(vm)

    @case(image="soak_burst", firmware="bios", timeout=1500)
    def soak_thread_bursts_10000_threads(vm):
        """Seven processes start threads up to the limit and exit; boots again until 10^4
        threads have been started and ended."""
        total, rounds, machine, workdir = 0, 0, vm, None
        try:
            while total < 10000:
                rounds += 1
                log = wait(machine, b"soak_state: left over", timeout=300)
                counts = [(int(a), int(b)) for a, b in re.findall(rb"burst: (\d+) threads started, (\d+) ran\n", log)]
                assert len(counts) == 7 and all(a == b and a > 0 for a, b in counts), (rounds, counts)
                expect_nothing_left(machine)
                total += sum(a for a, _ in counts)
                if total < 10000:
                    assert rounds < 60, "only %d threads in %d boots" % (total, rounds)
                    if machine is not vm:
                        machine.stop()
                        shutil.rmtree(workdir, ignore_errors=True)
                    machine, workdir = boot(vm.case, vm.firmware)
        finally:
            if machine is not vm:
                machine.stop()
                shutil.rmtree(workdir, ignore_errors=True)

    @case(image="ufault_all", firmware="bios", timeout=600)
    def soak_user_faults_5_rounds(vm):
        machine, workdir = vm, None
        try:
            for round in range(5):
                for f in USER_FAULTS:
                    expect_fault(machine, *f)
                wait(machine, exit_line(b"walker", 0), timeout=60)
                expect_nothing_left(machine)
                if machine is not vm:
                    machine.stop()
                    shutil.rmtree(workdir, ignore_errors=True)
                machine, workdir = boot(vm.case, vm.firmware) if round < 4 else (vm, None)
        finally:
            if machine is not vm:
                machine.stop()
                shutil.rmtree(workdir, ignore_errors=True)
