HOST_TESTS += loader_memmap
loader_memmap_SRCS := tests/host/loader_memmap_test.cpp loader/memmap.cpp
$(BUILD)/host/obj/tests/host/loader_memmap_test.cpp.o: HOST_CXXFLAGS += -Iloader
