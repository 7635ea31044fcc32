"""Scheduling: the first kernel thread, the rotation of kernel threads and the wake-up
tick, the blinking cursor, keys typed on the PS/2 keyboard, and programs that keep their
sleeps and turns beside two programs at the thread limit."""

import re
import statistics
import time

from nimbtest import case

BACKGROUND = 0x24100A
AMBER = 0xB08A00
ENTRY = b"\x1b[0;34m[Info]\x1b[0m: Reached KInit_ThreadEntry()\n"


@case(image="default", firmware=("bios", "uefi"))
def thread_entry_after_modules(vm):
    log = vm.wait_serial(ENTRY)
    assert log.index(b"[Success]\x1b[0m: Modules initialized\n") < log.index(ENTRY)
    assert log.count(b"Reached KInit_ThreadEntry()") == 1


def runner_passes(vm, line):
    """A kernel test runner's verdict: its line on the serial line, and KTest_Exit(0)."""
    status = vm.wait_exit(timeout=110)
    assert line in vm.serial, vm.serial[-600:]
    assert status == 1, status  # KTest_Exit(0)


@case(image="sched_rotation", firmware=("bios", "uefi"), timeout=120)
def kernel_threads_rotate_and_sleeper_wakes_on_time(vm):
    runner_passes(vm, b"rotation ok")


IBEAM_ROWS = (0x66, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x66)  # glyph 255
BEAM = [[AMBER if row & (0x80 >> k) else BACKGROUND for k in range(8)] for row in IBEAM_ROWS]


@case(image="sched_user", firmware=("bios", "uefi"), timeout=120)
def user_threads_keep_their_contexts_apart(vm):
    runner_passes(vm, b"sched_user: contexts kept apart")


@case(image="sched_refused", firmware=("bios", "uefi"), timeout=120)
def a_refused_sleep_returns_minus_1_through_the_hand_over(vm):
    runner_passes(vm, b"sched_refused: sleep returned -1, spinning after it")


