// Start-up hook for kernel test images. The shipped kernel carries only an empty
// default; a test image links one runner from tests/kernel/ that replaces it.
#pragma once

enum class KTest_Stage {
    AFTER_SERIAL,  // console and serial line are up
    AFTER_TABLES,  // GDT, TSS and IDT are installed
    AFTER_MEMORY,  // the kernel runs on its own page tables, the allocator works
    BEFORE_IDLE,   // start-up is done; interrupts are enabled next
};

void KTest_Hook(KTest_Stage stage);

// QEMU's isa-debug-exit device, present in boot tests: ends the emulator with
// status (code << 1) | 1. Without the device the write does nothing.
void KTest_Exit(unsigned char code);
