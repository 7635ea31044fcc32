"""The everyday tools around the kernel: the image maker's refusals, `make run` on a
terminal with the typing tool and Ctrl-A X, and gdb stopping in one chosen program under
`make debug`."""

import glob
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

from nimbtest import BUILD, case, tool_env

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# BUILD as the main build names it, so that the image lists it writes stay the same.
MAKE = ["make", "--no-print-directory", "-s", "-C", ROOT, "BUILD=" + os.path.relpath(os.path.abspath(BUILD), ROOT)]
PROGRAM_LIMIT = 0x1000000  # IPROGS_MAX_IMAGE_SIZE
ECHO_PROMPT = b"echo: type here; Enter ends a line, Backspace rubs out\n"


def mkiso(vm, *modules):
    """Runs the image maker on the given modules; returns (status, its error output)."""
    out = os.path.join(vm.workdir, "out.iso")
    proc = subprocess.run(["sh", os.path.join(ROOT, "tools", "mkiso.sh"), out, os.path.join(BUILD, "loader.elf"),
                           os.path.join(BUILD, "kernel.elf"), ""] + list(modules),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=vm.remaining())
    assert not os.path.exists(out) or proc.returncode == 0
    return proc.returncode, proc.stderr.decode()


def write(vm, name, data):
    path = os.path.join(vm.workdir, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def driver(kind):
    """A module kit header of the given kind, exports right after it."""
    return b"NIMBMOD1" + kind.to_bytes(4, "little") + (0xC80000014).to_bytes(8, "little") + bytes(16)


def program(size):
    header = b"NIMBEXEC1\0" + (0x1012).to_bytes(8, "little")
    return header + bytes(size - len(header))


@case(image=None, timeout=60)
def image_maker_refuses_what_the_kernel_would_not_start(vm):
    screen = os.path.join(BUILD, "modules", "putscr.bin")
    refusals = [
        ([write(vm, "notes.txt", b"plain text, no header\n")],
         "notes.txt: neither a program header (NIMBEXEC1) nor a driver header (NIMBMOD1)"),
        ([write(vm, "almost.bin", b"NIMBEXEC1X" + bytes(16))],
         "almost.bin: neither a program header (NIMBEXEC1) nor a driver header (NIMBMOD1)"),
        ([screen, write(vm, "kind3.bin", driver(3))],
         "kind3.bin: unknown driver kind 3 (the kernel knows 0 screen, 1 interrupt controller, 2 USB)"),
        ([write(vm, "huge.bin", program(PROGRAM_LIMIT + 1))],
         "huge.bin: program image of %d bytes is larger than the %d bytes the kernel starts"
         % (PROGRAM_LIMIT + 1, PROGRAM_LIMIT)),
        ([screen] * 11, "out.iso: 11 boot modules, but the kernel takes at most 10"),
    ]
    for modules, message in refusals:
        status, err = mkiso(vm, *modules)
        assert status != 0 and message in err, (message, status, err)
    # What the kernel does start passes: a program of exactly the limit, every known kind,
    # ten modules. Programs without an interrupt-controller module pass with a warning,
    # since without a timer they never run.
    silent = "has programs but no interrupt-controller module; they will never run"
    hardint = os.path.join(BUILD, "modules", "hardint.bin")
    for modules, warning in (([write(vm, "limit.bin", program(PROGRAM_LIMIT))], True),
                             ([hardint, write(vm, "small.bin", program(64))], False),
                             ([write(vm, "kind2.bin", driver(2))], False), ([screen] * 10, False)):
        status, err = mkiso(vm, *modules)
        assert status == 0 and (silent in err) == warning, (modules, err)


@case(image=None, timeout=120)
def headless_run_types_and_quits(vm):
    plain = os.path.join(vm.workdir, "plain.txt")
    run = vm.spawn(MAKE + ["run", "HEADLESS=1", "MEM=1G", "QMP=" + vm.qmp_path, "SERIAL_LOG=" + vm.serial_path,
                           "PLAIN_LOG=" + plain],
                   stdin=subprocess.PIPE, stdout=open(os.path.join(vm.workdir, "terminal.log"), "wb"),
                   stderr=subprocess.STDOUT)
    vm.wait_serial(ECHO_PROMPT, timeout=90)
    assert vm.command("query-memory-size-summary")["base-memory"] == 1 << 30
    vm.qmp.close()  # QMP serves one client at a time
    vm.qmp = None
    shot = os.path.join(vm.workdir, "shot.png")
    subprocess.run(MAKE + ["screenshot", "QMP=" + vm.qmp_path, "SCREENSHOT=" + shot], check=True,
                   timeout=vm.remaining(), env=tool_env())
    with open(shot, "rb") as f:
        png = f.read()
    assert png.startswith(b"\x89PNG\r\n\x1a\n") and struct.unpack(">II", png[16:24]) == (1024, 768)
    subprocess.run(["python3", os.path.join(ROOT, "tools", "nimbtype.py"), "--qmp", vm.qmp_path, "Hi, you!", "ret"],
                   check=True, timeout=vm.remaining())
    log = vm.wait_serial(ECHO_PROMPT + b"Hi, you!\n")
    run.stdin.write(b"\x01x")  # Ctrl-A X
    run.stdin.flush()
    assert vm.wait_exit(timeout=10) == 0
    with open(os.path.join(vm.workdir, "terminal.log"), "rb") as f:
        terminal = f.read()
    first = terminal.split(b"\n", 1)[0]
    assert first.startswith(b"nimb: headless (HEADLESS=1). Ctrl-A X quits"), first
    assert b"tools/nimbtype.py" in first, first
    # The banner clears the terminal: the hint comes again right after it.
    banner = b"\x1b[2J\x1b[H### NIMB SERIAL OUTPUT ###\n"
    assert terminal.index(first) < terminal.index(banner + first + b"\n") < terminal.index(b"Starting Nimb")
    assert log in terminal.replace(banner + first + b"\n", banner, 1)  # the serial line reached the terminal too
    with open(plain, "rb") as f:
        text = f.read()
    assert text.startswith(b"### NIMB SERIAL OUTPUT ###\n[Info]: Starting Nimb\n"), text[:200]
    assert b"\x1b" not in text and ECHO_PROMPT + b"Hi, you!\n" in text


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@case(image=None, timeout=180)
def gdb_stops_in_the_chosen_program(vm):
    port = str(free_port())
    vm.spawn(MAKE + ["debug", "HEADLESS=1", "GDBPORT=" + port, "QMP=" + vm.qmp_path, "SERIAL_LOG=" + vm.serial_path],
             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    vm.command("query-status")  # QEMU is up, halted for gdb
    # Every program starts at the kit's _start, at the same address: hello (PID 1) passes
    # it first, and only echo's stops.
    gdb = subprocess.run(MAKE + ["gdb", "PROGRAM=echo", "GDBPORT=" + port,
                                 "GDBFLAGS=-batch -ex 'nbreak _start' -ex continue -ex 'print currThread->proc->pid'"
                                 " -ex continue -ex 'print currThread->proc->pid'"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=vm.remaining(), env=tool_env())
    out = gdb.stdout.decode(errors="replace")
    with open(os.path.join(ROOT, "programs", "echo", "echo.cpp")) as f:
        lines = f.read().split("\n")
    number = next(i + 1 for i, line in enumerate(lines) if line.startswith("int main("))
    stop = "Breakpoint 1, main () at programs/echo/echo.cpp:%d\n%d\t%s" % (number, number, lines[number - 1])
    assert "Breakpoint 2, 0x0000000000001012 in _start ()" in out and stop in out, out
    assert out.index("Breakpoint 2, 0x0000000000001012 in _start ()") < out.index(stop), out
    assert re.findall(r"^\$\d+ = (\d+)$", out, re.M) == ["2", "2"], out  # echo is the second program


@case(image=None, timeout=60)
def image_lists_change_only_with_their_contents(vm):
    """Each image depends on build/iso/NAME.list, rewritten while the makefiles are read
    only when its kernel, switches or modules change: so a changed SHIPPED_PROGRAMS
    rebuilds the default image, and an unchanged one rebuilds nothing."""
    build = os.path.relpath(os.path.join(vm.workdir, "build"), ROOT)
    lists = os.path.join(vm.workdir, "build", "iso")

    def read_makefiles(*settings):
        subprocess.run(["make", "-s", "-C", ROOT, "BUILD=" + build, "--eval", "nimb-noop: ;", "nimb-noop"]
                       + list(settings), check=True, timeout=vm.remaining(), env=tool_env())
        stamps = {}
        for name in ("default", "conform"):
            path = os.path.join(lists, name + ".list")
            with open(path) as f:
                stamps[name] = (os.stat(path).st_mtime_ns, f.read())
        return stamps

    first = read_makefiles()
    assert " %s/programs/echo.bin " % build in first["default"][1], first["default"][1]
    vm.wait_quiet(0.05)  # a later write would carry a later time
    assert read_makefiles() == first
    changed = read_makefiles("SHIPPED_PROGRAMS=hello")
    assert changed["default"][0] != first["default"][0] and "echo.bin" not in changed["default"][1]
    assert changed["conform"] == first["conform"]


# -- the test runner and the misses that say what missed ----------------------------------
FIXTURES = "tests/boot/fixtures/*.py"  # small cases for a test run of a test's own


def nested_env(vm):
    """A test run of the fixture cases whose machines' work directories lie in a short
    directory of this case's (QMP socket paths have at most 107 bytes), vm.nested."""
    if not hasattr(vm, "nested"):
        vm.nested = tempfile.mkdtemp(prefix="nimb-n", dir="/tmp")
    return dict(tool_env(), NIMB_BOOT_CASES=FIXTURES, TMPDIR=vm.nested,
                NIMB_FIXTURE_LOG=os.path.join(vm.workdir, "fixture.log"))


def machines_of(vm):
    """The QEMU processes whose command line names the case's nested directory."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if pid.isdigit() and cmdline.startswith(b"qemu-system") and vm.nested.encode() + b"/" in cmdline:
            found.append(int(pid))
    return found


def nested_run(vm, *args):
    """Starts `make test` over the fixture cases, its output in run.log."""
    return vm.spawn(MAKE + ["test"] + list(args), env=nested_env(vm),
                    stdout=open(os.path.join(vm.workdir, "run.log"), "wb"), stderr=subprocess.STDOUT)


def finished(proc, vm, seconds):
    """Waits for proc to end within seconds; its output file's text."""
    proc.wait(timeout=min(seconds, vm.remaining()))
    with open(os.path.join(vm.workdir, "run.log"), "rb") as f:
        return f.read().decode(errors="replace")


@case(image=None, timeout=90)
def ctrl_c_stops_a_test_run_and_every_machine(vm):
    # Ctrl-C reaches the whole process group; a SIGINT may also reach only make.
    for whole_group in (True, False):
        run = nested_run(vm, "FILTER=runner_stays_up", "QEMU_JOBS=2")
        while len(machines_of(vm)) < 2:
            assert run.poll() is None and vm.remaining() > 10, finished(run, vm, 1)
            vm.wait_quiet(0.1)
        vm.wait_quiet(0.5)
        if whole_group:
            os.killpg(run.pid, signal.SIGINT)
        else:
            os.kill(run.pid, signal.SIGINT)
        out = finished(run, vm, 5)
        assert run.returncode != 0 and machines_of(vm) == [], (whole_group, out)
        assert re.search(r"stopped after \d+ s: 0 passed, 0 failed, 2 stopped while running "
                         r"\(runner_stays_up\[bios\], runner_stays_up\[uefi\]\)", out), out
        assert "Traceback" not in out, out
    shutil.rmtree(vm.nested)


@case(image=None, timeout=90)
def one_machine_at_a_time_and_what_failing_cases_keep(vm):
    out = finished(nested_run(vm, "FILTER=runner_(boots|fails|waits)", "QEMU_JOBS=1"), vm, 80)
    shutil.rmtree(vm.nested)
    assert "3 passed, 2 failed" in out, out
    # QEMU_JOBS=1: the booting cases ran one after the other.
    with open(os.path.join(vm.workdir, "fixture.log")) as f:
        spans = sorted(tuple(float(v) for v in line.split()[1:]) for line in f)
    assert len(spans) == 3 and all(a[1] <= b[0] for a, b in zip(spans, spans[1:])), spans
    # A wait that can no longer succeed ends at once, and says why.
    assert re.search(r"FAIL runner_waits_after_a_panic\[bios\]: BootTestError: the kernel panicked", out), out
    # A failing case keeps its logs and its last screen, and says where.
    kept = re.search(r"FAIL runner_fails_on_screen\[bios\].*?\n  kept: (\S+)/ \(qemu.log, serial.log, screen.png\)",
                     out, re.S)
    assert kept, out
    where = os.path.join(ROOT, kept.group(1))
    with open(os.path.join(where, "screen.png"), "rb") as f:
        png = f.read()
    assert png.startswith(b"\x89PNG\r\n\x1a\n") and struct.unpack(">II", png[16:24]) == (1024, 768)
    with open(os.path.join(where, "serial.log"), "rb") as f:
        assert b"echo: type here" in f.read()


@case(image=None, timeout=60)
def misses_say_what_missed(vm):
    """Filters that match nothing, a pattern that is none, and `make gdb` with a name the
    image lacks or no stub to attach to: each fails at once with one line that says so."""
    port = str(free_port())
    misses = [
        (["test", "FILTER=nosuchcase"], "FILTER=nosuchcase matches no boot case or host test"),
        (["test", "FILTER=(", "FIRMWARE=bios"], "FILTER=( is not a regular expression: missing ), unterminated"),
        (["gdb", "PROGRAM=shout", "GDBPORT=" + port], "gdb: image default has no program shout (its programs: "
                                                      "echo, hello, threads). No image carries shout"),
        (["gdb", "PROGRAM=conform", "GDBPORT=" + port], "pick one with IMAGE=, as in `make debug IMAGE=conform"),
        (["gdb", "MODULE=rtcmark", "GDBPORT=" + port], "gdb: image default has no module rtcmark"),
        (["gdb", "PROGRAM=echo", "GDBPORT=" + port], "gdb: no gdb stub answers on port %s: start "
                                                     "`make debug GDBPORT=%s` in another terminal first" % (port, port)),
    ]
    for args, message in misses:
        began = time.monotonic()
        proc = subprocess.run(MAKE + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=vm.remaining(),
                              env=tool_env())
        took = time.monotonic() - began
        out = proc.stdout.decode(errors="replace")
        assert proc.returncode != 0 and message in out and "Traceback" not in out, (args, out)
        assert args[0] != "gdb" or took < 2, (args, took)


@case(image=None, timeout=60)
def a_host_test_that_hangs_fails_its_suite(vm):
    host = os.path.join(vm.workdir, "build", "host")
    os.makedirs(host)
    for name, body in (("hangs", "sleep 30"), ("passes", "echo '[  PASSED  ] 1 test.'")):
        with open(os.path.join(host, name), "w") as f:
            f.write("#!/bin/sh\n%s\n" % body)
        os.chmod(os.path.join(host, name), 0o755)
    began = time.monotonic()
    proc = subprocess.run(["python3", os.path.join(ROOT, "tools", "runtests.py"), "--build", os.path.dirname(host),
                           "--only-host", "--no-build", "--host-timeout", "1", "--host", "hangs", "passes"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=vm.remaining(), cwd=vm.workdir)
    out = proc.stdout.decode()
    assert proc.returncode != 0 and time.monotonic() - began < 10, out
    assert re.search(r"host hangs +0 passed, 1 failed, timed out", out), out
    assert "host hangs: did not finish within its time limit of 1 s" in out and "1 passed, 1 failed" in out, out


@case(image=None, timeout=60)
def a_module_without_its_header_fails_its_link(vm):
    flags = subprocess.run(MAKE + ["--eval", "nimb-flags: ; @echo $(MODULE_CXXFLAGS)@$(MODULE_LDFLAGS) "
                                   "$(MODULE_KIT_OBJS)", "nimb-flags"],
                           stdout=subprocess.PIPE, check=True, timeout=vm.remaining(), env=tool_env()).stdout.decode()
    cxxflags, ldflags = flags.strip().split("@")
    source = ('#include "nimbmod.h"\nstatic void Init(uint64_t, uint64_t, uint64_t) {}\n'
              "static const PutScrExports Exports = {Init, nullptr};\n")
    for named, ok in (("NIMB_MODULE(PUTSCR_ID, Exports);\n", True), ("const void* Keep = &Exports;\n", False)):
        path = write(vm, "mod.cpp", (source + named).encode())
        subprocess.run(["g++"] + shlex.split(cxxflags) + ["-c", path, "-o", path + ".o"], cwd=ROOT, check=True,
                       timeout=vm.remaining())
        link = subprocess.run(["ld"] + shlex.split(ldflags) + [path + ".o", "-o", path + ".elf"], cwd=ROOT,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=vm.remaining())
        out = link.stdout.decode()
        assert (link.returncode == 0) == ok, out
        assert ok or "no NIMB_MODULE(kind, exports) in this module" in out, out


@case(image=None, timeout=30)
def tools_take_help_and_write_nothing(vm):
    tools = sorted(glob.glob(os.path.join(ROOT, "tools", "*.py")) + glob.glob(os.path.join(ROOT, "tools", "*.sh")))
    before = set(os.listdir(ROOT))
    for tool in tools:
        if tool.endswith("help.sh"):
            continue
        proc = subprocess.run(["python3" if tool.endswith(".py") else "sh", tool, "--help"], cwd=vm.workdir,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=vm.remaining())
        out = proc.stdout.decode()
        assert proc.returncode == 0 and out.strip(), (tool, out)
        assert os.listdir(vm.workdir) == ["serial.log"], (tool, os.listdir(vm.workdir))
    assert set(os.listdir(ROOT)) == before


@case(image=None, timeout=60)
def the_peer_image_is_never_left_empty(vm):
    """Without cpio the Linux peer's image fails loudly, every time, and leaves no file
    that a later make would take as up to date."""
    build = os.path.relpath(os.path.join(vm.workdir, "build"), ROOT)
    target = os.path.join(build, "bench", "peer.cpio")  # as the makefile names it
    image = os.path.join(ROOT, target)
    for _ in range(2):
        proc = subprocess.run(["make", "-s", "-C", ROOT, "BUILD=" + build, "CPIO=nosuchcpio", target],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=vm.remaining(), env=tool_env())
        out = proc.stdout.decode()
        assert proc.returncode != 0 and "bench-peer: nosuchcpio is missing" in out, out
        assert not os.path.exists(image) and not os.path.exists(image + ".part")


@case(image=None, timeout=60)
def the_layout_check_names_a_file_laid_out_otherwise(vm):
    """In a copy of the check and its style, one file laid out as .clang-format says and
    one that is not: the check fails and names only the second, `format.sh` mends it."""
    tree = os.path.join(vm.workdir, "tree")
    os.makedirs(os.path.join(tree, "tools"))
    for name in (".clang-format", "tools/format.sh", "tools/help.sh"):
        shutil.copy(os.path.join(ROOT, name), os.path.join(tree, name))
    with open(os.path.join(tree, "good.cpp"), "w") as f:
        f.write("int Good(int a) {\n    return a + 1;\n}\n")
    with open(os.path.join(tree, "bad.cpp"), "w") as f:
        f.write("int  Bad( int a ){ return a+1; }\n")
    subprocess.run(["git", "init", "-q"], cwd=tree, check=True, timeout=vm.remaining())
    subprocess.run(["git", "add", "."], cwd=tree, check=True, timeout=vm.remaining())

    def check():
        proc = subprocess.run(["sh", "tools/format.sh", "--check"], cwd=tree, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=vm.remaining())
        return proc.returncode, proc.stdout.decode()

    status, out = check()
    assert status == 1 and "    bad.cpp" in out and "good.cpp" not in out, out
    subprocess.run(["sh", "tools/format.sh"], cwd=tree, check=True, timeout=vm.remaining())
    status, out = check()
    assert status == 0, out
