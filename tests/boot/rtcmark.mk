# The interrupt-handler example module after the driver modules: its RTC handler keeps
# running long after its init has returned and the module window is gone.
BOOT_IMAGES += rtcmark
rtcmark_KERNEL  := $(KERNEL)
rtcmark_MODULES := $(DRIVER_MODULES) $(BUILD)/modules/rtcmark.bin
