HOST_TESTS += loader_place
loader_place_SRCS := tests/host/loader_place_test.cpp loader/ranges.cpp loader/place.cpp loader/paging.cpp
$(BUILD)/host/obj/tests/host/loader_place_test.cpp.o: HOST_CXXFLAGS += -Iloader
