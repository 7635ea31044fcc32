HOST_TESTS += mem_small
mem_small_SRCS := tests/host/mem_small_test.cpp tests/host/fakes/fake_mem_alloc.cpp src/mem/small.cpp \
    tests/host/fakes/host_memory.cpp
