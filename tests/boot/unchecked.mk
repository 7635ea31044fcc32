# Images that carry, on purpose, modules the image maker would refuse: they test how the
# kernel and the loader treat them (an unknown kind and a broken program header, eleven
# modules, plain text and data files as modules, more of them than the kernel takes).
mod_kinds_CHECKS            := off
mod_eleven_CHECKS           := off
loader_handover_CHECKS      := off
loader_handover_high_CHECKS := off
loader_move_modules_CHECKS  := off
