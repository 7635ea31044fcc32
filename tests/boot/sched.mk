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
