HOST_TESTS += mem_pool
mem_pool_SRCS := tests/host/mem_pool_test.cpp src/mem/records.cpp
