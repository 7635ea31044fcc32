HOST_TESTS += mem_small
mem_small_SRCS := tests/host/mem_small_test.cpp tests/host/fakes/mem_alloc_fake.cpp src/mem/small.cpp
