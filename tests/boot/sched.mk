# Scheduler images: the shipped start-up with a tick and a key reporter, a rotation
# check with two busy kernel threads and a sleeper, two user processes counting in ring 3,
# and keys typed while nothing is runnable.
BOOT_IMAGES += sched_tick sched_rotation sched_user sched_idlekey
sched_tick_KERNEL      := $(BUILD)/ktest/sched_tick.elf
sched_tick_MODULES     := $(DRIVER_MODULES)
sched_rotation_KERNEL  := $(BUILD)/ktest/sched_rotation.elf
sched_rotation_MODULES := $(DRIVER_MODULES)
sched_user_KERNEL      := $(BUILD)/ktest/sched_user.elf
sched_user_MODULES     := $(DRIVER_MODULES)
sched_idlekey_KERNEL   := $(BUILD)/ktest/sched_idlekey.elf
sched_idlekey_MODULES  := $(DRIVER_MODULES)
# Two programs that print and sleep(0) in turn; three that fill the waiting queue with
# sleepers (each process may hold half of it) and watch a refused sleep's result.
$(eval $(call PROGRAM_VARIANT_template,yielder2,yielder,-DYIELDER_ID=2))
$(foreach n,2 3,$(eval $(call PROGRAM_VARIANT_template,queuefill$(n),queuefill,-DQUEUEFILL_ID=$(n))))
BOOT_IMAGES += yielding queuefill
yielding_KERNEL   := $(KERNEL)
yielding_MODULES  := $(DRIVER_MODULES) $(BUILD)/programs/yielder.bin $(BUILD)/programs/yielder2.bin
queuefill_KERNEL  := $(KERNEL)
queuefill_MODULES := $(DRIVER_MODULES) $(patsubst %,$(BUILD)/programs/%.bin,queuefill queuefill2 queuefill3)
