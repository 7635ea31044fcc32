"""Boot-test harness: boots a Nimb ISO in QEMU (q35, TCG) and lets a test read the serial
line, take screenshots over QMP and type keys. Every machine has a time limit and is
killed when its test ends. A case with image=None boots nothing: it tests a build tool
in its own work directory (vm.workdir), under the same time limit."""

import json
import re
import os
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import traceback

CASES = []
BUILD = os.environ.get("NIMB_BUILD", "build")
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"


class BootTestError(AssertionError):
    pass


class Case:
    def __init__(self, func, image, firmware, memory, timeout, qemu_args, serial):
        self.func = func
        self.name = func.__name__
        self.image = image
        self.firmware = firmware
        self.memory = memory
        self.timeout = timeout
        self.qemu_args = list(qemu_args)
        self.serial = serial


def case(image="default", firmware=("bios", "uefi"), memory="512M", timeout=60, qemu_args=(), serial=True):
    """Registers a boot test; it runs once per firmware, each time in a fresh machine."""
    if image is None:
        firmware = ("tool",)
    if isinstance(firmware, str):
        firmware = (firmware,)

    def register(func):
        for fw in firmware:
            CASES.append((Case(func, image, fw, memory, timeout, qemu_args, serial), fw))
        return func

    return register


class Screen:
    """A screenshot: 0xRRGGBB pixels from QEMU's PPM screendump."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        fields, pos = [], 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos)
                continue
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[pos:end])
            pos = end
        if fields[0] != b"P6" or fields[3] != b"255":
            raise BootTestError("unexpected screendump format %r" % fields)
        self.width, self.height = int(fields[1]), int(fields[2])
        self.data = data[pos + 1:]

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        r, g, b = self.data[i:i + 3]
        return (r << 16) | (g << 8) | b

    def cell(self, col, row):
        """The 8x8 pixels of a text cell, row by row."""
        return [[self.pixel(col * 8 + k, row * 8 + r) for k in range(8)] for r in range(8)]


class Machine:
    def __init__(self, case, firmware, workdir, deadline):
        self.case = case
        self.firmware = firmware
        self.workdir = workdir
        self.deadline = deadline
        self.serial_path = os.path.join(workdir, "serial.log")
        self.qmp_path = os.path.join(workdir, "qmp.sock")
        self.proc = None
        self.spawned = []
        self.qmp = None
        self.qmp_buf = b""
        self.shots = 0

    # -- life cycle -------------------------------------------------------------------
    def start(self):
        if self.case.image is None:
            open(self.serial_path, "wb").close()
            return
        iso = os.path.join(BUILD, "iso", self.case.image + ".iso")
        if not os.path.exists(iso):
            raise BootTestError("boot image %s is missing" % iso)
        args = ["qemu-system-x86_64", "-machine", "q35", "-accel", "tcg", "-m", self.case.memory,
                "-no-reboot", "-display", "none", "-cdrom", iso,
                "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
                "-qmp", "unix:%s,server=on,wait=off" % self.qmp_path]
        if self.case.serial:
            args += ["-serial", "file:" + self.serial_path]
        else:
            args += ["-serial", "none"]
            open(self.serial_path, "wb").close()
        if self.firmware == "uefi":
            vars_copy = os.path.join(self.workdir, "vars.fd")
            shutil.copy(OVMF_VARS, vars_copy)
            args += ["-drive", "if=pflash,format=raw,readonly=on,file=" + OVMF_CODE,
                     "-drive", "if=pflash,format=raw,file=" + vars_copy]
        args += self.case.qemu_args
        args += shlex.split(os.environ.get("NIMB_QEMUFLAGS", ""))
        self.log_path = os.path.join(self.workdir, "qemu.log")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=open(self.log_path, "wb"),
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def stop(self):
        if self.qmp is not None:
            self.qmp.close()
        for proc in [self.proc] + self.spawned:
            if proc is not None and proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()

    def spawn(self, args, **kwargs):
        """Starts a tool (such as `make run`) in a session of its own, killed with the case.
        The first one spawned by a case that boots nothing counts as its machine: QMP at
        vm.qmp_path and the serial log at vm.serial_path are then the ones it opens."""
        proc = subprocess.Popen(args, start_new_session=True, env=tool_env(), **kwargs)
        self.spawned.append(proc)
        if self.proc is None:
            self.proc = proc
        return proc

    def remaining(self, timeout=None):
        left = self.deadline - time.monotonic()
        if timeout is not None:
            left = min(left, timeout)
        return left

    # -- serial line ------------------------------------------------------------------
    @property
    def serial(self):
        try:
            with open(self.serial_path, "rb") as f:
                return f.read()
        except FileNotFoundError:  # QEMU has not created it yet
            return b""

    def wait_serial(self, text, timeout=None):
        """Waits until the serial log holds `text`; returns the whole log so far."""
        if isinstance(text, str):
            text = text.encode()
        end = time.monotonic() + self.remaining(timeout)
        while True:
            log = self.serial
            if text in log:
                return log
            if time.monotonic() >= end:
                raise BootTestError("timed out waiting for %r on serial" % text)
            if self.proc.poll() is not None:
                log = self.serial
                if text in log:
                    return log
                raise BootTestError("QEMU ended (status %s) before %r appeared on serial"
                                    % (self.proc.returncode, text))
            time.sleep(0.05)

    def wait_serial_line(self, start, timeout=None):
        """Waits for a whole line that begins with `start`; returns (log, that line)."""
        if isinstance(start, str):
            start = start.encode()
        end = time.monotonic() + self.remaining(timeout)
        log = self.wait_serial(start, timeout)
        while True:
            at = log.index(start)
            newline = log.find(b"\n", at)
            if newline >= 0:
                return log, log[at:newline + 1]
            if time.monotonic() >= end:
                raise BootTestError("line %r never ended" % start)
            time.sleep(0.05)
            log = self.serial

    def wait_serial_quiet(self, seconds, timeout=None):
        """Waits until nothing new has reached the serial line for `seconds`."""
        end = time.monotonic() + self.remaining(timeout)
        size, since = len(self.serial), time.monotonic()
        while time.monotonic() < end:
            time.sleep(0.1)
            now = len(self.serial)
            if now != size:
                size, since = now, time.monotonic()
            elif time.monotonic() - since >= seconds:
                return self.serial
        raise BootTestError("the serial line never went quiet")

    def wait_quiet(self, seconds):
        """Sleeps, within the test's time limit."""
        time.sleep(max(0, min(seconds, self.remaining())))

    def wait_exit(self, timeout=None):
        """Waits for QEMU to end; returns its exit status."""
        try:
            return self.proc.wait(max(0.1, self.remaining(timeout)))
        except subprocess.TimeoutExpired:
            raise BootTestError("QEMU did not exit in time")

    # -- QMP ----------------------------------------------------------------------------
    def _qmp_connect(self):
        end = time.monotonic() + 10
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.qmp_path)
                break
            except OSError:
                s.close()
                if time.monotonic() > end or self.proc.poll() is not None:
                    raise BootTestError("cannot reach QMP")
                time.sleep(0.05)
        s.settimeout(10)
        self.qmp = s
        self._qmp_read()  # greeting
        self.command("qmp_capabilities")

    def _qmp_read(self):
        while True:
            while b"\n" not in self.qmp_buf:
                chunk = self.qmp.recv(65536)
                if not chunk:
                    raise BootTestError("QMP connection closed")
                self.qmp_buf += chunk
            line, self.qmp_buf = self.qmp_buf.split(b"\n", 1)
            msg = json.loads(line)
            if "event" not in msg:
                return msg

    def command(self, name, **arguments):
        if self.qmp is None and name != "qmp_capabilities":
            self._qmp_connect()
        msg = {"execute": name}
        if arguments:
            msg["arguments"] = arguments
        self.qmp.sendall(json.dumps(msg).encode() + b"\n")
        reply = self._qmp_read()
        if "error" in reply:
            raise BootTestError("QMP %s failed: %s" % (name, reply["error"]))
        return reply.get("return")

    def registers(self):
        """The processor's registers, from the monitor's "info registers"."""
        text = self.command("human-monitor-command", **{"command-line": "info registers"})
        regs = {}
        for name, value in re.findall(r"\b([A-Z0-9]+)=([0-9a-fA-F]+)\b", text):
            regs.setdefault(name, int(value, 16))
        return regs

    def wait_kernel_halted(self, timeout=None):
        """Waits until the processor sits halted in the kernel's top-2-GiB image."""
        end = time.monotonic() + self.remaining(timeout)
        while time.monotonic() < end:
            regs = self.registers()
            if regs.get("RIP", 0) >= 0xFFFFFFFF80000000 and regs.get("HLT") == 1:
                return regs
            time.sleep(0.2)
        raise BootTestError("the kernel never halted")

    def screendump(self):
        self.shots += 1
        path = os.path.join(self.workdir, "screen%d.ppm" % self.shots)
        self.command("screendump", filename=path)
        return Screen(path)

    def send_key(self, *qcodes, hold_ms=50):
        """Presses the keys together and releases them (a chord, such as "shift", "3")."""
        self.command("send-key", keys=[{"type": "qcode", "data": k} for k in qcodes], **{"hold-time": hold_ms})


