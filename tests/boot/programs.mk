# Images for the system call and program tests: the driver modules of the default image
# plus the programs of each scenario.
PROGRAM_TEST_DRIVERS := $(DRIVER_MODULES)
BOOT_IMAGES += conform interleave hostile keysleep
conform_KERNEL     := $(KERNEL)
conform_MODULES    := $(PROGRAM_TEST_DRIVERS) $(BUILD)/programs/helper.bin $(BUILD)/programs/conform.bin
interleave_KERNEL  := $(KERNEL)
interleave_MODULES := $(PROGRAM_TEST_DRIVERS) $(BUILD)/programs/ping.bin $(BUILD)/programs/pong.bin
# pong is ping with its own text.
$(eval $(call PROGRAM_VARIANT_template,pong,ping,-DPING_TEXT='"pong"'))
hostile_KERNEL     := $(KERNEL)
hostile_MODULES    := $(PROGRAM_TEST_DRIVERS) $(BUILD)/programs/hostile.bin $(BUILD)/programs/ping.bin
keysleep_KERNEL    := $(KERNEL)
keysleep_MODULES   := $(PROGRAM_TEST_DRIVERS) $(BUILD)/programs/keysleep.bin
# A program that exits holding a descriptor, memory and a second thread, watched by a
# kernel thread that checks the kernel's records once the process has gone.
BOOT_IMAGES += exit_state
exit_state_KERNEL  := $(BUILD)/ktest/exit_state.elf
exit_state_MODULES := $(PROGRAM_TEST_DRIVERS) $(BUILD)/programs/leaver.bin
# One put of 256 KiB beside a program that prints every 250 ticks.
BOOT_IMAGES += longput
longput_KERNEL  := $(KERNEL)
longput_MODULES := $(PROGRAM_TEST_DRIVERS) $(BUILD)/programs/ticker.bin $(BUILD)/programs/longput.bin
