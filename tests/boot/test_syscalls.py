"""System calls and initial programs: the shipped greeting, threads demo and interactive
echo, the conformance program, two programs sharing the image address, and hostile calls."""

import re

from nimbtest import case, screen_text

FAULT = b"Interrupt number:"


def prefixed(name, text):
    return b"\x1b[0;36m[" + name + b"]\x1b[0m: " + text


def exit_line(name, code):
    return b"\x1b[0;34m[Info]\x1b[0m: Process \"" + name + b"\" exited with code " + str(code).encode() + b"\n"


@case(image="default", firmware=("bios", "uefi"), timeout=90)
def greeting_renames_itself_and_exits(vm):
    log = vm.wait_serial(exit_line(b"shel", 3))
    assert b"Hello from a Nimb program!\n" in log
    assert prefixed(b"Initial process", b"Hello, serial line!\n") in log
    assert prefixed(b"shel", b"Now called shel, exiting with code 3\n") in log
    # The system keeps running: the threads demo goes on to its end.
    log = vm.wait_serial(exit_line(b"threads", 0))
    assert log.index(exit_line(b"shel", 3)) < log.index(b"threads: both done")
    assert log.count(b"shel") == 3 and FAULT not in log
    assert "Hello from a Nimb program!" in screen_text(vm.screendump())


@case(image="exit_state", firmware=("bios", "uefi"), timeout=90)
def exit_gives_back_descriptors_memory_and_threads(vm):
    line = exit_line(b"shel", 3)
    log = vm.wait_serial(b"exit_state: still running\n")
    assert prefixed(b"shel", b"leaver: holding descriptor 3") in log, log[-600:]
    assert line in log and log.count(line) == 1
    assert re.search(rb"exit_state: PID \d+ holds a descriptor, 2 threads and 8192 bytes", log), log[-600:]
    for what in (b"no descriptor", b"no thread queued", b"no allocation record", b"image unmapped",
                 b"block unmapped"):
        assert b"exit_state: " + what + b": ok\n" in log, what
    after = log[log.index(line):]
    assert b"leaver: tick" in log[:log.index(line)]
    assert b"leaver:" not in after, after  # the second thread never runs again
    assert vm.wait_exit(30) == 1  # KTest_Exit(0)
    assert FAULT not in vm.serial


@case(image="default", firmware=("bios", "uefi"), timeout=90)
def threads_demo_interleaves(vm):
    log = vm.wait_serial(exit_line(b"threads", 0))
    lines = re.findall(rb"threads: (main|worker) (\d)\n", log)
    assert sorted(lines) == sorted([(w, str(i).encode()) for w in (b"main", b"worker") for i in range(1, 6)])
    first_worker = lines.index((b"worker", b"1"))
    last_main = lines.index((b"main", b"5"))
    assert first_worker < last_main, lines  # the two threads took turns
    assert log.index(b"threads: worker 5") < log.index(b"threads: both done")


@case(image="default", firmware="bios", timeout=120)
def echo_shows_typed_keys(vm):
    prompt = "echo: type here; Enter ends a line, Backspace rubs out"
    vm.wait_serial(prompt.encode() + b"\n")
    vm.wait_quiet(0.5)
    for key in ("h", "i", "backspace", "ret", "o", "k"):
        vm.send_key(key)
        vm.wait_quiet(0.3)
    vm.wait_quiet(1.0)
    rows = [row.rstrip("?").rstrip() for row in screen_text(vm.screendump())]
    assert prompt in rows, rows
    at = rows.index(prompt)
    assert rows[at + 1:at + 3] == ["h", "ok"], rows[at:at + 3]


