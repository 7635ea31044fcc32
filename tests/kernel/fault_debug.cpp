// The trap flag: one instruction later the debug exception stops the machine quietly.
#include "faults.h"

[[gnu::noinline]] static void SingleStep() {
    asm volatile(
        "pushfq\n"
        "orq $0x100, (%%rsp)\n"
        "popfq\n"
        "nop\n"
        "nop\n" ::
            : "memory", "cc");
}

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::AFTER_TABLES) return;
    printf_("fault test: single step\n");
    SingleStep();
    printf_("fault test: still running after the single step\n");
}
