"""Boot-test harness: boots a Nimb ISO in QEMU (q35, TCG) and lets a test read the serial
line, take screenshots over QMP and type keys. Every machine has a time limit and is
killed when its test ends. A case with image=None boots nothing: it tests a build tool
in its own work directory (vm.workdir), under the same time limit.

A wait on the serial line ends at once when it can no longer succeed: QEMU has exited,
or the processor sits halted with interrupts off (a panic, a loader that gave up) and
the line has gone quiet. A failing case keeps its serial log, QEMU's log and its last
screenshot (build/failed/NAME-FIRMWARE/). stop_all() kills every machine and tool the
cases started, at once, and keeps any more from starting (the runner's Ctrl-C)."""

import json
import re
import os
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from nimbkeys import press  # noqa: E402

CASES = []
BUILD = os.environ.get("NIMB_BUILD", "build")
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
IF_FLAG = 0x200             # RFLAGS' interrupt flag
HOPELESS_QUIET = 1.0        # seconds of a quiet line after which a halted machine is given up
WATCH_EVERY = 0.5           # seconds between two looks at the processor during a wait

# Every QEMU and tool the running cases started, so that stop_all() reaches them all.
_LIVE_LOCK = threading.Lock()
_LIVE = set()
_STOPPING = []


class Stopped(Exception):
    """The run is being stopped: no new machine starts."""


def _track(proc):
    """Records a started process; kills it at once when the run is being stopped."""
    with _LIVE_LOCK:
        _LIVE.add(proc)
        if _STOPPING:
            _kill(proc)
            raise Stopped("the run was stopped")


def _untrack(proc):
    with _LIVE_LOCK:
        _LIVE.discard(proc)


def _kill(proc):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _die_with_parent():
    """In a machine's QEMU, before it starts: ends it when the harness's process ends, even
    by SIGKILL, so that no machine outlives the run that started it."""
    try:
        import ctypes
        ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def stop_all():
    """Kills every machine and tool that a case started, and keeps new ones from starting;
    returns how many were still running."""
    with _LIVE_LOCK:
        _STOPPING.append(True)
        running = [p for p in _LIVE if p.poll() is None]
        for proc in running:
            _kill(proc)
    for proc in running:
        try:
            proc.wait(2)
        except subprocess.TimeoutExpired:
            pass
    return len(running)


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

    def save_png(self, path):
        """Writes the screen as an RGB PNG file (zlib only: no image library needed)."""
        raw = bytearray()
        row = self.width * 3
        for y in range(self.height):
            raw.append(0)  # no filter
            raw += self.data[y * row:(y + 1) * row]

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body
                    + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

        png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b"")
        with open(path, "wb") as f:
            f.write(png)


def parse_registers(text):
    """The registers of the monitor's "info registers" text, by name."""
    regs = {}
    for name, value in re.findall(r"\b([A-Z0-9]+)=([0-9a-fA-F]+)\b", text):
        regs.setdefault(name, int(value, 16))
    return regs


def qmp_reply(sock, buf):
    """The next QMP message that is no event, read from sock after the bytes in buf;
    returns (message, the bytes read beyond it)."""
    while True:
        while b"\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                raise BootTestError("QMP connection closed")
            buf += chunk
        line, buf = buf.split(b"\n", 1)
        msg = json.loads(line)
        if "event" not in msg:
            return msg, buf


