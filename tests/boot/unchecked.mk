# Images that carry, on purpose, modules the image maker would refuse: they test how the
# kernel and the loader treat them (an unknown kind and a broken program header, eleven
# modules, plain text files as modules).
mod_kinds_CHECKS            := off
mod_eleven_CHECKS           := off
loader_handover_CHECKS      := off
loader_handover_high_CHECKS := off
