// Loading DS with a selector past the end of the GDT (limit 63): vector 13 with the
// selector as error code on line 1 and the RIP on line 2.
#include "faults.h"

extern "C" char FaultGPAt[];

[[gnu::noinline]] static void LoadBadSelector() {
    asm volatile(
        "movw $0x40, %%ax\n"
        ".globl FaultGPAt\n"
        "FaultGPAt: movw %%ax, %%ds\n" ::
            : "eax", "memory");
}

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::AFTER_TABLES) return;
    Faults_Announce("general protection", FaultGPAt);
    LoadBadSelector();
}
