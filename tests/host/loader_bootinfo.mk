HOST_TESTS += loader_bootinfo
loader_bootinfo_SRCS := tests/host/loader_bootinfo_test.cpp loader/bootinfo.cpp loader/switches.cpp
$(BUILD)/host/obj/tests/host/loader_bootinfo_test.cpp.o: HOST_CXXFLAGS += -Iloader
