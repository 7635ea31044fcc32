# A program one byte over the size the kernel starts, between the drivers and a program
# that does start. The image maker would refuse it, so this image turns its checks off.
OVERSIZE_PROGRAM := $(BUILD)/programs/test/oversize.bin
$(OVERSIZE_PROGRAM):
	@mkdir -p $(dir $@)
	printf 'NIMBEXEC1\000\022\020\000\000\000\000\000\000\353\376' > $@
	truncate -s 16777217 $@

BOOT_IMAGES += prog_oversize
prog_oversize_KERNEL  := $(KERNEL)
prog_oversize_MODULES := $(DRIVER_MODULES) $(OVERSIZE_PROGRAM) $(BUILD)/programs/hello.bin
prog_oversize_CHECKS  := off
