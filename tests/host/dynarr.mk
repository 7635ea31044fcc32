HOST_TESTS += dynarr
dynarr_SRCS := tests/host/dynarr_test.cpp tests/host/fakes/mem_alloc_fake.cpp src/helpers/dynarr.cpp src/mem/small.cpp
