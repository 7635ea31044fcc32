HOST_TESTS += tables_kbd
tables_kbd_SRCS := tests/host/tables_kbd_test.cpp src/tables.cpp tests/host/fakes/tables_env.cpp
