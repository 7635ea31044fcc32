HOST_TESTS += printf
printf_SRCS := tests/host/printf_test.cpp src/printf.cpp tests/host/fakes/fake_console.cpp
