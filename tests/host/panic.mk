HOST_TESTS += panic
panic_SRCS := tests/host/panic_test.cpp src/panic.cpp src/console.cpp src/consoleBatch.cpp src/terminal.cpp src/printf.cpp src/utils.cpp \
    tests/host/fakes/fake_cpu.cpp tests/host/fakes/fake_serial.cpp tests/host/fakes/test_screen.cpp tests/host/fakes/sched_sleep_fake.cpp \
    $(BUILD)/gen/font.cpp
