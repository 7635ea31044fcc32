HOST_TESTS += trace
trace_SRCS := tests/host/trace_test.cpp src/trace.cpp src/utils.cpp \
    tests/host/fakes/fake_cpu.cpp tests/host/fakes/fake_console.cpp tests/host/fakes/fake_serial.cpp
# The ring exists only in traced kernels.
$(BUILD)/host/obj/src/trace.cpp.o: HOST_CXXFLAGS += -DNIMB_TRACE
