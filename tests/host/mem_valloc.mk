HOST_TESTS += mem_valloc
mem_valloc_SRCS := tests/host/mem_valloc_test.cpp tests/host/fakes/mem_hw.cpp src/mem/records.cpp src/mem/wcon.cpp \
    src/mem/frames.cpp src/mem/direct.cpp src/mem/mapper.cpp src/mem/valloc.cpp \
    src/mem/space.cpp src/mem/small.cpp src/mem/physmap.cpp \
    tests/host/fakes/fake_printf.cpp tests/host/fakes/fake_panic.cpp tests/host/fakes/host_memory.cpp