@case(image="conform", firmware=("bios", "uefi"), timeout=120)
def conformance_program_passes(vm):
    log = vm.wait_serial(exit_line(b"conform", 0), timeout=110)
    summary = re.search(rb"(\d+) passed, (\d+) failed\n", log)
    fails = re.findall(rb"FAIL - [^\n]*", log)
    assert summary and summary.group(2) == b"0", fails
    assert int(summary.group(1)) > 60, summary.group(0)
    assert prefixed(b"helper", b"helper: descriptor 3\n") in log
    # A refused rename keeps the name; an accepted one of 29 bytes is the name from then on.
    assert prefixed(b"Initial process", b"ok - put PROC_NAME of 30 bytes\n") in log
    assert prefixed(b"abcdefghijklmnopqrstuvwxyz012", b"ok - put PROC_NAME of 29 bytes\n") in log
    assert log.endswith(prefixed(b"conform", summary.group(0)) + exit_line(b"conform", 0)), log[-300:]
    vm.wait_quiet(1.0)
    assert vm.serial == log, vm.serial[len(log):]  # exit never returns: nothing follows
    assert FAULT not in log


@case(image="interleave", firmware=("bios", "uefi"), timeout=90)
def programs_sharing_the_image_address_interleave(vm):
    vm.wait_serial(exit_line(b"ping", 0))
    log = vm.wait_serial(exit_line(b"pong", 0))
    for me, other in ((b"ping", b"pong"), (b"pong", b"ping")):
        for i in range(1, 7):
            assert prefixed(me, b"%s %d\n" % (me, i)) in log, (me, i)
        # Each process runs its own image: never the other's text under its name.
        assert prefixed(me, other) not in log
    assert log.index(b"pong 1\n") < log.index(b"ping 6\n")
    assert log.index(b"ping 1\n") < log.index(b"pong 6\n")


@case(image="hostile", firmware=("bios", "uefi"), timeout=90)
def hostile_calls_fail_and_the_kernel_carries_on(vm):
    log = vm.wait_serial(exit_line(b"hostile", 0))
    fails = re.findall(rb"FAIL - [^\n]*", log)
    assert prefixed(b"hostile", b"hostile: 22 passed, 0 failed\n") in log, fails
    assert prefixed(b"hostile", b"still here\n") in log
    # Another program goes on running after the hostile one has gone.
    log = vm.wait_serial(exit_line(b"ping", 0))
    assert log.index(exit_line(b"hostile", 0)) < log.index(b"ping 6\n")
    assert FAULT not in log


@case(image="keysleep", firmware="bios", timeout=120)
def keys_do_not_end_the_wait_for_the_tick(vm):
    vm.wait_serial(prefixed(b"keysleep", b"keysleep: sleeping\n"))
    while b"sleeps refused" not in vm.serial:
        vm.send_key("a", hold_ms=5)
    log = vm.wait_serial(exit_line(b"keysleep", 0))
    assert prefixed(b"keysleep", b"keysleep: 0 of 4000 sleeps refused\n") in log, log[-300:]


@case(image="longput", firmware=("bios", "uefi"), timeout=90)
def a_long_put_lets_the_others_keep_their_pace(vm):
    # ticker prints every 250 ticks; longput writes 256 KiB to the terminal in one call.
    import time
    ticker = re.compile(rb"\x1b\[0;36m\[Initial process\]\x1b\[0m: ticker (\d+)\n")
    vm.wait_serial(prefixed(b"Initial process", b"longput: writing\n"), timeout=60)
    arrivals = {}
    done = prefixed(b"Initial process", b"longput: put returned 0\n")
    while done not in vm.serial:
        for m in ticker.finditer(vm.serial):
            arrivals.setdefault(int(m.group(1)), time.monotonic())
        assert vm.remaining() > 0, "the put never returned"
        time.sleep(0.02)
    times = [arrivals[n] for n in sorted(arrivals)]
    gaps = [b - a for a, b in zip(times, times[1:])]
    # Before the put was cut into slices, one call stopped everything for seconds.
    assert len(times) >= 2 and max(gaps) < 1.0, gaps
    log = vm.serial
    text = ticker.sub(b"", log[log.index(b"longput line 0000"):log.index(done)])
    lines = re.findall(rb"longput line (\d{4}) \.+\n", text)
    assert [int(n) for n in lines] == list(range(4096)), len(lines)
    # The screen shows the end of the text: the deferred scroll was settled.
    rows = [r for r in screen_text(vm.screendump()) if r.startswith("longput line")]
    assert rows and rows[-1].startswith("longput line 4095"), rows[-3:]
