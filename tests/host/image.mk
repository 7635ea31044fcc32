HOST_TESTS += image
image_SRCS := tests/host/image_test.cpp
