HOST_TESTS += loader_kernel
loader_kernel_SRCS := tests/host/loader_kernel_test.cpp loader/elf.cpp loader/requests.cpp
$(BUILD)/host/obj/tests/host/loader_kernel_test.cpp.o: HOST_CXXFLAGS += -Iloader
