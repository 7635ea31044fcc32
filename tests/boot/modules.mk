# Images for the module and PCI Express tests: test modules built by the module kit, and
# two hand-made images whose first bytes read "NIMBEXEC1": a real program header (NUL,
# then the entry 0x1012 and a "jmp $") and one with an X in place of the NUL.
MODTEST := $(BUILD)/modules/test
$(MODTEST)/exec.bin:
	@mkdir -p $(dir $@)
	printf 'NIMBEXEC1\000\022\020\000\000\000\000\000\000\353\376' > $@
$(MODTEST)/notexec.bin:
	@mkdir -p $(dir $@)
	printf 'NIMBEXEC1X\000\000\000\000\000\000\000\000\000\000' > $@

BOOT_IMAGES += mod_kinds mod_hardint_alone mod_eleven mod_state
mod_kinds_KERNEL := $(KERNEL)
mod_kinds_MODULES := $(MODTEST)/unknown7.bin $(BUILD)/modules/hardint.bin $(MODTEST)/hardint2.bin \
    $(MODTEST)/exec.bin $(MODTEST)/notexec.bin $(BUILD)/modules/putscr.bin $(BUILD)/modules/putscr.bin \
    $(BUILD)/modules/usb.bin
mod_hardint_alone_KERNEL := $(KERNEL)
mod_hardint_alone_MODULES := $(MODTEST)/hardint2.bin
mod_eleven_KERNEL := $(KERNEL)
mod_eleven_MODULES := $(foreach i,1 2 3 4 5 6 7 8 9 10 11,$(BUILD)/modules/putscr.bin)
mod_state_KERNEL := $(BUILD)/ktest/mod_state.elf
mod_state_MODULES := $(DEFAULT_MODULES)