def cursor_states(screen):
    """The cells that hold the amber I-beam."""
    beam = BEAM
    cols, rows = screen.width // 8, screen.height // 8
    return [(c, r) for r in range(rows) for c in range(cols // 4) if screen.cell(c, r) == beam]


@case(image="default", firmware=("bios", "uefi"), timeout=90)
def cursor_blinks_while_idle(vm):
    vm.wait_serial(ENTRY)
    vm.wait_serial_quiet(1.5)  # the initial programs have had their say
    blank = [[BACKGROUND] * 8 for _ in range(8)]
    beam_at, phases = None, []  # the cell's states in turn, each change recorded once
    for _ in range(80):
        screen = vm.screendump()
        cells = cursor_states(screen)
        state = None
        if cells:
            assert len(cells) == 1, cells
            assert beam_at in (None, cells[0]), (beam_at, cells)
            beam_at, state = cells[0], "beam"
        elif beam_at is not None and screen.cell(*beam_at) == blank:
            state = "blank"  # (a shot taken halfway through drawing the glyph counts as neither)
        if state is not None and (not phases or phases[-1] != state):
            phases.append(state)
        if len(phases) >= 4:
            break
        vm.wait_quiet(0.1)
    # I-beam, blank, I-beam, blank: it blinks, rather than showing once or vanishing.
    assert len(phases) >= 4, (beam_at, phases)
    # The cursor sits at the start of the line below the last log line.
    assert beam_at[0] == 0


KEYS = [
    # (keys pressed together, expected character or None for no new key)
    (("a",), 0x61),
    (("shift", "a"), 0x41),
    (("shift_r", "3"), 0x9C),      # the console font's pound sign
    (("shift", "2"), 0x22),        # UK layout: the double quote
    (("ret",), 0x0A),
    (("backspace",), 0x08),
    (("f1",), None),               # beyond the tables: nothing
    (("ctrl",), 0x20),
    (("caps_lock",), None),
    (("2",), 0x22),                # Caps Lock shifts every key
    (("shift", "q"), 0x51),        # Shift does not undo it
    (("caps_lock",), None),
    (("apostrophe",), 0x27),
    (("kp_enter",), 0x0A),         # after the 0xE0 prefix, an ordinary code
]


@case(image="sched_tick", firmware=("bios", "uefi"), timeout=120)
def keys_reach_the_last_key_record(vm):
    vm.wait_serial(ENTRY)
    gen = 0
    for keys, expected in KEYS:
        vm.send_key(*keys)
        if expected is None:
            vm.wait_quiet(0.5)
            continue
        gen = (gen + 1) % 256
        line = b"key: c=0x%X gen=%d\n" % (expected, gen)
        vm.wait_serial(line, timeout=15)
    vm.wait_quiet(0.5)
    presses = re.findall(rb"key: c=0x([0-9A-F]+) gen=(\d+)\n", vm.serial)
    assert len(presses) == gen, presses  # releases, modifiers and F1 counted nothing


IDLE_KEYS = [(("a",), 0x61), (("shift", "3"), 0x9C), (("ret",), 0x0A), (("z",), 0x7A)] * 3
IDLE_LINE = re.compile(rb"idlekey: c=0x([0-9A-F]+) gen=(\d+); key interrupts (\d+), (\d+) on the handler stack; "
                       rb"deepest use (\d+) of (\d+)\n")


@case(image="sched_idlekey", firmware=("bios", "uefi"), timeout=120)
def keys_during_the_idle_halt_keep_its_frame(vm):
    vm.wait_serial(b"idlekey: ready\n")
    for gen, (keys, expected) in enumerate(IDLE_KEYS, 1):
        vm.send_key(*keys)
        vm.wait_serial(b"idlekey: c=0x%X gen=%d;" % (expected, gen), timeout=15)
    log, _ = vm.wait_serial_line(b"idlekey: c=0x7A gen=%d;" % len(IDLE_KEYS))
    interrupts, on_handler, deepest, size = map(int, IDLE_LINE.findall(log)[-1][2:])
    # The machine idles but for one tick in fifty, so keys come in over the idle halt (how
    # many depends on the emulator's timing), and it went on halting afterwards: a broken
    # frame would have ended in a fault.
    assert interrupts >= 2 * len(IDLE_KEYS) and on_handler >= 3, (interrupts, on_handler)
    assert b"CPU Fault" not in log and b"PANIC" not in log.upper()
    # Start-up, ticks and keys all fit the handler stack with room to spare.
    assert 0 < deepest <= size - 4096, (deepest, size)


PROGRAM = b"\x1b[0;36m[%s]\x1b[0m: %s"  # a program's line on the serial line: its name, its text


def line_times(vm, patterns, until, timeout):
    """Waits for `until` on serial; returns, for each named pattern, the times at which its
    occurrences showed (polled every 50 ms)."""
    times = {name: [] for name in patterns}
    end = time.monotonic() + timeout
    while True:
        log, now = vm.serial, time.monotonic()
        for name, pattern in patterns.items():
            times[name] += [now] * (log.count(pattern) - len(times[name]))
        if until in log:
            return log, times
        assert b"Kernel panic" not in log, log[-1500:]
        assert now < end and vm.proc.poll() is None, (until, log[-900:])
        time.sleep(0.05)


def crowd_case(image, crowd, pacer_period):
    """Two programs at the thread limit (addThread refused their 1024th thread), busy or
    asleep: another program's two sleeps of 2000 ticks are not refused and end on time,
    which beside 2049 busy threads means within one turn of each (about 2 s) after their
    ticks, and a pacer (one line per sleep(250)) keeps about its share of the processor."""
    def run(vm):
        patterns = {"sleep": PROGRAM % (b"ontime", b"ontime: sleeping 2000 ticks\n"),
                    "woke": PROGRAM % (b"ontime", b"ontime: woke, result "),
                    "pacer": PROGRAM % (b"pacer", b"pacer ")}
        log, times = line_times(vm, patterns, b'Process "ontime" exited with code 0\n', timeout=100)
        assert log.count(PROGRAM % (crowd, crowd + b": 1023 threads started\n")) == 2, log[-1500:]
        assert re.findall(rb"ontime: woke, result (-?\d+)\n", log) == [b"0", b"0"], log[-900:]
        naps = [end - start for start, end in zip(times["sleep"], times["woke"])]
        assert len(naps) == 2 and all(1.0 <= nap <= 6.5 for nap in naps), naps
        pacer = [t for t in times["pacer"] if t >= times["sleep"][0]]
        gaps = [b - a for a, b in zip(pacer, pacer[1:])]
        assert len(gaps) >= 2 and statistics.median(gaps) <= pacer_period, gaps

    run.__name__ = "sleeps_and_turns_kept_beside_two_%s_programs_at_the_thread_limit" % image.split("_")[1]
    return case(image=image, firmware="bios", timeout=150)(run)


# Busy: 2049 threads share the processor, so the pacer's 250 ticks take a rotation more.
busy_crowds = crowd_case("crowd_busy", b"crowd", pacer_period=3.2)
sleeping_crowds = crowd_case("crowd_asleep", b"sleepcrowd", pacer_period=1.0)


YIELDER_LINE = re.compile(rb"\]\x1b\[0m: yielder(\d) (\d+)\n")


@case(image="yielding", firmware=("bios", "uefi"), timeout=90)
def sleep_0_hands_the_processor_to_the_other_program(vm):
    vm.wait_serial(b"yielder1 100\n", timeout=80)
    log = vm.wait_serial(b"yielder2 100\n", timeout=10)
    turns = [who for who, _ in YIELDER_LINE.findall(log)]
    assert turns.count(b"1") == 100 and turns.count(b"2") == 100, turns
    # While both run, every sleep(0) lets the other print next. A tick that falls between
    # a line and its sleep(0) costs the program that turn, so the other may print twice in
    # a row, but never more; without the hand-over each prints a run of lines per tick.
    both = turns[max(turns.index(b"1"), turns.index(b"2")):]
    both = both[:min(len(both) - both[::-1].index(w) for w in (b"1", b"2"))]
    runs = [len(run) for run in re.findall(rb"1+|2+", b"".join(both))]
    assert len(both) >= 150 and max(runs) <= 2, runs
