HOST_TESTS += console
console_SRCS := tests/host/console_test.cpp src/console.cpp src/consoleBatch.cpp src/terminal.cpp src/utils.cpp \
    tests/host/fakes/fake_serial.cpp tests/host/fakes/test_screen.cpp $(BUILD)/gen/font.cpp \
    tests/host/fakes/fake_cpu.cpp tests/host/fakes/sched_sleep_fake.cpp
