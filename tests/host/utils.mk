HOST_TESTS += utils
utils_SRCS := tests/host/utils_test.cpp src/utils.cpp \
    tests/host/fakes/fake_console.cpp tests/host/fakes/fake_serial.cpp
