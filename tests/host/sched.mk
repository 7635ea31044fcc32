HOST_TESTS += sched
sched_SRCS := tests/host/sched_test.cpp src/proc/sched.cpp src/proc/queues.cpp src/helpers/dynarr.cpp \
    tests/host/fakes/sched_env.cpp tests/host/fakes/fake_cpu.cpp tests/host/fakes/fake_console.cpp \
    tests/host/fakes/fake_mem_alloc.cpp tests/host/fakes/fake_printf.cpp tests/host/fakes/fake_panic.cpp tests/host/fakes/host_memory.cpp
