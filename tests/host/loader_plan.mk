HOST_TESTS += loader_plan
loader_plan_SRCS := tests/host/loader_plan_test.cpp loader/plan.cpp loader/place.cpp loader/ranges.cpp loader/switches.cpp
$(BUILD)/host/obj/tests/host/loader_plan_test.cpp.o: HOST_CXXFLAGS += -Iloader
$(BUILD)/host/obj/loader/plan.cpp.o: HOST_CXXFLAGS += -Iloader
