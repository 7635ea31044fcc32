HOST_TESTS += res
res_SRCS := tests/host/res_test.cpp src/res/manager.cpp src/helpers/dynarr.cpp src/mem/small.cpp \
    tests/host/fakes/scall_env.cpp tests/host/fakes/sched_env.cpp \
    tests/host/fakes/fake_console.cpp tests/host/fakes/fake_serial.cpp