def tool_env():
    """The environment for make and the tools, without the calling make's job server."""
    env = dict(os.environ)
    for name in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS", "MAKEOVERRIDES"):
        env.pop(name, None)
    return env


def run_case(case, firmware, keep=False):
    """Runs one case; returns (ok, message, serial log, the kept work directory or None).
    With keep, the serial log, QEMU's log and the screenshots stay in the work directory."""
    workdir = tempfile.mkdtemp(prefix="nimb-boot-%s-%s-" % (case.name, firmware))
    deadline = time.monotonic() + case.timeout
    vm = Machine(case, firmware, workdir, deadline)
    try:
        vm.start()
        case.func(vm)
        return True, "", vm.serial, workdir if keep else None
    except Exception as e:  # a failed assertion or a harness error: both fail the case
        log = b""
        try:
            log = vm.serial
        except OSError:
            pass
        where = traceback.extract_tb(e.__traceback__)
        frames = [f for f in where if f.filename != __file__] or where
        f = frames[-1]
        return False, "%s: %s (%s:%d: %s)" % (type(e).__name__, e, os.path.basename(f.filename),
                                               f.lineno, f.line), log, workdir if keep else None
    finally:
        vm.stop()
        if not keep:
            shutil.rmtree(workdir, ignore_errors=True)


