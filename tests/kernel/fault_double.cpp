// A fault while a panic report is being printed: the fault handler's own Panic_Print
// finds the report in progress and gives up with the double-panic lines.
#include "faults.h"
#include "panic.h"

[[gnu::noinline]] static void DivideByZero() {
    asm volatile(
        "xorl %%ecx, %%ecx\n"
        "divl %%ecx\n" ::
            : "eax", "ecx", "edx", "memory");
}

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::AFTER_TABLES) return;
    Panic_Print();
    printf_("fault test: faulting inside a panic report\n");
    DivideByZero();
    printf_("fault test: still running after the fault\n");
}
