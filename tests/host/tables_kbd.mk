HOST_TESTS += tables_kbd
tables_kbd_SRCS := tests/host/tables_kbd_test.cpp src/tables.cpp tests/host/fakes/tables_env.cpp \
    tests/host/fakes/fake_printf.cpp tests/host/fakes/fake_panic.cpp tests/host/fakes/host_memory.cpp
