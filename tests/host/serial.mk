HOST_TESTS += serial
serial_SRCS := tests/host/serial_test.cpp src/serial.cpp src/utils.cpp \
    tests/host/fakes/fake_console.cpp tests/host/fakes/fake_io.cpp tests/host/fakes/fake_cpu.cpp
