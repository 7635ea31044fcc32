"""The interrupt-handler example module (modules/rtcmark): its gate and handler copy
outlive its init, so RTC interrupts keep being handled after the module window is gone."""

import re

from nimbtest import case

MARK_SIZE = 8


@case(image="rtcmark", firmware=("bios", "uefi"), timeout=90)
def rtc_handler_runs_after_init_returns(vm):
    log, line = vm.wait_serial_line(b"RTC mark: handler at ")
    handler = int(re.match(rb"RTC mark: handler at 0x([0-9A-F]+), vector 0x28, 4 interrupts a second\n", line).group(1), 16)
    assert handler >= 0xFFFF800000000000, hex(handler)  # the copy, not the module window
    log = vm.wait_serial(b"RTC mark: 8 interrupts\n")
    # Every report comes after the module loop ended, and they count up by four.
    assert log.index(b"Modules initialized") < log.index(b"RTC mark: 4 interrupts\n")
    counts = [int(n) for n in re.findall(rb"RTC mark: (\d+) interrupts\n", log)]
    assert counts == list(range(4, 4 * len(counts) + 1, 4)), counts
    # The mark left of the screen module's blinks: both colours show within a few shots.
    seen = set()
    while len(seen) < 2:
        screen = vm.screendump()
        x = screen.width - 3 * MARK_SIZE
        cell = {screen.pixel(x + dx, dy) for dx in range(MARK_SIZE) for dy in range(MARK_SIZE)}
        assert len(cell) == 1 and cell <= {0x000000, 0xFFFFFF}, cell  # drawn whole, in one colour
        seen |= cell
        vm.wait_quiet(0.1)
