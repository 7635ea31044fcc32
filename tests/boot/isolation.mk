# Images for isolation: ring-3 port instructions at a table of ports, six programs to an
# image beside a pacer; the nested-task flag before sleep and exit; x87 registers held by
# two programs at once; an x87 error; return addresses past the lower half; page faults
# from many programs in a row.

# The port programs are one fixture built per operation and port: inNN, outNN (and one
# ins and one outs). test_hostile.py names the same list in the same order.
ISOLATION_PORTS := 20 21 40 43 60 64 70 80 A1 CF8 CF9 3F8 FFFF
$(foreach p,$(ISOLATION_PORTS),$(eval $(call PROGRAM_VARIANT_template,in$(p),portio,-DPORTIO_OP=0 -DPORTIO_PORT=0x$(p))))
$(foreach p,$(ISOLATION_PORTS),$(eval $(call PROGRAM_VARIANT_template,out$(p),portio,-DPORTIO_OP=1 -DPORTIO_PORT=0x$(p))))
$(eval $(call PROGRAM_VARIANT_template,ins80,portio,-DPORTIO_OP=2 -DPORTIO_PORT=0x80))
$(eval $(call PROGRAM_VARIANT_template,outs80,portio,-DPORTIO_OP=3 -DPORTIO_PORT=0x80))
ISOLATION_PORT_PROGRAMS := $(foreach p,$(ISOLATION_PORTS),in$(p) out$(p)) ins80 outs80
isolation_group = $(patsubst %,$(BUILD)/programs/%.bin,$(wordlist $(1),$(2),$(ISOLATION_PORT_PROGRAMS)))
BOOT_IMAGES += ports1 ports2 ports3 ports4 ports5
$(foreach g,1 2 3 4 5,$(eval ports$(g)_KERNEL := $(KERNEL)))
ports1_MODULES := $(DRIVER_MODULES) $(call isolation_group,1,6) $(BUILD)/programs/pacer.bin
ports2_MODULES := $(DRIVER_MODULES) $(call isolation_group,7,12) $(BUILD)/programs/pacer.bin
ports3_MODULES := $(DRIVER_MODULES) $(call isolation_group,13,18) $(BUILD)/programs/pacer.bin
ports4_MODULES := $(DRIVER_MODULES) $(call isolation_group,19,24) $(BUILD)/programs/pacer.bin
ports5_MODULES := $(DRIVER_MODULES) $(call isolation_group,25,30) $(BUILD)/programs/pacer.bin

# Two programs holding x87 values of their own (X87_SEED), beside a pacer.
$(eval $(call PROGRAM_VARIANT_template,x87mine2,x87mine,-DX87_SEED=2))
BOOT_IMAGES += ntflag x87mine ufault_x87fault
ntflag_KERNEL    := $(KERNEL)
ntflag_MODULES   := $(DRIVER_MODULES) $(BUILD)/programs/ntflag.bin $(BUILD)/programs/pacer.bin
x87mine_KERNEL   := $(KERNEL)
x87mine_MODULES  := $(DRIVER_MODULES) $(BUILD)/programs/x87mine.bin $(BUILD)/programs/x87mine2.bin \
    $(BUILD)/programs/pacer.bin
ufault_x87fault_KERNEL  := $(KERNEL)
ufault_x87fault_MODULES := $(DRIVER_MODULES) $(BUILD)/programs/x87fault.bin $(BUILD)/programs/pacer.bin

# Test kernels that start their own programs: SYSCALL at the end of the lower half, and
# 200 page faults in a row; each beside a pacer.
BOOT_IMAGES += sysret_edge cr2_storm
sysret_edge_KERNEL  := $(BUILD)/ktest/sysret_edge.elf
sysret_edge_MODULES := $(DRIVER_MODULES) $(BUILD)/programs/pacer.bin
cr2_storm_KERNEL    := $(BUILD)/ktest/cr2_storm.elf
cr2_storm_MODULES   := $(DRIVER_MODULES) $(BUILD)/programs/pacer.bin
