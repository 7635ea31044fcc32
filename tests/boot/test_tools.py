"""The everyday tools around the kernel: the image maker's refusals, `make run` on a
terminal with the typing tool and Ctrl-A X, and gdb stopping in one chosen program under
`make debug`."""

import os
import re
import socket
import subprocess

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
    run = vm.spawn(MAKE + ["run", "HEADLESS=1", "MEM=1G", "QMP=" + vm.qmp_path, "SERIAL_LOG=" + vm.serial_path],
                   stdin=subprocess.PIPE, stdout=open(os.path.join(vm.workdir, "terminal.log"), "wb"),
                   stderr=subprocess.STDOUT)
    vm.wait_serial(ECHO_PROMPT, timeout=90)
    assert vm.command("query-memory-size-summary")["base-memory"] == 1 << 30
    vm.qmp.close()  # QMP serves one client at a time
    vm.qmp = None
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
    assert terminal.index(first) < terminal.index(b"Starting Nimb")
    assert log in terminal  # the serial line reached the terminal too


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
