HOST_TESTS += syscall
syscall_SRCS := tests/host/syscall_test.cpp src/proc/syscall.cpp src/proc/term.cpp src/proc/sched.cpp src/proc/queues.cpp \
    src/res/manager.cpp src/helpers/dynarr.cpp \
    tests/host/fakes/scall_env.cpp tests/host/fakes/sched_env.cpp tests/host/fakes/fake_cpu.cpp \
    tests/host/fakes/fake_console.cpp tests/host/fakes/fake_serial.cpp \
    tests/host/fakes/fake_mem_alloc.cpp tests/host/fakes/fake_printf.cpp tests/host/fakes/fake_panic.cpp tests/host/fakes/host_memory.cpp
