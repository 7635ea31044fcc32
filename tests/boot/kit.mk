# The program kit's C library: a C program that churns the heap and checks snprintf and
# the string routines.
BOOT_IMAGES += ckit
ckit_KERNEL  := $(KERNEL)
ckit_MODULES := $(DRIVER_MODULES) $(BUILD)/programs/cchurn.bin
