HOST_TESTS += sched_cursor
sched_cursor_SRCS := tests/host/sched_cursor_test.cpp src/console.cpp src/consoleBatch.cpp src/terminal.cpp src/utils.cpp \
    tests/host/fakes/fake_serial.cpp tests/host/fakes/test_screen.cpp tests/host/fakes/fake_cpu.cpp \
    tests/host/fakes/sched_sleep_fake.cpp $(BUILD)/gen/font.cpp