class QmpLink:
    """One QMP connection of its own: commands and their replies, events skipped.
    QEMU serves one client per socket at a time."""

    def __init__(self, path, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.buf = b""
        try:
            self.sock.connect(path)
            self._read()  # greeting
            self.command("qmp_capabilities")
        except (OSError, ValueError, BootTestError):
            self.sock.close()
            raise

    def _read(self):
        msg, self.buf = qmp_reply(self.sock, self.buf)
        return msg

    def command(self, name, **arguments):
        msg = {"execute": name}
        if arguments:
            msg["arguments"] = arguments
        self.sock.sendall(json.dumps(msg).encode() + b"\n")
        reply = self._read()
        if "error" in reply:
            raise BootTestError("QMP %s failed: %s" % (name, reply["error"]))
        return reply.get("return")

    def screendump(self, path):
        """Saves the screen as a PPM file and returns it read back."""
        self.command("screendump", filename=os.path.abspath(path))
        return Screen(path)

    def close(self):
        self.sock.close()


class Machine:
    def __init__(self, case, firmware, workdir, deadline):
        self.case = case
        self.firmware = firmware
        self.workdir = workdir
        self.deadline = deadline
        self.serial_path = os.path.join(workdir, "serial.log")
        self.qmp_path = os.path.join(workdir, "qmp.sock")
        # A second QMP socket of the harness's own, so that its looks at the processor
        # never take the one a test (or a tool it runs) talks to.
        self.watch_path = os.path.join(workdir, "watch.sock")
        self.watch = None
        self.watched = 0.0
        self.proc = None
        self.spawned = []
        self.qmp = None
        self.qmp_buf = b""
        self.shots = 0
        self.last_shot = None  # the path of the last screenshot the case took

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
                "-qmp", "unix:%s,server=on,wait=off" % self.qmp_path,
                "-qmp", "unix:%s,server=on,wait=off" % self.watch_path]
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
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         start_new_session=True, preexec_fn=_die_with_parent)
        _track(self.proc)

    def stop(self):
        for conn in (self.qmp, self.watch):
            if conn is not None:
                conn.close()
        for proc in [self.proc] + self.spawned:
            if proc is not None:
                _kill(proc)
                proc.wait()
                _untrack(proc)

    def spawn(self, args, **kwargs):
        """Starts a tool (such as `make run`) in a session of its own, killed with the case.
        The first one spawned by a case that boots nothing counts as its machine: QMP at
        vm.qmp_path and the serial log at vm.serial_path are then the ones it opens."""
        proc = subprocess.Popen(args, start_new_session=True, env=kwargs.pop("env", tool_env()), **kwargs)
        self.spawned.append(proc)
        if self.proc is None:
            self.proc = proc
        _track(proc)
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
            why = self._hopeless(log)
            if why:
                raise BootTestError("%s before %r appeared on serial" % (why, text))
            time.sleep(0.05)

    def _hopeless(self, log):
        """Why nothing more can reach the serial line, or None: the processor halted with
        interrupts off and the line quiet since. Looks at most every WATCH_EVERY s."""
        now = time.monotonic()
        if self.case.image is None or now - self.watched < WATCH_EVERY:
            return None
        self.watched = now
        if len(log) != getattr(self, "_watched_size", -1):
            self._watched_size, self._quiet_since = len(log), now
            return None
        if now - self._quiet_since < HOPELESS_QUIET:
            return None
        regs = self._watch_registers()
        if regs is None or regs.get("HLT") != 1 or regs.get("RFL", regs.get("EFL", IF_FLAG)) & IF_FLAG:
            return None
        what = "the kernel panicked" if b"Kernel panic!" in log or b"PANIC" in log else "the machine halted"
        return "%s (halted with interrupts off at RIP 0x%x)" % (what, regs.get("RIP", 0))

    def _watch_registers(self):
        """The registers through the harness's own QMP socket; None when it cannot tell."""
        try:
            if self.watch is None:
                self.watch = QmpLink(self.watch_path, timeout=2)
            return parse_registers(self.watch.command("human-monitor-command", **{"command-line": "info registers"}))
        except (OSError, ValueError, BootTestError):
            if self.watch is not None:
                self.watch.close()
            self.watch = None
            return None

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
        msg, self.qmp_buf = qmp_reply(self.qmp, self.qmp_buf)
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
        return parse_registers(self.command("human-monitor-command", **{"command-line": "info registers"}))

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
        self.last_shot = path
        return Screen(path)

    def last_screen(self):
        """The screen as it is now, if the machine still runs and answers, else the last
        screenshot the case took; None when there is neither."""
        path = os.path.join(self.workdir, "last.ppm")
        try:
            if self.case.image is not None and self.proc is not None and self.proc.poll() is None:
                if self.watch is None:
                    self.watch = QmpLink(self.watch_path, timeout=2)
                return self.watch.screendump(path)
            if self.case.image is None and os.path.exists(self.qmp_path):
                if self.qmp is not None:  # one client at a time
                    self.qmp.close()
                    self.qmp = None
                link = QmpLink(self.qmp_path, timeout=2)
                try:
                    return link.screendump(path)
                finally:
                    link.close()
        except (OSError, ValueError, BootTestError):
            pass
        return Screen(self.last_shot) if self.last_shot else None

    def send_key(self, *qcodes, hold_ms=50):
        """Presses the keys together and releases them (a chord, such as "shift", "3")."""
        press(self.command, qcodes, hold_ms)


def tool_env():
    """The environment for make and the tools, without the calling make's job server."""
    env = dict(os.environ)
    for name in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS", "MAKEOVERRIDES"):
        env.pop(name, None)
    return env


def keep_failure(vm, case, firmware):
    """Copies a failed case's logs and its last screen (as screen.png) to
    BUILD/failed/NAME-FIRMWARE/, replacing an earlier failure's; returns what was kept."""
    where = os.path.join(BUILD, "failed", "%s-%s" % (case.name, firmware))
    shutil.rmtree(where, ignore_errors=True)
    os.makedirs(where)
    kept = []
    for name in sorted(os.listdir(vm.workdir)):
        if name.endswith(".log"):
            shutil.copy(os.path.join(vm.workdir, name), where)
            kept.append(name)
    screen = vm.last_screen()
    if screen is not None:
        screen.save_png(os.path.join(where, "screen.png"))
        kept.append("screen.png")
    if not kept:
        os.rmdir(where)
        return None
    return "%s/ (%s)" % (where, ", ".join(kept))


def run_case(case, firmware, keep=False):
    """Runs one case; returns (ok, message, serial log, what was kept or None).
    A failing case keeps its logs and last screen (keep_failure); with keep, the serial
    log, QEMU's log and the screenshots of every case also stay in its work directory."""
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
        message = "%s: %s (%s:%d: %s)" % (type(e).__name__, e, os.path.basename(f.filename), f.lineno, f.line)
        if isinstance(e, Stopped) or _STOPPING:
            return False, "stopped", log, None
        try:
            kept = keep_failure(vm, case, firmware)
        except OSError as problem:
            kept = "nothing (%s)" % problem
        if keep:
            kept = (kept + "; " if kept else "") + "work directory " + workdir
        return False, message, log, kept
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
