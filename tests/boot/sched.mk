# Scheduler images: the shipped start-up with a tick and a key reporter, a rotation
# check with two busy kernel threads and a sleeper, two user processes counting in ring 3,
# keys typed while nothing is runnable, a sleep refused by a full waiting queue, and two programs at the thread limit beside others.
BOOT_IMAGES += sched_tick sched_rotation sched_user sched_idlekey sched_refused
sched_tick_KERNEL      := $(BUILD)/ktest/sched_tick.elf
sched_tick_MODULES     := $(DRIVER_MODULES)
sched_rotation_KERNEL  := $(BUILD)/ktest/sched_rotation.elf
sched_rotation_MODULES := $(DRIVER_MODULES)
sched_user_KERNEL      := $(BUILD)/ktest/sched_user.elf
sched_user_MODULES     := $(DRIVER_MODULES)
sched_idlekey_KERNEL   := $(BUILD)/ktest/sched_idlekey.elf
sched_idlekey_MODULES  := $(DRIVER_MODULES)
sched_refused_KERNEL   := $(BUILD)/ktest/sched_refused.elf
sched_refused_MODULES  := $(DRIVER_MODULES)

# Two programs at the thread limit, busy or asleep, beside a program that sleeps and a
# pacer. The second instance of a program needs a file name of its own.
BOOT_IMAGES += crowd_busy crowd_asleep
$(BUILD)/schedmods/%-2.bin: $(BUILD)/programs/%.bin
	@mkdir -p $(dir $@)
	cp $< $@
CROWD_BESIDE := $(BUILD)/programs/ontime.bin $(BUILD)/programs/pacer.bin
crowd_busy_KERNEL    := $(KERNEL)
crowd_busy_MODULES   := $(DRIVER_MODULES) $(BUILD)/programs/crowd.bin $(BUILD)/schedmods/crowd-2.bin $(CROWD_BESIDE)
crowd_asleep_KERNEL  := $(KERNEL)
crowd_asleep_MODULES := $(DRIVER_MODULES) $(BUILD)/programs/sleepcrowd.bin $(BUILD)/schedmods/sleepcrowd-2.bin \
    $(CROWD_BESIDE)

# Two programs that print and sleep(0) in turn.
$(eval $(call PROGRAM_VARIANT_template,yielder2,yielder,-DYIELDER_ID=2))
BOOT_IMAGES += yielding
yielding_KERNEL   := $(KERNEL)
yielding_MODULES  := $(DRIVER_MODULES) $(BUILD)/programs/yielder.bin $(BUILD)/programs/yielder2.bin
