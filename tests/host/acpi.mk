HOST_TESTS += acpi_test
acpi_test_SRCS := tests/host/acpi_test.cpp src/modmgmnt/management.cpp src/modmgmnt/calls.cpp src/pcie.cpp \
    src/utils.cpp tests/host/fakes/firmware_env.cpp \
    tests/host/fakes/fake_printf.cpp tests/host/fakes/fake_panic.cpp tests/host/fakes/fake_mem_alloc.cpp
