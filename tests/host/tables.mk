HOST_TESTS += tables
tables_SRCS := tests/host/tables_test.cpp src/tables.cpp tests/host/fakes/tables_env.cpp \
    tests/host/fakes/fake_printf.cpp tests/host/fakes/fake_panic.cpp tests/host/fakes/host_memory.cpp
