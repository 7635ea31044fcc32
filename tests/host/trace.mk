HOST_TESTS += trace
trace_SRCS := tests/host/trace_test.cpp tests/host/trace_call.S src/trace.cpp src/utils.cpp \
    tests/host/fakes/fake_cpu.cpp tests/host/fakes/fake_console.cpp tests/host/fakes/fake_serial.cpp
# The ring exists only in traced kernels.
$(BUILD)/host/obj/src/trace.cpp.o: HOST_CXXFLAGS += -DNIMB_TRACE
# The call-record routine addresses the ring with 32-bit absolute offsets, as the kernel
# does: the test links at a fixed address.
$(BUILD)/host/obj/tests/host/trace_call.S.o: tests/host/trace_call.S include/trace.h include/asmDefs.h
	@mkdir -p $(dir $@)
	$(CXX) -DNIMB_HOST_TEST -Iinclude -c $< -o $@
$(BUILD)/host/trace: HOST_CXXFLAGS += -no-pie
