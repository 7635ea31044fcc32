HOST_TESTS += pcie_test
pcie_test_SRCS := tests/host/pcie_test.cpp src/pcie.cpp src/modmgmnt/management.cpp src/modmgmnt/calls.cpp \
    src/utils.cpp tests/host/fakes/firmware_env.cpp \
    tests/host/fakes/fake_printf.cpp tests/host/fakes/fake_panic.cpp tests/host/fakes/fake_mem_alloc.cpp
