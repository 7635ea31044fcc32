# Images for the CPU tables: one processor fault per test kernel, a stray interrupt,
# and a kernel that checks the installed tables from the inside.
FAULT_IMAGES := fault_div0 fault_page fault_gp fault_vec31 fault_debug fault_double fault_unknown tables_cpu
BOOT_IMAGES += $(FAULT_IMAGES)
$(foreach img,$(FAULT_IMAGES),$(eval $(img)_KERNEL := $(BUILD)/ktest/$(img).elf))
