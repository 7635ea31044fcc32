HOST_TESTS += mem_physmap
mem_physmap_SRCS := tests/host/mem_physmap_test.cpp src/mem/physmap.cpp
