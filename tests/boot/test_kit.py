"""The program kit's library, from C: a program written in C churns malloc, free, calloc
and realloc, and checks snprintf and the string routines (tests/programs/cchurn/)."""

import re

from nimbtest import case


@case(image="ckit", firmware="bios", timeout=60)
def c_program_churns_the_heap_and_formats(vm):
    _, line = vm.wait_serial_line(b"cchurn: ")
    m = re.match(rb"cchurn: (\d+) passed, (\d+) failed\n", line)
    assert m and int(m.group(1)) >= 20 and m.group(2) == b"0", line
    vm.wait_serial(b'Process "cchurn" exited with code 0\n')