_FONT = None


def font():
    """The console's glyph table (256 glyphs of 8 row bytes), read from the generated source."""
    global _FONT
    if _FONT is None:
        import re
        with open(os.path.join(BUILD, "gen", "font.cpp")) as f:
            text = f.read()
        body = re.sub(r"//[^\n]*", "", text[text.index("{"):])
        values = [int(v, 0) for v in re.findall(r"0x[0-9A-Fa-f]+|\b\d+\b", body)]
        if len(values) < 2048:
            raise BootTestError("font table has %d bytes" % len(values))
        values = values[:2048]
        _FONT = [values[g * 8:g * 8 + 8] for g in range(256)]
    return _FONT


def glyph_pixels(code, fg, bg):
    """The 8x8 pixels that the console draws for glyph `code`."""
    rows = font()[code]
    return [[fg if rows[r] & (0x80 >> k) else bg for k in range(8)] for r in range(8)]


def read_cell(screen, col, row):
    """Decodes one text cell: (code, fg, bg), or None if it is no glyph in two colours.
    A blank cell reads as (32, None, bg)."""
    cell = screen.cell(col, row)
    colours = sorted({p for line in cell for p in line})
    if len(colours) > 2:
        return None
    if len(colours) == 1:
        return (32, None, colours[0])
    index = _glyph_index()
    for fg, bg in ((colours[0], colours[1]), (colours[1], colours[0])):
        bits = tuple(sum(0x80 >> k for k in range(8) if line[k] == fg) for line in cell)
        if bits in index:
            return (index[bits], fg, bg)
    return None


_INDEX = None


def _glyph_index():
    """Glyph bitmaps to codes; the lowest code wins where two glyphs look alike."""
    global _INDEX
    if _INDEX is None:
        _INDEX = {}
        for code, rows in enumerate(font()):
            if code not in (0, 32):
                _INDEX.setdefault(tuple(rows), code)
    return _INDEX


def row_text(screen, row, cols=None):
    """The text of one console row, with unknown cells as '?' and trailing blanks cut."""
    cols = cols if cols is not None else screen.width // 8
    out = []
    for col in range(cols):
        got = read_cell(screen, col, row)
        out.append("?" if got is None else bytes([got[0]]).decode("cp437"))
    return "".join(out).rstrip()


def screen_text(screen, rows=None):
    rows = rows if rows is not None else screen.height // 8
    return [row_text(screen, r) for r in range(rows)]
