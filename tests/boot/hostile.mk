# Images for the containment tests: the hostile-call generator beside a holder of a
# foreign descriptor, one faulting program per kind of fault beside a pacer, descriptors
# opened and closed 10^5 times, stacks that other processes must not reach, memory that
# must read as zero, and large requests on machines of 1, 2 and 4 GiB.
HOSTILE_DRIVERS := $(DRIVER_MODULES)
HOSTILE_PROGRAMS := $(BUILD)/programs

# The hostile-call generator with its short seed; soak_state checks nothing is left over.
BOOT_IMAGES += fuzz
fuzz_KERNEL  := $(BUILD)/ktest/soak_state.elf
fuzz_MODULES := $(HOSTILE_DRIVERS) $(HOSTILE_PROGRAMS)/holder.bin $(HOSTILE_PROGRAMS)/fuzz.bin

# One faulting program per kind, each beside a pacer; and all of them at once, watched by
# soak_state, with a walker that ends. The program that clears the interrupt flag runs
# only beside the pacer (ten modules at most).
USER_FAULTS := nullload kernelload halter intn badentry trapflag
$(foreach f,$(USER_FAULTS) intoff,$(eval BOOT_IMAGES += ufault_$(f)))
$(foreach f,$(USER_FAULTS) intoff,$(eval ufault_$(f)_KERNEL := $(KERNEL)))
$(foreach f,$(USER_FAULTS) intoff,$(eval ufault_$(f)_MODULES := $(HOSTILE_DRIVERS) $(HOSTILE_PROGRAMS)/$(f).bin $(HOSTILE_PROGRAMS)/pacer.bin))
BOOT_IMAGES += ufault_all
ufault_all_KERNEL  := $(BUILD)/ktest/soak_state.elf
ufault_all_MODULES := $(HOSTILE_DRIVERS) $(patsubst %,$(HOSTILE_PROGRAMS)/%.bin,$(USER_FAULTS)) $(HOSTILE_PROGRAMS)/walker.bin

# 10^5 descriptor pairs, and a second program that still gets one afterwards.
BOOT_IMAGES += descloop
descloop_KERNEL  := $(KERNEL)
descloop_MODULES := $(HOSTILE_DRIVERS) $(HOSTILE_PROGRAMS)/descloop.bin $(HOSTILE_PROGRAMS)/descafter.bin

# Address spaces: a program probing below its own stack for another's; new blocks and
# stacks after another program freed dirty memory; blocks of 16 to 65536 pages beside a
# pacer; a 1500 MiB block and a 1 GiB stack.
BOOT_IMAGES += stackiso zeroed bigblocks bigask
stackiso_KERNEL   := $(KERNEL)
stackiso_MODULES  := $(HOSTILE_DRIVERS) $(HOSTILE_PROGRAMS)/stackkeeper.bin $(HOSTILE_PROGRAMS)/stackprober.bin
zeroed_KERNEL     := $(KERNEL)
zeroed_MODULES    := $(HOSTILE_DRIVERS) $(HOSTILE_PROGRAMS)/dirtier.bin $(HOSTILE_PROGRAMS)/zerocheck.bin
bigblocks_KERNEL  := $(KERNEL)
bigblocks_MODULES := $(HOSTILE_DRIVERS) $(HOSTILE_PROGRAMS)/bigblocks.bin $(HOSTILE_PROGRAMS)/pacer.bin
bigask_KERNEL     := $(KERNEL)
bigask_MODULES    := $(HOSTILE_DRIVERS) $(HOSTILE_PROGRAMS)/bigask.bin $(HOSTILE_PROGRAMS)/pacer.bin

# A fault in ring 0 while a program prints all the time: nothing may print after the panic.
BOOT_IMAGES += panic_quiet
panic_quiet_KERNEL  := $(BUILD)/ktest/panic_quiet.elf
panic_quiet_MODULES := $(HOSTILE_DRIVERS) $(HOSTILE_PROGRAMS)/chatter.bin

# Long calls and stacks: the largest ualloc and addThread of the default machine beside a
# quick pacer; a thread that runs past its stack beside the pacer.
BOOT_IMAGES += bigcalls overflow
bigcalls_KERNEL  := $(KERNEL)
bigcalls_MODULES := $(HOSTILE_DRIVERS) $(HOSTILE_PROGRAMS)/bigcalls.bin $(HOSTILE_PROGRAMS)/quickpacer.bin
overflow_KERNEL  := $(KERNEL)
overflow_MODULES := $(HOSTILE_DRIVERS) $(HOSTILE_PROGRAMS)/overflow.bin $(HOSTILE_PROGRAMS)/pacer.bin
