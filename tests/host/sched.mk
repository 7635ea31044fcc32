HOST_TESTS += sched
sched_SRCS := tests/host/sched_test.cpp src/proc/sched.cpp src/helpers/dynarr.cpp \
    tests/host/fakes/sched_env.cpp tests/host/fakes/fake_cpu.cpp
