# Images for the start-up tests: the loader's switches and a kernel that reports what
# start-up copied from the loader.
BOOT_IMAGES += no_base_revision no_framebuffer fb_count_zero bootinfo bootinfo_fw_bios bootinfo_fw_uefi32
no_base_revision_KERNEL   := $(KERNEL)
no_base_revision_SWITCHES := no-base-revision
no_framebuffer_KERNEL     := $(KERNEL)
no_framebuffer_SWITCHES   := no-framebuffer
fb_count_zero_KERNEL      := $(KERNEL)
fb_count_zero_SWITCHES    := fb-count-zero
bootinfo_KERNEL           := $(BUILD)/ktest/bootinfo.elf
bootinfo_fw_bios_KERNEL   := $(BUILD)/ktest/bootinfo.elf
bootinfo_fw_bios_SWITCHES := firmware=bios
bootinfo_fw_uefi32_KERNEL   := $(BUILD)/ktest/bootinfo.elf
bootinfo_fw_uefi32_SWITCHES := firmware=uefi32
