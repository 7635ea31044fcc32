"""A program image over the kernel's size limit: the image maker refuses it (see
test_tools.py); booted anyway, the kernel skips it with a warning naming its module and
starts the programs after it."""

from nimbtest import case

LIMIT = 0x1000000  # IPROGS_MAX_IMAGE_SIZE


@case(image="prog_oversize", firmware=("bios", "uefi"), timeout=90)
def oversize_program_is_skipped_with_a_warning(vm):
    log = vm.wait_serial(b'Process "shel" exited with code 3\n')
    warning = (b"\x1b[0;33m[Warning]\x1b[0m: Program too large to start\n"
               b"Module 3: a program of %d bytes, over the limit of %d; skipped\n" % (LIMIT + 1, LIMIT))
    assert warning in log, log
    assert log.count(b"Program too large to start") == 1
    assert log.index(warning) < log.index(b"Hello from a Nimb program!")
