HOST_TESTS += dynarr
dynarr_SRCS := tests/host/dynarr_test.cpp tests/host/fakes/fake_mem_alloc.cpp src/helpers/dynarr.cpp src/mem/small.cpp \
    tests/host/fakes/host_memory.cpp
